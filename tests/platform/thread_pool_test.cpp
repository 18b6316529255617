#include "platform/thread_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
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

// The threads that work ran on: their CPU clocks by thread id.
struct ThreadClocks {
  std::mutex mu;
  std::map<long, clockid_t> clocks;

  // Notes the calling thread.
  void Note() {
    clockid_t c{};
    if (::pthread_getcpuclockid(::pthread_self(), &c) != 0) return;
    std::lock_guard<std::mutex> lk(mu);
    clocks[static_cast<long>(::syscall(SYS_gettid))] = c;
  }
  // CPU time of each noted thread still alive.
  std::map<long, int64_t> NowNs() {
    std::lock_guard<std::mutex> lk(mu);
    std::map<long, int64_t> out;
    for (const auto& [tid, c] : clocks) {
      timespec ts{};
      if (::clock_gettime(c, &ts) == 0) out[tid] = int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
    }
    return out;
  }
};

// The CPU time the noted threads still alive take over `window`, in ms.
double CpuMsOver(ThreadClocks& threads, milliseconds window) {
  const auto before = threads.NowNs();
  std::this_thread::sleep_for(window);
  const auto after = threads.NowNs();
  int64_t ns = 0;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    if (it != before.end()) ns += t - it->second;
  }
  return static_cast<double>(ns) / 1e6;
}

double ProcessCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Work that blocks until the test lets it go, noting the thread it ran on.
struct Blockers {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int started = 0;
  int finished = 0;
  std::set<long> tids;
  ThreadClocks clocks;

  void Run() {
    clocks.Note();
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
  // Every kept thread has idled beyond its limit: none of them runs.
  const double kept_cpu_ms = CpuMsOver(second.clocks, milliseconds(300));
  auto after = KeptThreadsOf(kStack);
  SetKeptThreadIdleForTesting(milliseconds(30000), milliseconds(20));
  EXPECT_EQ(after.threads, kKeptIdleThreads);
  EXPECT_EQ(after.idle, kKeptIdleThreads);
  EXPECT_LT(kept_cpu_ms, 10.0);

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
  // Fifty times the idle limit.
  const double cpu_ms = CpuMsOver(work.clocks, milliseconds(500));
  EXPECT_EQ(work.clocks.NowNs().size(), static_cast<size_t>(kThreads));  // all of them kept
  EXPECT_LT(cpu_ms, 10.0);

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
// is due, the others sleep meanwhile.
TEST(KeptThreads, ManyIdleThreadsEndCheaply) {
  constexpr int kThreads = 600;
  Blockers work;
  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(RunOnKeptThread(kStackManyEnd, [&] { work.Run(); }));
  ASSERT_TRUE(WaitFor([&] { return work.Started() == kThreads; }, std::chrono::seconds(60)));
  work.Open();
  ASSERT_TRUE(WaitFor([&] { return KeptThreadsOf(kStackManyEnd).idle == kThreads; }, std::chrono::seconds(60)));
  const double cpu_before = ProcessCpuMs();
  SetKeptThreadIdleForTesting(milliseconds(10), milliseconds(2));
  const bool ended = WaitFor(
      [&] {
        auto now = KeptThreadsOf(kStackManyEnd);
        return now.threads == now.idle && now.threads < static_cast<size_t>(kThreads) / 10;
      },
      std::chrono::seconds(120));
  const double cpu_ms = ProcessCpuMs() - cpu_before;
  const size_t left = KeptThreadsOf(kStackManyEnd).threads;
  SetKeptThreadIdleForTesting(milliseconds(30000), milliseconds(20));
  ASSERT_TRUE(ended) << left << " threads left";
  const double per_end_ms = cpu_ms / static_cast<double>(kThreads - static_cast<int>(left));
  EXPECT_LT(per_end_ms, 2.0) << cpu_ms << " ms for " << (kThreads - left) << " ends";
}

}  // namespace
}  // namespace tolvex
