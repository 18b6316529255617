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
// without it; ckpt_held and ckpt_bound (what the passes found, which tells
// the writer whether to wait for them) are atomics the checkpointer sets.
// wal_frames (written by the log hook of the writer's connection) is an
// atomic; how much of the log was copied is read from the log's shared
// index; last_sync, unsynced and the log's size limit are the writer's
// alone.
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
#include <cstdint>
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
// A pass that a reader's snapshot held back is tried again, when a commit
// asks for it, at most this often: nothing shows when the reader lets go
// (SQLite leaves its mark in the index as it was), and a pass finds out in
// a few system calls, but a try after every commit of a busy writer was
// hundreds a second.
constexpr auto kHeldRetryEvery = std::chrono::milliseconds(5);
// A log file larger than SQLite keeps it (journal_size_limit) is cut back
// by at most this much at each start-over.
constexpr int64_t kLogCutStep = 64 << 20;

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
  return guard->Judge(Guard::Depth::kNamesAndSeal);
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
  if (memory || guard->active() || until_checked.load(std::memory_order_acquire)) return;
  // A "PRAGMA wal_autocheckpoint" run through Exec installs SQLite's own
  // hook in place of ours; without ours the log would grow without end.
  sqlite3_wal_hook(writer->db, &WalHook, this);
  const int frames = wal_frames.load(std::memory_order_relaxed);
  CutLogInSteps(frames, false);
  if (frames < kCheckpointFrames) return;
  // Frames of this log not copied yet: passes beside the writer copy them
  // until few are left; those the writer copies between two of its
  // transactions, so that the next one finds the log copied whole and
  // starts it again from its beginning.
  vfs::LogIndex index;
  const bool indexed = vfs::ReadLogIndex(writer->db, &index);
  const int left = indexed ? static_cast<int>(index.frames - index.copied) : frames;
  // The writer waits for the checkpointer and copies the rest itself only
  // once its commits outran the passes: past kCheckpointFramesWait frames,
  // or while the passes catch up with a log a reader held back, past the
  // bound the checkpointer set (CheckpointLoop). Not while a reader's
  // snapshot holds the passes back (the last one stopped short, and none
  // is copying now: SQLite notes how far a pass copies before it begins):
  // the writer's copy would copy no more than theirs, and the copy once
  // the reader lets go runs beside it.
  const int bound = ckpt_bound.load(std::memory_order_acquire);
  const bool copying = indexed && index.attempted > index.copied;
  if (frames >= (bound > 0 ? bound : kCheckpointFramesWait) &&
      (copying || !ckpt_held.load(std::memory_order_acquire))) {
    CutLogInSteps(frames, true);
    CheckpointOnWriter(true);
    return;
  }
  if (copying && bound > 0) {
    // A pass that catches up with gigabytes runs for seconds to a minute,
    // and the judgement before the next pass reads back every frame
    // committed meanwhile, holding what it knows of the log, which each
    // commit's following waits for (some 900,000 frames: 1.6 s without a
    // commit). So the writer has the frames read back as they come.
    const auto now = Clock::now();
    if (now - last_catch_up_look >= kHeldRetryEvery) {
      last_catch_up_look = now;
      (void)guard->Judge(Guard::Depth::kNewFrames);
    }
  }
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
  CutLogInSteps(frames, true);
  CheckpointOnWriter(false);
}

// The first commit after the log starts over cuts the file back to
// journal_size_limit (64 MiB) when it is larger: for a log of gigabytes,
// which a long read leaves behind, that one commit took 0.25 to 0.45 s a GiB
// (on ext4 with online discard, which frees every block as it goes), and
// every caller waited behind it. So the limit is lifted while a start-over
// would cut more than a step (the frames in the log alone take more), and
// before each copy of the writer's that lets the log start over
// (`start_over_next`) it is set one step below the file's size: each
// start-over cuts off one step, until the file is back at the limit.
// Between two transactions of the writer.
void Database::Impl::CutLogInSteps(int frames, bool start_over_next) {
  if (memory || page_size <= 0) return;
  if (log_keep == -2) {
    std::lock_guard wl(wmu);
    sqlite3_stmt* st = nullptr;
    log_keep = -1;
    if (sqlite3_prepare_v2(writer->db, "PRAGMA journal_size_limit", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      log_keep = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    log_limit = log_keep;
  }
  if (log_keep < 0) return;
  const int64_t in_use = 32 + static_cast<int64_t>(frames) * (page_size + 24);
  if (log_limit >= 0 && in_use > log_limit + kLogCutStep) SetLogLimit(-1);
  if (!start_over_next || log_limit == log_keep) return;
  struct stat st {};
  const int fd = log_fd.load(std::memory_order_acquire);
  if ((fd >= 0 ? ::fstat(fd, &st) : ::stat(wal_path.c_str(), &st)) != 0) return;
  const int64_t limit = st.st_size <= log_keep + kLogCutStep ? log_keep : st.st_size - kLogCutStep;
  if (limit != log_limit) SetLogLimit(limit);
}

// Sets journal_size_limit on the writer's connection (-1: none).
void Database::Impl::SetLogLimit(int64_t bytes) {
  const std::string sql = "PRAGMA journal_size_limit=" + std::to_string(bytes);
  std::lock_guard wl(wmu);
  if (sqlite3_exec(writer->db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) log_limit = bytes;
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
  if (guard->Judge(Guard::Depth::kNewFrames)) return;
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
  if (!guard->BeginOwnCopy()) return;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &done);
  guard->EndOwnCopy(rc == SQLITE_OK ? done : -1);  // what this checkpoint copied is known
  n_checkpoints.fetch_add(1, std::memory_order_relaxed);
  // A copy the file's seal stopped (a file copied over it meanwhile), or
  // damage SQLite met, is told here.
  if (Error refused_now = guard->Judge(Guard::Depth::kNamesAndSeal);
      !refused_now && (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB)) {
    guard->NoteDamage(sqlite3_errstr(rc));
  }
  *log_frames = frames;
  if (copied != nullptr) *copied = done;
}

// The bound past which the writer waits for the pass about to begin
// (ckpt_bound; on the checkpointer, before the pass).
void Database::Impl::SetPassBound(Conn& conn) {
  // A pass that begins past kCheckpointFramesWait catches up with a log
  // a reader held back (else the writer would have waited for the pass
  // before). While it runs the log may grow by as many frames as it
  // copies (at least kCheckpointFramesWait) before the writer waits; the
  // next pass copies what was committed meanwhile and may let the log
  // grow as much again, but never past the bound of the one before. So
  // the passes shrink as long as the copy is faster than the commits,
  // until the writer's copy of the last few frames lets the log start
  // over; once they copy fewer than kCheckpointFramesWait frames the
  // bound is that many frames past the log's end, as from an empty log;
  // and when the commits are faster, the writer waits at the bound and
  // copies the rest itself. A pass held back again starts a new bound.
  const bool held_before = ckpt_held.load(std::memory_order_acquire);
  vfs::LogIndex index;
  if (vfs::ReadLogIndex(conn.db, &index)) {
    const int64_t end = index.frames, left = end - std::min<int64_t>(index.copied, end);
    const int64_t mine = std::min<int64_t>(end + std::max<int64_t>(left, kCheckpointFramesWait), INT32_MAX);
    int bound = ckpt_bound.load(std::memory_order_acquire);
    if (end < kCheckpointFramesWait) {
      bound = 0;
    } else if (bound == 0 || held_before) {
      bound = static_cast<int>(mine);
    } else {
      bound = static_cast<int>(std::min<int64_t>(bound, mine));
    }
    ckpt_bound.store(bound, std::memory_order_release);
  }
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
    if (Clock::now() < ckpt_retry_at) {
      // The last pass was held back: tried again after a pause, flushes
      // of the log meanwhile as they are asked for.
      ckpt_cv.wait_until(lk, ckpt_retry_at, [&] { return sync_wanted || ckpt_stop; });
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
    if (conn && !guard->ReadsOwnLog(conn->db, [&] { (void)conn->Exec("SELECT 1 FROM sqlite_schema LIMIT 1", {}); })) {
      // Opened after the log at the name was replaced: it would copy that
      // file's pages. The loss is found (and the log secured) here, if not
      // yet, and the connection is given up.
      (void)guard->Judge(Guard::Depth::kNamesAndSeal);
      conn.reset();
    }
    if (conn) SetPassBound(*conn);
    // Paced while the log is within bounds (see kCheckpointFlushPause),
    // and always while the passes catch up with a log a reader held back:
    // the writer does not wait for them, and the commits' own flushes stay
    // short; in memory there is no disk to keep free.
    const bool paced = !FlushCostsNothing() && (ckpt_bound.load(std::memory_order_acquire) > 0 ||
                                                wal_frames.load(std::memory_order_relaxed) < kCheckpointFramesMax);
    vfs::SetFlushPause(paced ? std::chrono::duration_cast<std::chrono::microseconds>(kCheckpointFlushPause)
                             : std::chrono::microseconds(0));
    // A pass a reader's snapshot held back copied pages that SQLite
    // flushes only with the pass that copies the rest, which would then
    // flush them all at once; they go out here, paced.
    const uint64_t steps0 = vfs::counters().flush_steps;
    // Nothing is copied into a database file that is not the writer's any
    // more (or once writes are refused: nothing new is in the log).
    if (conn && !guard->Judge(Guard::Depth::kNewFrames)) {
      Checkpoint(conn->db, &log_frames, &copied);
      (void)vfs::FlushDatabase(conn->db);
    }
    // Stopped short of the log's end it saw: a reader's snapshot held it
    // back.
    const bool held = copied < log_frames;
    if (steps) {
      steps->Line("checkpoint t=%lld us=%lld frames=%d copied=%d paced=%d flush_steps=%llu bound=%d held=%d\n",
                  static_cast<long long>(StepLog::Us(t0)),
                  static_cast<long long>(StepLog::Us(Clock::now()) - StepLog::Us(t0)), log_frames, copied,
                  paced ? 1 : 0, static_cast<unsigned long long>(vfs::counters().flush_steps - steps0),
                  ckpt_bound.load(std::memory_order_relaxed), held ? 1 : 0);
    }
    lk.lock();
    ckpt_held.store(held, std::memory_order_release);
    if (held) ckpt_retry_at = Clock::now() + kHeldRetryEvery;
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
