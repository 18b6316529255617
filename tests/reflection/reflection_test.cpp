// The reflection cycle: routes, the activity summary, the triggers (by hand,
// message count, completed tasks), one reflection at a time, and a manual
// reflection through the real /chat that creates its thread and is offered
// config_set.
#include <gtest/gtest.h>

#include <atomic>

#include "events/bus.h"
#include "re2/re2.h"
#include "reflection/reflection.h"
#include "reflection/section/section.h"
#include "support/log_capture.h"
#include "tasks/harness.h"

namespace tolvex::reflection {
namespace {

using json::Json;
using testing_support::TaskServer;

// Counts calls; optionally blocks each call until released.
class CountingCaller : public services::ChatSelfCaller {
 public:
  Result<http::ClientResponse> PostChat(const Context& ctx, const std::string& body, bool,
                                        std::chrono::milliseconds) override {
    {
      std::unique_lock<std::mutex> lk(mu);
      bodies.push_back(body);
      ++calls;
      cv.notify_all();
      cv.wait(lk, [&] { return !hold || ctx.Done(); });
    }
    return Error::New("Post \"http://127.0.0.1:1/chat\": connection refused");
  }
  void Hold() {
    std::lock_guard<std::mutex> lk(mu);
    hold = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    hold = false;
    cv.notify_all();
  }
  std::string LastBody() {
    std::lock_guard<std::mutex> lk(mu);
    return bodies.empty() ? std::string() : bodies.back();
  }
  bool WaitCalls(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return calls >= n; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int calls = 0;
  std::vector<std::string> bodies;
};

reflection::ReflectionConfig Settings(bool enabled = true) {
  reflection::ReflectionConfig c;
  c.enabled = enabled;
  c.interval = "24h";
  c.prompt = reflection::DefaultReflectionPrompt();
  c.lookback_hours = 24;
  return c;
}

void PublishChat(const std::string& source) {
  auto ev = events::NewEvent("CHAT", "message_received", "info");
  if (!source.empty()) ev.data["source"] = source;
  (void)events::GetEventBus().Publish(std::move(ev));
}

std::pair<int, std::string> Call(http::Router& router, const char* method, const char* path) {
  http::Request r;
  r.method = method;
  r.path = path;
  http::RecordingWriter w;
  router.Serve(w, r);
  return {w.Status(), w.body()};
}

TEST(ReflectionRoutes, BeforeCreationStoppedAndRunning) {
  db::RefusedRequests refused;
  http::Router router;
  std::shared_ptr<ReflectionScheduler> current;
  RegisterRoutes(
      router, [&] { return current; }, refused);
  EXPECT_EQ(Call(router, "GET", "/reflection/status"),
            (std::pair<int, std::string>{
                200, "{\"enabled\":false,\"running\":false,\"conversation_count\":0,\"config\":null}\n"}));
  EXPECT_EQ(Call(router, "POST", "/reflection/trigger"),
            (std::pair<int, std::string>{503, "Reflection not initialized\n"}));
  EXPECT_EQ(Call(router, "GET", "/reflection/trigger").first, 405);
  EXPECT_EQ(Call(router, "DELETE", "/reflection/status").first, 405);

  auto caller = std::make_shared<CountingCaller>();
  current = std::make_shared<ReflectionScheduler>(Settings(), caller);
  EXPECT_EQ(Call(router, "POST", "/reflection/trigger"),
            (std::pair<int, std::string>{400, "{\"error\":\"reflection scheduler is not running\"}\n"}));
  auto st = Call(router, "GET", "/reflection/status");
  Json j;
  ASSERT_TRUE(json::Parse(st.second, &j));
  EXPECT_FALSE(j.contains("last_reflection"));
  EXPECT_EQ(j["config"]["interval"], "24h");
  EXPECT_EQ(j["config"]["prompt"].get<std::string>().size(), 678u);

  ASSERT_FALSE(current->Start());
  auto trig = Call(router, "POST", "/reflection/trigger");
  EXPECT_EQ(trig, (std::pair<int, std::string>{
                      200, "{\"message\":\"Reflection triggered\",\"success\":true,\"trigger_type\":\"manual\"}\n"}));
  ASSERT_TRUE(caller->WaitCalls(1));
  ASSERT_TRUE(current->WaitIdle(std::chrono::seconds(10)));
  ASSERT_TRUE(json::Parse(Call(router, "GET", "/reflection/status").second, &j));
  EXPECT_TRUE(j.contains("last_reflection")) << "set even when the call failed";
  EXPECT_EQ(j["running"], true);
  current->Shutdown();
}

TEST(ReflectionTriggers, MessageCountAfterTaskAndStop) {
  auto caller = std::make_shared<CountingCaller>();
  auto settings = Settings();
  settings.conversation_min = 3;
  settings.after_task = true;
  auto r = std::make_shared<ReflectionScheduler>(settings, caller);
  PublishChat("chat");  // stopped: not counted
  ASSERT_FALSE(r->Start());
  PublishChat("reflection");  // the reflections' own chats never count
  PublishChat("chat");
  PublishChat("");
  ASSERT_TRUE(TaskServer::WaitFor([&] { return r->GetStatus()["conversation_count"] == 2; }));
  caller->Hold();
  PublishChat("webhook");
  ASSERT_TRUE(caller->WaitCalls(1));
  // While it runs, further triggers are skipped, not queued: a message past
  // the threshold, a manual trigger and a completed task. The bus delivers
  // on its own thread and the work runs on another: wait until each has
  // met the running reflection, so none can start once it has ended.
  test_support::LogCapture seen;
  PublishChat("task");
  ASSERT_FALSE(r->TriggerReflection());
  (void)events::GetEventBus().Publish(events::NewEvent("TASK", "task_completed", "info"));
  ASSERT_TRUE(TaskServer::WaitFor([&] {
    const std::string text = seen.Text();
    size_t n = 0;
    for (size_t at = text.find("Already reflecting, skipping"); at != std::string::npos;
         at = text.find("Already reflecting, skipping", at + 1)) {
      ++n;
    }
    return n == 3;
  })) << seen.Text();
  EXPECT_EQ(caller->Calls(), 1);
  caller->Release();
  ASSERT_TRUE(r->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(r->GetStatus()["conversation_count"], 0) << "the reflection's end resets the count";

  // A completed background task starts one.
  auto ev = events::NewEvent("TASK", "task_completed", "info");
  (void)events::GetEventBus().Publish(std::move(ev));
  ASSERT_TRUE(caller->WaitCalls(2));
  ASSERT_TRUE(r->WaitIdle(std::chrono::seconds(10)));
  Json body;
  ASSERT_TRUE(json::Parse(caller->LastBody(), &body));
  EXPECT_TRUE(RE2::FullMatch(body["thread_id"].get<std::string>(), "reflection_[0-9]+"));
  EXPECT_EQ(body["source"], "reflection");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["message"], reflection::DefaultReflectionPrompt()) << "no database: the prompt alone";

  // Stopped: nothing counts, nothing starts.
  // (Work the scheduler started before the stop may still be on its way on
  // a loaded machine: it ends first.)
  r->Stop();
  ASSERT_TRUE(r->WaitIdle(std::chrono::seconds(10)));
  const int calls_at_stop = caller->Calls();
  for (int i = 0; i < 4; ++i) PublishChat("chat");
  (void)events::GetEventBus().Publish(events::NewEvent("TASK", "task_completed", "info"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(r->GetStatus()["conversation_count"], 0);
  EXPECT_EQ(caller->Calls(), calls_at_stop);
  EXPECT_EQ(r->UpdateConfig(Settings()).message(), "");
  ASSERT_FALSE(r->Start());
  EXPECT_EQ(r->UpdateConfig(Settings()).message(), "cannot update config while reflection is running - stop it first");
  r->Shutdown();
}

TEST(ReflectionContext, SectionsAndCuts) {
  TaskServer s;
  auto r = std::make_shared<ReflectionScheduler>(Settings(), std::make_shared<CountingCaller>());
  r->SetDatabase(s.db_);
  std::string base = r->GatherContext();
  EXPECT_EQ(base, "") << "an empty database gives no context";

  auto& db = *s.db_;
  std::string recent = FormatStoredTime(Time::Now().Add(-std::chrono::hours(1)));
  std::string old = FormatStoredTime(Time::Now().Add(-std::chrono::hours(48)));
  db.Exec(
      "INSERT INTO threads (id, title, activity, created_at, updated_at) VALUES "
      "('t1', 'Planning', 'made a plan', '2026-03-05 14:07:00', ?),"
      "('task_x_1', 'Task Execution: x', NULL, '2026-03-05 09:00:00+05:30', ?),"
      "('reflection_1', 'Self', NULL, '2026-03-05 14:07:00', ?),"
      "('scheduler_1', 'Sched', NULL, '2026-03-05 14:07:00', ?),"
      "('old', 'Old one', NULL, '2026-03-01 10:00:00', ?)",
      {db::V(recent), db::V(recent), db::V(recent), db::V(recent), db::V(old)});
  db.Exec(
      "INSERT INTO traces (id, source, name, status, duration_ms, start_time, parent_trace_id) VALUES "
      "('tr1', 'chat', 'chat_request', 'ok', 1200, ?, NULL),"
      "('tr2', 'task', 'child', 'ok', 5, ?, 'tr1')",
      {db::V(recent), db::V(recent)});
  db.Exec(
      "INSERT INTO spans (id, trace_id, name, kind, status, start_time) VALUES "
      "('s1', 'tr1', 'get_time', 'tool', 'ok', ?), ('s2', 'tr1', 'get_time', 'tool', 'error', ?),"
      "('s3', 'tr1', 'ping', 'tool', 'ok', ?), ('s4', 'tr1', 'llm', 'llm', 'ok', ?)",
      {db::V(recent), db::V(recent), db::V(recent), db::V(recent)});
  std::string long_memory(201, 'm');
  db.Exec(
      "INSERT INTO memories (id, content, category, importance) VALUES ('m1', ?, 'fact', 0.5), "
      "('m2', ?, 'pref', 0.9)",
      {db::V(long_memory), db::V(std::string(200, 'p'))});
  std::string ctx = r->GatherContext();
  EXPECT_NE(ctx.find("### Recent Conversations\n- **Planning** (Mar 5 14:07) — made a plan\n"), std::string::npos)
      << ctx;
  EXPECT_NE(ctx.find("- **Task Execution: x** (Mar 5 09:00)\n"), std::string::npos) << ctx;
  EXPECT_EQ(ctx.find("Self"), std::string::npos);
  EXPECT_EQ(ctx.find("Sched"), std::string::npos);
  EXPECT_EQ(ctx.find("Old one"), std::string::npos);
  EXPECT_NE(ctx.find("### Recent Operations\n- [chat] chat_request: ok (1200ms)\n\n"), std::string::npos) << ctx;
  EXPECT_NE(ctx.find("### Tool Usage Summary\n- get_time: 2 calls (1 errors)\n- ping: 1 calls\n\n"), std::string::npos)
      << ctx;
  EXPECT_NE(ctx.find("- [fact] " + std::string(200, 'm') + "...\n"), std::string::npos);
  EXPECT_NE(ctx.find("- [pref] " + std::string(200, 'p') + "\n"), std::string::npos);
}

// A manual reflection through the real /chat: its thread, its prompt and
// the config_set tool offered to the model.
TEST(ReflectionEndToEnd, ManualReflectionCreatesItsThread) {
  TaskServer s;
  s.model_.Push(testing_support::TextReply("Reflected."));
  auto r = std::make_shared<ReflectionScheduler>(Settings(), services::NewChatCallerForURL(s.ChatURL()));
  r->SetDatabase(s.db_);
  ASSERT_FALSE(r->Start());
  ASSERT_FALSE(r->TriggerReflection());
  ASSERT_TRUE(TaskServer::WaitFor([&] { return s.model_.Count() >= 1; }));
  ASSERT_TRUE(r->WaitIdle(std::chrono::seconds(20)));
  auto row = s.db_->QueryRow("SELECT id, title FROM threads WHERE type = 'reflection'");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_TRUE(RE2::FullMatch((**row).Text(0), "reflection_[0-9]+"));
  EXPECT_EQ((**row).Text(1), "Self-Reflection (manual)");
  auto req = s.model_.Bodies().at(0);
  std::vector<std::string> tools;
  for (const auto& t : req["tools"]) tools.push_back(t["function"]["name"]);
  EXPECT_NE(std::find(tools.begin(), tools.end(), "config_set"), tools.end());
  std::string all = req["messages"].dump();
  EXPECT_NE(all.find("You are performing a self-reflection session."), std::string::npos);
  auto msgs = s.db_->QueryRow("SELECT COUNT(*) FROM messages WHERE thread_id = ?", {db::V((**row).Text(0))});
  EXPECT_GE((**msgs).Int(0), 2);
  r->Shutdown();
}

}  // namespace
}  // namespace tolvex::reflection

namespace tolvex::reflection {
namespace {

// A /config restart while a periodic reflection is in progress does not
// wait for it; the reflection runs to its end and the old loop with it.
TEST(ReflectionLifecycle, StopDoesNotWaitForAPeriodicReflection) {
  auto caller = std::make_shared<CountingCaller>();
  caller->hold = true;
  auto settings = Settings();
  settings.interval = "20ms";
  auto r = std::make_shared<ReflectionScheduler>(settings, caller);
  ASSERT_FALSE(r->Start());
  ASSERT_TRUE(caller->WaitCalls(1));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    r->Stop();
    ASSERT_FALSE(r->UpdateConfig(settings));
    ASSERT_FALSE(r->Start());
    r->Stop();
    stopped = true;
  });
  EXPECT_TRUE(TaskServer::WaitFor([&] { return stopped.load(); }, std::chrono::seconds(10)))
      << "Stop waited for the reflection in progress";
  caller->Release();
  stopper.join();
  r->Shutdown();
  EXPECT_FALSE(r->IsRunning());
}

// A stop while chat events arrive ends: the bus waits for the delivery
// under way, which must not be waiting for the stop itself. (The stops run
// on a thread of their own; a stop that never ends fails the program here,
// as nothing can end it.)
TEST(ReflectionLifecycle, AStopWhileChatEventsArriveEnds) {
  auto settings = Settings();
  settings.conversation_min = 1000000;
  auto r = std::make_shared<ReflectionScheduler>(settings, std::make_shared<CountingCaller>());
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    while (publishing) PublishChat("chat");
  });
  std::atomic<int> rounds{0};
  std::thread stopper([&] {
    for (int i = 0; i < 200; ++i) {
      if (r->Start()) break;
      // Until the scheduler has had one of the events: its delivery runs.
      TaskServer::WaitFor([&] { return r->GetStatus()["conversation_count"].get<int64_t>() > 0; },
                          std::chrono::seconds(5));
      r->Stop();
      rounds = i + 1;
    }
  });
  if (!TaskServer::WaitFor([&] { return rounds.load() == 200; }, std::chrono::seconds(120))) {
    ADD_FAILURE() << "a stop never ended after " << rounds.load()
                  << " rounds (it waits for a delivery that waits for it)";
    std::fflush(stdout);
    std::_Exit(1);
  }
  stopper.join();
  publishing = false;
  publisher.join();
  r->Shutdown();
}

}  // namespace
}  // namespace tolvex::reflection
