// Background work: each piece on its own thread, waited for as a whole, and
// told when it is waited for.
#include "services/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tolvex::services {
namespace {

// A piece that would run for minutes watches Stopping(): the wait (whole or
// bounded) tells it to end, it ends early, and no new piece is taken from
// then on.
TEST(Background, APieceThatWatchesTheStopEndsOnceItIsWaitedFor) {
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "WaitFor" : "Wait");
    Background bg;
    std::atomic<bool> began{false}, told{false};
    ASSERT_TRUE(bg.Run("long", [&] {
      began = true;
      // SleepFor is false when the context ended the sleep.
      told = !bg.Stopping().SleepFor(std::chrono::minutes(10));
    }));
    while (!began) std::this_thread::yield();
    EXPECT_FALSE(bg.Stopping().Done());
    EXPECT_EQ(bg.Running(), 1u);
    if (bounded) {
      EXPECT_TRUE(bg.WaitFor(std::chrono::minutes(1))) << "the piece was not told";
    } else {
      bg.Wait();
    }
    EXPECT_TRUE(told);
    EXPECT_TRUE(bg.Stopping().Done());
    EXPECT_EQ(bg.Running(), 0u);
    bool ran = false;
    EXPECT_FALSE(bg.Run("late", [&] { ran = true; }));
    EXPECT_FALSE(ran);
  }
}

}  // namespace
}  // namespace tolvex::services
