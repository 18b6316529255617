// The file store's reads of one file: rows of the files table into File
// records (the lead columns are shared with the listings, file_rows.h), a
// record with or without its bytes, the bytes in pieces from one snapshot,
// and the public URL of a file.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "filesystem/file_rows.h"
#include "filesystem/manager.h"

namespace tolvex::filesystem {

namespace {

std::shared_ptr<const json::Json> DecodeMetadata(const std::string& text) {
  json::Json j;
  if (text.empty() || !json::Parse(text, &j) || !j.is_object())
    return std::make_shared<const json::Json>(json::Json::object());
  return std::make_shared<const json::Json>(std::move(j));
}

// Columns of a whole record but its bytes.
std::string RecordColumns() {
  return std::string(kFileLeadColumns) + ", metadata, source, source_tool, created_at, expires_at, created_by";
}

File RecordFile(const db::Row& r) {
  constexpr size_t n = kFileLeadCount;
  File f = FileFromLeadColumns(r);
  f.metadata = DecodeMetadata(r.Text(n));
  f.source = r.Text(n + 1);
  f.source_tool = r.Text(n + 2);
  if (auto t = ReadStoredTime(r, n + 3)) f.created_at = *t;
  f.expires_at = ReadStoredTime(r, n + 4);
  f.guest = r.Text(n + 5) == "guest";
  return f;
}

}  // namespace

File FileFromLeadColumns(const db::Row& r) {
  File f;
  f.id = r.Text(0);
  f.thread_id = r.Text(1);
  f.message_id = r.Text(2);
  f.filename = r.Text(3);
  f.mime_type = r.Text(4);
  f.file_type = r.Text(5);
  f.size_bytes = r.Int(6);
  f.checksum = r.Text(7);
  f.width = r.OptInt(8);
  f.height = r.OptInt(9);
  f.duration = r.OptInt(10);
  return f;
}

std::optional<Time> ReadStoredTime(const db::Row& row, size_t i) {
  if (row.IsNull(i)) return std::nullopt;
  auto t = ParseStoredTime(row.Text(i));
  if (!t.ok()) return std::nullopt;
  return t->Local();
}

// ---- reads ---------------------------------------------------------------------------

Result<File> FileManager::Get(const Context& ctx, const std::string& id) {
  (void)ctx;
  if (!IsEnabled()) return Error::New("filesystem is disabled");
  // The record, then its bytes read straight into the file's own buffer in
  // pieces, on the same read (one snapshot): no whole copy of the BLOB is
  // made on the way.
  std::optional<File> found;
  Error read_err;
  // length() of a BLOB is read from its header, not its pages.
  Error err = db_->Query(
      "SELECT " + RecordColumns() + ", rowid, length(data) FROM files WHERE id = ?", {id}, [&](const db::Row& r) {
        File f = RecordFile(r);
        f.data.reserve(static_cast<size_t>(std::max<int64_t>(r.Int(18), 0)));
        read_err = db_->ReadBlob("files", "data", r.Int(17), size_t{1} << 20, [&](std::string_view piece) {
          f.data.append(piece);
          return true;
        });
        found = std::move(f);
        return false;
      });
  if (!err) err = read_err;
  if (err) return Error::Wrap("failed to get file", err);
  if (!found) return Error::New("file not found: " + id);
  TrackAccess(id);
  return std::move(*found);
}

Result<File> FileManager::Open(const Context& ctx, const std::string& id, int64_t* stored_bytes) {
  (void)ctx;
  if (!IsEnabled()) return Error::New("filesystem is disabled");
  auto row = db_->QueryRow("SELECT " + RecordColumns() + ", rowid, length(data) FROM files WHERE id = ?", {id});
  if (!row.ok()) return Error::Wrap("failed to get file", row.error());
  if (!*row) return Error::New("file not found: " + id);
  *stored_bytes = std::max<int64_t>((*row)->Int(18), 0);
  TrackAccess(id);
  return RecordFile(**row);
}

Error FileManager::ReadData(const std::string& id, int64_t offset, const std::function<bool(std::string_view)>& each) {
  if (!IsEnabled()) return Error::New("filesystem is disabled");
  // The row is looked up by its id on every read, in the snapshot the bytes
  // are read from: a row id freed by a delete may already name another file.
  bool found = false;
  Error read_err;
  Error err = db_->Query("SELECT rowid FROM files WHERE id = ?", {id}, [&](const db::Row& r) {
    found = true;
    read_err = db_->ReadBlob("files", "data", r.Int(0), offset, kReadPiece, each);
    return false;
  });
  if (!err) err = read_err;
  if (err) return Error::Wrap("failed to read file", err);
  if (!found) return Error::New("file not found: " + id);
  return Error();
}

Result<File> FileManager::GetMetadata(const std::string& id) {
  if (!IsEnabled()) return Error::New("filesystem is disabled");
  auto row = db_->QueryRow("SELECT " + RecordColumns() + " FROM files WHERE id = ?", {id});
  if (!row.ok()) return Error::Wrap("failed to get file metadata", row.error());
  if (!*row) return Error::New("file not found: " + id);
  return RecordFile(**row);
}

Result<std::optional<File>> FileManager::FindByChecksum(const Context& ctx, const std::string& checksum) {
  (void)ctx;
  if (!IsEnabled()) return Error::New("filesystem is disabled");
  auto row = db_->QueryRow("SELECT " + RecordColumns() + " FROM files WHERE checksum = ? LIMIT 1", {checksum});
  if (!row.ok()) return Error::Wrap("failed to find file by checksum", row.error());
  if (!*row) return std::optional<File>();
  return std::optional<File>(RecordFile(**row));
}

Result<std::string> FileManager::GetPublicURL(const std::string& id) const {
  if (!IsEnabled()) return Error::New("filesystem disabled");
  std::string base = opts_.public_url();
  if (base.empty()) {
    return Error::New("no public URL configured - set PUBLIC_URL environment variable or public_url in config");
  }
  if (base.back() == '/') base.pop_back();
  return base + "/files/" + id + "/download";
}

}  // namespace tolvex::filesystem
