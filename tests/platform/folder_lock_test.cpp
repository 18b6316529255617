#include "platform/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace tolvex::proc {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The folder as the lock names it (links followed) and its database.
std::string Real(const TempDir& dir) { return fs::canonical(dir.path()).string(); }
std::string Db(const std::string& folder) { return folder + "/app.db"; }
std::string LockFile(const std::string& folder) { return folder + "/" + kFolderLockName; }
std::string LockFile(const TempDir& dir) { return LockFile(Real(dir)); }

// What a file is on disk: inode, size, mode and times of change.
struct FileState {
  ino_t ino = 0;
  off_t size = 0;
  mode_t mode = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FileState& o) const {
    return ino == o.ino && size == o.size && mode == o.mode && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};
FileState StateOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_ino, st.st_size, st.st_mode, st.st_mtim, st.st_ctim};
}

std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The refusal: `via` is the database named, where a link leads from it into
// the folder.
std::string HeldBy(const std::string& folder, pid_t pid, const std::string& via = "") {
  return "another server (pid " + std::to_string(pid) + ") serves the folder " + folder + " (it holds " + folder + "/" +
         kFolderLockName + (via.empty() ? "" : "; " + via + " leads there through a link") + ")";
}

// Whether another open of `file` finds it locked.
bool Locked(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // lets go of the lock, where it was had
  return locked;
}

// The lock is the process's while the value lives: the file is made 0600
// and holds the pid; a second Take on the folder, in this process too, is
// refused with the holder's pid and changes nothing there; once the value
// is gone the folder is taken again.
TEST(FolderLock, HeldUntilDestroyedAndASecondTakeIsRefusedWithThePid) {
  TempDir dir;
  auto first = FolderLock::Take(Db(Real(dir)));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ((*first)->folder(), Real(dir));
  EXPECT_EQ((*first)->path(), LockFile(dir));
  EXPECT_EQ(StateOf(LockFile(dir)).mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(LockFile(dir)), std::to_string(::getpid()) + "\n");

  const std::vector<std::string> names = Listing(dir.path());
  const FileState file = StateOf(LockFile(dir)), folder = StateOf(dir.path());
  for (int i = 0; i < 2; ++i) {
    auto second = FolderLock::Take(Db(Real(dir)));
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().Is(ErrFolderHeld())) << second.error().message();
    EXPECT_EQ(second.error().message(), HeldBy(Real(dir), ::getpid()));
  }
  EXPECT_EQ(Listing(dir.path()), names);
  EXPECT_TRUE(StateOf(LockFile(dir)) == file) << "a refused take changed the lock file";
  EXPECT_TRUE(StateOf(dir.path()) == folder) << "a refused take changed the folder";

  first->reset();
  auto again = FolderLock::Take(Db(Real(dir)));
  ASSERT_TRUE(again.ok()) << again.error().message();
  // The file stays: the lock, not a mark of a holder.
  first = std::move(again);
  first->reset();
  EXPECT_TRUE(fs::exists(LockFile(dir)));
}

// Two ways to one database meet one lock, in the folder its file really is
// in (where SQLite keeps the file's WAL): whichever way the first came, a
// second is refused, names that folder and, where it came through a link,
// says so, and makes nothing in any folder; once the first lets go, the
// second takes that folder. SQLite opens the file in that folder too.
TEST(FolderLock, TwoWaysToOneDatabaseMeetOneLock) {
  // Each layout has the database's folder at real/, and app.db in it
  // unless it says otherwise.
  const struct {
    const char* what;
    void (*layout)(const std::string& root);
    std::string first, second;
    bool second_through_a_link;
  } cases[] = {
      {"app.db links to another folder's",
       [](const std::string& root) { fs::create_symlink(root + "/real/app.db", root + "/other/app.db"); },
       "real/app.db", "other/app.db", true},
      {"app.db links to another folder's, that way first",
       [](const std::string& root) { fs::create_symlink(root + "/real/app.db", root + "/other/app.db"); },
       "other/app.db", "real/app.db", false},
      {"app.db links relatively through a linked folder",
       [](const std::string& root) {
         fs::create_directory_symlink("real", root + "/alias");
         fs::create_symlink("../alias/app.db", root + "/other/app.db");
       },
       "real/app.db", "other/app.db", true},
      {"the data folder is a link",
       [](const std::string& root) { fs::create_directory_symlink(root + "/real", root + "/alias"); }, "alias/app.db",
       "real/app.db", false},
      {"the data folder is a link and app.db not there yet",
       [](const std::string& root) {
         fs::remove(root + "/real/app.db");
         fs::create_directory_symlink(root + "/real", root + "/alias");
       },
       "real/app.db", "alias/app.db", true},
      {"app.db links to a file not there yet",
       [](const std::string& root) {
         fs::remove(root + "/real/app.db");
         fs::create_symlink("../real/app.db", root + "/other/app.db");
       },
       "real/app.db", "other/app.db", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string root = Real(dir), real = root + "/real";
    fs::create_directories(real);
    fs::create_directories(root + "/other");
    dir.Write("real/app.db", "");
    c.layout(root);

    auto first = FolderLock::Take(root + "/" + c.first);
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ((*first)->folder(), real);
    EXPECT_EQ((*first)->path(), LockFile(real));
    EXPECT_EQ(ReadFile(LockFile(real)), std::to_string(::getpid()) + "\n");

    const std::vector<std::string> in_real = Listing(real), in_other = Listing(root + "/other");
    auto second = FolderLock::Take(root + "/" + c.second);
    EXPECT_FALSE(second.ok()) << "two servers on one database";
    if (second.ok()) continue;
    EXPECT_TRUE(second.error().Is(ErrFolderHeld())) << second.error().message();
    EXPECT_EQ(second.error().message(), HeldBy(real, ::getpid(), c.second_through_a_link ? root + "/" + c.second : ""));
    EXPECT_EQ(Listing(real), in_real);
    EXPECT_EQ(Listing(root + "/other"), in_other);

    first->reset();
    second = FolderLock::Take(root + "/" + c.second);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ((*second)->folder(), real);

    // SQLite's own resolution of the name: the file it opens (and makes)
    // is in the folder locked.
    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2((root + "/" + c.second).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(fs::path(sqlite3_db_filename(db, "main")).parent_path().string(), real);
    sqlite3_close(db);
    EXPECT_TRUE(fs::is_regular_file(real + "/app.db"));
  }
}

// A build before this one locks only the file in the folder it was given
// (and writes its pid there): a start beside it meets that lock, on its
// folder, through a link into it, and from the folder it was given when
// that folder's app.db links elsewhere.
TEST(FolderLock, AnOlderBuildsLockFileIsMet) {
  const struct {
    const char* what;
    std::string older, taken, named;
    bool through_a_link;
  } cases[] = {
      {"on its folder", "real", "real/app.db", "real", false},
      {"through a link into its folder", "real", "other/app.db", "real", true},
      {"on its folder, whose app.db links elsewhere", "other", "other/app.db", "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string root = Real(dir);
    fs::create_directories(root + "/real");
    fs::create_directories(root + "/other");
    dir.Write("real/app.db", "");
    fs::create_symlink(root + "/real/app.db", root + "/other/app.db");
    // As the older build does: the file opened, locked and its pid written.
    const int older = ::open(LockFile(root + "/" + c.older).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(older, 0);
    ASSERT_EQ(::flock(older, LOCK_EX | LOCK_NB), 0);
    const std::string pid = std::to_string(::getpid()) + "\n";
    ASSERT_EQ(::write(older, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));

    auto refused = FolderLock::Take(root + "/" + c.taken);
    ::close(older);
    EXPECT_FALSE(refused.ok()) << "two servers on one database";
    if (refused.ok()) continue;
    EXPECT_TRUE(refused.error().Is(ErrFolderHeld())) << refused.error().message();
    EXPECT_EQ(refused.error().message(),
              HeldBy(root + "/" + c.named, ::getpid(), c.through_a_link ? root + "/" + c.taken : ""));
    EXPECT_TRUE(FolderLock::Take(root + "/" + c.taken).ok()) << "the folder is kept after the older build ended";
  }
}

// A data folder this process may not write, whose app.db links into one it
// may, is served: the lock is in the database's folder, and the lock file
// that no earlier build could have made in the folder named is not needed.
// (Run as another user than root, in a child, where the tests run as root.)
TEST(FolderLock, AFolderNamedThatCannotBeWrittenIsServedThroughItsLink) {
  TempDir dir;
  const std::string root = Real(dir), real = root + "/real", named = root + "/named";
  fs::create_directories(real);
  fs::create_directories(named);
  dir.Write("real/app.db", "");
  fs::create_symlink("../real/app.db", named + "/app.db");
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(real, fs::perms::all);
  fs::permissions(named, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(said[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    auto lock = FolderLock::Take(named + "/app.db");
    const std::string text = lock.ok() ? (*lock)->folder() : "refused: " + lock.error().message();
    _exit(::write(said[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 2);
  }
  ::close(said[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(said[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(said[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  fs::permissions(named, fs::perms::owner_all);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, real);
  EXPECT_FALSE(fs::exists(named + "/" + kFolderLockName));
}

// A lock file removed, moved away or replaced while the folder is held is
// made again by the holder, locked and with its pid: a start meanwhile is
// refused all the same and names the holder, and an older build, which
// locks only the file, meets the lock again.
TEST(FolderLock, ALockFileGoneWhileHeldIsMadeAgain) {
  const struct {
    const char* how;
    void (*gone)(const std::string& file);
  } cases[] = {
      {"removed", [](const std::string& file) { fs::remove(file); }},
      {"moved away", [](const std::string& file) { fs::rename(file, file + ".old"); }},
      {"replaced",
       [](const std::string& file) {
         std::ofstream(file + ".new") << "123\n";
         fs::rename(file + ".new", file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir dir;
    const std::string folder = Real(dir), file = LockFile(folder);
    auto held = FolderLock::Take(Db(folder));
    ASSERT_TRUE(held.ok()) << held.error().message();
    const ino_t was = StateOf(file).ino;
    c.gone(file);

    auto refused = FolderLock::Take(Db(folder));
    EXPECT_FALSE(refused.ok()) << "a second holder of the folder after its lock file was " << c.how;
    if (refused.ok()) continue;
    EXPECT_EQ(refused.error().message(), HeldBy(folder, ::getpid()));
    // The pid is written once the file is locked again.
    const std::string pid = std::to_string(::getpid()) + "\n";
    EXPECT_TRUE(test_support::WaitFor(
        [&] {
          struct stat st {};
          return ::lstat(file.c_str(), &st) == 0 && st.st_ino != was && ReadFile(file) == pid && Locked(file);
        },
        std::chrono::seconds(30)))
        << ReadFile(file);
    held->reset();
    EXPECT_FALSE(Locked(file));
  }
}

// A holder killed with SIGKILL keeps nothing: the file still names it, and
// the next Take gets the folder and writes its own pid over that.
TEST(FolderLock, AFolderLeftByAKilledHolderIsTaken) {
  TempDir dir;
  const std::string db = Db(Real(dir));
  // An earlier holder's longer pid stays in the file: the new one is
  // written over it whole.
  dir.Write(kFolderLockName, "987654321\n");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto held = FolderLock::Take(db);
    if (!held.ok() || ::write(ready[1], "1", 1) != 1) _exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const bool took = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!took) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "the child did not take the folder";
  }
  auto refused = FolderLock::Take(db);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), HeldBy(Real(dir), pid));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(ReadFile(LockFile(dir)), std::to_string(pid) + "\n");
  auto taken = FolderLock::Take(db);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  EXPECT_EQ(ReadFile(LockFile(dir)), std::to_string(::getpid()) + "\n");
}

// A program started while the lock is held (as a server starts MCP servers,
// whose own children may outlive it) does not keep the folder: once the
// holder lets go, it can be taken while that program still runs.
TEST(FolderLock, AProgramStartedMeanwhileDoesNotKeepTheFolder) {
  TempDir dir;
  auto held = FolderLock::Take(Db(Real(dir)));
  ASSERT_TRUE(held.ok()) << held.error().message();
  // posix_spawn closes only what is marked close-on-exec.
  pid_t sleeper = 0;
  char prog[] = "sleep";
  char arg[] = "60";
  char* argv[] = {prog, arg, nullptr};
  ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ), 0);
  held->reset();
  auto again = FolderLock::Take(Db(Real(dir)));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  EXPECT_TRUE(again.ok()) << again.error().message();
}

// What cannot be locked says what failed, with the folder and the file.
TEST(FolderLock, FailuresNameTheFolderAndWhatFailed) {
  TempDir dir;
  const std::string root = Real(dir);
  fs::create_directories(root + "/dir/" + kFolderLockName);
  fs::create_directories(root + "/link");
  fs::create_symlink(root + "/elsewhere", root + "/link/" + kFolderLockName);
  fs::create_directories(root + "/loop");
  fs::create_symlink("app.db", root + "/loop/app.db");
  const struct {
    std::string folder, says;
  } cases[] = {
      {root + "/missing",
       "cannot lock the folder " + root + "/missing: open " + root + "/missing: no such file or directory"},
      {root + "/dir",
       "cannot lock the folder " + root + "/dir: open " + root + "/dir/" + kFolderLockName + ": is a directory"},
      // A link at the lock's name is not followed (nothing is made where it
      // points).
      {root + "/link", "cannot lock the folder " + root + "/link: open " + root + "/link/" + kFolderLockName +
                           ": too many levels of symbolic links"},
      // An app.db that links to itself leads nowhere (SQLite cannot open it
      // either).
      {root + "/loop",
       "cannot lock the folder " + root + "/loop: resolve " + root + "/loop/app.db: too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    auto lock = FolderLock::Take(Db(c.folder));
    ASSERT_FALSE(lock.ok()) << c.folder;
    EXPECT_FALSE(lock.error().Is(ErrFolderHeld())) << c.folder;
    EXPECT_EQ(lock.error().message(), c.says);
  }
  EXPECT_FALSE(fs::exists(root + "/elsewhere"));
  EXPECT_FALSE(fs::exists(root + "/missing"));
  EXPECT_FALSE(fs::exists(root + "/loop/" + kFolderLockName));
}

// A database named with "." in its path, or as the working directory's
// ("./app.db", where a server without DATA_DIR keeps it), is refused with
// its folder named whole.
TEST(FolderLock, TheRefusalNamesTheFolderWhole) {
  TempDir dir;
  const std::string folder = Real(dir);
  auto held = FolderLock::Take(Db(folder));
  ASSERT_TRUE(held.ok()) << held.error().message();
  auto refused = FolderLock::Take(folder + "/./app.db");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), HeldBy(folder, ::getpid()));
  test_support::ScopedCwd cwd(folder);
  refused = FolderLock::Take("./app.db");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), HeldBy(folder, ::getpid()));
}

}  // namespace
}  // namespace tolvex::proc
