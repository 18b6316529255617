// The file store: files kept as rows of the `files` table (bytes in a BLOB
// column), with the type rule, size limits, SHA-256 de-duplication, expiry,
// FILE events and the two callbacks toward long-term memory.
//
// FileManager is the one entry to that table. Its settings (the `filesystem`
// section) and the public URL are read at every operation through the
// functions given at construction, so live configuration changes apply.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "filesystem/section/section.h"
#include "platform/context.h"
#include "platform/db.h"
#include "platform/db_dropped.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"
#include "stream/message.h"

namespace tolvex::filesystem {

// One stored file. `metadata` is a JSON object (absent for listed files).
struct File {
  std::string id;
  std::string thread_id;
  std::string message_id;
  std::string filename;
  std::string mime_type;
  std::string file_type;
  int64_t size_bytes = 0;
  std::string checksum;
  std::string data;
  std::optional<int64_t> width, height, duration;
  std::shared_ptr<const json::Json> metadata;  // null: absent
  std::string source;
  std::string source_tool;
  Time created_at;
  std::optional<Time> expires_at;
  // Stored because of a guest's request (a caller without the API key): the
  // row's created_by is "guest". Guest files have their own bound (a
  // quarter of max_total_size, kGuestShareDivisor) and never count against the
  // owner's room; they expire no later than owner files; they are never
  // learnt from. Rows of older files read as the owner's.
  bool guest = false;
};

// The part of max_total_size that guests' files may take together.
inline constexpr int64_t kGuestShareDivisor = 4;

// The cause of a guest's "storage limit exceeded" refusal: guests' files
// have reached their bound. It is the only refusal of the store that a
// guest meets where an owner would not.
const Error& ErrGuestBound();

// The JSON form of a file (never its bytes): id, thread_id?, message_id?,
// filename, mime_type, file_type, size_bytes, checksum, width?, height?,
// duration?, metadata, source, source_tool?, created_at, expires_at?.
json::OrderedJson FileToJSON(const File& f);

// Called after a new file is stored, with who stored it: stored_by_guest is
// true for a file stored because of a guest's request.
using IngestionCallback =
    std::function<void(const std::string& file_id, const std::string& file_name, const std::string& mime_type,
                       const std::string& content, bool stored_by_guest)>;
using DeletionCallback = std::function<void(const std::string& file_id)>;

struct StorageStats {
  int64_t total_files = 0;
  int64_t total_size_bytes = 0;
  std::map<std::string, int64_t> files_by_type;
  std::map<std::string, int64_t> bytes_by_type;
  std::optional<Time> oldest_file, newest_file;
};
struct ThreadStorageStats {
  std::string thread_id;
  int64_t total_files = 0;
  int64_t total_size_bytes = 0;
  std::map<std::string, int64_t> files_by_type;
  std::map<std::string, int64_t> bytes_by_type;
};
struct GlobalStorageStats {
  StorageStats totals;
  std::map<std::string, ThreadStorageStats> by_thread;
};
json::OrderedJson ToJSON(const StorageStats& s);
json::OrderedJson ToJSON(const ThreadStorageStats& s);
json::OrderedJson ToJSON(const GlobalStorageStats& s);

// "image/" image, "video/" video, "audio/" audio, "application/pdf" or "text/"
// document, else "other" (prefixes compared with letter case).
std::string DetermineFileType(std::string_view mime_type);
// The extension for a MIME type (".png"), "" when none.
std::string GetExtensionFromMimeType(std::string_view mime_type);
// First 12 checksum digits and the extension.
std::string GenerateFilename(std::string_view mime_type, std::string_view checksum);
// MIME type by the end of the lower-cased file name (upload routes).
std::string DetectMimeType(std::string_view file_name);

// The settings and clock a manager reads. Every function is optional: the
// section defaults to the live configuration's `filesystem`, the public URL
// to its `public_url`, the clock to the wall clock.
struct ManagerOptions {
  std::function<std::optional<filesystem::FileSystemConfig>()> section;
  std::function<std::string()> public_url;
  std::function<Time()> now;
};

// Tests: the clock of managers built without their own (null: the wall
// clock).
void SetClockForTesting(std::function<Time()> now);

// Runs queued jobs one after the other on its own thread; the destructor
// finishes the queue and joins.
class WorkQueue {
 public:
  WorkQueue() = default;
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  void Post(std::function<void()> job);
  // Blocks until every job posted so far has run (tests).
  void Drain();

 private:
  void Run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  int running_ = 0;
  std::thread worker_;
};

// Access counts of files, gathered in memory and written in one transaction
// shortly after the first pending access (so a burst of reads costs one
// write); the destructor writes what is pending and joins.
class AccessTracker {
 public:
  AccessTracker(std::shared_ptr<db::Database> db, std::chrono::milliseconds delay);
  ~AccessTracker();
  AccessTracker(const AccessTracker&) = delete;
  AccessTracker& operator=(const AccessTracker&) = delete;
  void Add(const std::string& id, const std::string& when);
  // Writes what is pending now and waits for it.
  void Flush();

 private:
  void Run();
  void Write(std::map<std::string, std::pair<int64_t, std::string>> batch);
  std::shared_ptr<db::Database> db_;
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::pair<int64_t, std::string>> pending_;  // id -> (count, last time)
  bool stop_ = false;
  bool flush_now_ = false;
  bool writing_ = false;
  // Counts refused while writes are refused, said by cause.
  db::SaidByCause not_kept_{"File access counts not kept"};
  std::thread worker_;
};

// Who a chat's files are stored for: a guest's carry the guest mark. A file
// the store refuses leaves its data in place; the first refusal (or the
// first of guests' bound, ErrGuestBound) is kept in `refused` when it is
// given.
struct StoreFor {
  bool guest = false;
  Error* refused = nullptr;
};

class FileManager : public std::enable_shared_from_this<FileManager> {
 public:
  FileManager(std::shared_ptr<db::Database> db, ManagerOptions opts = {});
  ~FileManager();
  FileManager(const FileManager&) = delete;
  FileManager& operator=(const FileManager&) = delete;

  // A manager over a fixed section (tests, tools).
  static std::shared_ptr<FileManager> WithSection(std::shared_ptr<db::Database> db,
                                                  std::optional<filesystem::FileSystemConfig> section,
                                                  std::string public_url = "");

  void SetIngestionCallback(IngestionCallback cb);
  void SetDeletionCallback(DeletionCallback cb);
  IngestionCallback ingestion_callback() const;
  DeletionCallback deletion_callback() const;

  std::optional<filesystem::FileSystemConfig> Section() const;
  bool IsEnabled() const;
  // The database the files are rows of.
  const std::shared_ptr<db::Database>& db() const { return db_; }

  // The type, then the size of the one file, then (with de-duplication
  // on) a stored file of the same bytes and mark, which is given back even
  // when the total is at its bound, then the total of the file's mark.
  Result<std::string> Store(const Context& ctx, File& file);
  Result<File> Get(const Context& ctx, const std::string& id);
  Result<File> GetMetadata(const std::string& id);
  // The record of file `id` without its bytes, for reading them with
  // ReadData, and in *stored_bytes the length of the stored bytes. Counts an
  // access, as Get does.
  Result<File> Open(const Context& ctx, const std::string& id, int64_t* stored_bytes);
  // Reads the bytes of file `id` from `offset` on, in pieces of at most
  // kReadPiece bytes from one snapshot, never whole; `each` may stop the
  // reading by returning false (the read connection is held until then, so a
  // caller that waits should stop and read on later from where it stopped).
  // "file not found: <id>" once the file is gone.
  static constexpr size_t kReadPiece = 256 * 1024;
  Error ReadData(const std::string& id, int64_t offset, const std::function<bool(std::string_view)>& each);
  Error Delete(const Context& ctx, const std::string& id);
  Result<std::optional<File>> FindByChecksum(const Context& ctx, const std::string& checksum);
  Result<std::string> GetPublicURL(const std::string& id) const;

  // Listing, search and statistics (no bytes are loaded).
  Result<StorageStats> GetStats(const Context& ctx);
  Result<ThreadStorageStats> GetStatsByThread(const Context& ctx, const std::string& thread_id);
  Result<GlobalStorageStats> GetGlobalStats(const Context& ctx);
  Result<std::vector<File>> ListFiles(const Context& ctx, const std::string& thread_id, int64_t limit);
  // The file tools' listing and search: owners' files only (what they list
  // reaches the model's prompt, and a guest's file names and types are the
  // guest's words).
  Result<std::vector<File>> ListFilesFiltered(const std::string& thread_id, const std::string& file_type,
                                              int64_t limit);
  Result<std::vector<File>> SearchFiles(const std::string& query, const std::string& file_type, int64_t limit);

  // One expiry pass: the number of deleted rows.
  Result<int64_t> CleanupExpired(const Context& ctx);

  // Large base64 sources of blocks become stored files and file references.
  std::vector<stream::ContentBlock> ProcessContentBlocks(const std::vector<stream::ContentBlock>& blocks,
                                                         const std::string& thread_id, const std::string& message_id,
                                                         const std::string& source_label, StoreFor who = {});
  // File references back to base64 sources; unreadable files are dropped.
  std::vector<stream::ContentBlock> ExpandFileReferences(const std::vector<stream::ContentBlock>& blocks);
  // Stores a base64 payload as a file: its id (or the de-duplicated one).
  Result<std::string> StoreBase64Content(std::string_view b64, const std::string& mime_type,
                                         const std::string& content_type, const std::string& thread_id,
                                         const std::string& message_id, const std::string& source_label,
                                         bool guest = false);
  // Media objects of a tool result replaced by file references; the stored ids
  // in order. The given value is never changed.
  json::Json ExtractImagesFromToolResult(const json::Json& result, const std::string& thread_id,
                                         const std::string& source_label, std::vector<std::string>* file_ids,
                                         StoreFor who = {});

  Time Now() const;
  // Waits for queued access tracking and ingestion callbacks (tests).
  void DrainBackgroundForTesting();
  // Cached encoded files (by id and checksum) and their total bytes.
  size_t ExpandCacheEntriesForTesting() const;
  static constexpr size_t kExpandCacheBytes = 64 << 20;

 private:
  struct Totals;
  // The byte totals of owners' and guests' files (under the store lock).
  Error ReadTotalsLocked();
  void TrackAccess(const std::string& id);
  json::Json WalkValue(const json::Json& v, const std::string& thread_id, const std::string& label,
                       std::vector<std::string>* ids, const StoreFor& who);
  Result<std::optional<json::Json>> ExtractFromMap(const json::Json& obj, const std::string& thread_id,
                                                   const std::string& label, bool guest);
  std::optional<std::string> CachedEncoding(const std::string& id, const std::string& checksum);
  void CacheEncoding(const std::string& id, const std::string& checksum, const std::string& b64);
  void ForgetEncoding(const std::string& id);

  std::shared_ptr<db::Database> db_;
  ManagerOptions opts_;
  std::shared_ptr<Totals> totals_;

  mutable std::mutex cb_mu_;
  IngestionCallback ingest_;
  DeletionCallback delete_;

  mutable std::mutex cache_mu_;
  struct CacheEntry {
    std::string checksum;
    std::shared_ptr<const std::string> b64;
    uint64_t used = 0;
  };
  std::map<std::string, CacheEntry> cache_;
  size_t cache_bytes_ = 0;
  uint64_t cache_tick_ = 0;

  AccessTracker access_;
  WorkQueue ingest_queue_;
};

}  // namespace tolvex::filesystem
