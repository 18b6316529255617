/*
 * Runs real programs, mostly cat and small sh scripts, to check how a Child is started, fed, read,
 * killed and reaped. The usual path is Start, writes to standard input, CloseStdin so that the
 * program sees the end of its input, reads until they return false, then Wait for the status. The
 * tests on killing have the shell print the id of a background process, so that the fate of a
 * grandchild can be followed too. That check reads /proc and therefore needs Linux.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/scoped_env.h"

namespace tolvex::proc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Returns null after recording a failure, since a fatal assertion cannot be used in a function
// that returns a value. Callers assert the pointer before using it.
std::unique_ptr<Child> MustStart(const Options& o) {
  auto c = Child::Start(o);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : nullptr;
}

Options Sh(const std::string& script) {
  Options o;
  o.program = "sh";
  o.args = {"-c", script};
  return o;
}

// True once the process is gone or only a zombie (bounded wait).
bool EventuallyGone(pid_t pid) {
  // At most 500 waits of 10 ms, about five seconds.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain some, so the last one is searched for. In "42 (sleep) Z 1" it is at index 9 and the
    // state at 11.
    size_t paren = content.rfind(')');
    if (paren != std::string::npos && paren + 2 < content.size() && content[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, EchoRoundTripThroughCat) {
  auto c = MustStart(Options{"cat", {}, {}, "", {}});
  ASSERT_TRUE(c);
  EXPECT_GT(c->pid(), 0);
  ASSERT_TRUE(c->WriteStdin("hello\n"));
  // Two writes make up one line, and the "\r" before the line end is stripped with it.
  ASSERT_TRUE(c->WriteStdin("wo"));
  ASSERT_TRUE(c->WriteStdin("rld\r\n\n"));
  std::string line;
  ASSERT_TRUE(c->ReadStdoutLine(&line));
  EXPECT_EQ(line, "hello");
  ASSERT_TRUE(c->ReadStdoutLine(&line));
  EXPECT_EQ(line, "world");
  ASSERT_TRUE(c->ReadStdoutLine(&line));
  EXPECT_EQ(line, "");
  ASSERT_TRUE(c->WriteStdin("no line end"));
  // Without this cat would keep waiting for input and the read below would not end.
  c->CloseStdin();
  EXPECT_FALSE(c->WriteStdin("late\n"));
  EXPECT_FALSE(c->ReadStdoutLine(&line));  // the unterminated rest is dropped
  EXPECT_EQ(c->Wait(), 0);
  EXPECT_EQ(c->Wait(), 0);  // cached
}

TEST(Process, LargeTrafficBothWays) {
  auto c = MustStart(Options{"cat", {}, {}, "", {}});
  ASSERT_TRUE(c);
  constexpr int kLines = 20000;
  // About 2.2 MB pass through, far more than a pipe holds. Writing it all before reading could
  // block both sides, cat on its full output and the test on its full input.
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      if (!c->WriteStdin("line " + std::to_string(i) + " " + std::string(100, 'x') + "\n")) break;
    }
    c->CloseStdin();
  });
  int n = 0;
  bool in_order = true;
  std::string line;
  while (c->ReadStdoutLine(&line)) {
    if (line.rfind("line " + std::to_string(n) + " ", 0) != 0) in_order = false;
    ++n;
  }
  writer.join();
  EXPECT_EQ(n, kLines);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(c->Wait(), 0);
}

TEST(Process, StderrEnvironmentDirectoryAndStatus) {
  std::string tmpl = (fs::temp_directory_path() / "tolvex-proc-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(tmpl.data()));
  // "pwd -P" prints the path with symbolic links resolved, so the expected one must be resolved as
  // well.
  std::string dir = fs::canonical(tmpl).string();
  test_support::ScopedEnv env{{"TOLVEX_TEST_REPLACED", "old"}, {"TOLVEX_TEST_INHERITED", "kept"}};

  // The grep counts entries for the replaced name: 1 means that the new value took the place of
  // the old and was not added beside it.
  Options o =
      Sh("echo \"$TOLVEX_TEST_REPLACED\"; echo \"$TOLVEX_TEST_INHERITED\"; echo \"$TOLVEX_TEST_NEW\"; "
         "env | grep -c '^TOLVEX_TEST_REPLACED='; pwd -P; echo oops >&2; echo again >&2; exit 3");
  o.env = {{"TOLVEX_TEST_REPLACED", "new"}, {"TOLVEX_TEST_NEW", "fresh"}};
  o.dir = dir;
  auto c = MustStart(o);
  ASSERT_TRUE(c);
  std::vector<std::string> out, err;
  std::string line;
  while (c->ReadStdoutLine(&line)) out.push_back(line);
  while (c->ReadStderrLine(&line)) err.push_back(line);
  EXPECT_EQ(out, (std::vector<std::string>{"new", "kept", "fresh", "1", dir}));
  EXPECT_EQ(err, (std::vector<std::string>{"oops", "again"}));
  EXPECT_EQ(c->Wait(), 3);
  fs::remove_all(dir);
}

// Both output streams read with a bound: a line longer than it is reported
// as such, never held whole, and the lines after it are read as usual.
TEST(Process, BoundedLinesSkipWhatIsTooLongOnBothStreams) {
  for (const std::string fd : {"1", "2"}) {
    SCOPED_TRACE(fd);
    // The middle line is 3 MiB, three times the bound of 1 << 20 bytes used below.
    auto c = MustStart(Sh("{ echo a; head -c 3145728 /dev/zero | tr '\\0' x; echo; echo b; } >&" + fd));
    ASSERT_TRUE(c);
    std::vector<std::string> lines;
    std::string line;
    bool too_long = false;
    while (fd == "1" ? c->ReadStdoutLine(&line, 1 << 20, &too_long) : c->ReadStderrLine(&line, 1 << 20, &too_long)) {
      lines.push_back(too_long ? "<too long>" : line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "<too long>", "b"}));
    EXPECT_EQ(c->Wait(), 0);
  }
}

TEST(Process, StartFailures) {
  struct Case {
    Options opts;
    std::string want;
  };
  // A bare name is searched for in PATH, while one with a slash is executed as it stands, hence
  // the different texts. In the last case sh exists and the directory is at fault.
  std::vector<Case> cases = {
      {Options{"", {}, {}, "", {}}, "no command specified"},
      {Options{"tolvex-no-such-program", {}, {}, "", {}},
       "exec: \"tolvex-no-such-program\": executable file not found in $PATH"},
      {Options{"/nonexistent/bin/x", {}, {}, "", {}}, "fork/exec /nonexistent/bin/x: no such file or directory"},
      {Options{"sh", {}, {}, "/nonexistent-dir-xyz", {}}, "chdir /nonexistent-dir-xyz: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = Child::Start(c.opts);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Process, KillTakesTheWholeGroup) {
  // The wait keeps the shell alive until it is killed, and the printed id is that of the sleep.
  auto c = MustStart(Sh("sleep 100 & echo $!; wait"));
  ASSERT_TRUE(c);
  std::string line;
  ASSERT_TRUE(c->ReadStdoutLine(&line));
  pid_t grandchild = std::stoi(line);
  EXPECT_EQ(getpgid(grandchild), c->pid()) << "the child leads a group of its own";
  c->Kill();
  // Death by a signal is reported the way a shell does it, here 128 + 9 = 137.
  EXPECT_EQ(c->Wait(), 128 + SIGKILL);
  // The sleep is not a child of this process, so it cannot be waited for and is polled instead.
  EXPECT_TRUE(EventuallyGone(grandchild));
  // Nobody holds the output pipe any more.
  EXPECT_FALSE(c->ReadStdoutLine(&line));
  c->Kill();  // after the reap: a no-op
}

TEST(Process, WritesToAnExitedChildFailQuietly) {
  auto c = MustStart(Sh("exit 0"));
  ASSERT_TRUE(c);
  // Waiting first makes sure that the reader of the pipe is gone, so the writes fail regardless of
  // timing.
  EXPECT_EQ(c->Wait(), 0);
  // SIGPIPE must not end the test process.
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(c->WriteStdin(big));
  EXPECT_FALSE(c->WriteStdin("more\n"));
}

TEST(Process, DestructorKillsAndReaps) {
  pid_t pid;
  pid_t grandchild;
  {
    auto c = MustStart(Sh("sleep 100 & echo $!; sleep 100"));
    ASSERT_TRUE(c);
    pid = c->pid();
    std::string line;
    ASSERT_TRUE(c->ReadStdoutLine(&line));
    grandchild = std::stoi(line);
  }
  // Reaped by the destructor: the id no longer names a child of ours.
  errno = 0;
  // A child still running would give 0 and an unreaped one its id; -1 with ECHILD means that it
  // was already waited for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(EventuallyGone(grandchild));
}

}  // namespace
}  // namespace tolvex::proc
