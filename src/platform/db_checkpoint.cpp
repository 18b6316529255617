// The write-ahead log beside the writer: flushes of the log for the
// commits callers wait on (the log flusher) and for commits of
// asynchronous rows alone, and checkpoints paced so that the commits'
// flushes stay short. Each flush and each checkpoint first asks whether
// the log and the file are still the database's own (db_guard.h), and
// no checkpoint copies into a file, or from a log, that is not.
//
// Concurrency: three threads share this work. The writer flushes the log
// itself when that costs its callers less (FlushAndAnswer on the writer)
// and copies the last frames of the log between two of its transactions
// under wmu (CheckpointOnWriter). The log flusher (FlushLoop) takes the
// callers to answer from `unflushed` under mu and answers them under mu.
// The checkpointer (CheckpointLoop), on a connection of its own, waits on
// ckpt_cv under ckpt_mu for a checkpoint or a flush the writer asked for;
// ckpt_running is set and cleared under ckpt_mu and read by the writer
// without it. wal_frames (written by the log hook of the writer's
// connection) is an atomic; how much of the log was copied is read from the
// log's shared index; last_sync and unsynced are the writer's alone.
#include "platform/db_internal.h"
#include "platform/db_testing.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/db_vfs.h"
#include "platform/log.h"

namespace tolvex::db {

namespace {

// The WAL is checkpointed beside the writer once it holds this many frames.
constexpr int kCheckpointFrames = 4000;
// The log starts again from its beginning only when a checkpoint has copied
// all of it before the writer's next transaction; the frames committed while
// a checkpoint ran beside the writer are copied in further passes beside it
// until at most this many are left, which the writer copies itself.
constexpr int kCatchUpFrames = 128;
// The writer tries that at most this often (a reader's snapshot can hold the
// last frames back).
constexpr auto kCatchUpEvery = std::chrono::milliseconds(5);
// A checkpoint beside the writer flushes the pages it copied in steps, one
// per this pause (db_vfs.h): at most 256 MB/s; each step also waits for
// the log flushes under way and for its own pages to reach the disk.
constexpr auto kCheckpointFlushPause = std::chrono::milliseconds(1);
// Past this many frames the steps are not paced, and past
// kCheckpointFramesWait the writer waits for the checkpoint that runs and
// copies the rest itself (a log that outgrows every pass).
constexpr int kCheckpointFramesMax = 2 * kCheckpointFrames;
constexpr int kCheckpointFramesWait = 4 * kCheckpointFrames;

}  // namespace

const Error& ErrFull() {
  static const Error e = Error::New("sql: no room left on the disk");
  return e;
}

bool Database::Impl::FlushCostsNothing() const { return flush_in_memory && !vfs::LogFlushReplaced(); }

// Flushes the write-ahead log to disk (what a FULL commit does), for the
// commits made without it.
void Database::Impl::SyncLog() {
  unsynced = false;
  last_sync = Clock::now();
  FlushAndAnswer({}, "writer");
}

Error Database::Impl::FlushLogFile() {
  const int fd = log_fd.load(std::memory_order_acquire);
  if (fd < 0) return Error();  // in memory, or the commits flushed it themselves
  if (const int rc = vfs::FlushLog(fd); rc != 0) {
    return Error::New(std::string("sql: flush of the write-ahead log: ") + std::strerror(rc));
  }
  n_log_syncs.fetch_add(1, std::memory_order_relaxed);
  // The commits just flushed are kept only if the log is still the file
  // at its name: a log deleted under the database is never read again.
  return refusal->Judge(Refusal::Depth::kNamesAndSeal);
}

// The log flusher: flushes the log for the callers whose batch committed
// (unflushed) and answers them. Ends once the writer has and every caller
// is answered.
void Database::Impl::FlushLoop() {
  ::pthread_setname_np(::pthread_self(), "db-logflush");
  std::unique_lock lk(mu);
  std::vector<Job*> jobs;
  for (;;) {
    flush_cv.wait(lk, [&] { return !unflushed.empty() || flusher_stop; });
    if (unflushed.empty()) return;
    jobs.swap(unflushed);
    lk.unlock();
    FlushAndAnswer(jobs, "flusher");
    jobs.clear();
    lk.lock();
  }
}

// Flushes the log and answers `callers` (if any), whose commits it then
// holds; with an error when the flush failed, as their commits are then
// not known to be on disk. `on` names the thread in the step log.
void Database::Impl::FlushAndAnswer(const std::vector<Job*>& callers, const char* on) {
  const auto t0 = Clock::now();
  Error e = FlushLogFile();
  if (StepLog* steps = StepLog::Get()) {
    const long long start = StepLog::Us(t0), now = StepLog::Us(Clock::now());
    steps->Line("logsync t=%lld us=%lld callers=%zu on=%s\n", start, now - start, callers.size(), on);
    for (Job* j : callers) {
      const long long queued = StepLog::Us(j->queued_at);
      steps->Line("answer t=%lld total_us=%lld flush_start=%lld on=%s\n", queued, now - queued, start, on);
    }
  }
  if (callers.empty()) return;  // a flush for rows nobody waits on: no one to answer
  // A refused write is said where its request is answered (by cause, with
  // the refusal's own line): a line per flush would repeat it.
  if (e && !e.Is(ErrWritesRefused())) log::Printf("⚠️ Database: {}", e.message());
  {
    std::lock_guard lk(mu);
    for (Job* j : callers) {
      if (e) Fail(j, e);
      j->done = true;
    }
  }
  done_cv.notify_all();
}

int Database::Impl::WalHook(void* p, sqlite3*, const char*, int frames) {
  auto* impl = static_cast<Impl*>(p);
  impl->wal_frames.store(frames, std::memory_order_relaxed);
  return SQLITE_OK;
}

// Checkpoints run on a connection and a thread of their own: copying the
// log's pages into the database file (and flushing it) takes milliseconds
// to tens of them, and the writer goes on committing meanwhile instead of
// holding every waiting caller behind it.
void Database::Impl::MaybeCheckpoint() {
  if (memory || refusal->active() || until_checked.load(std::memory_order_acquire)) return;
  // A "PRAGMA wal_autocheckpoint" run through Exec installs SQLite's own
  // hook in place of ours; without ours the log would grow without end.
  sqlite3_wal_hook(writer->db, &WalHook, this);
  const int frames = wal_frames.load(std::memory_order_relaxed);
  if (frames < kCheckpointFrames) return;
  if (frames >= kCheckpointFramesWait) {
    CheckpointOnWriter(true);
    return;
  }
  // Frames of this log not copied yet: passes beside the writer copy them
  // until few are left; those the writer copies between two of its
  // transactions, so that the next one finds the log copied whole and
  // starts it again from its beginning.
  vfs::LogIndex index;
  const int left = vfs::ReadLogIndex(writer->db, &index) ? static_cast<int>(index.frames - index.copied) : frames;
  std::unique_lock lk(ckpt_mu);
  if (ckpt_wanted || ckpt_running || ckpt_stop) return;
  if (left > kCatchUpFrames) {
    ckpt_wanted = true;
    EnsureSideThread();
    ckpt_cv.notify_one();
    return;
  }
  lk.unlock();
  const auto now = Clock::now();
  if (now - last_catch_up < kCatchUpEvery) return;
  last_catch_up = now;
  CheckpointOnWriter(false);
}

// Under ckpt_mu.
void Database::Impl::EnsureSideThread() {
  if (!ckpt_thread.joinable() && !ckpt_stop) ckpt_thread = std::thread([this] { CheckpointLoop(); });
}

// A checkpoint on the writer's connection, between two transactions; with
// `wait`, after the one beside it (if any) has ended.
void Database::Impl::CheckpointOnWriter(bool wait) {
  // Nothing is copied into a file that is not the database's, nor from a
  // log that is not its own.
  if (refusal->Judge(Refusal::Depth::kNewFrames)) return;
  if (wait) {
    std::unique_lock lk(ckpt_mu);
    ckpt_cv.wait(lk, [&] { return !ckpt_running; });
    ckpt_wanted = false;
  }
  std::lock_guard wl(wmu);
  doing.store(static_cast<int>(Doing::kCheckpoint), std::memory_order_relaxed);
  const auto t0 = Clock::now();
  int log_frames = 0;
  Checkpoint(writer->db, &log_frames);
  if (StepLog* steps = StepLog::Get()) {
    steps->Line("checkpoint t=%lld us=%lld frames=%d on=writer\n", static_cast<long long>(StepLog::Us(t0)),
                static_cast<long long>(StepLog::Us(Clock::now()) - StepLog::Us(t0)), log_frames);
  }
  doing.store(static_cast<int>(Doing::kIdle), std::memory_order_relaxed);
}

// A passive checkpoint on `db`; *log_frames is how many frames the log
// held, *copied how many of them were copied when it ended.
void Database::Impl::Checkpoint(sqlite3* db, int* log_frames, int* copied) {
  int frames = 0, done = 0;
  *log_frames = 0;
  if (copied != nullptr) *copied = 0;
  if (!refusal->BeginOwnCopy()) return;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &done);
  refusal->EndOwnCopy(rc == SQLITE_OK ? done : -1);  // what this checkpoint copied is known
  n_checkpoints.fetch_add(1, std::memory_order_relaxed);
  // A copy the file's seal stopped (a file copied over it meanwhile), or
  // damage SQLite met, is told here.
  if (Error refused_now = refusal->Judge(Refusal::Depth::kNamesAndSeal);
      !refused_now && (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB)) {
    refusal->NoteDamage(sqlite3_errstr(rc));
  }
  *log_frames = frames;
  if (copied != nullptr) *copied = done;
}

// The thread beside the writer: checkpoints, and flushes of the log for
// commits of asynchronous rows alone.
void Database::Impl::CheckpointLoop() {
  ::pthread_setname_np(::pthread_self(), "db-checkpoint");
  vfs::SetCopyYield(true);
  std::unique_ptr<Conn> conn;
  StepLog* steps = StepLog::Get();
  std::unique_lock lk(ckpt_mu);
  for (;;) {
    ckpt_cv.wait(lk, [&] { return ckpt_wanted || sync_wanted || ckpt_stop; });
    if (ckpt_stop) break;
    if (sync_wanted) {
      sync_wanted = false;
      lk.unlock();
      FlushAndAnswer({}, "checkpointer");
      lk.lock();
      continue;
    }
    ckpt_wanted = false;
    ckpt_running = true;
    lk.unlock();
    if (!conn) {
      auto c = OpenConn(false, true);
      if (c.ok()) {
        conn = std::move(*c);
        (void)conn->Exec("PRAGMA synchronous=FULL", {});
      } else {
        log::Printf("Database checkpoint: {}", c.error().message());
      }
    }
    const auto t0 = Clock::now();
    int log_frames = 0, copied = 0;
    // Paced while the log is within bounds (see kCheckpointFlushPause);
    // in memory there is no disk to keep free.
    const bool paced = !FlushCostsNothing() && wal_frames.load(std::memory_order_relaxed) < kCheckpointFramesMax;
    vfs::SetFlushPause(paced ? std::chrono::duration_cast<std::chrono::microseconds>(kCheckpointFlushPause)
                             : std::chrono::microseconds(0));
    // A pass a reader's snapshot held back copied pages that SQLite
    // flushes only with the pass that copies the rest, which would then
    // flush them all at once; they go out here, paced.
    const uint64_t steps0 = vfs::counters().flush_steps;
    if (conn && !refusal->ReadsOwnLog(conn->db, [&] { (void)conn->Exec("SELECT 1 FROM sqlite_schema LIMIT 1", {}); })) {
      // Opened after the log at the name was replaced: it would copy that
      // file's pages. The loss is found (and the log secured) here, if not
      // yet, and the connection is given up.
      (void)refusal->Judge(Refusal::Depth::kNamesAndSeal);
      conn.reset();
    }
    // Nothing is copied into a database file that is not the writer's any
    // more (or once writes are refused: nothing new is in the log).
    if (conn && !refusal->Judge(Refusal::Depth::kNewFrames)) {
      Checkpoint(conn->db, &log_frames, &copied);
      (void)vfs::FlushDatabase(conn->db);
    }
    if (steps) {
      steps->Line("checkpoint t=%lld us=%lld frames=%d copied=%d paced=%d flush_steps=%llu\n",
                  static_cast<long long>(StepLog::Us(t0)),
                  static_cast<long long>(StepLog::Us(Clock::now()) - StepLog::Us(t0)), log_frames, copied,
                  paced ? 1 : 0, static_cast<unsigned long long>(vfs::counters().flush_steps - steps0));
    }
    lk.lock();
    ckpt_running = false;
    ckpt_cv.notify_all();
  }
  lk.unlock();
  conn.reset();
}

void Database::Impl::StopCheckpoints() {
  {
    std::lock_guard lk(ckpt_mu);
    ckpt_stop = true;
  }
  ckpt_cv.notify_all();
  if (ckpt_thread.joinable()) ckpt_thread.join();
}

void CheckpointForTesting(Database& db) { db.impl_->CheckpointOnWriter(true); }

}  // namespace tolvex::db
