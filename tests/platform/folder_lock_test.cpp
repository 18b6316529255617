#include "platform/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tolvex::proc {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string LockFile(const TempDir& dir) { return dir.path() + "/" + kFolderLockName; }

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

std::string HeldBy(const std::string& folder, pid_t pid) {
  return "another server (pid " + std::to_string(pid) + ") serves the folder " + folder + " (it holds " + folder + "/" +
         kFolderLockName + ")";
}

// The lock is the process's while the value lives: the file is made 0600
// and holds the pid; a second Take on the folder, in this process too, is
// refused with the holder's pid and changes nothing there; once the value
// is gone the folder is taken again.
TEST(FolderLock, HeldUntilDestroyedAndASecondTakeIsRefusedWithThePid) {
  TempDir dir;
  auto first = FolderLock::Take(dir.path());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ((*first)->path(), LockFile(dir));
  EXPECT_EQ(StateOf(LockFile(dir)).mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(LockFile(dir)), std::to_string(::getpid()) + "\n");

  const std::vector<std::string> names = Listing(dir.path());
  const FileState file = StateOf(LockFile(dir)), folder = StateOf(dir.path());
  for (int i = 0; i < 2; ++i) {
    auto second = FolderLock::Take(dir.path());
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().Is(ErrFolderHeld())) << second.error().message();
    EXPECT_EQ(second.error().message(), HeldBy(dir.path(), ::getpid()));
  }
  EXPECT_EQ(Listing(dir.path()), names);
  EXPECT_TRUE(StateOf(LockFile(dir)) == file) << "a refused take changed the lock file";
  EXPECT_TRUE(StateOf(dir.path()) == folder) << "a refused take changed the folder";

  first->reset();
  auto again = FolderLock::Take(dir.path());
  ASSERT_TRUE(again.ok()) << again.error().message();
  // The file stays: the lock, not a mark of a holder.
  first = std::move(again);
  first->reset();
  EXPECT_TRUE(fs::exists(LockFile(dir)));
}

// A holder killed with SIGKILL keeps nothing: the file still names it, and
// the next Take gets the folder and writes its own pid over that.
TEST(FolderLock, AFolderLeftByAKilledHolderIsTaken) {
  TempDir dir;
  // An earlier holder's longer pid stays in the file: the new one is
  // written over it whole.
  dir.Write(kFolderLockName, "987654321\n");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto held = FolderLock::Take(dir.path());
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
  auto refused = FolderLock::Take(dir.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), HeldBy(dir.path(), pid));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(ReadFile(LockFile(dir)), std::to_string(pid) + "\n");
  auto taken = FolderLock::Take(dir.path());
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  EXPECT_EQ(ReadFile(LockFile(dir)), std::to_string(::getpid()) + "\n");
}

// A program started while the lock is held (as a server starts MCP servers,
// whose own children may outlive it) does not keep the folder: once the
// holder lets go, it can be taken while that program still runs.
TEST(FolderLock, AProgramStartedMeanwhileDoesNotKeepTheFolder) {
  TempDir dir;
  auto held = FolderLock::Take(dir.path());
  ASSERT_TRUE(held.ok()) << held.error().message();
  // posix_spawn closes only what is marked close-on-exec.
  pid_t sleeper = 0;
  char prog[] = "sleep";
  char arg[] = "60";
  char* argv[] = {prog, arg, nullptr};
  ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ), 0);
  held->reset();
  auto again = FolderLock::Take(dir.path());
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  EXPECT_TRUE(again.ok()) << again.error().message();
}

// What cannot be locked says what failed, with the folder and the file.
TEST(FolderLock, FailuresNameTheFolderAndWhatFailed) {
  TempDir dir;
  fs::create_directories(dir.path() + "/dir/" + kFolderLockName);
  fs::create_directories(dir.path() + "/link");
  fs::create_symlink(dir.path() + "/elsewhere", dir.path() + "/link/" + kFolderLockName);
  const struct {
    std::string folder, says;
  } cases[] = {
      {dir.path() + "/missing", "cannot lock the folder " + dir.path() + "/missing: open " + dir.path() + "/missing/" +
                                    kFolderLockName + ": no such file or directory"},
      {dir.path() + "/dir", "cannot lock the folder " + dir.path() + "/dir: open " + dir.path() + "/dir/" +
                                kFolderLockName + ": is a directory"},
      // A link at the lock's name is not followed (nothing is made where it
      // points).
      {dir.path() + "/link", "cannot lock the folder " + dir.path() + "/link: open " + dir.path() + "/link/" +
                                 kFolderLockName + ": too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    auto lock = FolderLock::Take(c.folder);
    ASSERT_FALSE(lock.ok()) << c.folder;
    EXPECT_FALSE(lock.error().Is(ErrFolderHeld())) << c.folder;
    EXPECT_EQ(lock.error().message(), c.says);
  }
  EXPECT_FALSE(fs::exists(dir.path() + "/elsewhere"));
  EXPECT_FALSE(fs::exists(dir.path() + "/missing"));
}

// A folder named with a trailing slash, or as the working directory (".",
// where a server without DATA_DIR keeps app.db), is named whole in the
// refusal.
TEST(FolderLock, TheRefusalNamesTheFolderWhole) {
  TempDir dir;
  const std::string folder = fs::canonical(dir.path()).string();
  auto held = FolderLock::Take(folder);
  ASSERT_TRUE(held.ok()) << held.error().message();
  auto refused = FolderLock::Take(folder + "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), HeldBy(folder, ::getpid()));
  test_support::ScopedCwd cwd(folder);
  refused = FolderLock::Take(".");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), HeldBy(folder, ::getpid()));
}

}  // namespace
}  // namespace tolvex::proc
