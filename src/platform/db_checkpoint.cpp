// The write-ahead log beside the writer: flushes of the log for the
// commits callers wait on (the log flusher) and for commits of
// asynchronous rows alone, checkpoints paced so that the commits' flushes
// stay short, and the check that the log is still the file at its name.
//
// Concurrency: three threads share this work. The writer flushes the log
// itself when that costs its callers less (FlushAndAnswer on the writer)
// and copies the last frames of the log between two of its transactions
// under wmu (CheckpointOnWriter). The log flusher (FlushLoop) takes the
// callers to answer from `unflushed` under mu and answers them under mu.
// The checkpointer (CheckpointLoop), on a connection of its own, waits on
// ckpt_cv under ckpt_mu for a checkpoint or a flush the writer asked for;
// ckpt_running is set and cleared under ckpt_mu and read by the writer
// without it. wal_frames and log_restarts (written by the log hook of the
// writer's connection) and backfilled (by a checkpoint on either thread)
// are atomics; last_sync and unsynced are the writer's alone. A lost log
// is copied into the database file under wmu by the thread that found it
// lost (any of the three, or a caller of WriteRefusal), then recorded once,
// under log_lost_mu; log_lost_flag, read without the lock, makes every
// later write fail with it.
//
// A lost log and the file at its name. SQLite finds a database's log by
// name alone: the next open after the process ends (a SIGKILL) replays
// whatever lies at the log's name over the database file. Once the writer's
// log was deleted or replaced, that file is not the database's own: a copy
// of the log taken earlier, or put back, holds pages older than those the
// lost log's commits wrote, and replaying it would undo answered commits and
// mix pages of two moments (a damaged file). So, on finding the log lost:
//   1. everything the lost log holds is copied into the database file and
//      flushed, through the writer's connection, whose descriptor still
//      reads the lost file (SecureLostLog): the database file alone is then
//      complete;
//   2. then a mark is written beside the database file (MarkLogForeign),
//      flushed with its folder: the file at the log's name is not its own;
//   3. the next Database::Open finds the mark and, before SQLite opens
//      anything, renames the file at the log's name aside (kept, not
//      deleted), flushes the folder and only then removes the mark.
// The mark comes after the copy: a SIGKILL between the two still replays
// the file at the name, as before, rather than leave a database file that a
// checkpoint was copying into without the log that completes it. Until the
// process ends nothing adds to the log at the name: writes are refused, and
// a checkpoint beside the writer runs only on a connection that reads the
// writer's own log (ReadsOwnLog): one opened after the loss would read the
// foreign file and copy its pages into the database. An orderly close needs
// none of this (the last connection, the writer's, copies its own log and
// deletes the file at the name), and leaves the mark for the next open.
#include "platform/db_internal.h"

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
// A lost log is copied into the database file for at most this long (a
// reader's snapshot can hold its last frames back).
constexpr auto kSecureFor = std::chrono::seconds(10);

}  // namespace

const Error& ErrWritesRefused() {
  static const Error e = Error::New("sql: writes are refused until the database is opened again");
  return e;
}

const Error& ErrLogLost() {
  static const Error e = Error::WithCause("sql: the write-ahead log was lost", ErrWritesRefused());
  return e;
}

const Error& ErrFileReplaced() {
  static const Error e = Error::WithCause("sql: the database file was replaced", ErrWritesRefused());
  return e;
}

const char* WritesRefusedReason(const Error& refusal) {
  return refusal.Is(ErrFileReplaced())
             ? "the database refuses writes: its file was replaced or copied over while the server ran; restart the "
               "server"
             : "the database refuses writes: its write-ahead log was removed while the server ran; restart the server";
}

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
  return CheckLog();
}

Error Database::Impl::LogLost() {
  std::lock_guard lk(log_lost_mu);
  return log_lost;
}

// How the log the writer writes is no longer the file at its name ("was
// deleted", "was replaced by another file"), or null while it is (or
// cannot be told: in memory, or the log's descriptor is not known). A stat
// of the name and of the open file: cheap beside a flush.
const char* Database::Impl::LogGone() const {
  const int fd = log_fd.load(std::memory_order_acquire);
  if (fd < 0 || wal_path.empty()) return nullptr;
  struct stat open_log {
  }, named{};
  if (::fstat(fd, &open_log) != 0) return nullptr;
  if (::stat(wal_path.c_str(), &named) == 0) {
    if (named.st_dev != open_log.st_dev || named.st_ino != open_log.st_ino) return "was replaced by another file";
  } else if (errno == ENOENT || open_log.st_nlink == 0) {
    return "was deleted";
  }
  return nullptr;
}

// How the database file the writer reads is no longer the file at its
// name ("was replaced by another file": a backup moved over it; "was
// deleted"; a file copied over it: see FileChanged and vfs::WatchMapOf), or
// null while it is (or cannot be told). A stat of the name and of the open
// file.
const char* Database::Impl::FileGone() {
  const int fd = db_fd.load(std::memory_order_acquire);
  if (fd < 0 || db_file.empty()) return nullptr;
  struct stat open_file {
  }, named{};
  if (::fstat(fd, &open_file) != 0) return nullptr;
  if (::stat(db_file.c_str(), &named) == 0) {
    if (named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino) return "was replaced by another file";
  } else if (errno == ENOENT || open_file.st_nlink == 0) {
    return "was deleted";
  }
  if (vfs::MapFaulted(open_file.st_dev, open_file.st_ino)) {
    return "was cut short under the server's memory map (another file copied over it?)";
  }
  return FileChanged(fd, open_file) ? "was written by another program (a file copied over it?)" : nullptr;
}

// Whether the database file's size or modification time is not the one
// the last checkpoint of this process left. Only a checkpoint writes the
// file (the log takes every commit), so a change means another program
// wrote it: a copy of another file over it (another program's own
// checkpoint, a writer beside the server, counts as such too). False while
// a checkpoint of this process writes the file, or when one ended
// meanwhile.
bool Database::Impl::FileChanged(int fd, const struct stat& open_file) {
  if (own_writing.load() > 0) return false;
  const uint64_t before = own_written.load();
  FileStamp was;
  {
    std::lock_guard lk(stamp_mu);
    was = stamp;
  }
  if (!was.set || was.Same(open_file)) return false;
  // Look again: the change may have come from a checkpoint of this process.
  struct stat again {};
  if (own_writing.load() > 0 || own_written.load() != before || ::fstat(fd, &again) != 0) return false;
  return !was.Same(again);
}

// The database file's size and time now become those FileChanged compares
// with (at the open, and after each write of this process into the file).
void Database::Impl::TakeStamp() {
  const int fd = db_fd.load(std::memory_order_acquire);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    std::lock_guard lk(stamp_mu);
    stamp = FileStamp{true, static_cast<int64_t>(st.st_size), st.st_mtim};
  }
}

// Around every write of this process into the database file (its
// checkpoints).
void Database::Impl::BeginOwnWrites() { own_writing.fetch_add(1); }

void Database::Impl::EndOwnWrites() {
  TakeStamp();
  own_written.fetch_add(1);
  own_writing.fetch_sub(1);
}

// Whether the log the writer writes, and the database file it reads, are
// still the files at their names. A log deleted or replaced under the open
// database (by another program that took the database for unused) holds
// commits that no later open reads, callers answered among them: what it
// holds is copied into the database file at once (SecureLostLog), then
// this says so loudly, once, and from then on every write fails with the
// error returned (whose cause is ErrLogLost()) instead of being answered as
// kept. A database file replaced or cut short under it (a backup put back
// while the server runs) is no longer the file the log's pages belong to:
// nothing more is written into it (no checkpoint, here or at the close),
// and the log at its name is marked foreign as a lost one is, so that the
// next open sets it aside instead of replaying it over the new file; every
// write fails from then on (cause ErrFileReplaced()). Takes wmu (the copy
// runs on the writer's connection): never called with mu, pool_mu or
// ckpt_mu held.
Error Database::Impl::CheckLog() {
  if (log_lost_flag.load(std::memory_order_acquire)) return LogLost();
  const char* log_what = LogGone();
  const char* file_what = log_what == nullptr ? FileGone() : nullptr;
  if (log_what == nullptr && file_what == nullptr) return Error();
  // Writes wait meanwhile: the writer runs its batches under wmu.
  std::lock_guard wl(wmu);
  if (log_lost_flag.load(std::memory_order_acquire)) return LogLost();
  if (log_what != nullptr) {
    const std::string secured = SecureLostLog();
    const std::string marked = MarkLogForeign(
        fmt::format("The write-ahead log {} was deleted or replaced while the server had {} open.\n"
                    "What the server's own log held was copied into {}; whatever file lies at {} now is not its log.\n",
                    wal_path, db_file, db_file, wal_path));
    // The close copies the lost log once more and would then delete the
    // file at the log's name, which is not the database's own: it is kept
    // for the next open to set aside.
    if (writer) {
      int persist = 1;
      (void)sqlite3_file_control(writer->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    std::lock_guard lk(log_lost_mu);
    log_lost = Error::WithCause(fmt::format("sql: the write-ahead log {} {} while the database was open: "
                                            "writes are refused until the database is opened again",
                                            wal_path, log_what),
                                ErrLogLost());
    log::Printf("❌ Database: {} (did another program remove it?); {}; {}; restart the server to go on writing",
                log_lost.message(), secured, marked);
  } else {
    // The close would copy the log into the file the writer has open, which
    // may be the one at the name now (a copy over it).
    if (writer) (void)sqlite3_db_config(writer->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const std::string marked = MarkLogForeign(fmt::format(
        "The database file {} was replaced, deleted or written by another program while the server had it open.\n"
        "The write-ahead log {} holds pages of the file the server had open, not of the file at "
        "that name now.\n",
        db_file, wal_path));
    std::lock_guard lk(log_lost_mu);
    log_lost = Error::WithCause(fmt::format("sql: the database file {} {} while the database was open: "
                                            "writes are refused until the database is opened again",
                                            db_file, file_what),
                                ErrFileReplaced());
    log::Printf(
        "❌ Database: {} (was a backup put back while the server ran?); nothing more is written into it; {}; "
        "to restore a backup, stop the server, put the backup in place and start it",
        log_lost.message(), marked);
  }
  log_lost_flag.store(true, std::memory_order_release);
  return log_lost;
}

// A read or checkpoint connection just opened by the database's name (none
// of its files read yet) whose database file is not the writer's: the file
// at the name was replaced. Reading it with the writer's log and closing it
// last would copy that log into the other file. The error it is refused
// with (the loss is recorded); none when it is the writer's file or cannot
// be told.
Error Database::Impl::ForeignConnection(Conn& c) {
  const int own = db_fd.load(std::memory_order_acquire);
  const int fd = vfs::DatabaseDescriptor(c.db);
  if (own < 0 || fd < 0) return Error();
  struct stat a {
  }, b{};
  if (::fstat(fd, &a) != 0 || ::fstat(own, &b) != 0) return Error();
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return Error();
  if (Error refused = CheckLog()) return refused;
  return Error::WithCause(fmt::format("sql: the database file {} is not the file the server opened", db_file),
                          ErrFileReplaced());
}

// Copies every frame the lost log holds into the database file and flushes
// it, as the last connection's close does, so that the commits answered
// before the loss outlive the process even if it is killed now: a full
// checkpoint on the writer's connection, whose descriptor of the log still
// reads the lost file. A checkpoint running beside the writer, or a reader
// on an older snapshot, holds it back for a moment: tried again until
// kSecureFor has passed. Under wmu, between two batches. What came of it,
// for the log line.
std::string Database::Impl::SecureLostLog() {
  if (!writer || memory) return "nothing to copy";
  if (!sqlite3_get_autocommit(writer->db)) return "nothing copied (found inside a transaction)";
  vfs::SetFlushPause(std::chrono::microseconds(0));
  BeginOwnWrites();
  const auto until = Clock::now() + kSecureFor;
  int frames = 0, done = 0, rc = SQLITE_OK;
  for (;;) {
    frames = done = 0;
    rc = sqlite3_wal_checkpoint_v2(writer->db, nullptr, SQLITE_CHECKPOINT_FULL, &frames, &done);
    if (rc == SQLITE_OK && done >= frames) break;
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  n_checkpoints.fetch_add(1, std::memory_order_relaxed);
  (void)vfs::FlushDatabase(writer->db);
  EndOwnWrites();
  if (rc == SQLITE_OK && done >= frames) {
    return fmt::format("the {} page(s) it held were copied into {}", frames, path);
  }
  return fmt::format("only {} of its {} page(s) could be copied into {} ({})", std::max(done, 0), std::max(frames, 0),
                     path, sqlite3_errstr(rc));
}

std::string internal::ForeignLogMark(const std::string& db_file) { return db_file + ".log-lost"; }

std::string internal::CheckMark(const std::string& db_file) { return db_file + ".check-wanted"; }

int internal::SyncFolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

// Writes the mark that says the file at the log's name is not the
// database's own log (step 2 above), beginning with `why`: under a name of
// its own, flushed, then renamed to its name and the folder flushed. What
// came of it, for the log line.
std::string Database::Impl::MarkLogForeign(const std::string& why) {
  if (memory || db_file.empty()) return "no mark needed";
  const std::string mark = internal::ForeignLogMark(db_file);
  const std::string tmp = mark + ".new";
  const std::string text = why + "The next start of the server renames that file aside and removes this file.\n";
  int err = 0;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
  } else {
    size_t done = 0;
    while (done < text.size() && err == 0) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno != EINTR) err = errno;
      if (n > 0) done += static_cast<size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (err == 0 && ::rename(tmp.c_str(), mark.c_str()) != 0) err = errno;
    if (err == 0) err = internal::SyncFolderOf(mark);
    if (err != 0) ::unlink(tmp.c_str());
  }
  if (err != 0) {
    return fmt::format(
        "the mark {} that keeps the next start from replaying the file at the log's name "
        "could not be written ({}): remove {} before the next start",
        mark, std::strerror(err), wal_path);
  }
  return fmt::format("the next start sets aside whatever lies at {} ({} says so)", wal_path, mark);
}

// Whether `c` (a connection of the checkpointer) reads the writer's own log:
// a connection opens the log by its name when it first reads, so one opened
// after the log was replaced reads the other file. Opens its log first
// when it has none open yet; true when it cannot be told.
bool Database::Impl::ReadsOwnLog(Conn& c) {
  const int own = log_fd.load(std::memory_order_acquire);
  if (own < 0) return true;  // cannot be told: as without the check
  int fd = vfs::LogDescriptor(c.db);
  if (fd < 0) {
    (void)c.Exec("SELECT 1 FROM sqlite_schema LIMIT 1", {});  // a read opens the log
    fd = vfs::LogDescriptor(c.db);
  }
  if (fd < 0) return true;  // cannot be told
  struct stat a {
  }, b{};
  if (::fstat(fd, &a) != 0 || ::fstat(own, &b) != 0) return true;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
  if (e) log::Printf("⚠️ Database: {}", e.message());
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
  if (frames < impl->wal_frames.load(std::memory_order_relaxed)) {
    impl->log_restarts.fetch_add(1, std::memory_order_relaxed);
  }
  impl->wal_frames.store(frames, std::memory_order_relaxed);
  return SQLITE_OK;
}

// Checkpoints run on a connection and a thread of their own: copying the
// log's pages into the database file (and flushing it) takes milliseconds
// to tens of them, and the writer goes on committing meanwhile instead of
// holding every waiting caller behind it.
void Database::Impl::MaybeCheckpoint() {
  if (memory || log_lost_flag.load(std::memory_order_acquire)) return;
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
  const bool same_log = backfilled_log.load(std::memory_order_acquire) == log_restarts.load(std::memory_order_relaxed);
  const int left = same_log ? frames - backfilled.load(std::memory_order_relaxed) : frames;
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
  if (CheckLog()) return;  // nothing is copied into a file that is not the database's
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
// held.
void Database::Impl::Checkpoint(sqlite3* db, int* log_frames) {
  const uint64_t log = log_restarts.load(std::memory_order_relaxed);
  int frames = 0, done = 0;
  BeginOwnWrites();
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &done);
  EndOwnWrites();
  n_checkpoints.fetch_add(1, std::memory_order_relaxed);
  (void)CheckLog();
  // Frames a reader still needs stay; the next pass counts from here.
  if (frames >= 0 && done >= 0 && log == log_restarts.load(std::memory_order_relaxed)) {
    backfilled.store(done, std::memory_order_relaxed);
    backfilled_log.store(log, std::memory_order_release);
  }
  *log_frames = frames;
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
    int log_frames = 0;
    // Paced while the log is within bounds (see kCheckpointFlushPause);
    // in memory there is no disk to keep free.
    const bool paced = !FlushCostsNothing() && wal_frames.load(std::memory_order_relaxed) < kCheckpointFramesMax;
    vfs::SetFlushPause(paced ? std::chrono::duration_cast<std::chrono::microseconds>(kCheckpointFlushPause)
                             : std::chrono::microseconds(0));
    // A pass a reader's snapshot held back copied pages that SQLite
    // flushes only with the pass that copies the rest, which would then
    // flush them all at once; they go out here, paced.
    const uint64_t steps0 = vfs::counters().flush_steps;
    if (conn && !ReadsOwnLog(*conn)) {
      // Opened after the log at the name was replaced: it would copy that
      // file's pages. The loss is found (and the log secured) here, if not
      // yet, and the connection is given up.
      (void)CheckLog();
      conn.reset();
    }
    // Nothing is copied into a database file that is not the writer's any
    // more (or once writes are refused: nothing new is in the log).
    if (conn && !CheckLog()) {
      Checkpoint(conn->db, &log_frames);
      (void)vfs::FlushDatabase(conn->db);
    }
    if (steps) {
      steps->Line("checkpoint t=%lld us=%lld frames=%d copied=%d paced=%d flush_steps=%llu\n",
                  static_cast<long long>(StepLog::Us(t0)),
                  static_cast<long long>(StepLog::Us(Clock::now()) - StepLog::Us(t0)), log_frames,
                  backfilled.load(std::memory_order_relaxed), paced ? 1 : 0,
                  static_cast<unsigned long long>(vfs::counters().flush_steps - steps0));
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

}  // namespace tolvex::db
