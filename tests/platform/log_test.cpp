#include "platform/log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/child_output.h"
#include "support/text.h"

namespace tolvex::log {
namespace {

// Runs `body` in a child process whose standard error is a pipe, and
// returns what the child wrote there and its exit status. Lines earlier
// tests logged and the log still holds are written out first: the child
// would inherit them and write them into its pipe.
std::pair<std::string, int> StderrOf(void (*body)()) {
  Flush();
  return tolvex::testing::ChildOutput([body](int fd) {
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    body();
  });
}

using test_support::Lines;

// Lines from several threads, many more than one batch holds, then an exit
// right after the last: every line arrives whole, each thread's in order,
// nothing is lost.
TEST(Log, EveryLineArrivesWholeAndInOrderUpToExit) {
  auto [out, status] = StderrOf([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 5000; ++i) Printf("thread {} line {} {}", t, i, std::string(40, 'x'));
      });
    }
    for (auto& th : threads) th.join();
    Print("last line");
  });
  EXPECT_EQ(status, 3);
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 4u * 5000u + 1u);
  std::vector<int> next(4, 0);
  for (const auto& line : lines) {
    ASSERT_EQ(line.size() >= 20 ? line[4] : ' ', '/') << line;  // "2006/01/02 15:04:05 "
    std::string text = line.substr(20);
    if (text == "last line") continue;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < 4);
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
    EXPECT_EQ(text.size(), std::string("thread 0 line ").size() + std::to_string(i).size() + 41) << line;
  }
  EXPECT_EQ(lines.back().substr(20), "last line");
}

TEST(Log, FlushWritesPendingLinesAtOnce) {
  auto [out, status] = StderrOf([] {
    Print("before the end");
    Flush();
    ::_exit(5);  // no exit handlers: only what Flush wrote is there
  });
  EXPECT_EQ(status, 5);
  ASSERT_EQ(Lines(out).size(), 1u);
  EXPECT_NE(out.find("before the end"), std::string::npos);
}

// A repeated line: the first is written, later ones are counted until the
// interval has passed since the last line, and the next one carries the count
// and the time since that line.
TEST(Log, RepeatedLinesAreCountedBetweenLinesWritten) {
  using namespace std::chrono_literals;
  Repeats r(10s);
  const auto t0 = Repeats::Clock::time_point() + 1h;
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::string> written;
  };
  const Step steps[] = {
      {0ms, ""},
      {1000ms, std::nullopt},
      {9999ms, std::nullopt},
      {10000ms, " (3 times in 10s)"},
      {11000ms, std::nullopt},
      {30000ms, " (2 times in 20s)"},
      {50000ms, ""},
      {50001ms, std::nullopt},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(r.Note(t0 + s.at), s.written);
  }
}

// Lines counted and never followed by another are due once the interval has
// passed since the last line written (or at once, when asked so): a second
// line within the interval no longer waits for a third to be said.
TEST(Log, CountedLinesAreDueOnceTheIntervalHasPassed) {
  using namespace std::chrono_literals;
  Repeats r(10s);
  const auto t0 = Repeats::Clock::time_point() + 1h;
  EXPECT_EQ(r.Due(t0), std::nullopt);  // nothing written or counted yet
  EXPECT_EQ(r.Note(t0), "");
  EXPECT_EQ(r.Due(t0 + 20s), std::nullopt);  // nothing counted
  EXPECT_EQ(r.Note(t0 + 1s), std::nullopt);
  EXPECT_EQ(r.Due(t0 + 9s), std::nullopt);
  EXPECT_EQ(r.Due(t0 + 9s, true), " (1 time in 9s)");
  EXPECT_EQ(r.Due(t0 + 30s), std::nullopt);  // said already
  EXPECT_EQ(r.Note(t0 + 31s), "");
  EXPECT_EQ(r.Note(t0 + 32s), std::nullopt);
  EXPECT_EQ(r.Note(t0 + 33s), std::nullopt);
  EXPECT_EQ(r.Due(t0 + 40s), std::nullopt);  // within the interval of that line
  EXPECT_EQ(r.Due(t0 + 41s), " (2 times in 10s)");
  EXPECT_EQ(r.Note(t0 + 42s), std::nullopt);  // within the interval of this one
}

}  // namespace
}  // namespace tolvex::log
