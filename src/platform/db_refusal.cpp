// What the database does once its files are no longer its own or its file
// is damaged (Database::Impl::Guard; db_guard.h): one act per cause,
// what each copies, keeps and marks, the errors and the reasons callers are
// told (db_refusal.h), and what the close asks of them. The question that
// finds a cause is in db_judgement.cpp, the marks in db_marks.cpp.
//
// 1. A lost log. SQLite finds a database's log by name alone: the next
// open after the process ends (a SIGKILL) replays whatever lies at the
// log's name over the database file. Once the writer's log was deleted or
// replaced, that file is not the database's own: a copy of the log taken
// earlier, or put back, holds pages older than those the lost log's
// commits wrote, and replaying it would undo answered commits and mix
// pages of two moments (a damaged file). So, on finding the log lost:
//   a. everything the lost log holds is copied into the database file and
//      flushed, through the writer's connection, whose descriptor still
//      reads the lost file (SecureLostLog): the database file alone is then
//      complete;
//   b. then a mark is written beside the database file (MarkLogForeign),
//      flushed with its folder: the file at the log's name is not its own;
//   c. the next Database::Open finds the mark and, before SQLite opens
//      anything, renames the file at the log's name aside (kept, not
//      deleted), flushes the folder and only then removes the mark
//      (SettleForeignLog).
// The mark comes after the copy: a SIGKILL between the two still replays
// the file at the name, as before, rather than leave a database file that a
// checkpoint was copying into without the log that completes it. Until the
// process ends nothing adds to the log at the name: writes are refused, and
// a checkpoint beside the writer runs only on a connection that reads the
// writer's own log (ReadsOwnLog): one opened after the loss would read the
// foreign file and copy its pages into the database. The orderly close
// copies nothing more and then sets that file aside itself, as the next
// open would: the mark is there only for a process killed before its close.
//
// 2. A log rewritten in place (another log copied over it: the same file,
// so its name still leads to it) holds what the shared index says no
// longer. What the server's own log held is gone with it, and copying what
// it holds now into the database file would write pages of another moment:
// no checkpoint copies it, none at the close either, and its mark says how
// many of the commits answered since the last checkpoint are lost, which
// the set-aside repeats.
//
// 3. A replaced file: another file moved over its name or cut short, or one
// holding what no checkpoint of the database's own log could have written
// there. Its log then holds pages of the file the server had open: it is
// marked and set aside (as "answered before the restore"), unless a
// checkpoint of another program wrote that log's frames into the file at
// the name since (the file is whole only with the rest of it: a log the
// file needs is never set aside). Nothing of this process writes into the
// file at the name any more: no checkpoint starts, and one under way when
// the file was found is waited for before what the log's index says was
// copied is taken as the point past which a copy is another program's.
//
// 4. A damaged file. One whose seal cannot be read (an I/O error), or that
// SQLite finds damaged, is not known to be another: writes are refused,
// the log stays, and the mark that asks for a check of the whole file is
// left.
//
// Every act runs with wmu held (writes wait; the copy of a lost log runs
// on the writer's connection) but the refusal for damage, and records the
// refusal once, under mu: `refused`, read without the lock, makes every
// later write fail with it.
#include "platform/db_refusal.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/db_format.h"
#include "platform/db_internal.h"
#include "platform/db_vfs.h"
#include "platform/log.h"

namespace tolvex::db {

namespace {

// A lost log is copied into the database file for at most this long (a
// reader's snapshot can hold its last frames back).
constexpr auto kSecureFor = std::chrono::seconds(10);
// A checkpoint of this process under way when the file was found replaced
// is waited for at most this long.
constexpr auto kOwnCopyWait = std::chrono::seconds(30);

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

const Error& ErrLogRewritten() {
  static const Error* e =
      new Error(Error::WithCause("sql: the write-ahead log was rewritten in place", ErrWritesRefused()));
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

const Error& ErrFileUnreadable() {
  static const Error* e = new Error(Error::WithCause("sql: the database file could not be read", ErrWritesRefused()));
  return *e;
}

std::string WritesRefusedReason(const Error& refusal) {
  if (refusal.Is(ErrFileReplaced())) {
    return "the database refuses writes: its file was replaced or copied over while the server ran (a backup put "
           "back?); restart the server";
  }
  if (refusal.Is(ErrFileDamaged())) {
    return "the database refuses writes: SQLite found its file damaged while the server ran; restart the server, "
           "which checks the file whole before it serves it";
  }
  if (refusal.Is(ErrFileUnreadable())) {
    // The error the read met is the message of the cause just above it.
    std::string error = "an I/O error";
    for (Error e = refusal; e; e = e.cause()) {
      if (e.cause().same(ErrFileUnreadable())) error = e.message();
    }
    return "the database refuses writes: its file could not be read while the server ran (" + error +
           "); restart the server, which checks the file whole before it serves it";
  }
  if (refusal.Is(ErrLogRewritten())) {
    return "the database refuses writes: another program copied a write-ahead log over its own while the server ran "
           "(the commits since its last checkpoint are lost); restart the server, which checks the file whole before "
           "it serves it";
  }
  return "the database refuses writes: its write-ahead log was deleted or replaced while the server ran; restart the "
         "server";
}

Database::Impl::Guard::Guard(Impl& owner) : db(owner) {}

Error Database::Impl::Guard::error() {
  if (!active()) return Error();
  std::lock_guard lk(mu);
  return err;
}

// Records the refusal `e` (the first one found stays). Under mu.
void Database::Impl::Guard::Record(Error e) {
  if (active()) return;
  err = std::move(e);
  refused.store(true, std::memory_order_seq_cst);
}

Error Database::Impl::Guard::Refuse(Finding found) {
  if (active()) return error();
  switch (found.cause) {
    case Finding::Cause::kLogLost:
      return RefuseLogLost(found.how);
    case Finding::Cause::kLogRewritten:
      return RefuseLogRewritten(found.how);
    case Finding::Cause::kFileReplaced:
      return RefuseFileReplaced(found.how, found.log_copy_in_file);
    case Finding::Cause::kFileUnreadable: {
      // The file is not known to be another: its log is its own and stays.
      const char* e = std::strerror(found.error);
      return RefuseForDamage(fmt::format("The server could not read {} while it had it open: {}", db.db_file, e),
                             Error::WithCause(e, ErrFileUnreadable()),
                             fmt::format("sql: the database file {} could not be read ({}): writes are refused "
                                         "until the database is opened again",
                                         db.db_file, e));
    }
    case Finding::Cause::kNone:
    case Finding::Cause::kUndecided:
    case Finding::Cause::kOthersCheckpoint:
    case Finding::Cause::kUntold:
      break;  // no cause (TakeAsItsOwn acts on the last two)
  }
  return error();
}

// The file is the database's own after all (`found`, know_mu held): a new
// seal (a copy of the file taken before the look no longer passes for it,
// the file having changed under the checkpoint just judged), what is known
// taken up, and one line, said once per cause and then counted.
//   - Another program's checkpoint wrote it: what is known is what the look
//     followed of the log.
//   - Another program committed into the log and started it over before the
//     database followed its commits: nothing is known against the file, and
//     what is known starts again from it.
bool Database::Impl::Guard::TakeAsItsOwn(Finding found) {
  const int fd = db.db_fd.load(std::memory_order_acquire);
  if (found.cause == Finding::Cause::kOthersCheckpoint) {
    if (!db.seal->Restore(fd)) return false;
    known = std::move(found.followed);
    outside_copied.NoteCause(fmt::format(
        "another program copied the write-ahead log into {} through SQLite's locks; the file holds what the server "
        "wrote",
        db.db_file));
    return true;
  }
  if (!Baseline(found.index) || !db.seal->Restore(fd)) return false;
  taken_as_found.fetch_add(1, std::memory_order_relaxed);
  const auto untold = [&](const std::string& what) {
    return fmt::format(
        "another program wrote into the write-ahead log of {} and started it over while the server was not looking, "
        "so the server cannot tell whether the file holds {} it answered since its last checkpoint; it takes the "
        "file as it is",
        db.db_file, what);
  };
  // One cause whatever the count: the count is said in its line alone.
  outside_copied.NoteCause(untold("what"),
                           untold(found.unchecked > 0 ? fmt::format("the {} commit(s)", found.unchecked) : "what"));
  return true;
}

// The log at its name was deleted or replaced (`how`, cause 1): what the
// lost log holds is copied into the file first, then the mark is left.
Error Database::Impl::Guard::RefuseLogLost(const std::string& how) {
  const std::string secured = SecureLostLog();
  const std::string marked =
      MarkLogForeign(fmt::format("The write-ahead log {} was deleted or replaced while the server had {} open.\n"
                                 "What the server's own log held was copied into {}; whatever file lies at {} now is "
                                 "not its log.\n",
                                 db.wal_path, db.db_file, db.db_file, db.wal_path),
                     internal::Mark::kLogLost);
  // The close copies the lost log once more and would then delete the file
  // at the log's name, which is not the database's own: the close sets it
  // aside instead.
  if (db.writer) {
    int persist = 1;
    (void)sqlite3_file_control(db.writer->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  std::lock_guard lk(mu);
  Record(Error::WithCause(fmt::format("sql: the write-ahead log {} {} while the database was open: "
                                      "writes are refused until the database is opened again",
                                      db.wal_path, how),
                          ErrLogLost()));
  log::Printf("❌ Database: {} (did another program remove it?); {}; {}; restart the server to go on writing",
              err.message(), secured, marked);
  return err;
}

// The log at its name was found rewritten in place (`how`, cause 2): what
// the server's log held past the last checkpoint is gone. Nothing of the
// log is copied into the database file (no checkpoint, none at the close
// either, which keeps the file at the log's name for the set-aside), and
// the mark says how many answered commits are lost.
Error Database::Impl::Guard::RefuseLogRewritten(const std::string& how) {
  if (db.writer) {
    (void)sqlite3_db_config(db.writer->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    int persist = 1;
    (void)sqlite3_file_control(db.writer->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  const std::optional<uint64_t> lost = AnsweredNotCopied();
  const std::string marked = MarkLogForeign(
      fmt::format("The write-ahead log {} was rewritten in place by another program while the server had {} open.\n"
                  "What the server's own log held since its last checkpoint is gone: {} the server answered since "
                  "then are not in {}.\n",
                  db.wal_path, db.db_file, internal::CommitsText(lost), db.db_file),
      internal::Mark::kLogRewritten, false, lost);
  std::lock_guard lk(mu);
  Record(Error::WithCause(fmt::format("sql: the write-ahead log {} {} while the database was open: "
                                      "writes are refused until the database is opened again",
                                      db.wal_path, how),
                          ErrLogRewritten()));
  log::Printf(
      "❌ Database: {}; {} the server answered since its last checkpoint are lost with it and are not in {}; "
      "nothing of that log is copied into the file; {}; restart the server to go on writing",
      err.message(), internal::CommitsText(lost), db.db_file, marked);
  return err;
}

// The file at the database's name is another (`how`, cause 3): nothing more
// is written into it, and its log is marked foreign unless the file needs
// it. `log_copy_in_file`: its first page is a copy the log holds (a
// checkpoint of another program already wrote into it).
Error Database::Impl::Guard::RefuseFileReplaced(const std::string& how, bool log_copy_in_file) {
  // The close would copy the log into the file the writer has open, which
  // may be the one at the name now (a copy over it).
  if (db.writer) (void)sqlite3_db_config(db.writer->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  {
    std::lock_guard lk(mu);
    Record(Error::WithCause(fmt::format("sql: the database file {} {} while the database was open: "
                                        "writes are refused until the database is opened again",
                                        db.db_file, how),
                            ErrFileReplaced()));
  }
  // From here on no checkpoint of this process starts (BeginOwnCopy); one
  // under way copies into the file the writer has open, not into one moved
  // over the name, and is let end before the log's copied frames are read.
  WaitForOwnCopy();
  vfs::LogIndex index;
  const bool indexed = db.writer != nullptr && vfs::ReadLogIndex(db.writer->db, &index);
  {
    std::lock_guard lk(mu);
    log_in_file_at = log_copy_in_file;
    if (indexed) {
      std::memcpy(salt_at, index.salt, sizeof salt_at);
      copied_at = index.copied;
    }
  }
  const std::string marked = MarkLogForeign(
      fmt::format("The database file {} was replaced, deleted or written by another program while the server had "
                  "it open (a backup put back?).\n"
                  "The write-ahead log {} holds pages of the file the server had open, not of the file at that "
                  "name now: the chats the server answered since its last checkpoint are in that log.\n",
                  db.db_file, db.wal_path),
      internal::Mark::kFileReplaced, log_copy_in_file);
  const Error refusal = error();
  log::Printf(
      "❌ Database: {} (was a backup put back while the server ran?); nothing more is written into it; the "
      "server's write-ahead log, which holds the chats answered since its last checkpoint, is set aside at the "
      "stop unless a checkpoint of another program copied part of it into the file at the name; {}; to restore a "
      "backup, stop the server, put the backup in place and start it",
      refusal.message(), marked);
  return refusal;
}

// Refuses writes with `message` (its cause: `cause`), as the file may be
// damaged (`found` says how it was found): the mark that asks the next
// open for a check of the whole file is left first. The log is the file's
// own and stays.
Error Database::Impl::Guard::RefuseForDamage(const std::string& found, const Error& cause, const std::string& message) {
  const int e = internal::WantWholeCheck(db.db_file, found);
  const std::string mark = internal::MarkPath(db.db_file, internal::Mark::kCheckWanted);
  std::lock_guard lk(mu);
  if (active()) return err;
  Record(Error::WithCause(message, cause));
  log::Printf("❌ Database: {}; {}", err.message(),
              e == 0 ? fmt::format("the next start checks the whole file first ({} says so)", mark)
                     : fmt::format("the mark {} that asks the next start to check the whole file could not be "
                                   "written ({})",
                                   mark, std::strerror(e)));
  return err;
}

// Copies every frame the lost log holds into the database file and flushes
// it, as the last connection's close does, so that the commits answered
// before the loss outlive the process even if it is killed now: a full
// checkpoint on the writer's connection, whose descriptor of the log still
// reads the lost file. A checkpoint running beside the writer, or a reader
// on an older snapshot, holds it back for a moment: tried again until
// kSecureFor has passed. Under wmu, between two batches. What came of it,
// for the log line.
std::string Database::Impl::Guard::SecureLostLog() {
  if (!db.writer || db.memory) return "nothing to copy";
  if (!sqlite3_get_autocommit(db.writer->db)) {
    // No checkpoint runs inside the writer's transaction: what the file
    // holds of the log already is said as the index has it.
    vfs::LogIndex index;
    if (!vfs::ReadLogIndex(db.writer->db, &index)) return "nothing copied (found inside a transaction)";
    if (index.copied >= index.frames) {
      return fmt::format("the {} page(s) it held were all in {} already", index.frames, db.path);
    }
    return fmt::format("only {} of its {} page(s) were in {} (found inside a transaction, where none can be copied)",
                       index.copied, index.frames, db.path);
  }
  vfs::SetFlushPause(std::chrono::microseconds(0));
  // Nothing is copied into a file that is not the database's own either.
  vfs::Seal::Look look;
  if (db.seal != nullptr && !db.seal->Renew(db.db_fd.load(std::memory_order_acquire), &look)) {
    return "nothing copied: the database file no longer holds the server's seal either";
  }
  const auto until = Clock::now() + kSecureFor;
  int frames = 0, done = 0, rc = SQLITE_OK;
  for (;;) {
    frames = done = 0;
    rc = sqlite3_wal_checkpoint_v2(db.writer->db, nullptr, SQLITE_CHECKPOINT_FULL, &frames, &done);
    if (rc == SQLITE_OK && done >= frames) break;
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  db.n_checkpoints.fetch_add(1, std::memory_order_relaxed);
  (void)vfs::FlushDatabase(db.writer->db);
  if (db.seal != nullptr) (void)db.seal->Renew(db.db_fd.load(std::memory_order_acquire), &look);
  if (rc == SQLITE_OK && done >= frames) {
    return fmt::format("the {} page(s) it held were copied into {}", frames, db.path);
  }
  return fmt::format("only {} of its {} page(s) could be copied into {} ({})", std::max(done, 0), std::max(frames, 0),
                     db.path, sqlite3_errstr(rc));
}

// Writes the mark of `kind` that says the file at the log's name is not the
// database's own log (step b above), beginning with `why`, with whether
// part of the log was in the file at the name already, and `answered` (when
// known: the commits a caller waited for that are lost). What came of it,
// for the log line.
std::string Database::Impl::Guard::MarkLogForeign(const std::string& why, internal::Mark kind, bool log_in_file,
                                                  std::optional<uint64_t> answered) {
  if (db.memory || db.db_file.empty()) return "no mark needed";
  const std::string mark = internal::MarkPath(db.db_file, kind);
  internal::MarkText text;
  text.why = why;
  text.answered = answered;
  text.log_in_file = log_in_file;
  if (const int e = internal::WriteMarkFile(mark, internal::MarkContent(text, kind)); e != 0) {
    return fmt::format(
        "the mark {} that keeps the next start from replaying the file at the log's name "
        "could not be written ({}): remove {} before the next start",
        mark, std::strerror(e), db.wal_path);
  }
  return fmt::format("whatever lies at {} is set aside at the stop or the next start ({} says so)", db.wal_path, mark);
}

// How many commits a caller waited for the log holds past what was copied
// into the database file (by any connection); none when that cannot be
// told (the log followed is not the one the index describes).
std::optional<uint64_t> Database::Impl::Guard::AnsweredNotCopied() {
  std::lock_guard lk(know_mu);
  vfs::LogIndex index;
  if (!known.ok || db.writer == nullptr || !vfs::ReadLogIndex(db.writer->db, &index) ||
      !format::SameSalt(index.salt, known.salt)) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(
      std::count_if(known.answered.begin(), known.answered.end(), [&](uint32_t end) { return end > index.copied; }));
}

// Waits until no checkpoint of this process is under way (one that began
// before the refusal was recorded; none begins after: BeginOwnCopy).
void Database::Impl::Guard::WaitForOwnCopy() {
  const auto until = Clock::now() + kOwnCopyWait;
  while (own_copying.load(std::memory_order_seq_cst) > 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Whether the file at the database's name needs the log at its name: its
// first page was a copy the log holds when it was found replaced, or a
// checkpoint of another program copied more of that log since (nothing of
// this process writes into it any more, and its own copy under way then
// had ended before `copied_at` was read), or started the log over, which
// it does only once the file at the name holds all of it.
bool Database::Impl::Guard::LogNeededByFile() {
  if (db.writer == nullptr) return false;
  vfs::LogIndex index;
  if (!vfs::ReadLogIndex(db.writer->db, &index)) return false;
  std::lock_guard lk(mu);
  if (log_in_file_at) return true;
  if (!format::SameSalt(index.salt, salt_at)) return true;
  return index.copied > copied_at;
}

}  // namespace tolvex::db
