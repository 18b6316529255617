// The marks a refusal leaves beside the database file for the next open
// (db_guard.h), and their reading: at the open, before SQLite reads the
// log, and at the orderly stop, once SQLite has closed it.
//
// A database that found its log lost or rewritten, or its file replaced,
// leaves a mark named for the case: the file at the log's name is not the
// log of the file at the database's name, and SQLite would replay it over
// that file. A mark is written whole under a name of its own and then
// renamed (a kill in between leaves "<mark>.new", which is read as the
// mark: it was begun for a reason). Settling a mark renames the file at the
// log's name aside (kept for the operator), flushes the rename, leaves the
// mark that asks for a check of the whole file, and only then removes the
// mark. A log the file at the name needs is never set aside: where the
// mark says the file was replaced, the log stays when a checkpoint of
// another program wrote part of it into the file at the name after it was
// found replaced (the mark says so, or the stop found it), for the file is
// then whole only with the rest of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "platform/db_format.h"
#include "platform/db_internal.h"
#include "platform/db_refusal.h"
#include "platform/log.h"

namespace tolvex::db {

namespace {

// The lines of a mark after its first (why it was left): whether part of
// the log at the name was copied into the file at the database's name (a
// replaced file), and how many commits a caller waited for were lost with
// a rewritten log. Marks of older servers were all named ".log-lost" and
// said their case on a line of their own, and the seal of their file on
// another (a copy of the file taken while it held that seal holds it too:
// it tells nothing of the file at the name, and is not read).
constexpr const char* kMarkLogInFile = "log-in-file: ";
constexpr const char* kMarkAnswered = "answered: ";
constexpr const char* kMarkCase = "case: ";

bool StartsWith(const std::string& s, const char* prefix, std::string* rest) {
  const size_t n = std::strlen(prefix);
  if (s.compare(0, n, prefix) != 0) return false;
  *rest = s.substr(n);
  return true;
}

std::optional<uint64_t> Number(const std::string& s, int base) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, base);
  if (end == nullptr || end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}

internal::MarkText ReadMark(const std::string& file) {
  internal::MarkText m;
  std::FILE* f = std::fopen(file.c_str(), "re");
  if (f == nullptr) return m;
  char line[1024] = "";
  for (bool first = true; std::fgets(line, sizeof line, f) != nullptr; first = false) {
    std::string s(line), rest;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (first) m.why = s;
    if (StartsWith(s, kMarkLogInFile, &rest)) {
      m.log_in_file = rest == "1";
    } else if (StartsWith(s, kMarkAnswered, &rest)) {
      m.answered = Number(rest, 10);
    } else if (StartsWith(s, kMarkCase, &rest)) {
      m.old_case = rest;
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
        if (!format::SameSalt(frame.salt, head + format::kLogSaltAt)) break;
        ++n.frames;
        if (frame.commit) ++n.commits;
      }
    }
  }
  ::close(fd);
  return n;
}

// The mark named `named`, or the one cut short as it was written: its path,
// or "" when neither is there.
std::string FoundMark(const std::string& named) {
  struct stat st {};
  if (::stat(named.c_str(), &st) == 0) return named;
  const std::string begun = named + ".new";
  return ::stat(begun.c_str(), &st) == 0 ? begun : "";
}

void RemoveMark(const std::string& named) {
  bool removed = ::unlink(named.c_str()) == 0;
  removed = ::unlink((named + ".new").c_str()) == 0 || removed;
  if (removed) (void)internal::SyncFolderOf(named);
}

// Renames `wal` aside as `wal` + `suffix` + the UTC time: *aside is its new
// name ("" when there was nothing to set aside). An error when it cannot.
int SetAside(const std::string& wal, const char* suffix, std::string* aside) {
  aside->clear();
  struct stat st {};
  if (::stat(wal.c_str(), &st) != 0 || st.st_size == 0) return 0;
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  *aside = wal + suffix + stamp;
  const int err = ::rename(wal.c_str(), aside->c_str()) != 0 ? errno : internal::SyncFolderOf(wal);
  if (err != 0) aside->clear();
  return err;
}

}  // namespace

std::string internal::FileOpenedAs(const std::string& path) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || vfs->xFullPathname == nullptr || path.empty() || path == ":memory:" ||
      path.rfind("file:", 0) == 0) {
    return path;
  }
  std::string out(static_cast<size_t>(vfs->mxPathname) + 1, '\0');
  const int rc = vfs->xFullPathname(vfs, path.c_str(), vfs->mxPathname + 1, out.data());
  if (rc != SQLITE_OK && rc != SQLITE_OK_SYMLINK) return path;
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string internal::MarkPath(const std::string& db_file, Mark mark) {
  const std::string file = FileOpenedAs(db_file);
  switch (mark) {
    case Mark::kLogLost:
      return file + ".log-lost";
    case Mark::kLogRewritten:
      return file + ".log-rewritten";
    case Mark::kFileReplaced:
      return file + ".file-replaced";
    case Mark::kCheckWanted:
      break;
  }
  return file + ".check-wanted";
}

std::string WholeCheckMark(const std::string& path) { return internal::MarkPath(path, internal::Mark::kCheckWanted); }

bool WholeCheckWanted(const std::string& path) {
  // A mark cut short as it was written was begun for a reason too.
  return !FoundMark(WholeCheckMark(path)).empty();
}

std::string internal::CommitsText(std::optional<uint64_t> n) {
  return n ? fmt::format("the {} commit(s)", *n) : std::string("the commits (number unknown)");
}

std::string internal::MarkContent(const MarkText& m, Mark kind) {
  std::string text = m.why +
                     "The server's orderly stop, else its next start, renames that file aside and removes this "
                     "file.\n";
  if (m.answered) text += fmt::format("{}{}\n", kMarkAnswered, *m.answered);
  if (kind == Mark::kFileReplaced) text += fmt::format("{}{}\n", kMarkLogInFile, m.log_in_file ? 1 : 0);
  return text;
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

int internal::WantWholeCheck(const std::string& db_file, const std::string& why) {
  return WriteMarkFile(MarkPath(db_file, Mark::kCheckWanted),
                       fmt::format("{}\nThe server checks {} whole at its next start (SQLite's quick check), and "
                                   "removes this file once the file passes.\n",
                                   why, db_file));
}

// Settles each mark found (see the top of this file): an error when a log
// that is not the file's own cannot be set aside (the database is then not
// opened).
Error internal::SettleForeignLog(const std::string& named, const char* when, bool log_in_file) {
  const std::string path = FileOpenedAs(named);
  const std::string wal = path + "-wal";
  for (Mark kind : {Mark::kLogLost, Mark::kLogRewritten, Mark::kFileReplaced}) {
    const std::string named = MarkPath(path, kind);
    const std::string mark = FoundMark(named);
    if (mark.empty()) continue;
    MarkText m = ReadMark(mark);
    if (m.why.empty()) m.why = "(the mark was cut short as it was written)";
    const bool replaced = kind == Mark::kFileReplaced || m.old_case == "file-replaced";
    if (replaced && (m.log_in_file || log_in_file)) {
      log::Printf(
          "⚠️  Database: {} keeps {}: a checkpoint of another program copied part of it into {} after the file was "
          "found replaced, and the file is whole only with the rest; the file is checked whole before it is served "
          "({} says: {})",
          when, wal, path, mark, m.why);
    } else {
      std::string aside;
      if (const int err = SetAside(wal, replaced ? ".answered-before-restore-" : ".foreign-", &aside); err != 0) {
        return Error::New(
            fmt::format("{} is not the write-ahead log of {} ({} says so) and cannot be set aside: {}; "
                        "move it away by hand",
                        wal, path, mark, std::strerror(err)));
      }
      const LogCount count = aside.empty() ? LogCount{} : CountLog(aside);
      const std::string set_aside = aside.empty() ? fmt::format("{} found no file at {}", when, wal)
                                                  : fmt::format("{} set {} aside as {}", when, wal, aside);
      if (replaced) {
        if (!aside.empty()) {
          log::Printf(
              "⚠️  Database: {}: it does not continue {}, which was replaced while the last server ran (a backup "
              "put back); it holds {} commit(s), among them the chats the server answered before the file was "
              "replaced ({} says: {})",
              set_aside, path, count.commits, mark, m.why);
        }
      } else if (kind == Mark::kLogRewritten) {
        log::Printf(
            "⚠️  Database: {}: it is not the database's own write-ahead log, which another program rewrote while "
            "the last server ran; {} the server answered since its last checkpoint are not in {} ({} says: {})",
            set_aside, CommitsText(m.answered), path, mark, m.why);
      } else if (!aside.empty()) {
        log::Printf(
            "⚠️  Database: {}: it is not the database's own write-ahead log, which was lost while the last server "
            "ran and copied into {} ({} frames, {} commit(s) in the file set aside; {} says: {})",
            set_aside, path, count.frames, count.commits, mark, m.why);
      }
    }
    (void)WantWholeCheck(path, m.why);
    RemoveMark(named);
  }
  return Error();
}

}  // namespace tolvex::db
