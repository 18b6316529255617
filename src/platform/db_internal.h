// What the database files of this library share: Database::Impl, the state
// of one open database, and Database::Conn, one SQLite connection. Not for
// use outside platform/.
//
//   db.cpp             opening and closing, the calls of db.h
//   db_row.cpp         the rows a query returns (Row)
//   db_conn.cpp        a connection: its statement cache, binding, stepping
//   db_writer.cpp      the writer thread, its queue and its batches
//   db_batch.cpp       a batch run in one transaction and committed
//   db_checkpoint.cpp  flushes of the write-ahead log and checkpoints
//   db_readers.cpp     the pool of read connections
//   db_steplog.cpp     the writer's step log
//   db_dropped.cpp     lines said once per cause (writes dropped, refused)
//   db_rest.cpp        background work that rests while writes are refused
//   db_guard.h         the guard of the files (Database::Impl::Guard):
//     db_judgement.cpp   the question every write into the file asks
//     db_known.cpp       what it knows of the log and the file
//     db_refusal.cpp     the acts once a cause is found, the errors
//     db_marks.cpp       the marks left beside the file for the next open
//     db_guard.cpp       where the open, commits and checkpoints meet it
//   db_vfs.cpp         the file layer under SQLite: the log's buffer, paced
//                      flushes, what the writer appended to the log
//   db_seal.cpp        the seal of the database file
//   db_mapguard.cpp    the guard of the writer's memory map (SIGBUS)
//   db_format.h        what is read of SQLite's own files
//   db_testing.h       hooks for tests
//
// The locks of Database::Impl: wmu (the write connection), mu (the queue
// and the writer's state), pool_mu (the read connections), ckpt_mu (the
// thread beside the writer), and the guard's own (db_guard.h). Where two
// are held at once, wmu is taken before any other and mu before pool_mu;
// the guard's are never taken with mu, pool_mu or ckpt_mu held. Each file
// says which of them its code takes and on which thread it runs.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/db.h"
#include "platform/db_dropped.h"
#include "platform/db_vfs.h"
#include "platform/error.h"

namespace tolvex::db::internal {

// Case-blind comparison of ASCII text.
bool IEquals(std::string_view a, std::string_view b);
// ASCII lower case of a C string (null: "").
std::string Lower(const char* s);
// Column-name lists interned for the life of the process (db_conn.cpp).
const std::vector<std::string>* InternNames(std::vector<std::string> names);

// Read connections open now, over every database of the process (db_readers.cpp).
extern std::atomic<int> g_readers_open;

using Tables = std::vector<std::string>;

struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  const std::vector<std::string>* names = nullptr;
  std::shared_ptr<const Tables> tables;  // tables the statement reads
  bool in_use = false;
};

using Clock = std::chrono::steady_clock;

// Commits of asynchronous rows alone flush the log at least this often.
constexpr auto kAsyncSyncEvery = std::chrono::milliseconds(100);

struct Job {
  enum class Kind { kExec, kQuery, kTx, kAsync };
  Kind kind = Kind::kExec;
  bool wait = true;
  // Waiting jobs live on their caller's stack and point at its arguments.
  std::string_view sql;
  const std::vector<Value>* args = nullptr;
  const std::function<Error(Tx&)>* fn = nullptr;
  // For a waiting job: every table it touches, when declared.
  const std::vector<std::string>* tables = nullptr;
  // Asynchronous jobs own theirs.
  std::string own_sql;
  std::vector<std::vector<Value>> rows;
  std::function<void(int64_t)> on_done;
  int64_t written = 0;
  // An asynchronous write that ReplacePending may still change.
  bool replaceable = false;
  // The table an asynchronous write writes ("" when not known).
  std::string table;

  // Rows of an asynchronous job already run (the writer may leave a long
  // job for a waiting caller and go on with it afterwards).
  size_t next_row = 0;

  uint64_t seq = 0;
  bool done = false;
  // Step log only: when it was queued and what the writer was doing then.
  std::chrono::steady_clock::time_point queued_at;
  int writer_doing = 0;
  Result<ExecResult> exec = ExecResult{};
  Error err;
  std::vector<Row> out;
  std::exception_ptr exc;
};

// What the writer is doing, for the step log (db_steplog.cpp).
enum class Doing : int { kIdle, kAsync, kWaiting, kCheckpoint, kLogSync };
const char* DoingName(int d);

// The step log of the writer (TOLVEX_DB_STEPS=<file>; db_steplog.cpp).
struct StepLog {
  std::mutex mu;
  std::FILE* f = nullptr;
  // The log, or null when it is off.
  static StepLog* Get();
  // The writer thread's CPU time, involuntary switches and minor faults.
  struct ThreadUse {
    int64_t cpu_us = 0;
    long ivcsw = 0, minflt = 0;
    static ThreadUse Now();
  };
  static int64_t Us(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  }
  template <class... A>
  void Line(const char* fmt, A... a) {
    std::lock_guard lk(mu);
    std::fprintf(f, fmt, a...);
    std::fflush(f);
  }
};

}  // namespace tolvex::db::internal

namespace tolvex::db {

using internal::CachedStmt;
using internal::Clock;
using internal::Doing;
using internal::DoingName;
using internal::g_readers_open;
using internal::IEquals;
using internal::InternNames;
using internal::Job;
using internal::kAsyncSyncEvery;
using internal::Lower;
using internal::StepLog;
using internal::Tables;

// Page cache (KiB, SQLite's negative form) of the writer and of each read
// connection, and the memory map the writer reads the file through (pages
// read through the map take no room in the cache). Read connections do not
// map the file: a read transaction that finds the database changed since its
// last one drops its whole map, and with a commit between nearly every two
// reads that meant an munmap (a TLB shootdown on every CPU) and a run of
// page faults per read; their reads go through pread and their bounded cache.
// The writer's inserts land on pages spread over the indexes with random
// keys, which no cache of a few MiB holds: 16 MiB held 8 MiB more memory
// than this after 100,000 chats, at the same speed.
constexpr const char* kCacheSize = "PRAGMA cache_size=-8192";
constexpr const char* kReaderCacheSize = "PRAGMA cache_size=-2048";
// The writer's map covers the first DB_MMAP_MB MiB of the file (0: no map);
// SQLite caps it just under 2 GiB. Pages past it are read into the cache.
constexpr int64_t kMmapDefaultMB = 256;
inline std::string WriterMmapPragma() {
  int64_t mb = kMmapDefaultMB;
  if (const char* v = std::getenv("DB_MMAP_MB"); v && *v) {
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && n >= 0 && n <= 1 << 20) mb = n;
  }
  return "PRAGMA mmap_size=" + std::to_string(mb << 20);
}
constexpr const char* kReaderMmapSize = "PRAGMA mmap_size=0";
// Every job runs in a savepoint of the batch's transaction, so each page it
// changes first has its old content saved in the statement journal. On the
// writer that journal lives in memory: as a file it was created, written
// page by page and deleted for every transaction (about 17 write calls per
// chat, and as much again as the pages of a 10 MiB file being deleted).
constexpr const char* kWriterTempStore = "PRAGMA temp_store=MEMORY";

// A connection and its statements (db_conn.cpp). Used by one thread at a time.
struct Database::Conn {
  sqlite3* db = nullptr;
  // The database whose connection this is: told of damage SQLite reports.
  Database::Impl* owner = nullptr;
  // Read connections record the tables each statement reads (through the
  // authorizer, while preparing).
  Tables* collecting = nullptr;
  std::unordered_map<std::string, CachedStmt> cache;
  // Bytes of texts and blobs bound since the writer last looked (the writer
  // gives its page cache back after a transaction that wrote a lot).
  uint64_t bound_bytes = 0;

  ~Conn() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
    cache.clear();
    if (db) sqlite3_close_v2(db);
  }

  // The connection's last error; one of a full disk carries ErrFull(). A
  // damaged file ("malformed", "not a database") is reported to the
  // database, which refuses writes from then on (NoteDamage); after an I/O
  // error the database judges its files, and a refusal it finds is the
  // error.
  Error LastError() const;

  void TrackReads() { sqlite3_set_authorizer(db, &Conn::Authorize, this); }

  // A statement ready to bind; released (reset, unbound, finalized when not
  // cached) by the guard below.
  struct Lease {
    sqlite3_stmt* stmt = nullptr;
    const std::vector<std::string>* names = nullptr;
    std::shared_ptr<const Tables> tables;
    CachedStmt* cached = nullptr;  // null: owned, finalized on release

    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& o) noexcept { *this = std::move(o); }
    Lease& operator=(Lease&& o) noexcept {
      std::swap(stmt, o.stmt);
      std::swap(names, o.names);
      std::swap(tables, o.tables);
      std::swap(cached, o.cached);
      return *this;
    }
    ~Lease() { Release(); }
    void Release() {
      if (!stmt) return;
      sqlite3_reset(stmt);
      if (cached) {
        sqlite3_clear_bindings(stmt);
        cached->in_use = false;
      } else {
        sqlite3_finalize(stmt);
      }
      stmt = nullptr;
      cached = nullptr;
    }
  };

  static int Authorize(void* p, int action, const char* a, const char*, const char*, const char*);
  static const std::vector<std::string>* NamesOf(sqlite3_stmt* stmt);
  static bool OnlyBlanks(const char* p, const char* end);
  Result<Lease> Prepare(std::string_view sql, std::string_view* tail);
  Error Bind(sqlite3_stmt* stmt, const std::vector<Value>& args, size_t* next, bool exact);
  static Value ColumnValue(sqlite3_stmt* stmt, int i);
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args);
  Error Step(Lease& lease, std::string_view tail, const std::vector<Value>& args,
             const std::function<bool(const Row&)>& each);
  Error Query(std::string_view sql, const std::vector<Value>& args, const std::function<bool(const Row&)>& each);
};

struct Database::Impl {
  Database* self = nullptr;
  std::string path;
  int open_flags = 0;
  bool memory = false;              // one connection only
  std::atomic<bool> opened{false};  // Open has finished (damage is noted from then on)
  std::unique_ptr<Conn> writer;
  // Held by the writer while it runs a batch and, for an in-memory database,
  // by a reader while it reads.
  std::recursive_mutex wmu;

  std::mutex mu;
  std::condition_variable work_cv;  // jobs arrive, flush asked, stop
  std::condition_variable done_cv;  // a batch committed
  std::condition_variable room_cv;  // queued asynchronous rows went into a batch
  size_t backlog_waiters = 0;       // callers of WaitForBacklog (under mu)
  std::deque<Job*> queue;
  size_t waiting_queued = 0;
  // waiting_queued, readable without the lock: a batch of asynchronous rows
  // looks at it between rows.
  std::atomic<size_t> waiting_now{0};
  std::atomic<int> doing{static_cast<int>(Doing::kIdle)};  // for the step log
  size_t async_rows_queued = 0;
  Clock::time_point first_async;
  // TakeBatch: due rows were left for a batch of callers last time; the
  // batch of rows runs until this before it takes callers in.
  bool passed_over_due = false;
  Clock::time_point take_in_after;
  // The running batch of rows alone commits once it has run until this.
  Clock::time_point cut_at = Clock::time_point::max();
  uint64_t enqueued = 0;
  uint64_t committed = 0;
  uint64_t flush_to = 0;
  // Sequence number of the last asynchronous job per table it writes ("" for
  // a statement whose table is not known).
  std::unordered_map<std::string, uint64_t> async_tables;
  // Replaceable asynchronous writes not yet taken by the writer.
  std::unordered_map<uint64_t, Job*> replaceable;
  std::atomic<uint64_t> last_async{0};
  std::atomic<uint64_t> committed_seen{0};
  bool stopping = false;
  bool closed = false;
  std::atomic<bool> closed_flag{false};
  std::thread thread;
  std::atomic<std::thread::id> writer_id;  // set by the writer as it starts, read by any thread

  // Idle read connections, the most recently used last (taken first).
  struct Pooled {
    std::unique_ptr<Conn> conn;
    Clock::time_point since;  // idle since
  };
  std::mutex pool_mu;
  std::vector<Pooled> pool;
  size_t readers = 0;               // read connections open, idle or in use (under pool_mu)
  std::condition_variable pool_cv;  // a read connection came back or may be opened
  bool trim_wanted = false;         // the writer times a trim of the pool (under mu)

  // Callers whose batch committed: answered once the log flusher has
  // flushed the log past their commit (under mu). The writer commits
  // without flushing and goes on with the next batch meanwhile, and one
  // flush answers every caller committed before it started.
  std::vector<Job*> unflushed;
  std::condition_variable flush_cv;  // unflushed callers, or the writer ended
  bool flusher_stop = false;
  std::thread flusher;
  // SQLite's own descriptor of the writer's log, which its flushes use (set
  // at Open; -1 in memory, or when it cannot be told and the writer's
  // commits flush the log themselves). Never closed here: closing any
  // descriptor of a file drops every lock this process holds on it.
  std::atomic<int> log_fd{-1};
  std::string wal_path;  // the log's name ("" in memory)
  std::string db_file;   // the database file's full name ("" in memory)
  // SQLite's own descriptor of the writer's database file (-1 in memory,
  // when it cannot be told, or once closed); never closed here.
  std::atomic<int> db_fd{-1};
  // The database file's seal (db_vfs.h): null in memory or when the file's
  // descriptor is not known (the file is then judged by its name alone).
  vfs::Seal* seal = nullptr;
  int page_size = 0;
  // The guard of the files (db_guard.h): the judgement every write into
  // the file asks first, and why writes are refused once it found a cause.
  struct Guard;
  std::unique_ptr<Guard> guard;
  // The file is to be checked whole before it is served (its mark was
  // there at the open): until the check passes (Database::WholeCheckPassed)
  // nothing is written into it, no seal, no checkpoint (the close makes
  // none either), so that a file the check refuses is left as it was.
  std::atomic<bool> until_checked{false};
  // Whether the log and the shared index lay beside the file before the
  // open (a file that fails its whole check is left as it was found).
  bool wal_before = true, shm_before = true;
  Clock::time_point last_sync = Clock::now();
  bool unsynced = false;            // a commit since the last flush of the log
  std::atomic<int> wal_frames{0};   // frames in the log after the writer's last commit
  Clock::time_point last_catch_up;  // the writer's (writer only)
  // The writer's last look at the log's new frames while a pass beside it
  // catches up with a log a reader held back (writer only).
  Clock::time_point last_catch_up_look;
  std::mutex ckpt_mu;
  std::condition_variable ckpt_cv;
  bool ckpt_wanted = false, ckpt_stop = false;
  // Set and cleared under ckpt_mu; the writer also reads it without.
  std::atomic<bool> ckpt_running{false};
  // Set by the checkpointer as each pass ends, read by the writer: the
  // pass stopped short of the log's end (a reader's snapshot held it
  // back), so a writer that waited for the next one could copy no more.
  std::atomic<bool> ckpt_held{false};
  // Set by the checkpointer as each pass begins, read by the writer: the
  // frames the log may reach before the writer waits for the checkpointer
  // (0: the steady bound, kCheckpointFramesWait), higher while the passes
  // catch up with a log a reader held back.
  std::atomic<int> ckpt_bound{0};
  // Under ckpt_mu: a pass held back is tried again no sooner than this.
  Clock::time_point ckpt_retry_at;
  // The writer's: the size SQLite cuts the log file back to as it starts
  // over, as the open set it (journal_size_limit; -2: not read yet, -1:
  // none), and the limit set now, lower steps of it while a log a reader
  // held back is cut back (CutLogInSteps).
  int64_t log_keep = -2;
  int64_t log_limit = -1;
  // The file lies on a file system in memory (tmpfs): a flush of its log
  // writes nothing and costs less than waking another thread for it.
  bool flush_in_memory = false;
  bool sync_wanted = false;  // the log flusher flushes the log once more
  std::thread ckpt_thread;   // checkpoints and log flushes; started when first needed
  std::atomic<uint64_t> n_commits{0}, n_full{0}, n_jobs{0}, n_checkpoints{0}, n_log_syncs{0}, n_requeued{0};
  std::atomic<uint64_t> writer_cache_bytes{0};
  uint64_t async_errors = 0;
  internal::DroppedWrites dropped;  // writes refused as they were queued
  std::deque<Job*> spent;           // committed asynchronous jobs to free (writer only)
  size_t spent_rows = 0;            // their rows

  // Which connection this thread holds, per database (nested statements
  // reuse it).
  struct Held {
    const Impl* impl;
    Conn* conn;
    int depth;
    bool writer;
  };
  static std::vector<Held>& HeldList() {
    thread_local std::vector<Held> held;
    return held;
  }
  Held* FindHeld() const {
    for (auto& h : HeldList()) {
      if (h.impl == this) return &h;
    }
    return nullptr;
  }
  struct HoldGuard {
    explicit HoldGuard(Held h) { HeldList().push_back(h); }
    ~HoldGuard() { HeldList().pop_back(); }
  };
  // The write connection when this thread holds it (inside a batch, or
  // reading an in-memory database), else null.
  Conn* HeldWriter() const {
    Held* h = FindHeld();
    return h && h->writer ? h->conn : nullptr;
  }

  static Error Closed() { return Error::New("sql: database is closed"); }

  // One batch on its way through RunBatch.
  struct BatchRun {
    explicit BatchRun(std::vector<Job*>& jobs) : batch(jobs) {}
    std::vector<Job*>& batch;
    Clock::time_point started, ran, committed_at;
    StepLog::ThreadUse use0;
    bool full = false;         // a caller waits for this commit (and its flush)
    bool flush_after = false;  // callers taken in after a start without a flush
    Job* partial = nullptr;    // a job left part-way, back in the queue
    size_t partial_row = 0;
    int64_t partial_written = 0;
    std::vector<Job*> in_tx;  // jobs run to their end in this transaction
    int frames0 = 0;
  };

  // The writer, its queue and its batches (db_writer.cpp).
  Error Submit(Job* job, uint64_t* seq = nullptr);
  void Barrier(const Tables* tables);
  Error Flush();
  void Run();
  bool WorkDue() const;
  void FreeSpent(bool all);
  void TakeBatch(std::vector<Job*>* batch);
  static size_t RowsLeft(const Job* j);
  void TookAsyncRows(size_t rows);
  Error WaitForBacklog(const Context& ctx, size_t rows);
  void TakePrefix(std::vector<Job*>* batch);
  bool Replace(uint64_t seq, std::string_view sql, std::vector<Value>&& args);
  bool TakeWaitingInto(std::vector<Job*>& batch, size_t from, std::vector<Job*>* taken);
  bool UncommittedRowsWrite(const std::string& t) const;
  bool WaitersApart() const;
  void TakeWaiters(std::vector<Job*>* out);
  void GiveBack(std::vector<Job*>& batch, size_t from);
  void GiveBackLocked(std::vector<Job*>& batch, size_t from);
  bool TakeInDue() const;

  // A batch run in one transaction and committed (db_batch.cpp).
  void ReleaseCacheAfterLargeWrite(Conn& c);
  bool RunBatch(std::vector<Job*>& batch);
  bool BeginBatch(BatchRun& b);
  bool RunOne(BatchRun& b, Job* j, bool yield, bool* complete);
  bool RunBatchJobs(BatchRun& b);
  bool CommitBatch(BatchRun& b);
  static void Fail(Job* j, const Error& e);
  bool RunJob(Job* j, bool yield = false);

  // Flushes of the log and checkpoints (db_checkpoint.cpp).
  bool FlushCostsNothing() const;
  void SyncLog();
  Error FlushLogFile();
  void FlushLoop();
  void FlushAndAnswer(const std::vector<Job*>& callers, const char* on);
  static int WalHook(void* p, sqlite3*, const char*, int frames);
  void MaybeCheckpoint();
  void CutLogInSteps(int frames, bool start_over_next);
  void SetLogLimit(int64_t bytes);
  void EnsureSideThread();
  void CheckpointOnWriter(bool wait);
  void Checkpoint(sqlite3* db, int* log_frames, int* copied = nullptr);
  void CheckpointLoop();
  void SetPassBound(Conn& conn);
  void StopCheckpoints();

  // The step log (db_steplog.cpp).
  void LogBatchSteps(const BatchRun& b);

  // The read connections (db_readers.cpp).
  bool TakeReaderLocked(Conn** c);
  Result<Conn*> AcquireReader();
  void GiveUpReader();
  void ReleaseReader(Conn* c);
  void TakeIdleReaders(Clock::time_point now, std::vector<std::unique_ptr<Conn>>* out);
  std::optional<Clock::time_point> NextReaderTrim();
  void TrimReaders();

  // Connections (db_conn.cpp).
  Result<std::unique_ptr<Conn>> OpenConn(bool for_writer, bool wrapped = false);

  // Stops the writer and closes the connections (db.cpp).
  void Close();
  Impl();
  ~Impl();
};

}  // namespace tolvex::db

#include "platform/db_guard.h"
