// Listing, search and statistics of the files table. None of them loads the
// bytes; the statistics are counted and summed by the database.
#include <nlohmann/json.hpp>

#include "filesystem/file_rows.h"
#include "filesystem/manager.h"

namespace tolvex::filesystem {

namespace {

// A listing reads no metadata.
File ListedFile(const db::Row& r) {
  // The column positions follow the SELECT in QueryFiles: the lead columns, then source at
  // kFileLeadCount and created_at one after it. Change both together.
  File f = FileFromLeadColumns(r);
  f.source = r.Text(kFileLeadCount);
  // A time that cannot be read leaves created_at at its default; the row is still listed.
  if (auto t = ReadStoredTime(r, kFileLeadCount + 1)) f.created_at = *t;
  return f;
}

// `where` is pasted into the statement, so it must be empty or start with a space and carry its
// values as "?" placeholders. `args` holds those values in the same order with the limit last,
// because "LIMIT ?" closes the statement. SQLite reads a negative limit as no limit.
Result<std::vector<File>> QueryFiles(db::Database& db, const std::string& where, const std::vector<db::Value>& args,
                                     const char* fail) {
  std::vector<File> out;
  auto err = db.Query(std::string("SELECT ") + kFileLeadColumns + ", source, created_at FROM files" + where +
                          " ORDER BY created_at DESC LIMIT ?",
                      args, [&](const db::Row& r) {
                        out.push_back(ListedFile(r));
                        return true;
                      });
  // Rows collected before an error are dropped; the caller gets the wrapped error alone.
  if (err) return Error::Wrap(fail, err);
  return out;
}

// Count and bytes per file type, restricted by `where`.
Error ByType(db::Database& db, const std::string& where, const std::vector<db::Value>& args,
             std::map<std::string, int64_t>* files, std::map<std::string, int64_t>* bytes) {
  // The numbers are added to what the maps already hold, so callers pass empty maps. COALESCE
  // gives 0 for a type whose rows all have a NULL size.
  return db.Query("SELECT file_type, COUNT(*), COALESCE(SUM(size_bytes), 0) FROM files" + where + " GROUP BY file_type",
                  args, [&](const db::Row& r) {
                    (*files)[r.Text(0)] += r.Int(1);
                    (*bytes)[r.Text(0)] += r.Int(2);
                    return true;
                  });
}

// A failed query is not reported: the two times stay unset and the statistics are returned without
// them. MIN and MAX compare the times in their stored form, so they rely on that form sorting in
// time order.
void OldestNewest(db::Database& db, StorageStats* s) {
  auto row = db.QueryRow("SELECT MIN(created_at), MAX(created_at) FROM files");
  if (!row.ok() || !*row) return;
  s->oldest_file = ReadStoredTime(**row, 0);
  s->newest_file = ReadStoredTime(**row, 1);
}

// Starting from object() makes an empty map come out as {} and not as null.
json::OrderedJson Counts(const std::map<std::string, int64_t>& m) {
  json::OrderedJson j = json::OrderedJson::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

Result<StorageStats> FileManager::GetStats(const Context& ctx) {
  (void)ctx;
  if (!IsEnabled()) return Error::New("filesystem is disabled");
  StorageStats s;
  // An aggregate without GROUP BY yields one row even for an empty table, where SUM is NULL;
  // COALESCE turns that into 0.
  auto row = db_->QueryRow("SELECT COUNT(*), COALESCE(SUM(size_bytes), 0) FROM files");
  if (!row.ok()) return Error::Wrap("failed to get storage stats", row.error());
  if (*row) {
    s.total_files = (*row)->Int(0);
    s.total_size_bytes = (*row)->Int(1);
  }
  if (auto err = ByType(*db_, "", {}, &s.files_by_type, &s.bytes_by_type)) {
    return Error::Wrap("failed to get files by type", err);
  }
  OldestNewest(*db_, &s);
  return s;
}

// A thread without files gives zero counts, not an error. An empty thread_id is matched literally
// here, whereas ListFiles takes it to mean all threads.
Result<ThreadStorageStats> FileManager::GetStatsByThread(const Context& ctx, const std::string& thread_id) {
  (void)ctx;
  if (!IsEnabled()) return Error::New("filesystem is disabled");
  ThreadStorageStats s;
  s.thread_id = thread_id;
  auto row = db_->QueryRow("SELECT COUNT(*), COALESCE(SUM(size_bytes), 0) FROM files WHERE thread_id = ?", {thread_id});
  if (!row.ok()) return Error::Wrap("failed to get thread storage stats", row.error());
  if (*row) {
    s.total_files = (*row)->Int(0);
    s.total_size_bytes = (*row)->Int(1);
  }
  if (auto err = ByType(*db_, " WHERE thread_id = ?", {thread_id}, &s.files_by_type, &s.bytes_by_type)) {
    return Error::Wrap("failed to get files by type for thread", err);
  }
  return s;
}

// Totals and threads count owners' and guests' files alike; no condition on created_by is applied.
Result<GlobalStorageStats> FileManager::GetGlobalStats(const Context& ctx) {
  if (!IsEnabled()) return Error::New("filesystem is disabled");
  GlobalStorageStats g;
  auto row = db_->QueryRow("SELECT COUNT(*), COALESCE(SUM(size_bytes), 0) FROM files");
  if (!row.ok()) return Error::Wrap("failed to get storage stats", row.error());
  if (*row) {
    g.totals.total_files = (*row)->Int(0);
    g.totals.total_size_bytes = (*row)->Int(1);
  }
  if (auto err = ByType(*db_, "", {}, &g.totals.files_by_type, &g.totals.bytes_by_type)) {
    return Error::Wrap("failed to get files by type", err);
  }
  // Each row is one pair of thread and file type. COALESCE in the grouping puts NULL and empty
  // thread ids into the same group, which is then reported as "_no_thread".
  auto err = db_->Query(
      "SELECT COALESCE(thread_id, ''), file_type, COUNT(*), COALESCE(SUM(size_bytes), 0) FROM files "
      "GROUP BY COALESCE(thread_id, ''), file_type",
      {}, [&](const db::Row& r) {
        std::string tid = r.Text(0);
        if (tid.empty()) tid = "_no_thread";
        // The entry is created with zero counts at a thread's first row, and later rows add to it.
        // Two images of 300 bytes together and one document of 50 bytes arrive as two rows and
        // give total_files 3 and total_size_bytes 350.
        auto& t = g.by_thread[tid];
        t.thread_id = tid;
        t.files_by_type[r.Text(1)] += r.Int(2);
        t.bytes_by_type[r.Text(1)] += r.Int(3);
        t.total_files += r.Int(2);
        t.total_size_bytes += r.Int(3);
        return true;
      });
  if (err) return Error::Wrap("failed to get thread stats", err);
  (void)ctx;
  OldestNewest(*db_, &g.totals);
  return g;
}

Result<std::vector<File>> FileManager::ListFiles(const Context& ctx, const std::string& thread_id, int64_t limit) {
  (void)ctx;
  if (!IsEnabled()) return Error::New("filesystem is disabled");
  // Without a thread the listing covers the whole table. Neither form filters on created_by, so
  // guests' files are included, unlike in ListFilesFiltered.
  if (thread_id.empty()) return QueryFiles(*db_, "", {limit}, "failed to list files");
  return QueryFiles(*db_, " WHERE thread_id = ?", {thread_id, limit}, "failed to list files");
}

// Rows stored for owners (older rows without a mark included).
constexpr const char* kOwnersFiles = "COALESCE(created_by, 'owner') <> 'guest'";

Result<std::vector<File>> FileManager::ListFilesFiltered(const std::string& thread_id, const std::string& file_type,
                                                         int64_t limit) {
  if (!IsEnabled()) return Error::New("filesystem is disabled");
  // The file tools are an owner's: guests' files are not listed to the
  // model (their names and types come from the guest).
  std::string where = " WHERE " + std::string(kOwnersFiles);
  // The owner condition is in the clause from the start, so each optional filter can simply append
  // " AND ...". Every appended "?" needs its value pushed at the same point, or the later values
  // would bind to the wrong placeholders.
  std::vector<db::Value> args;
  if (!thread_id.empty()) {
    where += " AND thread_id = ?";
    args.push_back(thread_id);
  }
  if (!file_type.empty()) {
    where += " AND file_type = ?";
    args.push_back(file_type);
  }
  // The limit goes last whichever filters were added, to match the final "LIMIT ?".
  args.emplace_back(limit);
  return QueryFiles(*db_, where, args, "failed to list files");
}

Result<std::vector<File>> FileManager::SearchFiles(const std::string& query, const std::string& file_type,
                                                   int64_t limit) {
  if (!IsEnabled()) return Error::New("filesystem is disabled");
  // The query is a LIKE pattern on purpose ("%" and "_" keep their meaning);
  // it is bound as a value, never spliced into the statement.
  std::string where = " WHERE " + std::string(kOwnersFiles) + " AND filename LIKE ?";
  // The added "%" on both sides finds the query anywhere in the name: "rep" becomes "%rep%" and
  // matches "my_report.txt". An empty query becomes "%%", which matches any filename that is not
  // NULL. SQLite's LIKE ignores case for ASCII letters by default.
  std::vector<db::Value> args{"%" + query + "%"};
  if (!file_type.empty()) {
    where += " AND file_type = ?";
    args.push_back(file_type);
  }
  args.emplace_back(limit);
  return QueryFiles(*db_, where, args, "failed to search files");
}

// Keys appear in the order they are assigned. The two times are left out when unset, as for an
// empty table, so readers must not expect them.
json::OrderedJson ToJSON(const StorageStats& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["total_files"] = s.total_files;
  j["total_size_bytes"] = s.total_size_bytes;
  j["files_by_type"] = Counts(s.files_by_type);
  j["bytes_by_type"] = Counts(s.bytes_by_type);
  if (s.oldest_file) j["oldest_file"] = FormatRFC3339Nano(*s.oldest_file);
  if (s.newest_file) j["newest_file"] = FormatRFC3339Nano(*s.newest_file);
  return j;
}

json::OrderedJson ToJSON(const ThreadStorageStats& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["thread_id"] = s.thread_id;
  j["total_files"] = s.total_files;
  j["total_size_bytes"] = s.total_size_bytes;
  j["files_by_type"] = Counts(s.files_by_type);
  j["bytes_by_type"] = Counts(s.bytes_by_type);
  return j;
}

// The totals are written at the top level, not under a key of their own. They are set one by one
// here because reusing ToJSON(g.totals) would put the two times ahead of "by_thread".
json::OrderedJson ToJSON(const GlobalStorageStats& g) {
  json::OrderedJson j = json::OrderedJson::object();
  j["total_files"] = g.totals.total_files;
  j["total_size_bytes"] = g.totals.total_size_bytes;
  j["files_by_type"] = Counts(g.totals.files_by_type);
  j["bytes_by_type"] = Counts(g.totals.bytes_by_type);
  json::OrderedJson by = json::OrderedJson::object();
  // The keys are thread ids, with "_no_thread" for files that belong to none; without any files
  // "by_thread" is {}.
  for (const auto& [k, v] : g.by_thread) by[k] = ToJSON(v);
  j["by_thread"] = by;
  if (g.totals.oldest_file) j["oldest_file"] = FormatRFC3339Nano(*g.totals.oldest_file);
  if (g.totals.newest_file) j["newest_file"] = FormatRFC3339Nano(*g.totals.newest_file);
  return j;
}

}  // namespace tolvex::filesystem
