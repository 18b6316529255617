#include "platform/folder_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "platform/errno_text.h"
#include "platform/log.h"

namespace tolvex::proc {

namespace {

using Clock = std::chrono::steady_clock;

// How long a refused taker looks for a holder's pid: a pid that is not (or
// no longer) running may be an earlier holder's, which the new one has not
// yet written over. Where the folder itself is held, the lock file may be
// gone or another's for a moment: its holder makes it again at once (within
// a second where it cannot watch the folder).
constexpr std::chrono::milliseconds kDeadPidLooks{100};
constexpr std::chrono::milliseconds kFolderHolderLooks{5000};

// The folder as the messages name it: absolute, without a trailing slash.
std::string Shown(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(folder, ec);
  if (ec) return folder;
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.string();
}

// Appends the names of `path` to the resolved path `done` ("" is the root),
// following each link at once as SQLite does for the file it opens: its
// target takes its place (from the root when absolute, else from the link's
// folder), ".." takes off the last name resolved. A name that is not there
// follows no link (the rest stays as written). 0, or an errno.
int AppendResolved(std::string& done, std::string_view path, int& links) {
  if (!path.empty() && path.front() == '/') done.clear();
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view name = path.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      done.resize(done.empty() ? 0 : done.rfind('/'));
      continue;
    }
    done += '/';
    done += name;
    struct stat st {};
    if (::lstat(done.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > 100) return ELOOP;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(done.c_str(), target, sizeof target);
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= sizeof target) return ENAMETOOLONG;
    if (n == 0) return ENOENT;
    done.resize(done.rfind('/'));
    if (int err = AppendResolved(done, std::string_view(target, static_cast<size_t>(n)), links)) return err;
  }
  return 0;
}

// The absolute path of `path` with its links followed; 0, or an errno.
int Resolve(const std::string& path, std::string* out) {
  std::string done;
  int links = 0;
  if (path.empty() || path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return errno;
    if (int err = AppendResolved(done, cwd, links)) return err;
  }
  if (int err = AppendResolved(done, path, links)) return err;
  *out = done.empty() ? "/" : done;
  return 0;
}

// The pid in a lock file (0 when it holds none yet).
pid_t ReadHolder(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  pid_t pid = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9' && pid < 100000000; ++i) pid = pid * 10 + (buf[i] - '0');
  return pid;
}

// The pid in the lock file `name` of the folder `dir` (0 when it is not
// there or holds none).
pid_t ReadHolderAt(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  const pid_t pid = ReadHolder(fd);
  ::close(fd);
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

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

enum class Got { kLocked, kHeld, kFailed };

// flock(LOCK_EX | LOCK_NB) on `fd`, tried again while the holder's pid
// (read by `holder`) names no running process, for up to `looks`.
// *pid is the holder's pid last read (kHeld), *err the errno (kFailed).
template <typename ReadPid>
Got LockOrFindHolder(int fd, ReadPid holder, std::chrono::milliseconds looks, pid_t* pid, int* err) {
  const auto began = Clock::now();
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Got::kLocked;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      *err = errno;
      return Got::kFailed;
    }
    *pid = holder();
    if (Runs(*pid) || Clock::now() - began >= looks) return Got::kHeld;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Opens (creating it when missing) the lock file `name` in the folder `dir`
// for locking: a plain file, never through a link. The descriptor, or -1
// with *err set, or with *plain false where the name is not a plain file.
int OpenLockFile(int dir, const char* name, int* err, bool* plain) {
  *plain = true;
  const int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *plain = false;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct FolderLock::State {
  std::string folder;       // absolute, links followed
  std::string path;         // folder/kFolderLockName
  int dir_fd = -1;          // the folder
  bool dir_locked = false;  // and its lock (where its file system allows)
  int file_fd = -1;         // the lock file in it (replaced when it is put back)
  int named_fd = -1;        // the lock file in the folder named, where it differs
  int stop_fd = -1;         // an eventfd that ends the watch
  std::thread watcher;
  bool warned = false;  // a put-back failed and said so

  ~State() {
    if (watcher.joinable()) {
      const uint64_t one = 1;
      while (::write(stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
      }
      watcher.join();
    }
    for (int fd : {file_fd, named_fd, dir_fd, stop_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Starts watching the folder for changes of names (inotify, from before
  // Take returns; where none can be had, a look every second), and puts the
  // lock file back when it is gone.
  void StartWatch() {
    stop_fd = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd < 0) return;
    int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in >= 0) {
      // The very folder locked, whatever its name has become.
      const std::string self = "/proc/self/fd/" + std::to_string(dir_fd);
      if (::inotify_add_watch(in, self.c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        ::close(in);
        in = -1;
      }
    }
    watcher = std::thread([this, in] { Watch(in); });
  }

  void Watch(int in) {
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {in, POLLIN, 0}};
    Check();  // what went before the watch began
    for (;;) {
      const int n = ::poll(fds, in >= 0 ? 2 : 1, in >= 0 ? 10000 : 1000);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      if (in >= 0 && fds[1].revents != 0) {
        alignas(inotify_event) char buf[4096];
        while (::read(in, buf, sizeof buf) > 0) {
        }
      }
      Check();
    }
    if (in >= 0) ::close(in);
  }

  // Puts the lock file back when the name no longer leads to the one held.
  void Check() {
    struct stat held {};
    struct stat now {};
    if (::fstat(file_fd, &held) == 0 && ::fstatat(dir_fd, kFolderLockName, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(held, now)) {
      return;
    }
    for (int tries = 0; tries < 5; ++tries) {
      int err = 0;
      bool plain = true;
      const int fd = OpenLockFile(dir_fd, kFolderLockName, &err, &plain);
      if (fd < 0) return Warn(plain ? "cannot be made again: " + ErrnoText(err) : "is no longer a plain file");
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const pid_t other = ReadHolder(fd);
        ::close(fd);
        return Warn(other > 0 ? "was made again by another program (pid " + std::to_string(other) + "), which holds it"
                              : "was made again by another program, which holds it");
      }
      // Gone or replaced again meanwhile: once more.
      if (::fstat(fd, &held) != 0 || ::fstatat(dir_fd, kFolderLockName, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
          !SameFile(held, now)) {
        ::close(fd);
        continue;
      }
      if (!WritePid(fd)) {
        err = errno;
        ::close(fd);
        return Warn("cannot be written again: " + ErrnoText(err));
      }
      ::close(file_fd);
      file_fd = fd;
      warned = false;
      log::Printf("ℹ️  The lock file {} was gone while this server held the folder: made again, with pid {}", path,
                  ::getpid());
      return;
    }
  }

  void Warn(const std::string& what) {
    if (warned) return;
    warned = true;
    log::Printf(
        "⚠️  The lock file {} was gone while this server held the folder and {}{}", path, what,
        dir_locked ? "; a start of this build on the folder is still refused, an older build's may not be" : "");
  }
};

const Error& ErrFolderHeld() {
  static const Error e = Error::New("the folder is held by another server");
  return e;
}

FolderLock::FolderLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
FolderLock::~FolderLock() = default;

const std::string& FolderLock::folder() const { return state_->folder; }
const std::string& FolderLock::path() const { return state_->path; }

Result<std::unique_ptr<FolderLock>> FolderLock::Take(const std::string& database) {
  const std::filesystem::path db(database);
  const std::string named = Shown(db.has_parent_path() ? db.parent_path().string() : std::string("."));
  const std::string shown_db = (std::filesystem::path(named) / db.filename()).string();
  std::string real;
  if (int err = Resolve(database, &real)) {
    return Error::New("cannot lock the folder " + named + ": resolve " + shown_db + ": " + ErrnoText(err));
  }
  auto st = std::make_unique<State>();
  st->folder = real.substr(0, real.rfind('/'));
  if (st->folder.empty()) st->folder = "/";
  st->path = (std::filesystem::path(st->folder) / kFolderLockName).string();
  const std::string& shown = st->folder;
  const std::string via = real == shown_db ? "" : "; " + shown_db + " leads there through a link";
  auto failed = [&](const std::string& what, const std::string& path, int err) {
    return Error::New("cannot lock the folder " + shown + ": " + what + " " + path + ": " + ErrnoText(err));
  };
  auto held = [&](pid_t pid, const std::string& folder, const std::string& file, const std::string& note) {
    const std::string who = pid > 0 ? "another server (pid " + std::to_string(pid) + ")" : "another server";
    return Error::WithCause(who + " serves the folder " + folder + " (it holds " + file + note + ")", ErrFolderHeld());
  };

  // The folder itself first: a second taker is refused there, before it
  // makes or opens anything in it.
  st->dir_fd = ::open(st->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (st->dir_fd < 0) return failed("open", st->folder, errno);
  pid_t pid = 0;
  int err = 0;
  const int dir = st->dir_fd;
  auto pid_in_folder = [&] { return ReadHolderAt(dir, kFolderLockName); };
  switch (LockOrFindHolder(dir, pid_in_folder, kFolderHolderLooks, &pid, &err)) {
    case Got::kLocked:
      st->dir_locked = true;
      break;
    case Got::kHeld:
      return held(pid, shown, st->path, via);
    case Got::kFailed:
      // A file system that cannot lock a folder (one over the network):
      // the lock file alone holds it there, as in earlier builds.
      break;
  }

  // The lock file, which builds before this one lock alone.
  bool plain = true;
  st->file_fd = OpenLockFile(dir, kFolderLockName, &err, &plain);
  if (st->file_fd < 0) {
    if (!plain) return Error::New("cannot lock the folder " + shown + ": " + st->path + " is not a plain file");
    return failed("open", st->path, err);
  }
  const int file = st->file_fd;
  auto pid_in_file = [&] { return ReadHolder(file); };
  switch (LockOrFindHolder(file, pid_in_file, kDeadPidLooks, &pid, &err)) {
    case Got::kLocked:
      break;
    case Got::kHeld:
      return held(pid, shown, st->path, via);
    case Got::kFailed:
      return failed("flock", st->path, err);
  }

  // The folder named, where app.db is a link into another: the lock file
  // there is what builds before this one took. It is locked where it can
  // be opened; where it cannot (a folder this process may not write), no
  // such build could hold it either, unless it is there already, when it
  // is opened to read, which is enough to lock it.
  struct stat named_st {};
  struct stat dir_st {};
  if (::stat(named.c_str(), &named_st) == 0 && ::fstat(dir, &dir_st) == 0 && !SameFile(named_st, dir_st)) {
    const std::string named_path = (std::filesystem::path(named) / kFolderLockName).string();
    bool writable = true;
    st->named_fd = ::open(named_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (st->named_fd < 0) {
      writable = false;
      st->named_fd = ::open(named_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    }
    if (st->named_fd >= 0) {
      const int named_file = st->named_fd;
      auto pid_in_named = [&] { return ReadHolder(named_file); };
      switch (LockOrFindHolder(named_file, pid_in_named, kDeadPidLooks, &pid, &err)) {
        case Got::kLocked:
          break;
        case Got::kHeld:
          return held(pid, named, named_path, "");
        case Got::kFailed:
          return failed("flock", named_path, err);
      }
      if (writable && !WritePid(st->named_fd)) return failed("write", named_path, errno);
    }
  }

  if (!WritePid(st->file_fd)) return failed("write", st->path, errno);
  st->StartWatch();
  return std::unique_ptr<FolderLock>(new FolderLock(std::move(st)));
}

}  // namespace tolvex::proc
