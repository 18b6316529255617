// Runs a piece of a test in a forked child process that writes to a pipe.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

namespace tolvex::testing {

// Runs body(fd) in a child process, fd being the write end of a pipe, and
// returns everything the child wrote there and its exit status (-1 when it
// did not exit normally). A body that returns ends the child with status 3.
inline std::pair<std::string, int> ChildOutput(const std::function<void(int fd)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {"", -1};
  pid_t pid = ::fork();
  if (pid < 0) return {"", -1};
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    std::exit(3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {out, -1};
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace tolvex::testing
