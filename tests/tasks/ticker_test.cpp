// The pieces the scheduler's and the reflection cycle's timer loops share.
#include "tasks/ticker.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/log.h"

namespace tolvex::tasks {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

TEST(Ticker, NextDeadlineNeverFallsBehind) {
  // All times are offsets from the clock's epoch, so the cases need no waiting and do not depend
  // on the real time.
  const Clock::time_point t0{};
  struct Case {
    int due, step, now, want;  // seconds after t0
  };
  const std::vector<Case> cases = {
      {10, 10, 10, 20},  // on time
      {10, 10, 12, 20},  // a little late: the schedule holds
      {10, 10, 20, 30},  // the next deadline is now: one step from now
      {10, 10, 45, 55},  // ticks missed: one step from now, not a burst
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextDeadline(t0 + seconds(c.due), seconds(c.step), t0 + seconds(c.now)), t0 + seconds(c.want))
        << c.due << " " << c.step << " " << c.now;
  }
}

TEST(Ticker, LoopIntervalReadsTextOrFallsBackTo24h) {
  std::vector<std::string> lines;
  // The sink writes into a local vector, so it is taken out again at the end of the test, before
  // that vector goes away.
  log::SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
    bool logged;
  };
  // "0s" and "-5m" are well-formed durations but are refused like unreadable text, since a loop
  // with a step of zero or less would have no later deadline to wait for.
  const std::vector<Case> cases = {{"90s", seconds(90), false},
                                   {"2h", std::chrono::hours(2), false},
                                   {"soon", std::chrono::hours(24), true},
                                   {"0s", std::chrono::hours(24), true},
                                   {"-5m", std::chrono::hours(24), true},
                                   {"", std::chrono::hours(24), true}};
  for (const auto& c : cases) {
    lines.clear();
    EXPECT_EQ(LoopInterval(c.text, "reflection"), c.want) << c.text;
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_NE(lines[0].find(std::string("Invalid reflection interval '") + c.text + "', using default 24h"),
                std::string::npos)
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.text;
    }
  }
  log::SetSinkForTesting(nullptr);
}

TEST(Ticker, RaiseWakesTheWaiterAndStaysRaised) {
  LoopSignal signal;
  EXPECT_FALSE(signal.WaitUntil(Clock::now() + std::chrono::milliseconds(5)));
  // Raise may come before this thread has begun to wait. The signal stays raised, so the wait
  // returns true in either order.
  auto waiter = std::async(std::launch::async, [&] { return signal.WaitUntil(Clock::now() + std::chrono::hours(1)); });
  signal.Raise();
  // The waiter's own deadline is an hour away, so being ready within 30 seconds shows that Raise
  // ended the wait and not the timeout.
  ASSERT_EQ(waiter.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(signal.WaitUntil(Clock::now() + std::chrono::hours(1)));
}

}  // namespace
}  // namespace tolvex::tasks
