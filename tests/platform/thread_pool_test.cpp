#include "platform/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace tolvex {
namespace {

using std::chrono::milliseconds;
using test_support::WaitFor;

// Stack sizes no other code of this program uses: each test a pool of its
// own.
constexpr size_t kStack = 320 * 1024;
constexpr size_t kStackIdle = 336 * 1024;
constexpr size_t kStackLatest = 352 * 1024;
constexpr size_t kStackManyEnd = 368 * 1024;

// Idle wakes of a pool over `window` (see KeptThreads::idle_wakes).
uint64_t IdleWakesOver(size_t stack, milliseconds window) {
  const uint64_t before = KeptThreadsOf(stack).idle_wakes;
  std::this_thread::sleep_for(window);
  return KeptThreadsOf(stack).idle_wakes - before;
}

// Work that blocks until the test lets it go, noting the thread it ran on.
struct Blockers {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  int finished = 0;
  std::set<long> tids;

  void Run() {
    std::unique_lock<std::mutex> lk(mu);
    ++started;
    tids.insert(static_cast<long>(::syscall(SYS_gettid)));
    cv.wait(lk, [&] { return open; });
    ++finished;
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
  int Started() {
    std::lock_guard<std::mutex> lk(mu);
    return started;
  }
  int Finished() {
    std::lock_guard<std::mutex> lk(mu);
    return finished;
  }
};

// Blocking work never waits behind other work; ended work leaves its thread
// to the next piece instead of ending it; threads idle beyond the kept ones
// end, and those kept stay, asleep.
TEST(KeptThreads, WorkStartsAtOnceReusesThreadsAndIdleOnesEnd) {
  constexpr int kBusy = 60;
  Blockers first;
  for (int i = 0; i < kBusy; ++i) ASSERT_TRUE(RunOnKeptThread(kStack, [&] { first.Run(); }));
  // Every piece runs while all of them block.
  ASSERT_TRUE(WaitFor([&] { return first.Started() == kBusy; }));
  EXPECT_EQ(KeptThreadsOf(kStack).threads, static_cast<size_t>(kBusy));
  first.Open();
  ASSERT_TRUE(WaitFor([&] { return first.Finished() == kBusy && KeptThreadsOf(kStack).idle == kBusy; }));

  Blockers second;
  for (int i = 0; i < kBusy; ++i) ASSERT_TRUE(RunOnKeptThread(kStack, [&] { second.Run(); }));
  ASSERT_TRUE(WaitFor([&] { return second.Started() == kBusy; }));
  EXPECT_EQ(KeptThreadsOf(kStack).threads, static_cast<size_t>(kBusy));
  {
    std::lock_guard<std::mutex> lk(second.mu);
    EXPECT_EQ(second.tids, first.tids);  // the same threads, none new
  }
  second.Open();

  // Idle threads above the kept ones end; the pool then stays at that size.
  SetKeptThreadIdleForTesting(milliseconds(20), milliseconds(1));
  ASSERT_TRUE(WaitFor([&] {
    auto now = KeptThreadsOf(kStack);
    return now.threads == kKeptIdleThreads && now.idle == kKeptIdleThreads;
  }));
  // Every kept thread has idled beyond its limit: none of them wakes (at
  // most the next in line, woken by the last thread to end, which then
  // sleeps).
  const uint64_t kept_wakes = IdleWakesOver(kStack, milliseconds(300));
  auto after = KeptThreadsOf(kStack);
  SetKeptThreadIdleForTesting(milliseconds(30000), milliseconds(20));
  EXPECT_EQ(after.threads, kKeptIdleThreads);
  EXPECT_EQ(after.idle, kKeptIdleThreads);
  EXPECT_LE(kept_wakes, 1u);

  // An exception ends only its piece of work.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(RunOnKeptThread(kStack, [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(RunOnKeptThread(kStack, [&] { ran = true; }));
  EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
}

// A kept thread sleeps however long it idles beyond its limit: it wakes for
// work, and takes it at once.
TEST(KeptThreads, KeptThreadsIdleBeyondTheirLimitSleep) {
  constexpr int kThreads = 3;
  SetKeptThreadIdleForTesting(milliseconds(10), milliseconds(1));
  Blockers work;
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(RunOnKeptThread(kStackIdle, [&] { work.Run(); }));
  ASSERT_TRUE(WaitFor([&] { return work.Started() == kThreads; }));
  work.Open();
  ASSERT_TRUE(WaitFor([&] { return KeptThreadsOf(kStackIdle).idle == kThreads; }));
  // Fifty times the idle limit: all of them kept, none woke.
  EXPECT_EQ(IdleWakesOver(kStackIdle, milliseconds(500)), 0u);
  EXPECT_EQ(KeptThreadsOf(kStackIdle).threads, static_cast<size_t>(kThreads));

  std::atomic<bool> ran{false};
  ASSERT_TRUE(RunOnKeptThread(kStackIdle, [&] { ran = true; }));
  EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
  EXPECT_EQ(KeptThreadsOf(kStackIdle).threads, static_cast<size_t>(kThreads));
  SetKeptThreadIdleForTesting(milliseconds(30000), milliseconds(20));
}

// Work goes to the thread that came to idle last, so that under light
// traffic the others idle on and end.
TEST(KeptThreads, WorkGoesToTheThreadIdleTheShortestTime) {
  constexpr int kThreads = 5;
  // Each piece of work holds its thread until let go; the threads come to
  // idle in the order they are let go.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int let_go = 0;
  std::vector<long> tids(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(RunOnKeptThread(kStackLatest, [&, i] {
      std::unique_lock<std::mutex> lk(mu);
      tids[i] = static_cast<long>(::syscall(SYS_gettid));
      ++started;
      cv.notify_all();
      cv.wait(lk, [&] { return let_go > i; });
    }));
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return started == kThreads; }));
  }
  for (int i = 0; i < kThreads; ++i) {
    {
      std::lock_guard<std::mutex> lk(mu);
      let_go = i + 1;
      cv.notify_all();
    }
    ASSERT_TRUE(WaitFor([&] { return KeptThreadsOf(kStackLatest).idle == static_cast<size_t>(i + 1); }));
  }
  // One piece after another, each on the latest idle thread: the one let
  // go last, as each piece leaves it idle again before the next comes.
  for (int round = 0; round < 3; ++round) {
    std::atomic<long> ran_on{0};
    ASSERT_TRUE(RunOnKeptThread(kStackLatest, [&] { ran_on = static_cast<long>(::syscall(SYS_gettid)); }));
    ASSERT_TRUE(WaitFor([&] { return ran_on.load() != 0 && KeptThreadsOf(kStackLatest).idle == kThreads; }));
    EXPECT_EQ(ran_on.load(), tids[kThreads - 1]) << "round " << round;
  }
}

// Many idle threads end at little cost: the one to end next wakes when it
// is due (about twice: woken as the one before it ends, then at its time),
// the others sleep meanwhile. (What an end costs in CPU: bench_idle_cpu,
// BM_IdleThreadsEnd.)
TEST(KeptThreads, ManyIdleThreadsEndCheaply) {
  constexpr int kThreads = 600;
  Blockers work;
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(RunOnKeptThread(kStackManyEnd, [&] { work.Run(); }));
  ASSERT_TRUE(WaitFor([&] { return work.Started() == kThreads; }, std::chrono::seconds(60)));
  work.Open();
  ASSERT_TRUE(WaitFor([&] { return KeptThreadsOf(kStackManyEnd).idle == kThreads; }, std::chrono::seconds(60)));
  const uint64_t wakes_before = KeptThreadsOf(kStackManyEnd).idle_wakes;
  SetKeptThreadIdleForTesting(milliseconds(10), milliseconds(2));
  const bool ended = WaitFor(
      [&] {
        auto now = KeptThreadsOf(kStackManyEnd);
        return now.threads == now.idle && now.threads == kKeptIdleThreads;
      },
      std::chrono::seconds(120));
  const auto after = KeptThreadsOf(kStackManyEnd);
  SetKeptThreadIdleForTesting(milliseconds(30000), milliseconds(20));
  ASSERT_TRUE(ended) << after.threads << " threads left";
  const uint64_t ends = kThreads - kKeptIdleThreads;
  // Every idle thread waking now and then while it waits its turn would
  // wake each of them many times over.
  EXPECT_LE(after.idle_wakes - wakes_before, 3 * ends) << "idle wakes for " << ends << " ends";
}

}  // namespace
}  // namespace tolvex
