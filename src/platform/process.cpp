#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/errno_text.h"
#include "platform/log.h"

extern char** environ;

namespace tolvex::proc {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it names a path, else the first
// executable of that name on PATH.
Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(pos, colon - pos);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
    pos = colon + 1;
  }
  return Error::New("exec: \"" + program + "\": executable file not found in $PATH");
}

// Line reader over a pipe. Lines end at "\n" (a "\r" before it is dropped);
// bytes after the last line end are dropped at the end of the stream.
class LineReader {
 public:
  bool Next(int fd, std::string* line, size_t max_line = 0, bool* too_long = nullptr) {
    line->clear();
    if (too_long) *too_long = false;
    for (;;) {
      size_t nl = buf_.find('\n', scan_);
      if (nl == std::string::npos && max_line > 0 && buf_.size() - off_ > max_line + 1) {
        // Over the bound: drop what we hold and skip to the line's end.
        buf_.clear();
        off_ = scan_ = 0;
        skipping_ = true;
      }
      if (skipping_) {
        if (nl != std::string::npos) {
          buf_.erase(0, nl + 1);
          off_ = scan_ = 0;
          skipping_ = false;
          if (too_long) *too_long = true;
          return true;
        }
        buf_.clear();
        off_ = scan_ = 0;
      }
      if (nl != std::string::npos) {
        if (max_line > 0 && nl - off_ > max_line + 1) {
          off_ = nl + 1;
          scan_ = off_;
          if (too_long) *too_long = true;
          return true;
        }
        size_t end = nl;
        if (end > off_ && buf_[end - 1] == '\r') --end;
        line->assign(buf_, off_, end - off_);
        off_ = nl + 1;
        scan_ = off_;
        if (off_ == buf_.size()) {
          buf_.clear();
          off_ = scan_ = 0;
        }
        return true;
      }
      scan_ = buf_.size();
      if (eof_ || fd < 0) return false;
      if (off_ > 0) {
        buf_.erase(0, off_);
        scan_ -= off_;
        off_ = 0;
      }
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::string buf_;
  size_t off_ = 0;
  size_t scan_ = 0;
  bool eof_ = false;
  bool skipping_ = false;
};

// What the child needs between fork and exec, prepared before the fork: the
// child may only make async-signal-safe calls.
struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;
  int stdio[3] = {-1, -1, -1};
};

// The child's side: a group of its own, default signal handling with nothing
// blocked, death with its parent, the pipes as its standard streams, nothing
// else of ours, then the program. Failures go to report_fd as an errno.
[[noreturn]] void ReportAndExit(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void ExecChild(const SpawnPlan& p, pid_t parent, int report_fd) {
  auto fail = [report_fd](int err) { ReportAndExit(report_fd, err); };
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setpgid(0, 0);
  // Killed with the server, however the server ends. The parent may have
  // died before this took effect: then there is nobody to serve.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  for (int target = 0; target < 3; ++target) {
    int fd = p.stdio[target];
    if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);
    } else if (::dup2(fd, target) < 0) {
      fail(errno);
    }
  }
  // Every other descriptor closes at exec (the report pipe too).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (p.dir && ::chdir(p.dir) != 0) fail(errno);
  ::execve(p.path, p.argv, p.envp);
  ReportAndExit(report_fd, errno);
}

// Forks and execs the plan; 0 with *pid set, or the errno of the failure.
int ForkExec(const SpawnPlan& plan, pid_t* pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) ExecChild(plan, parent, report[1]);
  int fork_err = errno;
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return fork_err;
  }
  ::setpgid(child, child);  // also here, so the group exists when we return
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err) && err != 0) {
    int st = 0;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = child;
  return 0;
}

// The parent-death signal follows the thread that forked, not the process:
// a child forked by a short-lived thread (a background connection attempt)
// would be killed when that thread ends. So every child is forked by one
// thread that lives as long as the process.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* s = new Spawner();
    return *s;
  }
  void Run(const std::function<void()>& job) {
    // In a process forked from ours the thread does not exist.
    if (owner_ != ::getpid()) {
      job();
      return;
    }
    std::unique_lock<std::mutex> lk(mu_);
    jobs_.push_back(job);
    cv_.notify_all();
    std::size_t mine = ++queued_;
    cv_.wait(lk, [&] { return finished_ >= mine; });
  }

 private:
  Spawner() : owner_(::getpid()) {
    // Nothing but the forks runs here; every signal stays with the others.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread([this] { Loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      lk.lock();
      ++finished_;
      cv_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // run in order
  std::size_t queued_ = 0;
  std::size_t finished_ = 0;
};

void RunOnSpawnerThread(const std::function<void()>& job) { Spawner::Get().Run(job); }

void CloseFd(int* fd) {
  if (*fd >= 0) {
    ::close(*fd);
    *fd = -1;
  }
}

}  // namespace

struct Child::Impl {
  pid_t pid = -1;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::mutex in_mu;  // writes and closing of standard input
  LineReader out_reader;
  LineReader err_reader;

  std::mutex mu;  // reaped and status
  bool reaped = false;
  int status = -1;

  ~Impl() {
    CloseFd(&in_fd);
    CloseFd(&out_fd);
    CloseFd(&err_fd);
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Child::~Child() {
  if (!impl_) return;
  bool running;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    running = !impl_->reaped;
  }
  if (running) {
    Kill();
    Wait();
  }
}

Result<std::unique_ptr<Child>> Child::Start(const Options& opts) {
  if (opts.program.empty()) return Error::New("no command specified");
  auto path = LookPath(opts.program);
  if (!path.ok()) return path.error();
  if (!opts.dir.empty()) {
    struct stat st;
    if (::stat(opts.dir.c_str(), &st) != 0) return Error::New("chdir " + opts.dir + ": " + ErrnoText(errno));
    if (!S_ISDIR(st.st_mode)) return Error::New("chdir " + opts.dir + ": " + ErrnoText(ENOTDIR));
  }

  // argv and envp, built before the spawn.
  std::vector<std::string> args;
  args.push_back(opts.program);
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    std::string name(kv.substr(0, eq));
    if (opts.env.count(name)) continue;  // replaced below
    bool drop = false;
    for (const auto& d : opts.drop_env) drop = drop || d == name;
    if (drop) continue;
    env.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return Error::New("failed to create stdin pipe: " + ErrnoText(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return Error::New("failed to create stdout pipe: " + ErrnoText(e));
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return Error::New("failed to create stderr pipe: " + ErrnoText(e));
  }
  auto close_all = [&] {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
  };

  SpawnPlan plan;
  plan.path = path->c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  plan.stdio[0] = in_pipe[0];
  plan.stdio[1] = out_pipe[1];
  plan.stdio[2] = err_pipe[1];
  pid_t pid = -1;
  int rc = 0;
  RunOnSpawnerThread([&] { rc = ForkExec(plan, &pid); });
  if (rc != 0) {
    close_all();
    return Error::New("fork/exec " + *path + ": " + ErrnoText(rc));
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->in_fd = in_pipe[1];
  impl->out_fd = out_pipe[0];
  impl->err_fd = err_pipe[0];
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

bool Child::WriteStdin(std::string_view data) {
  std::lock_guard<std::mutex> lk(impl_->in_mu);
  if (impl_->in_fd < 0) return false;
  // A write to a pipe whose reader has gone raises SIGPIPE: keep it blocked
  // for this thread during the write and swallow the pending one.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = true;
  bool broke = false;
  while (!data.empty()) {
    ssize_t n = ::write(impl_->in_fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      broke = errno == EPIPE;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (broke && !sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void Child::CloseStdin() {
  std::lock_guard<std::mutex> lk(impl_->in_mu);
  CloseFd(&impl_->in_fd);
}

bool Child::ReadStdoutLine(std::string* line) { return impl_->out_reader.Next(impl_->out_fd, line); }

bool Child::ReadStdoutLine(std::string* line, size_t max_line, bool* too_long) {
  return impl_->out_reader.Next(impl_->out_fd, line, max_line, too_long);
}

bool Child::ReadStderrLine(std::string* line) { return impl_->err_reader.Next(impl_->err_fd, line); }

bool Child::ReadStderrLine(std::string* line, size_t max_line, bool* too_long) {
  return impl_->err_reader.Next(impl_->err_fd, line, max_line, too_long);
}

void Child::Kill() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  // Once reaped, the id may belong to someone else.
  if (impl_->reaped || impl_->pid <= 0) return;
  ::kill(-impl_->pid, SIGKILL);
  ::kill(impl_->pid, SIGKILL);  // in case it left its group
}

int Child::Wait() {
  // Block until it has exited without reaping, so Kill never races with the
  // reuse of its id.
  for (;;) {
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      if (impl_->reaped) return impl_->status;
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int rc = ::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT);
    if (rc != 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->reaped) return impl_->status;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(impl_->pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    impl_->reaped = true;
    if (r < 0) {
      impl_->status = -1;  // reaped elsewhere
    } else if (WIFEXITED(st)) {
      impl_->status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      impl_->status = 128 + WTERMSIG(st);
    } else {
      impl_->status = -1;
    }
    return impl_->status;
  }
}

int Child::pid() const { return impl_->pid; }

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

void IgnoreBrokenPipes() {
  struct sigaction ign;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGPIPE, &ign, nullptr);
}

void HandleTerminationSignals(std::function<void()> stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, stop = std::move(stop)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (stop) stop();
    // The log writes its lines in batches: what the stop logged last is
    // still pending, and the signal's default action ends the process
    // without the exit handlers that would write it.
    log::Flush();
    ::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached
  }).detach();
}

}  // namespace tolvex::proc
