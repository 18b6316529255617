// The write-ahead log beside the writer: flushes of the log for the
// commits callers wait on (the log flusher) and for commits of
// asynchronous rows alone, checkpoints paced so that the commits' flushes
// stay short, and the check that the log and the file are still the
// database's own (or why writes are refused).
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
// under refusal_mu; `refused`, read without the lock, makes every later
// write fail with it.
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
// foreign file and copy its pages into the database. The orderly close
// copies nothing more (the writer's connection keeps the file at the
// log's name) and then sets that file aside itself, as the next open
// would: the mark is there only for a process killed before its close.
//
// The database file is told by what it holds, not by its times (db_vfs.h,
// Seal): a file merely touched, read or backed up is still the database's
// own; one moved over its name, cut short, or rewritten by another program
// (a backup copied over it) is not, unless that program copied the log into
// it through SQLite's locks (OtherCheckpointExplains).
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

// Never destroyed: a database closed as the process ends (one a static
// holds) still asks its refusal which of these it is.
const Error& ErrWritesRefused() {
  static const Error* e = new Error(Error::New("sql: writes are refused until the database is opened again"));
  return *e;
}

const Error& ErrLogLost() {
  static const Error* e = new Error(Error::WithCause("sql: the write-ahead log was lost", ErrWritesRefused()));
  return *e;
}

const Error& ErrFileReplaced() {
  static const Error* e = new Error(Error::WithCause("sql: the database file was replaced", ErrWritesRefused()));
  return *e;
}

const Error& ErrFileDamaged() {
  static const Error* e = new Error(Error::WithCause("sql: the database file is damaged", ErrWritesRefused()));
  return *e;
}

const char* WritesRefusedReason(const Error& refusal) {
  if (refusal.Is(ErrFileReplaced())) {
    return "the database refuses writes: its file was replaced or copied over while the server ran (a backup put "
           "back?); restart the server";
  }
  if (refusal.Is(ErrFileDamaged())) {
    return "the database refuses writes: SQLite found its file damaged while the server ran; restart the server, "
           "which checks the file whole before it serves it";
  }
  return "the database refuses writes: its write-ahead log was deleted or replaced while the server ran; restart the "
         "server";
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
  return CheckFiles();
}

Error Database::Impl::Refused() {
  std::lock_guard lk(refusal_mu);
  return refusal;
}

const char* internal::NotAtItsName(int fd, const std::string& name) {
  if (fd < 0 || name.empty()) return nullptr;
  struct stat open_file {
  }, named{};
  if (::fstat(fd, &open_file) != 0) return nullptr;
  if (::stat(name.c_str(), &named) == 0) {
    if (named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino) return "was replaced by another file";
  } else if (errno == ENOENT || open_file.st_nlink == 0) {
    return "was deleted";
  }
  return nullptr;
}

// How the database file the writer reads is no longer the database's own,
// or "" while it is (or cannot be told): another file moved over its name,
// the file deleted, cut short under the writer's memory map, or rewritten
// by another program (a file copied over it: it no longer holds the seal,
// and no checkpoint of another program through SQLite's locks explains
// that).
std::string Database::Impl::FileNotOwn() {
  const int fd = db_fd.load(std::memory_order_acquire);
  if (const char* moved = internal::NotAtItsName(fd, db_file)) return moved;
  struct stat open_file {};
  if (fd >= 0 && ::fstat(fd, &open_file) == 0 && vfs::MapFaulted(open_file.st_dev, open_file.st_ino)) {
    return "was cut short under the server's memory map (another file copied over it?)";
  }
  if (seal == nullptr || fd < 0) return "";
  const vfs::Seal::Look look = seal->Check(fd);
  if (look.held && !look.lost) return "";
  if (look.got == 4 && OtherCheckpointExplains(look)) return "";
  if (look.got < 4) return "was cut short (another file copied over it?)";
  return "was written by another program (a file copied over it?)";
}

// After each commit of the writer (before_commit false) and as its
// transactions begin (true, under SQLite's write lock, so that no other
// connection can start the log over meanwhile): notes the log's salts, and
// whether another connection started the log over since the writer's last
// commit.
void Database::Impl::NoteSalts(bool before_commit) {
  if (memory || writer == nullptr) return;
  vfs::LogIndex index;
  if (!vfs::ReadLogIndex(writer->db, &index)) return;
  std::lock_guard lk(salt_mu);
  if (before_commit) {
    if (salt_known && std::memcmp(known_salt, index.salt, sizeof known_salt) != 0) other_restart = true;
    return;
  }
  std::memcpy(known_salt, index.salt, sizeof known_salt);
  salt_known = true;
}

// Whether the file's missing seal comes from another program that copied
// the log into the file through SQLite's locks (a second sqlite3 that wrote
// and checkpointed): it started the log over since (which it does only
// once the file holds all of it), or the file's first page is, but for the
// seal, the last copy of it in the log up to where the log was copied. The
// seal is then written again and nothing is refused; otherwise the file is
// not the database's own. Takes salt_mu; reads the log through SQLite's
// own descriptor.
bool Database::Impl::OtherCheckpointExplains(const vfs::Seal::Look& look) {
  const int fd = db_fd.load(std::memory_order_acquire);
  const int log = log_fd.load(std::memory_order_acquire);
  if (writer == nullptr || fd < 0 || log < 0 || page_size <= 0) return false;
  vfs::LogIndex index;
  if (!vfs::ReadLogIndex(writer->db, &index)) return false;
  bool explained = false;
  {
    std::lock_guard lk(salt_mu);
    explained = other_restart || (salt_known && std::memcmp(known_salt, index.salt, sizeof known_salt) != 0);
  }
  if (!explained) {
    // The last copy of the first page among the frames copied into the file.
    constexpr int kFrameHeader = 24, kLogHeader = 32;
    std::string page(static_cast<size_t>(page_size), '\0'), file(static_cast<size_t>(page_size), '\0');
    for (uint32_t frame = index.copied; frame >= 1 && !explained; --frame) {
      const off_t at = kLogHeader + static_cast<off_t>(frame - 1) * (kFrameHeader + page_size);
      unsigned char head[kFrameHeader];
      if (::pread(log, head, sizeof head, at) != kFrameHeader) break;
      if (std::memcmp(head + 8, index.salt, 8) != 0) break;
      const uint32_t pgno = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
      if (pgno != 1) continue;
      if (::pread(log, page.data(), page.size(), at + kFrameHeader) != page_size ||
          ::pread(fd, file.data(), file.size(), 0) != page_size) {
        break;
      }
      std::memcpy(page.data() + 60, &look.found, 4);
      explained = page == file;
      break;
    }
  }
  if (!explained || !seal->Restore(fd)) return false;
  {
    std::lock_guard lk(salt_mu);
    other_restart = false;
    std::memcpy(known_salt, index.salt, sizeof known_salt);
    salt_known = true;
  }
  log::Printf(
      "ℹ️  Database: another program copied the write-ahead log into {} through SQLite's locks; nothing is "
      "lost, the server goes on",
      db_file);
  return true;
}

// Around every write of this process into the database file (its
// checkpoints): a new seal as it begins and as it ends, so that a copy of
// the file taken before or while it wrote never passes for the file after.
// False (nothing to be written) when the file no longer held the seal.
bool Database::Impl::BeginOwnWrites() {
  if (seal == nullptr) return !refused.load(std::memory_order_acquire);
  vfs::Seal::Look look;
  if (seal->Renew(db_fd.load(std::memory_order_acquire), &look)) return true;
  return !CheckFiles() && seal->Renew(db_fd.load(std::memory_order_acquire), &look);
}

void Database::Impl::EndOwnWrites() { RenewSeal(); }

// A new seal (after each commit of the writer): a copy of the file taken
// before the commit then holds an older one. When the file no longer held
// the seal, the files are checked (CheckFiles says why).
void Database::Impl::RenewSeal() {
  if (seal == nullptr || refused.load(std::memory_order_acquire)) return;
  vfs::Seal::Look look;
  if (!seal->Renew(db_fd.load(std::memory_order_acquire), &look)) (void)CheckFiles();
}

// Whether the log the writer writes, and the database file it reads, are
// still the database's own, and why writes are refused if not (empty while
// they are accepted). A log deleted or replaced under the open database (by
// another program that took the database for unused) holds commits that no
// later open reads, callers answered among them: what it holds is copied
// into the database file at once (SecureLostLog), then this says so loudly,
// once, and from then on every write fails with the error returned (whose
// cause is ErrLogLost()) instead of being answered as kept. A database file
// no longer the database's own (FileNotOwn: a backup put back while the
// server runs) is not the file the log's pages belong to: nothing more is
// written into it (no checkpoint, here or at the close), and the log at its
// name is marked foreign as a lost one is, so that it is set aside (by the
// orderly close, else by the next open) instead of replayed over the other
// file; every write fails from then on (cause ErrFileReplaced()). Damage
// that SQLite reported meanwhile (NoteDamage) is the third cause. Takes
// wmu (the copy runs on the writer's connection): never called with mu,
// pool_mu or ckpt_mu held.
Error Database::Impl::CheckFiles() {
  if (refused.load(std::memory_order_acquire)) return Refused();
  const char* log_what = internal::NotAtItsName(log_fd.load(std::memory_order_acquire), wal_path);
  std::string file_what = log_what == nullptr ? FileNotOwn() : "";
  if (log_what == nullptr && file_what.empty()) return Error();
  // Writes wait meanwhile: the writer runs its batches under wmu.
  std::lock_guard wl(wmu);
  if (refused.load(std::memory_order_acquire)) return Refused();
  if (log_what != nullptr) {
    const std::string secured = SecureLostLog();
    const std::string marked = MarkLogForeign(
        fmt::format("The write-ahead log {} was deleted or replaced while the server had {} open.\n"
                    "What the server's own log held was copied into {}; whatever file lies at {} now is not its log.\n",
                    wal_path, db_file, db_file, wal_path),
        "log-lost");
    // The close copies the lost log once more and would then delete the
    // file at the log's name, which is not the database's own: the close
    // sets it aside instead.
    if (writer) {
      int persist = 1;
      (void)sqlite3_file_control(writer->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    std::lock_guard lk(refusal_mu);
    refusal = Error::WithCause(fmt::format("sql: the write-ahead log {} {} while the database was open: "
                                           "writes are refused until the database is opened again",
                                           wal_path, log_what),
                               ErrLogLost());
    log::Printf("❌ Database: {} (did another program remove it?); {}; {}; restart the server to go on writing",
                refusal.message(), secured, marked);
  } else {
    // The close would copy the log into the file the writer has open, which
    // may be the one at the name now (a copy over it).
    if (writer) (void)sqlite3_db_config(writer->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    {
      std::lock_guard lk(refusal_mu);
      seal_when_refused = seal != nullptr ? seal->value() : 0;
    }
    const std::string marked = MarkLogForeign(
        fmt::format("The database file {} was replaced, deleted or written by another program while the server had "
                    "it open (a backup put back?).\n"
                    "The write-ahead log {} holds pages of the file the server had open, not of the file at that "
                    "name now: the chats the server answered since its last checkpoint are in that log.\n",
                    db_file, wal_path),
        "file-replaced");
    std::lock_guard lk(refusal_mu);
    refusal = Error::WithCause(fmt::format("sql: the database file {} {} while the database was open: "
                                           "writes are refused until the database is opened again",
                                           db_file, file_what),
                               ErrFileReplaced());
    log::Printf(
        "❌ Database: {} (was a backup put back while the server ran?); nothing more is written into it; the "
        "server's write-ahead log, which holds the chats answered since its last checkpoint, is set aside at the "
        "stop; {}; to restore a backup, stop the server, put the backup in place and start it",
        refusal.message(), marked);
  }
  refused.store(true, std::memory_order_release);
  return Refused();
}

// SQLite reported the database file damaged ("database disk image is
// malformed", "file is not a database") on one of the database's
// connections. Unless the file was replaced (which says more), writes are
// refused from now on, and the mark that asks for a check of the whole
// file is left, so that the next open checks it and refuses it if it is
// damaged. The log is the file's own and stays.
void Database::Impl::NoteDamage(const std::string& what) {
  if (memory || db_file.empty() || !opened.load(std::memory_order_acquire)) return;
  if (refused.load(std::memory_order_acquire)) return;
  if (CheckFiles()) return;
  const std::string mark = internal::CheckMark(db_file);
  const std::string text = fmt::format(
      "SQLite found {} damaged while the server had it open: {}\n"
      "The server checks {} whole (SQLite's quick check) at its next start, and removes this file once the file "
      "passes.\n",
      db_file, what, db_file);
  const int err = internal::WriteMarkFile(mark, text);
  std::lock_guard lk(refusal_mu);
  if (refused.load(std::memory_order_acquire)) return;
  refusal = Error::WithCause(
      fmt::format("sql: SQLite found the database file {} damaged ({}): writes are refused until the database is "
                  "opened again",
                  db_file, what),
      ErrFileDamaged());
  refused.store(true, std::memory_order_release);
  log::Printf("❌ Database: {}; {}", refusal.message(),
              err == 0 ? fmt::format("the next start checks the whole file first ({} says so)", mark)
                       : fmt::format("the mark {} that asks the next start to check the whole file could not be "
                                     "written ({})",
                                     mark, std::strerror(err)));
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
  if (Error refused_now = CheckFiles()) return refused_now;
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
  // Nothing is copied into a file that is not the database's own either.
  vfs::Seal::Look look;
  if (seal != nullptr && !seal->Renew(db_fd.load(std::memory_order_acquire), &look)) {
    return "nothing copied: the database file no longer holds the server's seal either";
  }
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
  if (seal != nullptr) (void)seal->Renew(db_fd.load(std::memory_order_acquire), &look);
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

int internal::WriteMarkFile(const std::string& mark, const std::string& text) {
  const std::string tmp = mark + ".new";
  int err = 0;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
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
  return err;
}

// Writes the mark that says the file at the log's name is not the
// database's own log (step 2 above), beginning with `why`, with the case
// (`kind`: "log-lost" or "file-replaced") and the seal the database's own
// file held, which the set-aside compares with the file then at the name.
// What came of it, for the log line.
std::string Database::Impl::MarkLogForeign(const std::string& why, const char* kind) {
  if (memory || db_file.empty()) return "no mark needed";
  const std::string mark = internal::ForeignLogMark(db_file);
  uint32_t own_seal = 0;
  {
    std::lock_guard lk(refusal_mu);
    own_seal = seal_when_refused;
  }
  const std::string text = why +
                           "The server's orderly stop, else its next start, renames that file aside and removes this "
                           "file.\n" +
                           fmt::format("{}{}\n{}{:08x}\n", internal::kMarkCase, kind, internal::kMarkSeal, own_seal);
  if (const int err = internal::WriteMarkFile(mark, text); err != 0) {
    return fmt::format(
        "the mark {} that keeps the next start from replaying the file at the log's name "
        "could not be written ({}): remove {} before the next start",
        mark, std::strerror(err), wal_path);
  }
  return fmt::format("whatever lies at {} is set aside at the stop or the next start ({} says so)", wal_path, mark);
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
  if (memory || refused.load(std::memory_order_acquire)) return;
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
  if (CheckFiles()) return;  // nothing is copied into a file that is not the database's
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
  *log_frames = 0;
  if (!BeginOwnWrites()) return;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &done);
  EndOwnWrites();
  n_checkpoints.fetch_add(1, std::memory_order_relaxed);
  // A copy the file's seal stopped (a file copied over it meanwhile), or
  // damage SQLite met, is told here.
  if (Error refused_now = CheckFiles(); !refused_now && (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB)) {
    NoteDamage(sqlite3_errstr(rc));
  }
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
      (void)CheckFiles();
      conn.reset();
    }
    // Nothing is copied into a database file that is not the writer's any
    // more (or once writes are refused: nothing new is in the log).
    if (conn && !CheckFiles()) {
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
