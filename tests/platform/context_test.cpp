#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "child_output.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_EQ(child.Err().message(), "context canceled");
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(Context, DeadlineFiresAndIsInherited) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = Context::WithTimeout(ctx, 10s);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_LE(*child.Deadline(), *ctx.Deadline());
  EXPECT_FALSE(child.SleepFor(5s));  // woken by the parent's deadline
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
  // The child's own timer may fire first (it has the same deadline): the
  // parent is done once its own timer has run.
  EXPECT_FALSE(ctx.SleepFor(5s));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
}

TEST(Context, SleepReturnsEarlyOnCancelAndCallbacksRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  uint64_t id = ctx.OnDone([&] { calls++; });
  uint64_t removed = ctx.OnDone([&] { calls += 100; });
  ctx.Unregister(removed);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // False: the cancel ended the sleep, not the 10 s.
  EXPECT_FALSE(ctx.SleepFor(10s));
  t.join();
  EXPECT_EQ(calls.load(), 1);
  (void)id;
  // A callback registered after cancellation runs at once.
  ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

inline const ContextKey<std::string> kTraceKey{"trace"};
inline const ContextKey<int> kDepthKey{"depth"};

TEST(Context, ValuesAreTypedAndScoped) {
  Context base = Context::Background().WithValue(kTraceKey, std::string("trace_1"));
  Context inner = base.WithValue(kDepthKey, 3).WithValue(kTraceKey, std::string("trace_2"));
  ASSERT_NE(base.Value(kTraceKey), nullptr);
  EXPECT_EQ(*base.Value(kTraceKey), "trace_1");
  EXPECT_EQ(*inner.Value(kTraceKey), "trace_2");
  EXPECT_EQ(*inner.Value(kDepthKey), 3);
  EXPECT_EQ(base.Value(kDepthKey), nullptr);
  auto [c, cancel] = Context::WithCancel(inner);
  EXPECT_EQ(*c.Value(kDepthKey), 3);
  cancel();
  Context detached = Context::WithoutCancel(c);
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kTraceKey), "trace_2");
}

TEST(Error, WrapKeepsChainAndIdentity) {
  Error base = Error::New("connection refused");
  Error mid = Error::Wrap("error getting stream", base);
  Error top = Error::WithCause("failed to create session via steel: " + mid.message(), mid);
  EXPECT_EQ(mid.message(), "error getting stream: connection refused");
  EXPECT_EQ(top.message(), "failed to create session via steel: error getting stream: connection refused");
  EXPECT_TRUE(top.Is(base));
  EXPECT_TRUE(top.cause().same(mid));
  EXPECT_FALSE(base.Is(top));
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Error().ok());
}

// A process may exit while threads of its own (detached connection threads)
// still cancel contexts and read their errors: the shared errors outlive the
// static destructors that exit runs.
TEST(Context, ExitWhileOtherThreadsCancel) {
  for (int round = 0; round < 20; ++round) {
    auto [out, status] = testing::ChildOutput([](int) {
      std::atomic<int> cancelled{0};
      for (int t = 0; t < 4; ++t) {
        std::thread([&cancelled] {
          for (;;) {
            auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
            cancel();
            if (ctx.Err().message().empty() || Error().message() != "") std::abort();
            ++cancelled;
          }
        }).detach();
      }
      while (cancelled.load() < 1000) std::this_thread::yield();
      std::exit(0);
    });
    ASSERT_EQ(status, 0) << "round " << round;
  }
}

}  // namespace
}  // namespace tolvex
