#include "platform/thread_pool.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "support/wait.h"

namespace tolvex {
namespace {

using std::chrono::milliseconds;
using test_support::WaitFor;

// A stack size no other code of this program uses: a pool of its own.
constexpr size_t kStack = 320 * 1024;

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
// end, and those kept stay.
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
  ASSERT_TRUE(WaitFor([&] { return KeptThreadsOf(kStack).threads < static_cast<size_t>(kBusy); }));
  const size_t kept = KeptThreadsOf(kStack).threads;
  ASSERT_TRUE(WaitFor([&] {
    auto now = KeptThreadsOf(kStack);
    return now.threads == now.idle && now.threads > 0 && now.threads < static_cast<size_t>(kBusy);
  }));
  std::this_thread::sleep_for(milliseconds(200));
  auto after = KeptThreadsOf(kStack);
  SetKeptThreadIdleForTesting(milliseconds(30000), milliseconds(20));
  EXPECT_GT(after.threads, 0u);
  EXPECT_LE(after.threads, kept);
  EXPECT_EQ(after.threads, after.idle);

  // An exception ends only its piece of work.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(RunOnKeptThread(kStack, [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(RunOnKeptThread(kStack, [&] { ran = true; }));
  EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
}

}  // namespace
}  // namespace tolvex
