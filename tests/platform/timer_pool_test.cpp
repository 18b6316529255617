#include "platform/timer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tolvex {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// A gate that work waits at until the test opens it.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lk(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  void WaitArrived(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(TimerPool, RunsWorkInOrderOfDueTime) {
  TimerPool pool("test work", 1);
  std::mutex mu;
  std::vector<int> order;
  auto note = [&](int v) {
    return [&, v] {
      std::lock_guard<std::mutex> lk(mu);
      order.push_back(v);
    };
  };
  Gate gate;
  // Hold the only worker so that everything below is queued before it looks.
  ASSERT_TRUE(pool.Schedule(milliseconds(0), [&] { gate.Pass(); }));
  gate.WaitArrived(1);
  ASSERT_TRUE(pool.Schedule(milliseconds(30), note(30)));
  ASSERT_TRUE(pool.Schedule(milliseconds(0), note(0)));
  ASSERT_TRUE(pool.Schedule(milliseconds(10), note(10)));
  ASSERT_TRUE(pool.Schedule(milliseconds(0), note(1)));  // same time: hand-in order
  gate.Open();
  pool.WaitIdle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 10, 30}));
}

TEST(TimerPool, ABurstUsesAtMostTheBoundedWorkers) {
  constexpr size_t kMax = 3;
  constexpr int kWork = 200;
  TimerPool pool("test work", kMax);
  Gate gate;
  std::atomic<int> now_running{0}, most_running{0}, done{0};
  for (int i = 0; i < kWork; ++i) {
    ASSERT_TRUE(pool.Schedule(milliseconds(0), [&] {
      const int n = ++now_running;
      int seen = most_running.load();
      while (n > seen && !most_running.compare_exchange_weak(seen, n)) {
      }
      gate.Pass();
      --now_running;
      ++done;
    }));
  }
  gate.WaitArrived(static_cast<int>(kMax));  // every worker is busy
  EXPECT_EQ(pool.Threads(), kMax);
  EXPECT_EQ(pool.Running(), kMax);
  EXPECT_EQ(pool.Pending(), kWork - kMax);
  gate.Open();
  pool.WaitIdle();
  EXPECT_EQ(done.load(), kWork);
  EXPECT_EQ(most_running.load(), static_cast<int>(kMax));
  EXPECT_EQ(pool.Threads(), kMax);
  EXPECT_EQ(pool.Pending(), 0u);
}

TEST(TimerPool, DelayedWorkCostsNoThreadEach) {
  TimerPool pool("test work", 4);
  std::atomic<int> ran{0};
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pool.Schedule(hours(1), [&] { ++ran; }));
  EXPECT_LE(pool.Threads(), 4u);
  EXPECT_EQ(pool.Pending(), 1000u);
  EXPECT_EQ(ran.load(), 0);
}

// Work handed in while the workers wait for later work still runs at its own
// time: earlier than what they wait for, between it, from idle workers and
// while others run, in bursts and spaced out. (The far item keeps a wait for
// an hour open all along; work left waiting behind it would show as a test
// that never ends.)
TEST(TimerPool, EarlierWorkIsNotLeftBehindAWait) {
  for (size_t workers : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    TimerPool pool("test work", workers);
    std::mutex mu;
    std::condition_variable cv;
    int ran = 0;
    auto note = [&] {
      std::lock_guard<std::mutex> lk(mu);
      ++ran;
      cv.notify_all();
    };
    auto wait_for = [&](int n) {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return ran >= n; });
    };
    ASSERT_TRUE(pool.Schedule(hours(1), note));
    ASSERT_TRUE(pool.Schedule(milliseconds(20), note));
    wait_for(1);
    // Spaced out: each is the earliest when handed in.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(pool.Schedule(milliseconds(2), note));
      std::this_thread::sleep_for(milliseconds(1));
    }
    wait_for(21);
    // A burst of later and earlier work, some of it holding its worker.
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(pool.Schedule(milliseconds(30 - i), [&, i] {
        if (i % 5 == 0) std::this_thread::sleep_for(milliseconds(3));
        note();
      }));
    }
    wait_for(51);
    if (workers > 1) {
      // Work that falls due while another piece holds its worker runs on
      // another worker (here the first waits for the second).
      Gate gate;
      ASSERT_TRUE(pool.Schedule(milliseconds(5), [&] {
        gate.Pass();
        note();
      }));
      ASSERT_TRUE(pool.Schedule(milliseconds(15), [&] {
        gate.WaitArrived(1);
        gate.Open();
        note();
      }));
      wait_for(53);
    }
    EXPECT_EQ(pool.Pending(), 1u);  // the far one
    EXPECT_LE(pool.Threads(), workers);
  }
}

TEST(TimerPool, StopDrainsOrCancelsQueuedWork) {
  struct Case {
    TimerPool::StopMode mode;
    int want_ran;
  };
  for (const Case& c : {Case{TimerPool::StopMode::kDrain, 50}, Case{TimerPool::StopMode::kCancel, 0}}) {
    SCOPED_TRACE(c.mode == TimerPool::StopMode::kDrain ? "drain" : "cancel");
    TimerPool pool("test work", 2);
    std::atomic<int> ran{0};
    auto held = std::make_shared<int>(0);  // captured by every piece of work
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.Schedule(hours(1), [&ran, held] { ++ran; }));
    pool.Stop(c.mode);
    EXPECT_EQ(ran.load(), c.want_ran);
    EXPECT_EQ(pool.Pending(), 0u);
    EXPECT_EQ(held.use_count(), 1) << "the queued work was released";
    // Closed for good.
    EXPECT_FALSE(pool.Schedule(milliseconds(0), [&] { ++ran; }));
    pool.Stop(c.mode);
    pool.WaitIdle();
    EXPECT_EQ(ran.load(), c.want_ran);
  }
}

TEST(TimerPool, StopWaitsForRunningWork) {
  TimerPool pool("test work", 2);
  Gate gate;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(pool.Schedule(milliseconds(0), [&] {
    gate.Pass();
    finished = true;
  }));
  gate.WaitArrived(1);
  std::thread opener([&] { gate.Open(); });
  pool.Stop(TimerPool::StopMode::kCancel);
  EXPECT_TRUE(finished.load());
  opener.join();
}

TEST(TimerPool, FailingWorkLeavesThePoolWorking) {
  TimerPool pool("test work", 1);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Schedule(milliseconds(0), [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Schedule(milliseconds(0), [] { throw 42; }));
  ASSERT_TRUE(pool.Schedule(milliseconds(0), [&] { ++ran; }));
  pool.WaitIdle();
  EXPECT_EQ(ran.load(), 1);
  // WaitIdle leaves the pool open.
  ASSERT_TRUE(pool.Schedule(milliseconds(0), [&] { ++ran; }));
  pool.WaitIdle();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(pool.Threads(), 1u);
}

}  // namespace
}  // namespace tolvex
