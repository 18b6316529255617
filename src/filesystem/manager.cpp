// The file store's FileManager: its construction, settings and callbacks,
// the JSON form of a file, and what changes the files table: Store (the type
// rule, the size limits, de-duplication, and the byte totals of owners' and
// guests' files), Delete and the expiry pass. Its reads are in reads.cpp,
// its background workers in background.cpp.
#include "filesystem/manager.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "events/bus.h"
#include "events/event.h"
#include "filesystem/file_rows.h"
#include "filesystem/section/section.h"
#include "platform/ids.h"
#include "platform/log.h"

namespace tolvex::filesystem {

// ---- running total -----------------------------------------------------------------

// The byte total of the table, shared by every manager over one database
// handle, so that stores through different managers see each other. The lock
// is held from the total check to the insert of a store.
struct FileManager::Totals {
  std::mutex mu;
  // Owners' and guests' bytes, read from the table on first use.
  bool read = false;
  int64_t owner = 0;
  int64_t guest = 0;
  int64_t& Of(bool guest_file) { return guest_file ? guest : owner; }
  // Takes a deleted row off its total; a total that went below zero is read
  // again.
  void Remove(bool guest_file, int64_t size) {
    if (!read) return;
    if ((Of(guest_file) -= size) < 0) read = false;
  }
};

namespace {

// The one T shared by every holder over one database handle: made on first
// use, gone with its last holder.
template <class T>
std::shared_ptr<T> SharedPerDatabase(db::Database* db) {
  static std::mutex mu;
  static std::map<db::Database*, std::weak_ptr<T>> by_db;
  std::lock_guard<std::mutex> lk(mu);
  for (auto it = by_db.begin(); it != by_db.end();) {
    if (it->second.expired())
      it = by_db.erase(it);
    else
      ++it;
  }
  auto& slot = by_db[db];
  if (auto p = slot.lock()) return p;
  auto p = std::make_shared<T>();
  slot = p;
  return p;
}

std::string StoredTime(const Time& t) { return FormatStoredTime(t.UTC()); }

// Now plus n calendar days of the local calendar (the clock time is kept
// across a daylight-saving change).
Time AddLocalDays(const Time& now, int64_t days) {
  int64_t ns = now.UnixNanos();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_mday += static_cast<int>(days);
  tm.tm_isdst = -1;
  time_t later = mktime(&tm);
  return Time::FromUnixNanos(static_cast<int64_t>(later) * 1000000000 + frac);
}

std::string Prefix8(const std::string& s) { return s.substr(0, 8); }

void Publish(const Context& ctx, std::string_view type, const std::string& thread_id, json::Json data) {
  auto e = events::NewEvent(events::kCategoryFile, type, events::kLevelInfo);
  e.data = std::move(data);
  if (!thread_id.empty()) e.thread_id = thread_id;
  events::GetEventBus().PublishWithContext(ctx, std::move(e));
}

}  // namespace

// ---- construction -------------------------------------------------------------------

namespace {
std::mutex g_clock_mu;
std::function<Time()> g_clock;
}  // namespace

void SetClockForTesting(std::function<Time()> now) {
  std::lock_guard<std::mutex> lk(g_clock_mu);
  g_clock = std::move(now);
}

FileManager::FileManager(std::shared_ptr<db::Database> db, ManagerOptions opts)
    : db_(std::move(db)), opts_(std::move(opts)), access_(db_, std::chrono::milliseconds(500)) {
  if (!opts_.section) {
    opts_.section = [] { return config::GetConfig().Snapshot()->section<filesystem::FileSystemConfig>(); };
  }
  if (!opts_.public_url) {
    opts_.public_url = [] { return config::GetConfig().Snapshot()->public_url; };
  }
  if (!opts_.now) {
    opts_.now = [] {
      std::function<Time()> c;
      {
        std::lock_guard<std::mutex> lk(g_clock_mu);
        c = g_clock;
      }
      return c ? c() : Time::Now();
    };
  }
  totals_ = SharedPerDatabase<Totals>(db_.get());
}

FileManager::~FileManager() = default;

std::shared_ptr<FileManager> FileManager::WithSection(std::shared_ptr<db::Database> db,
                                                      std::optional<filesystem::FileSystemConfig> section,
                                                      std::string public_url) {
  ManagerOptions o;
  o.section = [section] { return section; };
  o.public_url = [public_url] { return public_url; };
  return std::make_shared<FileManager>(std::move(db), std::move(o));
}

void FileManager::SetIngestionCallback(IngestionCallback cb) {
  std::lock_guard<std::mutex> lk(cb_mu_);
  ingest_ = std::move(cb);
}

void FileManager::SetDeletionCallback(DeletionCallback cb) {
  std::lock_guard<std::mutex> lk(cb_mu_);
  delete_ = std::move(cb);
}

IngestionCallback FileManager::ingestion_callback() const {
  std::lock_guard<std::mutex> lk(cb_mu_);
  return ingest_;
}

DeletionCallback FileManager::deletion_callback() const {
  std::lock_guard<std::mutex> lk(cb_mu_);
  return delete_;
}

std::optional<filesystem::FileSystemConfig> FileManager::Section() const { return opts_.section(); }

bool FileManager::IsEnabled() const {
  auto s = Section();
  return s && s->enabled;
}

Time FileManager::Now() const { return opts_.now(); }

void FileManager::DrainBackgroundForTesting() {
  access_.Flush();
  ingest_queue_.Drain();
}

void FileManager::TrackAccess(const std::string& id) { access_.Add(id, StoredTime(Now())); }

// ---- helpers ------------------------------------------------------------------------

std::string DetermineFileType(std::string_view m) {
  auto starts = [&](std::string_view p) { return m.substr(0, p.size()) == p; };
  if (starts("image/")) return "image";
  if (starts("video/")) return "video";
  if (starts("audio/")) return "audio";
  if (starts("application/pdf") || starts("text/")) return "document";
  return "other";
}

namespace {

bool IsAllowedType(const filesystem::FileSystemConfig& s, std::string_view file_type) {
  if (s.allowed_types.empty()) return true;
  auto lower = [](std::string_view v) {
    std::string o(v);
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  std::string ft = lower(file_type);
  for (const auto& t : s.allowed_types) {
    if (lower(t) == ft) return true;
  }
  return false;
}

// 16 lower-case hexadecimal digits from the system's random source: ids
// under /files/ are readable without a key, so they must not be guessable.
std::string GenerateID() { return ids::HexEncode(ids::RandomBytes(8)); }

}  // namespace

json::OrderedJson FileToJSON(const File& f) {
  json::OrderedJson j = json::OrderedJson::object();
  j["id"] = f.id;
  if (!f.thread_id.empty()) j["thread_id"] = f.thread_id;
  if (!f.message_id.empty()) j["message_id"] = f.message_id;
  j["filename"] = f.filename;
  j["mime_type"] = f.mime_type;
  j["file_type"] = f.file_type;
  j["size_bytes"] = f.size_bytes;
  j["checksum"] = f.checksum;
  if (f.width) j["width"] = *f.width;
  if (f.height) j["height"] = *f.height;
  if (f.duration) j["duration"] = *f.duration;
  j["metadata"] = f.metadata ? json::ToOrdered(*f.metadata) : json::OrderedJson(nullptr);
  j["source"] = f.source;
  if (!f.source_tool.empty()) j["source_tool"] = f.source_tool;
  j["created_at"] = FormatRFC3339Nano(f.created_at);
  if (f.expires_at) j["expires_at"] = FormatRFC3339Nano(*f.expires_at);
  return j;
}

// ---- totals -------------------------------------------------------------------------

Error FileManager::ReadTotalsLocked() {
  if (totals_->read) return Error();
  int64_t owner = 0, guest = 0;
  Error err = db_->Query("SELECT created_by = 'guest', COALESCE(SUM(size_bytes), 0) FROM files GROUP BY 1", {},
                         [&](const db::Row& r) {
                           (r.Int(0) ? guest : owner) += r.Int(1);
                           return true;
                         });
  if (err) return err;
  totals_->owner = owner;
  totals_->guest = guest;
  totals_->read = true;
  return Error();
}

// ---- Store ---------------------------------------------------------------------------

const Error& ErrGuestBound() {
  static const Error e = Error::New("guests' files have reached their bound");
  return e;
}

Result<std::string> FileManager::Store(const Context& ctx, File& file) {
  auto s = Section();
  if (!s || !s->enabled) return Error::New("filesystem is disabled");
  if (!IsAllowedType(*s, file.file_type)) return Error::New("file type '" + file.file_type + "' not allowed");
  if (file.size_bytes > s->max_file_size) {
    return Error::New("file size " + std::to_string(file.size_bytes) + " exceeds maximum " +
                      std::to_string(s->max_file_size));
  }
  if (file.checksum.empty()) file.checksum = ids::Sha256Hex(file.data);

  Time now = Now();
  std::optional<Time> expiry = file.expires_at;
  if (s->retention_days > 0) {
    const Time standard = AddLocalDays(now, s->retention_days);
    // A guest's file never outlives the files of owners stored with it.
    if (!expiry || (file.guest && standard.Before(*expiry))) expiry = standard;
  }

  IngestionCallback ingest;
  {
    // One lock from the total check to the insert: two stores cannot both
    // pass the limit, and two stores of the same bytes cannot both miss the
    // de-duplication lookup.
    // Owners' files are held to max_total_size and guests' files to their
    // share of it, each total on its own: guests' files never take an
    // owner's room.
    std::lock_guard<std::mutex> lk(totals_->mu);
    // Bytes already stored under the same mark take no more room: the
    // de-duplication lookup comes before the total check, so a file sent
    // again at the bound is given back rather than refused.
    if (s->deduplication) {
      // Only a file of the same mark is shared: an owner's file never
      // becomes a guest's row, nor a guest's an owner's.
      auto found = db_->QueryRow("SELECT id, expires_at FROM files WHERE checksum = ? AND created_by = ? LIMIT 1",
                                 {file.checksum, std::string(file.guest ? "guest" : "owner")});
      if (found.ok() && *found) {
        std::string existing = (*found)->Text(0);
        // The shared row lives as long as the longest-lived of its stores,
        // so no caller's reference expires early.
        if (!(*found)->IsNull(1)) {
          auto cur = ReadStoredTime(**found, 1);
          Result<db::ExecResult> moved = db::ExecResult{};
          if (!expiry) {
            moved = db_->Exec("UPDATE files SET expires_at = NULL WHERE id = ?", {existing});
          } else if (!cur || cur->Before(*expiry)) {
            moved = db_->Exec("UPDATE files SET expires_at = ? WHERE id = ?", {StoredTime(*expiry), existing});
          }
          // A file whose life could not be made long enough for this store
          // would go before its new reference: the store fails.
          if (!moved.ok()) return Error::Wrap("failed to store file", moved.error());
        }
        log::Printf("📎 File deduplicated: reusing existing file {} (checksum: {})", existing, Prefix8(file.checksum));
        return existing;
      }
    }
    const bool counted = !ReadTotalsLocked();
    const int64_t current = counted ? totals_->Of(file.guest) : 0;
    const int64_t max = file.guest ? s->max_total_size / kGuestShareDivisor : s->max_total_size;
    if (counted && current + file.size_bytes > max) {
      std::string text = "storage limit exceeded: current " + std::to_string(current) + " + new " +
                         std::to_string(file.size_bytes) + " > max " + std::to_string(max);
      return file.guest ? Error::WithCause(std::move(text), ErrGuestBound()) : Error::New(std::move(text));
    }
    if (file.id.empty()) file.id = GenerateID();
    file.expires_at = expiry;
    file.created_at = now;
    std::string meta = "{}";
    if (file.metadata && file.metadata->is_object()) meta = json::Marshal(*file.metadata);
    // The bytes move into the statement's arguments and back (no copy). Not
    // a braced list: its elements are const, so the vector would copy them,
    // the BLOB included. (A zeroblob row filled in place, Tx::WriteBlob,
    // measured slower: bench_files BM_DbInsertBlob10MiB.)
    std::vector<db::Value> args;
    args.reserve(18);
    for (auto* text : {&file.id, &file.thread_id, &file.message_id, &file.filename, &file.mime_type, &file.file_type}) {
      args.emplace_back(*text);
    }
    args.emplace_back(file.size_bytes);
    args.emplace_back(file.checksum);
    args.emplace_back(db::Blob{std::move(file.data)});
    args.push_back(db::V(file.width));
    args.push_back(db::V(file.height));
    args.push_back(db::V(file.duration));
    args.emplace_back(std::move(meta));
    args.emplace_back(file.source);
    args.emplace_back(file.source_tool);
    args.emplace_back(StoredTime(file.created_at));
    args.push_back(file.expires_at ? db::Value(StoredTime(*file.expires_at)) : db::Value(db::Null{}));
    args.emplace_back(std::string(file.guest ? "guest" : "owner"));
    auto ins = db_->Exec(
        "INSERT INTO files (id, thread_id, message_id, filename, mime_type, file_type, size_bytes, checksum, data, "
        "width, height, duration, metadata, source, source_tool, created_at, expires_at, created_by) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        args);
    file.data = std::move(std::get<db::Blob>(args[8]).bytes);
    if (!ins.ok()) return Error::Wrap("failed to store file", ins.error());
    if (counted) totals_->Of(file.guest) += file.size_bytes;
  }
  log::Printf("📁 Stored file: {} ({}, {} bytes, checksum: {})", file.id, file.file_type, file.size_bytes,
              Prefix8(file.checksum));
  Publish(ctx, events::kTypeFileUploaded, file.thread_id,
          json::Json{{"file_id", file.id},
                     {"filename", file.filename},
                     {"mime_type", file.mime_type},
                     {"file_type", file.file_type},
                     {"size_bytes", file.size_bytes},
                     {"source", file.source},
                     {"checksum", file.checksum}});
  {
    std::lock_guard<std::mutex> lk(cb_mu_);
    ingest = ingest_;
  }
  if (ingest) {
    ingest_queue_.Post([ingest, id = file.id, name = file.filename, mime = file.mime_type, data = file.data,
                        guest = file.guest] { ingest(id, name, mime, data, guest); });
  }
  return file.id;
}

// ---- Delete --------------------------------------------------------------------------

namespace {

// Deletes the file's row; the number of rows deleted. SQLite may zero the
// pages a delete frees (secure_delete), which writes as many pages to the
// log as the file held: on a full disk the delete is made again without
// zeroing them (the database overwrites them as it reuses them), which
// needs a few pages of the log only, often room the failed try left.
Result<int64_t> DeleteFileRow(db::Database& db, const std::string& id) {
  auto del = db.Exec("DELETE FROM files WHERE id = ?", {id});
  if (del.ok()) return del->rows_affected;
  if (!del.error().Is(db::ErrFull())) return del.error();
  int64_t rows = 0;
  Error err = db.Transaction([&](db::Tx& tx) -> Error {
    int64_t mode = 0;
    if (Error e = tx.Query("PRAGMA secure_delete", {}, [&](const db::Row& r) {
          mode = r.Int(0);
          return false;
        })) {
      return e;
    }
    if (auto r = tx.Exec("PRAGMA secure_delete = 0"); !r.ok()) return r.error();
    auto gone = tx.Exec("DELETE FROM files WHERE id = ?", {id});
    (void)tx.Exec("PRAGMA secure_delete = " + std::to_string(mode));
    if (!gone.ok()) return gone.error();
    rows = gone->rows_affected;
    return Error();
  });
  if (err) return err;
  log::Printf("🗑️  Deleted file {} on a full disk without zeroing its pages first", id);
  return rows;
}

}  // namespace

Error FileManager::Delete(const Context& ctx, const std::string& id) {
  if (!IsEnabled()) return Error::New("filesystem is disabled");
  auto row =
      db_->QueryRow("SELECT thread_id, size_bytes, filename, created_by = 'guest' FROM files WHERE id = ?", {id});
  if (!row.ok()) return Error::Wrap("failed to get file info", row.error());
  if (!*row) return Error::New("file not found: " + id);
  std::string thread_id = (*row)->Text(0);
  int64_t size = (*row)->Int(1);
  std::string filename = (*row)->Text(2);
  const bool guest = (*row)->Int(3) != 0;
  DeletionCallback cb;
  {
    std::lock_guard<std::mutex> lk(cb_mu_);
    cb = delete_;
  }
  if (cb) cb(id);
  {
    std::lock_guard<std::mutex> lk(totals_->mu);
    auto del = DeleteFileRow(*db_, id);
    if (!del.ok()) return Error::Wrap("failed to delete file", del.error());
    if (*del > 0) totals_->Remove(guest, size);
  }
  ForgetEncoding(id);
  log::Printf("🗑️  Deleted file: {}", id);
  Publish(ctx, events::kTypeFileDeleted, thread_id,
          json::Json{{"file_id", id}, {"filename", filename}, {"size_bytes", size}, {"reason", "user_request"}});
  return Error();
}

// ---- expiry --------------------------------------------------------------------------

Result<int64_t> FileManager::CleanupExpired(const Context& ctx) {
  auto s = Section();
  if (!s || !s->enabled || !s->auto_cleanup) return int64_t{0};
  std::string cutoff = StoredTime(Now());
  struct Expired {
    std::string id;
    std::string thread_id;
    int64_t size = 0;
    std::string filename;
    bool guest = false;
  };
  std::vector<Expired> found;
  // The store lock is held from the look-up to the delete: a duplicate store
  // cannot move the expiry of a found file in between (its deletion callback
  // would run for a file that stays).
  std::unique_lock<std::mutex> store_lock(totals_->mu);
  auto err = db_->Query(
      "SELECT id, thread_id, size_bytes, filename, created_by = 'guest' FROM files "
      "WHERE expires_at IS NOT NULL AND expires_at < ?",
      {cutoff}, [&](const db::Row& r) {
        found.push_back(Expired{r.Text(0), r.Text(1), r.Int(2), r.Text(3), r.Int(4) != 0});
        return true;
      });
  if (err) return Error::Wrap("failed to query expired files", err);
  if (found.empty()) return int64_t{0};
  DeletionCallback cb;
  {
    std::lock_guard<std::mutex> lk(cb_mu_);
    cb = delete_;
  }
  for (const auto& f : found) {
    if (cb) cb(f.id);
  }
  // Each found row goes by id with the same cut-off, so an event is published
  // exactly for the rows removed.
  int64_t count = 0;
  std::vector<const Expired*> deleted;
  {
    Error terr = db_->Transaction([&](db::Tx& tx) -> Error {
      for (const auto& f : found) {
        auto del =
            tx.Exec("DELETE FROM files WHERE id = ? AND expires_at IS NOT NULL AND expires_at < ?", {f.id, cutoff});
        if (!del.ok()) return del.error();
        if (del->rows_affected > 0) deleted.push_back(&f);
      }
      return Error();
    });
    if (terr) return Error::Wrap("failed to cleanup expired files", terr);
    count = static_cast<int64_t>(deleted.size());
    for (const auto* f : deleted) totals_->Remove(f->guest, f->size);
  }
  store_lock.unlock();
  for (const auto* f : deleted) {
    ForgetEncoding(f->id);
    Publish(ctx, events::kTypeFileExpired, f->thread_id,
            json::Json{{"file_id", f->id}, {"filename", f->filename}, {"size_bytes", f->size}, {"reason", "expiry"}});
  }
  if (count > 0) log::Printf("🧹 Cleaned up {} expired files", count);
  return count;
}

}  // namespace tolvex::filesystem
