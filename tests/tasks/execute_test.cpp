// Task runs through the real /chat with the scripted model: waiting,
// streamed and background runs, their task rows, threads and results, and
// failed runs (a failing model, a stream that reports an error).
#include <gtest/gtest.h>

#include <atomic>

#include "events/bus.h"
#include "harness.h"
#include "re2/re2.h"

namespace tolvex::testing_support {
namespace {

using tasks::TaskService;

// The model's work for a task: mark it completed with a result, then a
// closing text.
void ScriptCompletion(FakeModel& m, const std::string& id, const std::string& lead = "") {
  Json args{{"task_id", id}, {"status", "completed"}, {"result", Json{{"summary", "ok"}}}};
  // The lead text and the tool call travel in one model reply, so a streamed run shows the text
  // before the tool is used.
  m.Push((lead.empty() ? "" : TextChunk(lead)) + ToolReply("update_task", args));
  // This answers the request that carries the tool's result. A scripted task run therefore uses up
  // two model replies, which matters to tests that count requests.
  m.Push(TextReply("Done."));
}

// Each user message overwrites the one before, so the last one wins. Content may be a plain string
// or an array of parts, whose texts are joined; a request without a user message gives an empty
// string.
std::string LastUserText(const Json& request) {
  std::string text;
  for (const auto& msg : request["messages"]) {
    if (msg.value("role", "") != "user") continue;
    if (msg["content"].is_string()) {
      text = msg["content"];
    } else if (msg["content"].is_array()) {
      // The parts are appended, so without this the text of an earlier user message would stay in
      // front.
      text.clear();
      for (const auto& part : msg["content"]) text += part.value("text", "");
    }
  }
  return text;
}

// Each test gets its own server and database, so model replies and task rows do not carry over
// from one test to the next.
class ExecuteTest : public ::testing::Test {
 protected:
  TaskServer s_;
  Context ctx_ = Context::Background();
};

TEST_F(ExecuteTest, SyncRunMakesThreadAndReportsStoredOutcome) {
  std::string id = s_.MakeTask("Sync job", "count to three");
  ScriptCompletion(s_.model_, id);
  // With sync set the call returns after the run has ended. parent-1 is only a name here: no such
  // thread was created, yet the new thread's row must still record it as its parent.
  auto r = s_.service_->Execute(ctx_, Json{{"task_id", id}, {"sync", true}, {"_thread_id", "parent-1"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["status"], "completed");
  EXPECT_EQ((*r)["message"], "Task 'Sync job' completed synchronously");
  EXPECT_EQ((*r)["result"], (Json{{"summary", "ok"}}));
  std::string thread = (*r)["thread_id"];
  // The run's thread id is built from the task id and a number, and the task row must point to the
  // same thread.
  EXPECT_TRUE(RE2::FullMatch(thread, "task_" + id + "_[0-9]+")) << thread;
  EXPECT_EQ(s_.Column(id, "thread_id"), thread);

  auto row = s_.db_->QueryRow("SELECT title, type, parent_id, metadata FROM threads WHERE id = ?", {db::V(thread)});
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((**row).Text(0), "Task Execution: Sync job");
  EXPECT_EQ((**row).Text(1), "task");
  EXPECT_EQ((**row).Text(2), "parent-1");
  // The metadata is compared as stored text, so a change in spacing or an added key fails here
  // too.
  EXPECT_EQ((**row).Text(3), "{\"task_id\":\"" + id + "\"}");

  // The model saw the autonomous prompt, and the update_task call ran.
  auto reqs = s_.model_.Bodies();
  ASSERT_GE(reqs.size(), 1u);
  std::string prompt = LastUserText(reqs[0]);
  // Comparing with BuildPrompt shows that the prompt arrives unchanged; the search below pins the
  // instruction that makes the model report completion.
  EXPECT_EQ(prompt, TaskService::BuildPrompt(id, "Sync job", "count to three"));
  EXPECT_NE(prompt.find("5. When done: call update_task with task_id=\"" + id +
                        "\" and status=\"completed\" with brief results."),
            std::string::npos);

  // The task's view now carries the run's trajectory.
  auto got = s_.service_->Get(ctx_, Json{{"task_id", id}});
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->contains("trajectory"));
  EXPECT_GE((*got)["trajectory"].size(), 3u);

  // A completed task does not run again.
  auto again = s_.service_->Execute(ctx_, Json{{"task_id", id}, {"sync", true}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "task is not in pending or failed state (current: completed)");
}

// The end of the chat does not complete a task. The outcome is read from the task row, and with no
// update_task call that row still says running and has no result, which is reported as an empty
// object.
TEST_F(ExecuteTest, SyncRunWithoutUpdateStaysRunning) {
  std::string id = s_.MakeTask("Idle job");
  s_.model_.Push(TextReply("Working..."));
  auto r = s_.service_->Execute(ctx_, Json{{"task_id", id}, {"sync", true}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["status"], "running");
  EXPECT_EQ((*r)["result"], Json::object());
  EXPECT_EQ(s_.Column(id, "status"), "running");
}

TEST_F(ExecuteTest, FailingModelFailsTheRun) {
  std::string id = s_.MakeTask("Doomed job");
  s_.model_.Push(testing_support::Reply::Failure(500, "upstream exploded"));
  auto r = s_.service_->Execute(ctx_, Json{{"task_id", id}, {"sync", true}});
  // A failed run is still an ok Result: the failure is told in status and message. An Error is
  // kept for runs that could not start, such as one on a completed task.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["status"], "failed");
  std::string msg = (*r)["message"];
  // rfind with position 0 matches only at the start, so a result of 0 means the text has this
  // prefix. The rest of the message comes from below and is left open.
  EXPECT_EQ(msg.rfind("Task 'Doomed job' execution failed: chat endpoint reported failure: ", 0), 0u) << msg;
  EXPECT_EQ(s_.Column(id, "status"), "failed");
  Json stored;
  ASSERT_TRUE(json::Parse(s_.Column(id, "result"), &stored));
  // The stored text begins with a capital letter, while the message above continues a sentence in
  // lower case.
  EXPECT_EQ(stored["error"].get<std::string>().rfind("Chat endpoint reported failure: ", 0), 0u) << stored;

  // A failed task runs again (in a later second: the task thread's id
  // carries the second).
  int64_t first = Time::Now().Unix();
  ASSERT_TRUE(TaskServer::WaitFor([&] { return Time::Now().Unix() != first; }));
  // The failed run used up its single reply, so the queue is empty and the second run needs a
  // script of its own.
  ScriptCompletion(s_.model_, id);
  auto again = s_.service_->Execute(ctx_, Json{{"task_id", id}, {"sync", true}});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ((*again)["status"], "completed");
}

TEST_F(ExecuteTest, UnreachableChatFailsTheRun) {
  // A second service over the same database, whose chat URL is meant to refuse connections. It
  // finds the task made through the fixture's service because both read the same table.
  auto svc = std::make_shared<TaskService>(s_.db_, services::NewChatCallerForURL("http://127.0.0.1:1/chat"));
  std::string id = s_.MakeTask("Lonely job");
  auto r = svc->Execute(ctx_, Json{{"task_id", id}, {"sync", true}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["status"], "failed");
  // The wording differs from that of a reachable endpoint that reports a failure, so the two
  // causes can be told apart.
  EXPECT_NE((*r)["message"].get<std::string>().find("failed to call chat endpoint: "), std::string::npos);
  EXPECT_NE(s_.Column(id, "result").find("Failed to call chat endpoint: "), std::string::npos);
}

// A plain TEST, because the time limit has to be given to the server's constructor and the fixture
// builds its server with default options.
TEST(ExecuteTimeout, RunsPastTheirLimitFail) {
  TaskService::Options opts;
  opts.run_timeout = std::chrono::milliseconds(400);
  TaskServer s(opts);
  for (bool streamed : {false, true}) {
    std::string id = s.MakeTask(streamed ? "Slow stream" : "Slow job");
    // The held reply sends some text and then stays open, so it is the 400 ms limit that has to
    // end the run. Both ways of running are tried, as each has its own path to the failed status.
    s.model_.Push({TextChunk("thinking"), /*hold=*/true});
    // The streamed run gets no callback here, so it also has to work without a listener.
    Result<Json> r = streamed ? s.service_->ExecuteStreaming(Context::Background(), Json{{"task_id", id}}, nullptr)
                              : s.service_->Execute(Context::Background(), Json{{"task_id", id}, {"sync", true}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)["status"], "failed") << streamed;
    EXPECT_EQ(s.Column(id, "status"), "failed") << streamed;
  }
}

TEST_F(ExecuteTest, StreamedRunRelaysProgressAndText) {
  std::string id = s_.MakeTask("Stream job");
  ScriptCompletion(s_.model_, id, "Working... ");
  std::vector<tools::ToolStreamEvent> events;
  auto r = s_.service_->ExecuteStreaming(ctx_, Json{{"task_id", id}},
                                         [&](const tools::ToolStreamEvent& e) { events.push_back(e); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["status"], "completed");
  EXPECT_EQ((*r)["message"], "Task 'Stream job' completed");
  // The response joins the text of both model turns: the lead "Working... " and the closing
  // "Done.".
  EXPECT_EQ((*r)["response"], "Working... Done.");
  EXPECT_EQ((*r)["result"], (Json{{"summary", "ok"}}));

  std::vector<std::string> seen;
  // Flattens an event to type, content and, if set, progress, so whole sequences can be compared.
  // An event of type progress at 0.1 becomes "progress:Starting task execution...:0.1", while a
  // log event has no number at its end.
  for (const auto& e : events) {
    std::string p = e.progress ? ":" + json::FormatVFloat(*e.progress) : "";
    seen.push_back(e.type + ":" + e.content + p);
  }
  std::vector<std::string> want = {"progress:Starting task execution...:0.1",
                                   "log:Executing task: Stream job",
                                   "progress:Thread created, starting agent...:0.2",
                                   "progress:Connecting to agent...:0.3",
                                   "progress:Agent executing task...:0.4",
                                   "chunk:Working... ",
                                   "log:Using tool: update_task"};
  // The range built below reads want.size() entries, so a shorter list has to stop the test first.
  ASSERT_GE(seen.size(), want.size());
  // Only the opening seven events are fixed in order. The later ones are looked up by presence,
  // apart from the last, which must report full progress.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + want.size()), want);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "log:Tool completed"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "chunk:Done."), seen.end());
  EXPECT_EQ(seen.back(), "progress:Task completed:1");
}

TEST_F(ExecuteTest, StreamedRunWithFailingModelFails) {
  std::string id = s_.MakeTask("Stream doom");
  s_.model_.Push(testing_support::Reply::Failure(500, "nope"));
  std::vector<tools::ToolStreamEvent> events;
  auto r = s_.service_->ExecuteStreaming(ctx_, Json{{"task_id", id}},
                                         [&](const tools::ToolStreamEvent& e) { events.push_back(e); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["status"], "failed");
  EXPECT_EQ(s_.Column(id, "status"), "failed");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "error");
  // The closing success event must not be sent on a failed run, neither last nor earlier.
  for (const auto& e : events) EXPECT_NE(e.content, "Task completed");
}

TEST_F(ExecuteTest, BackgroundRunReportsToIdleParentThroughChat) {
  // The parent thread exists (a conversation that made the task).
  auto parent = s_.saver_->CreateThread("parent conversation");
  ASSERT_TRUE(parent.ok());
  std::string id = s_.MakeTask("Background job");
  // Replies are used in the order pushed: two for the task's own run, and the third, pushed below,
  // for the conversation that delivers the result.
  ScriptCompletion(s_.model_, id);
  // The answer streams in two parts: the chat route writes the first to the
  // delivery's connection while the conversation still runs.
  s_.model_.Push(testing_support::Reply(TextChunk("Noted "))
                     .Then(TextChunk("the result.") + FinishChunk("stop") + kDone, std::chrono::milliseconds(600)));
  // Without sync the call returns as soon as the run is under way, so the status here is running,
  // whatever the outcome.
  auto r = s_.service_->Execute(ctx_, Json{{"task_id", id}, {"_thread_id", *parent}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["status"], "running");
  EXPECT_EQ((*r)["message"],
            "Task 'Background job' is now being executed in the background. Results will be "
            "reported back automatically when complete.");
  // Delivery starts a conversation on the parent: the model's third request.
  ASSERT_TRUE(TaskServer::WaitFor([&] { return s_.model_.Count() >= 3; }));
  // Index 2 is the third request. The result reaches the parent's model as user text.
  std::string delivered = LastUserText(s_.model_.Bodies()[2]);
  EXPECT_NE(delivered.find("[Background Task Results]"), std::string::npos) << delivered;
  EXPECT_NE(delivered.find("\"Background job\" (task " + id + "): COMPLETED"), std::string::npos) << delivered;
  // The row is already final when the delivery begins, so this needs no wait of its own.
  EXPECT_EQ(s_.Column(id, "status"), "completed");
  // The delivering conversation runs to its end although the delivery does
  // not wait for it: the answer is saved on the parent thread.
  EXPECT_TRUE(TaskServer::WaitFor([&] {
    auto msgs = s_.saver_->GetThreadMessages(*parent);
    // A failed read counts as not yet, so the polling goes on.
    if (!msgs.ok()) return false;
    for (const auto& m : *msgs) {
      // The content is searched in its JSON form, so the check holds for a string as well as for
      // parts. Both halves of the answer have to be there, joined.
      if (m.role == "assistant" && m.content->dump().find("Noted the result.") != std::string::npos) return true;
    }
    return false;
  })) << "the delivered result's conversation was cut short";
}

TEST_F(ExecuteTest, BackgroundFailureReachesActiveParentAsFailed) {
  std::string parent = "parent-active";
  // With the parent marked active, the result is left in that thread's collector instead of
  // starting a new conversation on it. The mark has to be set before the run can end.
  stream::MarkThreadActive(parent);
  std::string id = s_.MakeTask("Bad background");
  s_.model_.Push(testing_support::Reply::Failure(500, "broken"));
  auto r = s_.service_->Execute(ctx_, Json{{"task_id", id}, {"_thread_id", parent}});
  ASSERT_TRUE(r.ok());
  // The collector may only be read once the background run has finished, or Drain could come too
  // early and find nothing.
  ASSERT_TRUE(s_.service_->WaitIdle(std::chrono::seconds(20)));
  auto c = stream::GetCollector(parent);
  ASSERT_TRUE(c);
  auto results = c->Drain();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, "failed");
  // The collector gets the bare cause, without the "Task ... execution failed" lead that a waiting
  // caller sees.
  EXPECT_EQ(results[0].error.rfind("chat endpoint reported failure: ", 0), 0u) << results[0].error;
  EXPECT_EQ(s_.Column(id, "status"), "failed");
  stream::MarkThreadIdle(parent);
}

TEST_F(ExecuteTest, RouteStartsBackgroundRunWithoutParent) {
  std::string id = s_.MakeTask("Route job");
  ScriptCompletion(s_.model_, id);
  auto r = s_.Call("POST", "/tasks/" + id + "/execute");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Body()["status"], "running");
  // Once the service is idle, a delivery would have had its chance, which gives weight to the
  // count of exactly two requests below.
  ASSERT_TRUE(s_.service_->WaitIdle(std::chrono::seconds(20)));
  EXPECT_EQ(s_.Column(id, "status"), "completed");
  EXPECT_EQ(s_.model_.Count(), 2u) << "no delivery without a parent thread";
}

// Eight threads start the same task at once. The step from pending to running has to be a single
// claim: one call wins and the other seven find the task running.
TEST_F(ExecuteTest, ConcurrentStartsRunATaskOnce) {
  std::string id = s_.MakeTask("Contended");
  std::atomic<int> started{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto r = s_.service_->Execute(Context::Background(), Json{{"task_id", id}});
      if (r.ok()) {
        ++started;
      } else if (r.error().message() == "task is not in pending or failed state (current: running)") {
        // A refusal for another reason adds to neither counter, so the expected 1 and 7 also catch
        // unexpected errors.
        ++refused;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  // The winner's run goes on in the background after the joins, so it is awaited before the
  // fixture is torn down.
  ASSERT_TRUE(s_.service_->WaitIdle(std::chrono::seconds(20)));
}

TEST_F(ExecuteTest, ToolsThroughTheRegistry) {
  // The registry is shared by the whole process; the fixture's server has bound the task tools in
  // it to its own service.
  auto tool = tools::GetTool("execute_task");
  ASSERT_TRUE(tool.ok());
  EXPECT_TRUE(tools::IsStreamingTool("execute_task"));
  EXPECT_FALSE(tools::IsStreamingTool("create_task"));
  Json res;
  auto create = tools::GetTool("create_task");
  // Execute returns an Error that tests false on success, so ASSERT_FALSE means the call worked.
  // The answer comes back through the last argument.
  ASSERT_FALSE((*create)->Execute(ctx_, Json{{"title", "via tool"}, {"_thread_id", "t-1"}}, res));
  std::string id = res["task_id"];
  Json none;
  Error err = (*tool)->Execute(ctx_, Json{{"task_id", "task_none"}}, none);
  EXPECT_EQ(err.message(), "task not found");
  // update_task accepts "running", outside its schema's list.
  auto update = tools::GetTool("update_task");
  Json up;
  ASSERT_FALSE((*update)->Execute(ctx_, Json{{"task_id", id}, {"status", "running"}}, up));
  EXPECT_EQ(s_.Column(id, "status"), "running");
  Json listed;
  ASSERT_FALSE((*tools::GetTool("list_tasks"))->Execute(ctx_, Json::object(), listed));
  // The database is new for this test, so the one task made above is the whole list.
  EXPECT_EQ(listed["count"], 1);
  // Registering again leaves one tool per name.
  size_t before = tools::DefaultRegistry().ListToolNames().size();
  tasks::RegisterTaskTools(tools::DefaultRegistry(), s_.service_);
  EXPECT_EQ(tools::DefaultRegistry().ListToolNames().size(), before);
}

}  // namespace
}  // namespace tolvex::testing_support

namespace tolvex::testing_support {
namespace {

// TASK events of the store and of runs.
class TaskEvents {
 public:
  TaskEvents() {
    events::SubscriptionFilters f;
    f.categories = {"TASK"};
    // The callback writes to this object, so the subscription must not outlive it; the destructor
    // ends it by the id kept here.
    auto id = events::GetEventBus().SubscribeFunc(f, [this](const events::EventPtr& ev) {
      std::lock_guard<std::mutex> lk(mu_);
      seen_.push_back(ev);
    });
    EXPECT_TRUE(id.ok());
    if (id.ok()) id_ = *id;
  }
  ~TaskEvents() { (void)events::GetEventBus().UnsubscribeFunc(id_); }
  // Returns a copy of the matches taken under the lock, so the caller can look at them while more
  // events arrive. An empty task_id matches every task, which task_listed needs.
  std::vector<events::EventPtr> Of(const std::string& type, const std::string& task_id) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<events::EventPtr> out;
    for (const auto& e : seen_) {
      if (e->type == type && (task_id.empty() || e->task_id == task_id)) out.push_back(e);
    }
    return out;
  }

 private:
  std::string id_;
  // Guards seen_, which the bus callback fills while the test reads it.
  std::mutex mu_;
  std::vector<events::EventPtr> seen_;
};

TEST(TaskEventsTest, StoreAndRunEvents) {
  TaskServer s;
  // Declared after the server, so it is destroyed first and has unsubscribed before the server
  // shuts down.
  TaskEvents evs;
  Context ctx = Context::Background();
  auto created = s.service_->Create(ctx, Json{{"title", "Evented"}, {"priority", 3}, {"_thread_id", "th-9"}});
  ASSERT_TRUE(created.ok());
  std::string id = (*created)["task_id"];
  ASSERT_TRUE(s.service_->List(ctx, Json{{"type", "once"}}).ok());
  ASSERT_TRUE(s.service_->Update(ctx, Json{{"task_id", id}, {"status", "completed"}, {"title", "E2"}}).ok());
  ASSERT_FALSE(s.service_->Update(ctx, Json{{"task_id", id}}).ok());  // a failure publishes nothing
  // Events may arrive after the call that caused them, so the test waits for the later one before
  // it looks at task_created.
  ASSERT_TRUE(TaskServer::WaitFor([&] { return !evs.Of("task_updated", id).empty(); }));
  auto c = evs.Of("task_created", id);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]->thread_id, "th-9");
  EXPECT_EQ(c[0]->level, "info");
  EXPECT_EQ(c[0]->data.get(), (Json{{"priority", 3}, {"title", "Evented"}, {"type", "once"}}));
  ASSERT_TRUE(TaskServer::WaitFor([&] { return !evs.Of("task_listed", "").empty(); }));
  auto l = evs.Of("task_listed", "");
  EXPECT_EQ(l[0]->level, "debug");
  // The filter that was not given is reported as "all", not left out.
  EXPECT_EQ(l[0]->data.get()["filters"], (Json{{"status", "all"}, {"type", "once"}}));
  auto u = evs.Of("task_updated", id);
  ASSERT_EQ(u.size(), 1u);
  // The request changes two fields, yet the number reported is 3.
  EXPECT_EQ(u[0]->data.get(), (Json{{"status", "completed"}, {"updates", 3}}));

  // A background run without a parent publishes task_executed, no
  // task_completed; with a parent it publishes both.
  std::string lone = s.MakeTask("Lone");
  // Plain text with no tool call: the run ends, but the task row is left at running.
  s.model_.Push(TextReply("ok"));
  ASSERT_TRUE(s.service_->Execute(ctx, Json{{"task_id", lone}}).ok());
  ASSERT_TRUE(s.service_->WaitIdle(std::chrono::seconds(20)));
  std::string child = s.MakeTask("Child");
  s.model_.Push(TextReply("ok"));
  // An active parent takes the result in its collector, so no delivering conversation asks the
  // model for a reply that was not scripted.
  stream::MarkThreadActive("p-77");
  ASSERT_TRUE(s.service_->Execute(ctx, Json{{"task_id", child}, {"_thread_id", "p-77"}}).ok());
  ASSERT_TRUE(s.service_->WaitIdle(std::chrono::seconds(20)));
  stream::MarkThreadIdle("p-77");
  ASSERT_TRUE(TaskServer::WaitFor([&] { return !evs.Of("task_completed", child).empty(); }));
  EXPECT_EQ(evs.Of("task_executed", lone).size(), 1u);
  EXPECT_EQ(evs.Of("task_executed", lone)[0]->data.get(), (Json{{"status", "running"}}));
  auto done = evs.Of("task_completed", child);
  // The status here tells how the run ended: it is completed although the model did not call
  // update_task.
  EXPECT_EQ(done[0]->data.get(), (Json{{"parent_thread_id", "p-77"}, {"status", "completed"}, {"title", "Child"}}));
  // Checked last, after the child's event has arrived, so that an event wrongly sent for the
  // earlier run would have had time to show up.
  EXPECT_TRUE(evs.Of("task_completed", lone).empty());
}

}  // namespace
}  // namespace tolvex::testing_support
