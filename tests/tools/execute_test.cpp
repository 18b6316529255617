/*
 * Checks the wrappers that run a tool under a context: a cancelled or timed-out call must return
 * at once, while the tool ends in the background and its late output is dropped. ScriptedTool
 * counts its calls and can be held inside a run by a Gate. The usual order is to wait until the
 * tool has entered, cancel, check the returned error, and open the gate last, because a held run
 * cannot end before that. Further tests cover test mode, the lookup of streaming tools and the
 * JSON form of stream events.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/json.h"
#include "test_env.h"
#include "tools/tool.h"

namespace tolvex::tools {
namespace {

using namespace std::chrono_literals;

// A latch the test opens to let a tool finish.
struct Gate {
  // Guards both flags. One condition variable serves both as well, so the setters use notify_all:
  // waking a single thread could pick one that waits for the other flag.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  // The gate is never closed again, so a tool that arrives after this passes straight through.
  void Open() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
  // Called by the tool from inside its run, so that a test can cancel at a moment when the run has
  // surely begun.
  void Enter() {
    std::lock_guard<std::mutex> g(mu);
    entered = true;
    cv.notify_all();
  }
  void WaitOpen() {
    std::unique_lock<std::mutex> l(mu);
    // The predicate covers both a gate opened before the wait began and a spurious wake-up.
    cv.wait(l, [&] { return open; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return entered; });
  }
};

// The counters and finished are atomic because a test may read them while a run is still going on
// in another thread. gate and fail are plain fields and must be set before a run starts.
class ScriptedTool : public StreamingTool {
 public:
  ScriptedTool(std::string name, bool streams) : name_(std::move(name)), streams_(streams) {}
  std::string Name() const override { return name_; }
  std::string DisplayName() const override { return name_; }
  std::string Description() const override { return ""; }
  Json InputSchema() const override { return Json{{"type", "object"}}; }
  bool SupportsStreaming() const override { return streams_; }

  Error Execute(const Context&, const Json& inputs, Json& result) override {
    ++execute_calls;
    if (gate) {
      gate->Enter();
      gate->WaitOpen();
    }
    // Set before the failure check, so a failing run hands back a result along with its error.
    result = Json{{"echo", inputs}};
    if (fail) return Error::New("tool broke");
    return Error();
  }
  Error ExecuteStreaming(const Context&, const Json& inputs, const StreamCallback& cb, Json& result) override {
    ++streaming_calls;
    // Sent before the gate, so this event has been delivered by the time a test cancels.
    cb(NewProgressEvent("starting", 0.1));
    if (gate) {
      gate->Enter();
      gate->WaitOpen();
    }
    cb(NewLogEvent("late"));  // after a cancellation this must be dropped
    result = Json{{"streamed", inputs}};
    // Set after the late event, so a test that sees true knows that the event has already been
    // offered to the callback.
    finished = true;
    return Error();
  }

  std::atomic<int> execute_calls{0};
  std::atomic<int> streaming_calls{0};
  std::atomic<bool> finished{false};
  std::shared_ptr<Gate> gate;
  bool fail = false;

 private:
  std::string name_;
  bool streams_;
};

TEST(Execute, ReturnsResultAndErrorUnchanged) {
  auto tool = std::make_shared<ScriptedTool>("echo_tool", false);
  Json result;
  Error err = ExecuteWithContext(Context::Background(), tool, Json{{"a", 1}}, result);
  EXPECT_FALSE(err);
  EXPECT_EQ(result, Json::parse(R"({"echo":{"a":1}})"));

  tool->fail = true;
  Json result2;
  err = ExecuteWithContext(Context::Background(), tool, Json{{"a", 2}}, result2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "tool broke");
  // The result of a failed run is kept: the wrapper passes on both values, not just the error.
  EXPECT_EQ(result2, Json::parse(R"({"echo":{"a":2}})"));
}

TEST(Execute, CancelledBeforeTheCallNeverRunsTheTool) {
  auto tool = std::make_shared<ScriptedTool>("echo_tool", false);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Json result;
  Error err = ExecuteWithContext(ctx, tool, Json::object(), result);
  ASSERT_TRUE(err);
  // The text says when the call was cancelled, while Is() still finds the cause beneath that
  // wording. Callers can therefore test for the cause without parsing the message.
  EXPECT_EQ(err.message(), "cancelled before tool execution: context canceled");
  EXPECT_TRUE(err.Is(ErrCanceled()));
  EXPECT_EQ(tool->execute_calls.load(), 0);
  EXPECT_TRUE(result.is_null());
}

TEST(Execute, CancelledDuringTheRunReturnsAtOnceAndDropsTheLateResult) {
  auto tool = std::make_shared<ScriptedTool>("slow_tool", false);
  tool->gate = std::make_shared<Gate>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelling only after the tool has entered makes this a cancellation during the run, whatever
  // the timing. The thread holds its own share of the gate.
  std::thread canceller([&, gate = tool->gate] {
    gate->WaitEntered();
    cancel();
  });
  Json result;
  Error err = ExecuteWithContext(ctx, tool, Json::object(), result);
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cancelled during tool execution: context canceled");
  EXPECT_TRUE(err.Is(ErrCanceled()));
  EXPECT_TRUE(result.is_null());
  // The abandoned tool still finishes without blocking.
  tool->gate->Open();
  // The background run holds a share of the tool, so a count of 1 means it has ended. The wait is
  // limited to 200 steps of 5 ms, about one second.
  for (int i = 0; i < 200 && tool.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(tool.use_count(), 1) << "the background run did not end";
}

TEST(Execute, DeadlineCauseIsKept) {
  auto tool = std::make_shared<ScriptedTool>("slow_tool", false);
  // Holds the tool so that it cannot finish before the 20 ms are over.
  tool->gate = std::make_shared<Gate>();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  Json result;
  Error err = ExecuteWithContext(ctx, tool, Json::object(), result);
  ASSERT_TRUE(err);
  // On a loaded machine the deadline may pass before the run starts; either
  // way the deadline stays the cause.
  EXPECT_TRUE(err.message() == "cancelled during tool execution: context deadline exceeded" ||
              err.message() == "cancelled before tool execution: context deadline exceeded")
      << err.message();
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded()));
  // Lets the held run end; the test itself does not wait for it.
  tool->gate->Open();
}

TEST(ExecuteStreaming, UsesTheStreamingFormOnlyWhenSupported) {
  for (bool streams : {true, false}) {
    auto tool = std::make_shared<ScriptedTool>("stream_tool", streams);
    std::vector<std::string> events;
    Json result;
    Error err = ExecuteWithStreamingContext(
        Context::Background(), tool, Json{{"q", "x"}}, [&](const ToolStreamEvent& ev) { events.push_back(ev.type); },
        result);
    EXPECT_FALSE(err);
    if (streams) {
      EXPECT_EQ(tool->streaming_calls.load(), 1);
      EXPECT_EQ(tool->execute_calls.load(), 0);
      // There is no gate here, so the tool runs to its end and both events must have arrived
      // before the call returns.
      EXPECT_EQ(events, (std::vector<std::string>{"progress", "log"}));
      EXPECT_EQ(result, Json::parse(R"({"streamed":{"q":"x"}})"));
    } else {
      EXPECT_EQ(tool->streaming_calls.load(), 0);
      EXPECT_EQ(tool->execute_calls.load(), 1);
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(ExecuteStreaming, LateProgressAfterCancellationIsDropped) {
  auto tool = std::make_shared<ScriptedTool>("stream_tool", true);
  tool->gate = std::make_shared<Gate>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The callback touches state that dies with this scope.
  auto seen = std::make_unique<std::vector<std::string>>();
  std::thread canceller([&, gate = tool->gate] {
    gate->WaitEntered();
    cancel();
  });
  Json result;
  Error err = ExecuteWithStreamingContext(
      ctx, tool, Json::object(), [p = seen.get()](const ToolStreamEvent& ev) { p->push_back(ev.content); }, result);
  canceller.join();
  ASSERT_TRUE(err);
  // "starting" was sent before the gate and is kept; "late" follows only once the gate opens.
  EXPECT_EQ(*seen, (std::vector<std::string>{"starting"}));
  seen.reset();  // any later call would touch freed memory
  tool->gate->Open();
  // Waits for the tool to pass its late event, at most about one second. Only then has the dropped
  // event really been put to the test.
  for (int i = 0; i < 200 && !tool->finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(tool->finished.load());
}

TEST(ExecuteTestMode, SimulatesEvenWhenCancelledAndRunsRealTools) {
  auto fake_wait = std::make_shared<ScriptedTool>("wait", false);
  auto [cctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Test mode is laid over a context that is already cancelled, yet the simulated answer comes
  // back without an error and the tool is never called.
  Context ctx = WithTestMode(cctx);
  Json result;
  Error err = ExecuteWithContext(ctx, fake_wait, Json::object(), result);
  EXPECT_FALSE(err);
  // The delimiter J is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(result,
            Json::parse(R"J({"message":"[TEST] Wait completed (simulated)","success":true,"test_mode":true})J"));
  EXPECT_EQ(fake_wait->execute_calls.load(), 0);

  auto real = std::make_shared<ScriptedTool>("get_time", false);
  Json r2;
  err = ExecuteWithContext(WithTestMode(Context::Background()), real, Json::object(), r2);
  EXPECT_FALSE(err);
  // Test mode does not simulate each tool: get_time is run for real, once.
  EXPECT_EQ(real->execute_calls.load(), 1);
}

TEST(IsStreamingTool, AsksTheDefaultRegistry) {
  RegisterTool(std::make_shared<ScriptedTool>("streams_yes", true));
  RegisterTool(std::make_shared<ScriptedTool>("streams_no", false));
  EXPECT_TRUE(IsStreamingTool("streams_yes"));
  EXPECT_FALSE(IsStreamingTool("streams_no"));
  EXPECT_FALSE(IsStreamingTool("ping"));
  // An unknown name gives false, just like a tool that cannot stream.
  EXPECT_FALSE(IsStreamingTool("no_such_tool"));
}

TEST(ToolStreamEvent, JsonForm) {
  ToolStreamEvent p = NewProgressEvent("half", 0);
  p.timestamp = 123;
  // Compared as text, so the key order counts too. A progress of 0 is still written, while the log
  // event below has no progress key at all.
  EXPECT_EQ(json::Marshal(ToJson(p)), R"({"type":"progress","content":"half","progress":0,"timestamp":123})");
  ToolStreamEvent l = NewLogEvent("msg");
  // Shows that a new event already carries a timestamp; it is then overwritten to make the text
  // predictable.
  EXPECT_GT(l.timestamp, 1600000000000);
  l.timestamp = 5;
  EXPECT_EQ(json::Marshal(ToJson(l)), R"({"type":"log","content":"msg","timestamp":5})");
  ToolStreamEvent c = NewChunkEvent("");
  c.timestamp = 1;
  c.data = std::make_shared<const Json>(Json{{"k", 1}});
  // Empty content is left out of the text, while data is written in its place.
  EXPECT_EQ(json::Marshal(ToJson(c)), R"({"type":"chunk","data":{"k":1},"timestamp":1})");
  EXPECT_EQ(NewErrorEvent("e").type, "error");
}

}  // namespace
}  // namespace tolvex::tools
