// A server left alone after serving sleeps: against the whole server
// in-process, one GET /health and then a few hundred connections open at
// once, all answered and then closed; once the threads that served them
// have idled beyond their limit (made short here), those above the kept
// ones have ended and the kept ones sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "live_server.h"
#include "platform/thread_pool.h"
#include "support/raw_client.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

using std::chrono::milliseconds;
using test_support::RawClient;

TEST(IdleServer, SleepsOnceItsConnectionsEnd) {
  constexpr int kConnections = 300;
  const size_t stack = http::ServerOptions{}.thread_stack_bytes;  // the connections' pool
  SetKeptThreadIdleForTesting(milliseconds(50), milliseconds(1));
  Live& live = Server();
  {
    RawClient one(live.port);
    ASSERT_EQ(one.Do("GET", "/health").status, 200);
  }
  {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<RawClient>(live.port));
      ASSERT_EQ(clients.back()->Do("GET", "/health").status, 200) << "connection " << i;
    }
    EXPECT_GE(KeptThreadsOf(stack).threads, static_cast<size_t>(kConnections));
  }
  // Every connection of this test has ended and its thread is idle; the
  // pool is down to the threads it keeps. A connection still open serves on
  // a kept thread: one the server's own calls to itself keep alive in its
  // client (an earlier test's webhook), until either end lets it go.
  auto open = [&] { return static_cast<size_t>(live.running.http->OpenConnections()); };
  ASSERT_TRUE(test_support::WaitFor([&] {
    auto now = KeptThreadsOf(stack);
    return now.threads == kKeptIdleThreads && now.idle + open() == kKeptIdleThreads;
  })) << "threads "
      << KeptThreadsOf(stack).threads << ", idle " << KeptThreadsOf(stack).idle << ", connections open " << open();

  // A second, beyond every kept thread's idle limit: none of them wakes (a
  // kept thread that woke again and again would take a core). At most the
  // next in line wakes once, as the last thread to end lets it know. (The
  // CPU the whole server takes while idle: bench_idle_cpu.)
  const uint64_t before = KeptThreadsOf(stack).idle_wakes;
  std::this_thread::sleep_for(milliseconds(1000));
  auto after = KeptThreadsOf(stack);
  SetKeptThreadIdleForTesting(milliseconds(30000), milliseconds(20));
  EXPECT_LE(after.idle_wakes - before, 1u);
  EXPECT_EQ(after.threads, kKeptIdleThreads);
  EXPECT_EQ(after.idle + open(), kKeptIdleThreads);
}

}  // namespace
}  // namespace tolvex::server
