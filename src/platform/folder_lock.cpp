#include "platform/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace tolvex::proc {

namespace {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The folder as the messages name it: absolute, without a trailing slash.
std::string Shown(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(folder, ec);
  if (ec) return folder;
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.string();
}

// The pid in the lock file (0 when it holds none yet).
pid_t ReadHolder(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  pid_t pid = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9' && pid < 100000000; ++i) pid = pid * 10 + (buf[i] - '0');
  return pid;
}

bool Runs(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Writes this process's pid over what the file held.
bool WritePid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  // Written first and cut after, so that a reader never finds the file
  // empty where a pid stood before.
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return false;
  return ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

}  // namespace

const Error& ErrFolderHeld() {
  static const Error e = Error::New("the folder is held by another server");
  return e;
}

Result<std::unique_ptr<FolderLock>> FolderLock::Take(const std::string& folder) {
  const std::string path = (std::filesystem::path(folder) / kFolderLockName).string();
  const std::string shown = Shown(folder);
  const std::string shown_path = shown + "/" + kFolderLockName;
  auto failed = [&](const std::string& what, int err) {
    return Error::New("cannot lock the folder " + shown + ": " + what + " " + shown_path + ": " + ErrnoText(err));
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed("open", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failed("stat", err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("cannot lock the folder " + shown + ": " + shown_path + " is not a plain file");
  }
  // A holder that has just taken the lock may not have written its pid
  // yet, and the pid found may be that of an earlier holder that has gone
  // (the file keeps it): such a reading is taken again a few times, and
  // the lock is tried again with it, as a holder that ended lets go.
  constexpr int kTries = 50;
  pid_t holder = 0;
  for (int i = 0;; ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const int err = errno;
      ::close(fd);
      return failed("flock", err);
    }
    holder = ReadHolder(fd);
    if (Runs(holder) || i + 1 == kTries) {
      ::close(fd);
      const std::string who = holder > 0 ? "another server (pid " + std::to_string(holder) + ")" : "another server";
      return Error::WithCause(who + " serves the folder " + shown + " (it holds " + shown_path + ")", ErrFolderHeld());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!WritePid(fd)) {
    const int err = errno;
    ::close(fd);  // lets go of the lock
    return failed("write", err);
  }
  return std::unique_ptr<FolderLock>(new FolderLock(fd, path));
}

FolderLock::~FolderLock() { ::close(fd_); }

}  // namespace tolvex::proc
