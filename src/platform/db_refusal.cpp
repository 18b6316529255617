// Why the database refuses writes, and what it leaves for the next open:
// the refusal's errors (db_refusal.h), the one judgement every write into
// the file asks first (Database::Impl::Refusal::Judge), what is done for
// each of the four causes once one is found, and the marks beside the file
// with their reading at the open and at the orderly close. What the
// judgement knows of the file as the database goes, and how it judges a
// file that no longer holds the seal, is in db_evidence.cpp.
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
// longer: its header or its frames carry other salts, or it is shorter.
// What the server's own log held is gone with it, and copying what it
// holds now into the database file would write pages of another moment:
// every checkpoint and the close look at every frame first (LogRewritten),
// none copies it, and its mark says how many of the commits answered since
// the last checkpoint are lost, which the set-aside repeats.
//
// 3. A replaced file. The database file is told by what it holds, not by
// its times: a file merely touched, read or backed up is still the
// database's own; one moved over its name or cut short is not, and one
// that no longer holds the seal is judged on evidence (db_evidence.cpp):
// another program's checkpoint through SQLite's locks writes pages the
// database's log holds or held, a backup put back holds pages it never
// held. Its log then holds pages of the file the server had open: it is
// marked and set aside (as "answered before the restore"), unless the file
// at the name turns out to hold the seal the server's file held, or part
// of that log was copied into the file at the name since (the file is
// whole only with the rest of it: a log the file needs is never set aside).
//
// 4. A damaged file. One whose seal cannot be read (an I/O error), or that
// SQLite finds damaged, is not known to be another: writes are refused,
// the log stays, and the mark that asks for a check of the whole file is
// left.
//
// Concurrency: the judgement runs on any thread (the writer before and
// after its commits, the log flusher, the checkpointer, a caller of
// WriteRefusal); one that finds a file no longer the database's own takes
// wmu (writes wait), looks once more, and records the refusal once, under
// Refusal::mu; `refused`, read without the lock, makes every later write
// fail with it. Refusal::know_mu guards what the database knows of its
// file; the seal has its own lock (db_vfs.h). wmu is never taken with mu,
// pool_mu or ckpt_mu held.
#include "platform/db_refusal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/db_format.h"
#include "platform/db_internal.h"
#include "platform/db_vfs.h"
#include "platform/log.h"

namespace tolvex::db {

namespace {

// A lost log is copied into the database file for at most this long (a
// reader's snapshot can hold its last frames back).
constexpr auto kSecureFor = std::chrono::seconds(10);

// The lines of a mark after its first (why it was left): the seal the
// database's own file held, which the set-aside compares with the file at
// the name, and how many commits a caller waited for were lost with a
// rewritten log. Marks of older servers were all named ".log-lost" and
// said their case on a line of their own.
constexpr const char* kMarkSeal = "seal: ";
// A replaced file's mark: part of the log at the name was copied into the
// file at the database's name (the file needs the rest of it).
constexpr const char* kMarkLogInFile = "log-in-file: ";
constexpr const char* kMarkAnswered = "answered: ";
constexpr const char* kMarkCase = "case: ";

struct MarkText {
  std::string why;  // its first line
  std::optional<uint32_t> seal;
  std::optional<uint64_t> answered;
  bool log_in_file = false;
  std::string old_case;
};

MarkText ReadMark(const std::string& file) {
  MarkText m;
  std::FILE* f = std::fopen(file.c_str(), "re");
  if (f == nullptr) return m;
  char line[1024] = "";
  auto number = [](const std::string& s, size_t from, int base) -> std::optional<uint64_t> {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str() + from, &end, base);
    if (end == nullptr || end == s.c_str() + from || *end != '\0') return std::nullopt;
    return v;
  };
  for (bool first = true; std::fgets(line, sizeof line, f) != nullptr; first = false) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (first) m.why = s;
    const std::string seal = kMarkSeal, answered = kMarkAnswered, old_case = kMarkCase;
    const std::string in_file = kMarkLogInFile;
    if (s.rfind(in_file, 0) == 0) {
      m.log_in_file = s.substr(in_file.size()) == "1";
    } else if (s.rfind(seal, 0) == 0) {
      if (auto v = number(s, seal.size(), 16)) m.seal = static_cast<uint32_t>(*v);
    } else if (s.rfind(answered, 0) == 0) {
      m.answered = number(s, answered.size(), 10);
    } else if (s.rfind(old_case, 0) == 0) {
      m.old_case = s.substr(old_case.size());
    }
  }
  std::fclose(f);
  return m;
}

// What a log file holds: its valid frames (those that carry the log's own
// salts, from its beginning) and, among them, its commits.
struct LogCount {
  uint64_t frames = 0, commits = 0;
};

LogCount CountLog(const std::string& wal) {
  LogCount n;
  const int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return n;
  unsigned char head[format::kLogHeaderBytes];
  if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)) {
    const uint32_t page = format::BigEndian32(head + format::kLogPageSizeAt);
    if (page >= 512 && page <= 65536 && (page & (page - 1)) == 0) {
      format::FrameHead frame;
      for (uint32_t i = 1; format::ReadFrameHead(fd, i, static_cast<int>(page), &frame); ++i) {
        if (std::memcmp(frame.salt, head + format::kLogSaltAt, format::kSaltBytes) != 0) break;
        ++n.frames;
        if (frame.commit) ++n.commits;
      }
    }
  }
  ::close(fd);
  return n;
}

// "the 3 commit(s)", or "the commits" when their number is not known.
std::string Commits(std::optional<uint64_t> n) {
  return n ? fmt::format("the {} commit(s)", *n) : std::string("the commits");
}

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

// ---------------------------------------------------------------------------
// The marks

std::string internal::MarkPath(const std::string& db_file, Mark mark) {
  switch (mark) {
    case Mark::kLogLost:
      return db_file + ".log-lost";
    case Mark::kLogRewritten:
      return db_file + ".log-rewritten";
    case Mark::kFileReplaced:
      return db_file + ".file-replaced";
    case Mark::kCheckWanted:
      break;
  }
  return db_file + ".check-wanted";
}

std::string WholeCheckMark(const std::string& path) { return internal::MarkPath(path, internal::Mark::kCheckWanted); }

bool WholeCheckWanted(const std::string& path) {
  // A mark cut short as it was written was begun for a reason too.
  struct stat st {};
  const std::string mark = WholeCheckMark(path);
  return ::stat(mark.c_str(), &st) == 0 || ::stat((mark + ".new").c_str(), &st) == 0;
}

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

// A database that found its log lost or rewritten, or its file replaced
// (see above), leaves a mark beside the file named for the case
// (internal::Mark): the file at the log's name is not the log of the file
// at the database's name, and SQLite would replay it over that file. A
// mark is written whole under a name of its own and then renamed (a kill
// in between leaves "<mark>.new", which is read as the mark: it was begun
// for a reason). Before SQLite reads the database (at the open), and once
// it closed it (at an orderly close), the file at the log's name is
// renamed aside (kept for the operator), the rename is flushed, the mark
// that asks for a check of the whole file is left (flushed), and only then
// the mark goes. A log the file at the name needs is never set aside:
// where the mark says the file was replaced, the log stays when the file
// at the name holds the seal the server's own file held (`file_seal`, read
// through SQLite's descriptor: the log continues that file, which is
// checked whole all the same), or when part
// of the log was copied into the file at the name after it was found
// replaced (the mark says so, or the close found it: `log_in_file`), for
// the file is then whole only with the rest of it. An error when the log
// cannot be set aside: the database is then not opened.
Error internal::SettleForeignLog(const std::string& path, std::optional<uint32_t> file_seal, const char* when,
                                 bool log_in_file) {
  for (Mark kind : {Mark::kLogLost, Mark::kLogRewritten, Mark::kFileReplaced}) {
    const std::string named = MarkPath(path, kind);
    const std::string begun = named + ".new";
    struct stat st {};
    std::string mark = named;
    if (::stat(named.c_str(), &st) != 0) {
      if (::stat(begun.c_str(), &st) != 0) continue;
      mark = begun;
    }
    MarkText m = ReadMark(mark);
    if (m.why.empty()) m.why = "(the mark was cut short as it was written)";
    auto remove_marks = [&] {
      bool removed = ::unlink(named.c_str()) == 0;
      removed = ::unlink(begun.c_str()) == 0 || removed;
      if (removed) (void)SyncFolderOf(named);
    };
    const std::string check = MarkPath(path, Mark::kCheckWanted);
    const std::string check_text = fmt::format(
        "{}\nThe server checks {} whole at its next start (SQLite's quick check), and removes this file once the "
        "file passes.\n",
        m.why, path);
    const bool replaced = kind == Mark::kFileReplaced || m.old_case == "file-replaced";
    if (replaced && m.seal && file_seal && *m.seal == *file_seal) {
      // The seal may also have come into the file with a copy of the
      // first page another program's checkpoint took from the log: the
      // file is checked whole all the same.
      log::Printf(
          "Database: {} holds the seal of the file the last server had open ({} said it was replaced): its "
          "write-ahead log continues it and is kept; the file is checked whole before it is served",
          path, mark);
      (void)WriteMarkFile(check, check_text);
      remove_marks();
      continue;
    }
    const std::string wal = path + "-wal";
    if (replaced && (m.log_in_file || log_in_file)) {
      log::Printf(
          "⚠️  Database: {} keeps {}: part of it was copied into {} after the file was found replaced, and the "
          "file is whole only with the rest; the file is checked whole before it is served ({} says: {})",
          when, wal, path, mark, m.why);
      (void)WriteMarkFile(check, check_text);
      remove_marks();
      continue;
    }
    std::string aside;
    LogCount count;
    if (::stat(wal.c_str(), &st) == 0 && st.st_size > 0) {
      char stamp[32] = "";
      const std::time_t now = std::time(nullptr);
      std::tm tm{};
      ::gmtime_r(&now, &tm);
      std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
      aside = wal + (replaced ? ".answered-before-restore-" : ".foreign-") + stamp;
      const int err = ::rename(wal.c_str(), aside.c_str()) != 0 ? errno : SyncFolderOf(wal);
      if (err != 0) {
        return Error::New(
            fmt::format("{} is not the write-ahead log of {} ({} says so) and cannot be set "
                        "aside: {}; move it away by hand",
                        wal, path, mark, std::strerror(err)));
      }
      count = CountLog(aside);
    }
    const std::string set_aside = aside.empty() ? fmt::format("{} found no file at {}", when, wal)
                                                : fmt::format("{} set {} aside as {}", when, wal, aside);
    if (replaced) {
      if (!aside.empty()) {
        log::Printf(
            "⚠️  Database: {}: it does not continue {}, which was replaced while the last server ran (a backup put "
            "back); it holds {} commit(s), among them the chats the server answered before the file was replaced "
            "({} says: {})",
            set_aside, path, count.commits, mark, m.why);
      }
    } else if (kind == Mark::kLogRewritten) {
      log::Printf(
          "⚠️  Database: {}: it is not the database's own write-ahead log, which another program rewrote while the "
          "last server ran; {} the server answered since its last checkpoint are not in {} ({} says: {})",
          set_aside, Commits(m.answered), path, mark, m.why);
    } else if (!aside.empty()) {
      log::Printf(
          "⚠️  Database: {}: it is not the database's own write-ahead log, which was lost while the last server "
          "ran "
          "and copied into {} ({} frames, {} commit(s) in the file set aside; {} says: {})",
          set_aside, path, count.frames, count.commits, mark, m.why);
    }
    (void)WriteMarkFile(check, check_text);
    remove_marks();
  }
  return Error();
}

// Writes the mark of `kind` that says the file at the log's name is not the
// database's own log (step b above), beginning with `why`, with the seal
// the database's own file held, which the set-aside compares with the file
// then at the name, whether part of the log was in the file at the name
// already, and `answered` (when known: the commits a caller waited for
// that are lost). What came of it, for the log line.
std::string Database::Impl::Refusal::MarkLogForeign(const std::string& why, internal::Mark kind,
                                                    std::optional<uint64_t> answered) {
  if (db.memory || db.db_file.empty()) return "no mark needed";
  const std::string mark = internal::MarkPath(db.db_file, kind);
  uint32_t own_seal = 0;
  bool in_file = false;
  {
    std::lock_guard lk(mu);
    own_seal = seal_at;
    in_file = log_in_file_at.load(std::memory_order_acquire);
  }
  std::string text = why +
                     "The server's orderly stop, else its next start, renames that file aside and removes this "
                     "file.\n" +
                     fmt::format("{}{:08x}\n", kMarkSeal, own_seal);
  if (answered) text += fmt::format("{}{}\n", kMarkAnswered, *answered);
  if (kind == internal::Mark::kFileReplaced) text += fmt::format("{}{}\n", kMarkLogInFile, in_file ? 1 : 0);
  if (const int err = internal::WriteMarkFile(mark, text); err != 0) {
    return fmt::format(
        "the mark {} that keeps the next start from replaying the file at the log's name "
        "could not be written ({}): remove {} before the next start",
        mark, std::strerror(err), db.wal_path);
  }
  return fmt::format("whatever lies at {} is set aside at the stop or the next start ({} says so)", db.wal_path, mark);
}

// ---------------------------------------------------------------------------
// The judgement

const char* internal::NotAtItsName(int fd, const std::string& name) {
  if (fd < 0 || name.empty()) return nullptr;
  struct stat open_file {
  }, named{};
  if (::fstat(fd, &open_file) != 0) return nullptr;
  if (::stat(name.c_str(), &named) == 0) {
    if (!vfs::SameFile(named, open_file)) return "was replaced by another file";
  } else if (errno == ENOENT || open_file.st_nlink == 0) {
    return "was deleted";
  }
  return nullptr;
}

// Whether the files open as `a` and `b` are one file (true when it cannot
// be told).
bool internal::OneFile(int a, int b) {
  struct stat sa {
  }, sb{};
  if (a < 0 || b < 0 || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return true;
  return vfs::SameFile(sa, sb);
}

Error Database::Impl::Refusal::error() {
  if (!refused.load(std::memory_order_acquire)) return Error();
  std::lock_guard lk(mu);
  return err;
}

// Records the refusal `e` (the first one found stays). Under mu.
void Database::Impl::Refusal::Record(Error e) {
  if (refused.load(std::memory_order_acquire)) return;
  err = std::move(e);
  refused.store(true, std::memory_order_release);
}

Error Database::Impl::Refusal::Judge(Ask ask) {
  if (active()) return error();
  if (db.memory || db.db_file.empty()) return Error();
  if (Error e = CheckFiles()) return e;
  if (db.until_checked.load(std::memory_order_acquire)) return Error();
  if (ask == Ask::kFlush) return Error();
  // What the log holds now, and how much of it was copied, is kept.
  NoteCommit();
  // A log rewritten in place: its header and last frame for a look, every
  // frame before anything is copied from it.
  // (A commit that starts the log over copies nothing of it.)
  const Frames frames = ask == Ask::kTrouble                            ? Frames::kAll
                        : ask == Ask::kCheckpoint || ask == Ask::kClose ? Frames::kUncopied
                                                                        : Frames::kLast;
  if (const std::string rewritten = LogRewritten(frames); !rewritten.empty()) {
    RefuseLogRewritten(rewritten);
    return error();
  }
  return Error();
}

bool Database::Impl::Refusal::KeepFileAsIs() { return active() || undecided.load(std::memory_order_acquire); }

// Whether the file at the database's name (the one the writer has open,
// copied over in place) needs the log at its name: part of that log was in
// it when it was found replaced, or was copied into it since (by another
// program: nothing of this process writes into it any more; a checkpoint
// counts once it has ended, as one of this process that the file's seal
// stopped at its first page copied nothing), or another
// program started the log over since, which it does only once the file
// holds all of it.
bool Database::Impl::Refusal::LogNeededByFile() {
  if (db.writer == nullptr) return false;
  vfs::LogIndex index;
  if (!vfs::ReadLogIndex(db.writer->db, &index)) return false;
  std::lock_guard lk(mu);
  if (log_in_file_at.load(std::memory_order_acquire)) return true;
  if (std::memcmp(index.salt, salt_at, sizeof salt_at) != 0) return true;
  return index.copied > copied_at;
}

// Whether the database file the writer reads is still the database's own,
// how it is not: another file moved over its name, the file deleted, cut
// short under the writer's memory map or below its seal, or holding what
// no checkpoint of the database's own log could have written there
// (Evidence); or the error that kept its seal from being read.
Database::Impl::Refusal::FileLook Database::Impl::Refusal::LookAtFile() {
  FileLook found;
  const int fd = db.db_fd.load(std::memory_order_acquire);
  if (const char* moved = internal::NotAtItsName(fd, db.db_file)) {
    found.replaced = moved;
    return found;
  }
  struct stat open_file {};
  if (fd >= 0 && ::fstat(fd, &open_file) == 0 && vfs::MapFaulted(open_file.st_dev, open_file.st_ino)) {
    found.replaced = "was cut short under the server's memory map (another file copied over it?)";
    return found;
  }
  if (db.seal == nullptr || fd < 0) return found;
  const vfs::Seal::Look look = db.seal->Check(fd);
  const bool sealed = look.held && !look.lost;
  // A file that holds the seal was written by no one else since the seal
  // was last renewed, but for another program's checkpoint, whose copy of
  // the first page may carry the seal it read: when the log shows one
  // (more of it copied than this process knows of, or started over), the
  // file is judged as one without the seal is.
  if (sealed && (db.until_checked.load(std::memory_order_acquire) || !OthersCopied())) return found;
  if (look.got < 0) {
    found.read_error = look.error != 0 ? look.error : EIO;
  } else if (look.got < format::kSealBytes) {
    found.replaced = "was cut short (another file copied over it?)";
  } else if (db.until_checked.load(std::memory_order_acquire)) {
    // Nothing is judged or written before the whole check: it reads all.
  } else {
    std::string why;
    switch (Evidence(&why, sealed)) {
      case Verdict::kOwn:
        break;
      case Verdict::kAnother:
        found.replaced = why;
        break;
      case Verdict::kUndecided:
        found.undecided = true;
        break;
    }
  }
  return found;
}

// Whether the log the writer writes, and the database file it reads, are
// still the database's own, and the refusal if not (none while they are):
// a lost log (cause 1: what it holds is copied into the file first), a
// replaced file (cause 3: nothing more is written into it, its log is
// marked foreign unless the file needs it) or an unreadable one (cause 4).
// Once refused, every write fails with the error returned. A look that
// cannot decide refuses nothing and leaves the seal missing, so that the
// next write into the file asks again. Takes wmu (the copy runs on the
// writer's connection) when it refuses.
Error Database::Impl::Refusal::CheckFiles() {
  if (active()) return error();
  const char* log_what = internal::NotAtItsName(db.log_fd.load(std::memory_order_acquire), db.wal_path);
  FileLook file = log_what == nullptr ? LookAtFile() : FileLook{};
  if (log_what == nullptr && file.own()) {
    undecided.store(file.undecided, std::memory_order_release);
    return Error();
  }
  // Writes wait meanwhile: the writer runs its batches under wmu.
  std::lock_guard wl(db.wmu);
  if (active()) return error();
  if (log_what == nullptr) {
    // Looked at again between two of the writer's batches: what the
    // writer notes of the log as it commits is then up to date, and a
    // checkpoint of another connection has had a moment more to end.
    file = LookAtFile();
    if (file.own()) {
      undecided.store(file.undecided, std::memory_order_release);
      return Error();
    }
  }
  if (log_what != nullptr) {
    const std::string secured = SecureLostLog();
    const std::string marked = MarkLogForeign(
        fmt::format("The write-ahead log {} was deleted or replaced while the server had {} open.\n"
                    "What the server's own log held was copied into {}; whatever file lies at {} now is not its log.\n",
                    db.wal_path, db.db_file, db.db_file, db.wal_path),
        internal::Mark::kLogLost);
    // The close copies the lost log once more and would then delete the
    // file at the log's name, which is not the database's own: the close
    // sets it aside instead.
    if (db.writer) {
      int persist = 1;
      (void)sqlite3_file_control(db.writer->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    }
    std::lock_guard lk(mu);
    Record(Error::WithCause(fmt::format("sql: the write-ahead log {} {} while the database was open: "
                                        "writes are refused until the database is opened again",
                                        db.wal_path, log_what),
                            ErrLogLost()));
    log::Printf("❌ Database: {} (did another program remove it?); {}; {}; restart the server to go on writing",
                err.message(), secured, marked);
  } else if (file.read_error != 0) {
    // The file is not known to be another: its log is its own and stays.
    const char* e = std::strerror(file.read_error);
    RefuseForDamage(fmt::format("The server could not read {} while it had it open: {}", db.db_file, e),
                    Error::WithCause(e, ErrFileUnreadable()),
                    fmt::format("sql: the database file {} could not be read ({}): writes are refused until the "
                                "database is opened again",
                                db.db_file, e));
  } else {
    // The close would copy the log into the file the writer has open, which
    // may be the one at the name now (a copy over it).
    if (db.writer) (void)sqlite3_db_config(db.writer->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    vfs::LogIndex index;
    const bool indexed = db.writer != nullptr && vfs::ReadLogIndex(db.writer->db, &index);
    {
      std::lock_guard lk(mu);
      seal_at = db.seal != nullptr ? db.seal->value() : 0;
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
        internal::Mark::kFileReplaced);
    std::lock_guard lk(mu);
    Record(Error::WithCause(fmt::format("sql: the database file {} {} while the database was open: "
                                        "writes are refused until the database is opened again",
                                        db.db_file, file.replaced),
                            ErrFileReplaced()));
    log::Printf(
        "❌ Database: {} (was a backup put back while the server ran?); nothing more is written into it; the "
        "server's write-ahead log, which holds the chats answered since its last checkpoint, is set aside at the "
        "stop unless part of it was copied into the file at the name; {}; to restore a backup, stop the server, put "
        "the backup in place and start it",
        err.message(), marked);
  }
  return error();
}

// SQLite reported the database file damaged ("database disk image is
// malformed", "file is not a database") on one of the database's
// connections. Unless the file was replaced or the log rewritten (which
// say more), writes are refused from now on (cause 4), and the mark that
// asks for a check of the whole file is left, so that the next open checks
// it and refuses it if it is damaged. The log is the file's own and stays.
void Database::Impl::Refusal::NoteDamage(const std::string& what) {
  if (db.memory || db.db_file.empty() || !db.opened.load(std::memory_order_acquire)) return;
  if (active()) return;
  if (CheckFiles()) return;
  // Pages that do not fit may come from the log: rewritten in place, it
  // holds another log's frames where the index leads.
  if (const std::string rewritten = LogRewritten(Frames::kAll); !rewritten.empty()) {
    RefuseLogRewritten(rewritten);
    return;
  }
  RefuseForDamage(fmt::format("SQLite found {} damaged while the server had it open: {}", db.db_file, what),
                  ErrFileDamaged(),
                  fmt::format("sql: SQLite found the database file {} damaged ({}): writes are refused until the "
                              "database is opened again",
                              db.db_file, what));
}

// Refuses writes with `message` (its cause: `cause`), as the file may be
// damaged (`found` says how it was found): the mark that asks the next
// open for a check of the whole file is left first. The log is the file's
// own and stays.
void Database::Impl::Refusal::RefuseForDamage(const std::string& found, const Error& cause,
                                              const std::string& message) {
  const std::string mark = internal::MarkPath(db.db_file, internal::Mark::kCheckWanted);
  const std::string text = fmt::format(
      "{}\n"
      "The server checks {} whole (SQLite's quick check) at its next start, and removes this file once the file "
      "passes.\n",
      found, db.db_file);
  const int e = internal::WriteMarkFile(mark, text);
  std::lock_guard lk(mu);
  if (active()) return;
  Record(Error::WithCause(message, cause));
  log::Printf("❌ Database: {}; {}", err.message(),
              e == 0 ? fmt::format("the next start checks the whole file first ({} says so)", mark)
                     : fmt::format("the mark {} that asks the next start to check the whole file could not be "
                                   "written ({})",
                                   mark, std::strerror(e)));
}

// How the log at its name no longer holds what the shared index says this
// database's log holds, or "" while it does (or it cannot be told): it was
// rewritten in place (another log copied over it), so that its header
// carries other salts than the index, or it is shorter than the frames the
// index counts, or one of those frames (`frames`: the last, those past what
// was copied into the file, or every one) carries other salts. A log the
// index says was started over while it was read is not judged. Reads
// through SQLite's own descriptor of the log.
std::string Database::Impl::Refusal::LogRewritten(Frames frames) {
  const int log = db.log_fd.load(std::memory_order_acquire);
  if (db.memory || db.writer == nullptr || log < 0 || db.page_size <= 0) return "";
  vfs::LogIndex index;
  if (!vfs::ReadLogIndex(db.writer->db, &index) || index.frames == 0) return "";
  std::string found;
  unsigned char head[format::kLogHeaderBytes];
  if (::pread(log, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
    found = "is shorter than its header";
  } else if (std::memcmp(head + format::kLogSaltAt, index.salt, format::kSaltBytes) != 0) {
    found = "is another log (its header carries other salts)";
  } else {
    const uint32_t first_frame = frames == Frames::kAll        ? 1
                                 : frames == Frames::kUncopied ? std::min(index.copied + 1, index.frames)
                                                               : index.frames;
    for (uint32_t frame = first_frame; frame <= index.frames && found.empty(); ++frame) {
      format::FrameHead f;
      if (!format::ReadFrameHead(log, frame, db.page_size, &f)) {
        found = fmt::format("ends before frame {} of the {} the server wrote", frame, index.frames);
      } else if (std::memcmp(f.salt, index.salt, format::kSaltBytes) != 0) {
        found = fmt::format("holds another log's frame in place of frame {}", frame);
      }
    }
  }
  if (found.empty()) return "";
  vfs::LogIndex after;
  if (!vfs::ReadLogIndex(db.writer->db, &after) || std::memcmp(after.salt, index.salt, format::kSaltBytes) != 0 ||
      after.frames < index.frames) {
    return "";
  }
  return "was rewritten in place by another program (another log copied over it?): it " + found;
}

// The log at its name was found rewritten in place (`why`, cause 2): what
// the server's log held past the last checkpoint is gone. Writes are
// refused, nothing of the log is copied into the database file (no
// checkpoint, none at the close either, which keeps the file at the log's
// name for the set-aside), and the mark says how many answered commits are
// lost. Takes wmu.
void Database::Impl::Refusal::RefuseLogRewritten(const std::string& why) {
  std::lock_guard wl(db.wmu);
  if (active()) return;
  if (db.writer) {
    (void)sqlite3_db_config(db.writer->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    int persist = 1;
    (void)sqlite3_file_control(db.writer->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  const uint64_t lost = db.AnsweredNotCopied();
  const std::string marked = MarkLogForeign(
      fmt::format("The write-ahead log {} was rewritten in place by another program while the server had {} open.\n"
                  "What the server's own log held since its last checkpoint is gone: {} the server answered since "
                  "then are not in {}.\n",
                  db.wal_path, db.db_file, Commits(lost), db.db_file),
      internal::Mark::kLogRewritten, lost);
  std::lock_guard lk(mu);
  Record(Error::WithCause(fmt::format("sql: the write-ahead log {} {} while the database was open: "
                                      "writes are refused until the database is opened again",
                                      db.wal_path, why),
                          ErrLogRewritten()));
  log::Printf(
      "❌ Database: {}; {} the server answered since its last checkpoint are lost with it and are not in {}; "
      "nothing of that log is copied into the file; {}; restart the server to go on writing",
      err.message(), Commits(lost), db.db_file, marked);
}

// Copies every frame the lost log holds into the database file and flushes
// it, as the last connection's close does, so that the commits answered
// before the loss outlive the process even if it is killed now: a full
// checkpoint on the writer's connection, whose descriptor of the log still
// reads the lost file. A checkpoint running beside the writer, or a reader
// on an older snapshot, holds it back for a moment: tried again until
// kSecureFor has passed. Under wmu, between two batches. What came of it,
// for the log line.
std::string Database::Impl::Refusal::SecureLostLog() {
  if (!db.writer || db.memory) return "nothing to copy";
  if (!sqlite3_get_autocommit(db.writer->db)) return "nothing copied (found inside a transaction)";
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

// ---------------------------------------------------------------------------
// The database's own writes into the file, and its connections

// Around every write of this process into the database file (its
// checkpoints): a new seal as it begins and as it ends, so that a copy of
// the file taken before or while it wrote never passes for the file after.
// False (nothing to be written) when the file no longer held the seal and
// the judgement did not give it back (refused, or undecided for now).
bool Database::Impl::BeginOwnWrites() {
  if (seal == nullptr) return !refusal.active();
  vfs::Seal::Look look;
  if (seal->Renew(db_fd.load(std::memory_order_acquire), &look)) return true;
  return !refusal.Judge(Refusal::Ask::kFlush) && seal->Renew(db_fd.load(std::memory_order_acquire), &look);
}

void Database::Impl::EndOwnWrites() { RenewSeal(); }

// A new seal (after each commit of the writer): a copy of the file taken
// before the commit then holds an older one. When the file no longer held
// the seal, it is judged.
void Database::Impl::RenewSeal() {
  if (seal == nullptr || refusal.active() || until_checked.load(std::memory_order_acquire)) return;
  vfs::Seal::Look look;
  if (!seal->Renew(db_fd.load(std::memory_order_acquire), &look)) (void)refusal.Judge(Refusal::Ask::kFlush);
}

// After each commit of the writer (under wmu): notes where in the log a
// commit a caller waited for ends (`waited`), so that a log whose content
// is lost can say how many of them it took along (AnsweredNotCopied), and
// drops the ones a checkpoint of the writer's has copied.
void Database::Impl::NoteAnswered(bool waited) {
  if (memory) return;
  const uint64_t log = log_restarts.load(std::memory_order_relaxed);
  if (log != answered_log) {
    answered_at.clear();
    answered_log = log;
  }
  if (backfilled_log.load(std::memory_order_acquire) == log) {
    const int copied = backfilled.load(std::memory_order_relaxed);
    while (!answered_at.empty() && static_cast<int>(answered_at.front()) <= copied) answered_at.pop_front();
  }
  if (waited) answered_at.push_back(static_cast<uint32_t>(wal_frames.load(std::memory_order_relaxed)));
}

// How many commits a caller waited for the log holds past what was copied
// into the database file (by any connection). Under wmu.
uint64_t Database::Impl::AnsweredNotCopied() {
  if (answered_log != log_restarts.load(std::memory_order_relaxed)) return 0;
  vfs::LogIndex index;
  const uint32_t copied = writer != nullptr && vfs::ReadLogIndex(writer->db, &index) ? index.copied : 0;
  return static_cast<uint64_t>(
      std::count_if(answered_at.begin(), answered_at.end(), [&](uint32_t end) { return end > copied; }));
}

// A read or checkpoint connection just opened by the database's name (none
// of its files read yet) whose database file is not the writer's: the file
// at the name was replaced. Reading it with the writer's log and closing it
// last would copy that log into the other file. The error it is refused
// with (the loss is recorded); none when it is the writer's file or cannot
// be told.
Error Database::Impl::ForeignConnection(Conn& c) {
  if (internal::OneFile(vfs::DatabaseDescriptor(c.db), db_fd.load(std::memory_order_acquire))) return Error();
  if (Error refused_now = refusal.Judge(Refusal::Ask::kFlush)) return refused_now;
  return Error::WithCause(fmt::format("sql: the database file {} is not the file the server opened", db_file),
                          ErrFileReplaced());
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
  return internal::OneFile(fd, own);  // true when it cannot be told
}

}  // namespace tolvex::db
