// The scheduler: lifecycle and routes, the due-task query (instants, the
// 10-second guard), single flight, restarts that leave one ticker, and a due
// task picked up through the real /chat exactly once.
#include <gtest/gtest.h>

#include <atomic>

#include "autonomy/capability.h"
#include "re2/re2.h"
#include "scheduler/scheduler.h"
#include "scheduler/section/section.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tasks/harness.h"
#include "tasks/store_util.h"
#include <set>

namespace tolvex::scheduler {
namespace {

using json::Json;
using testing_support::TaskServer;

// A self-caller that counts calls and answers 200 at once (or fails).
class CountingCaller : public services::ChatSelfCaller {
 public:
  Result<http::ClientResponse> PostChat(const Context&, const std::string& body, bool,
                                        std::chrono::milliseconds) override {
    // The call is recorded before the error is returned, so tests count attempts, not successes.
    // The counter is atomic and can be read without the mutex; the list of bodies needs it.
    ++calls;
    std::lock_guard<std::mutex> lk(mu);
    bodies.push_back(body);
    return Error::New("Post \"http://127.0.0.1:1/chat\": connection refused");
  }
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> bodies;
};

// The lambda reads the member anew for each request, so a test can start with a null scheduler and
// assign one later without registering the routes again. It holds this object's address, so a
// Routed must stay where it was built. Members are destroyed in reverse order: the router goes
// before the refused-request record it was registered with.
struct Routed {
  db::RefusedRequests refused;
  http::Router router;
  std::shared_ptr<Scheduler> current;
  Routed() {
    RegisterRoutes(
        router, [this] { return current; }, refused);
  }
  std::pair<int, std::string> Call(const char* method, const char* path) {
    http::Request r;
    r.method = method;
    r.path = path;
    http::RecordingWriter w;
    router.Serve(w, r);
    return {w.Status(), w.body()};
  }
};

TEST(SchedulerPrompt, TextIsExact) {
  // This counts bytes, not characters. An edit that changes the length of the prompt fails here,
  // so the number has to move together with the text.
  EXPECT_EQ(std::string(kSchedulerPrompt).size(), 765u);
  EXPECT_EQ(std::string(kSchedulerPrompt).substr(std::string(kSchedulerPrompt).size() - 10), "Begin now.");
}

TEST(SchedulerRoutes, BeforeCreationAndStopped) {
  Routed rt;
  auto [st, body] = rt.Call("GET", "/scheduler/status");
  EXPECT_EQ(st, 200);
  // The whole body is compared as text, so key order and the trailing newline are part of what
  // clients get. With no scheduler the status route still answers 200, with zero values, while the
  // routes in the loop below answer 503.
  EXPECT_EQ(body,
            "{\"running\":false,\"uptime\":\"0s\",\"tick_count\":0,\"last_tick\":\"0001-01-01T00:00:00Z\","
            "\"start_time\":\"0001-01-01T00:00:00Z\"}\n");
  for (auto [m, p] : {std::pair{"POST", "/scheduler/trigger"}, std::pair{"POST", "/scheduler/start"},
                      std::pair{"POST", "/scheduler/stop"}, std::pair{"GET", "/scheduler/jobs"}}) {
    auto [s, b] = rt.Call(m, p);
    EXPECT_EQ(s, 503) << p;
    EXPECT_EQ(b, "Scheduler not initialized\n") << p;
  }
  // There is still no scheduler at this point, so getting 405 rather than 503 shows that the
  // method is checked first.
  EXPECT_EQ(rt.Call("POST", "/scheduler/status").first, 405);
  EXPECT_EQ(rt.Call("GET", "/scheduler/trigger").second, "Method not allowed\n");

  auto caller = std::make_shared<CountingCaller>();
  rt.current = std::make_shared<Scheduler>(Settings{false, "1h", 100}, caller);
  EXPECT_EQ(rt.Call("POST", "/scheduler/trigger"),
            (std::pair<int, std::string>{400, "{\"error\":\"scheduler is not running\"}\n"}));
  // Starting a disabled scheduler is not an error: the route answers 200 with its success message,
  // and a client has to read status.running to learn that no loop runs.
  auto started = rt.Call("POST", "/scheduler/start");
  EXPECT_EQ(started.first, 200);
  Json j;
  ASSERT_TRUE(json::Parse(started.second, &j));
  EXPECT_EQ(j["message"], "Scheduler started successfully");
  EXPECT_EQ(j["status"]["running"], false) << "disabled settings do not start";
  // A scheduler that exists but is stopped reports an empty uptime, unlike the "0s" given when
  // there is none.
  EXPECT_EQ(j["status"]["uptime"], "");
  // SetDatabase was not called on this scheduler. That is a different case from having no
  // scheduler, which gave 503 for the same path above.
  EXPECT_EQ(rt.Call("GET", "/scheduler/jobs").first, 500) << "no database";
  EXPECT_EQ(rt.Call("POST", "/scheduler/stop").first, 200);
}

TEST(SchedulerLifecycle, UpdateStartStopAndTicks) {
  auto caller = std::make_shared<CountingCaller>();
  Scheduler s(Settings{true, "1h", 100}, caller);
  // The scheduler is still stopped, so this refusal comes from the interval itself and not from
  // the running check exercised below.
  EXPECT_EQ(s.UpdateConfig(true, "soon", 5).message(), "invalid interval 'soon': time: invalid duration \"soon\"");
  ASSERT_FALSE(s.Start());
  EXPECT_TRUE(s.IsRunning());
  // "2h" is a valid interval, so what is refused here is the change while running.
  EXPECT_EQ(s.UpdateConfig(true, "2h", 5).message(), "cannot update config while scheduler is running - stop it first");
  ASSERT_FALSE(s.TriggerTick());
  ASSERT_FALSE(s.TriggerTick());  // counted even while the first dispatch may be in flight
  ASSERT_TRUE(s.WaitIdle(std::chrono::seconds(10)));
  Json st = s.GetStatus();
  EXPECT_EQ(st["tick_count"], 2);
  std::string last = st["last_tick"];
  EXPECT_NE(last, "0001-01-01T00:00:00Z");
  // Both ticks are counted, but only one dispatch runs at a time. If the first call is over when
  // the second tick comes there are 2 calls; if it is still in flight the second is skipped and
  // there is 1.
  EXPECT_GE(caller->calls.load(), 1);
  EXPECT_LE(caller->calls.load(), 2);
  ASSERT_FALSE(s.Start());  // running: nothing changes
  // A start from the stopped state brings the count to 0, as shown further down; the 2 kept here
  // proves this call left the running loop alone.
  EXPECT_EQ(s.GetStatus()["tick_count"], 2);
  s.Stop();
  EXPECT_FALSE(s.IsRunning());
  EXPECT_EQ(s.GetStatus()["uptime"], "");
  ASSERT_FALSE(s.UpdateConfig(true, "90m", 7));
  ASSERT_FALSE(s.Start());
  Json again = s.GetStatus();
  EXPECT_EQ(again["tick_count"], 0) << "a start resets the count";
  EXPECT_EQ(again["last_tick"], last) << "and keeps the last tick";
  // A dispatch's body.
  std::lock_guard<std::mutex> lk(caller->mu);
  // The lock is declared after the scheduler, so it is released before the scheduler, which is
  // running again, is destroyed.
  Json body;
  ASSERT_TRUE(json::Parse(caller->bodies.at(0), &body));
  EXPECT_EQ(body["message"], kSchedulerPrompt);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["source"], "task");
  EXPECT_TRUE(RE2::FullMatch(body["thread_id"].get<std::string>(), "scheduler_[0-9]+"));
}

TEST(SchedulerLifecycle, TestModeNeverDispatches) {
  auto cfg = config::DefaultAgentConfig();
  cfg.test_mode = true;
  config::GetConfig().Set(cfg);
  auto caller = std::make_shared<CountingCaller>();
  Scheduler s(Settings{true, "1h", 100}, caller);
  ASSERT_FALSE(s.Start());
  ASSERT_FALSE(s.TriggerTick());
  // Test mode holds back the dispatch, not the tick, so the count still rises.
  EXPECT_EQ(s.GetStatus()["tick_count"], 1);
  EXPECT_EQ(caller->calls.load(), 0);
  // The configuration is shared by the whole process, so the defaults are put back for the tests
  // that run after this one.
  config::GetConfig().Set(config::DefaultAgentConfig());
}

TEST(SchedulerLifecycle, RestartsLeaveOneTickerAndStopJoins) {
  auto caller = std::make_shared<CountingCaller>();
  Scheduler::Options opts;
  // A short check interval lets loops wake up in the middle of the restarts below.
  opts.check_interval = std::chrono::milliseconds(5);
  auto s = std::make_shared<Scheduler>(Settings{true, "1h", 100}, caller, opts);
  // The count of live loops is shared by all schedulers in the process, so the test compares with
  // a starting value instead of 0.
  int base = Scheduler::LoopsAlive();
  std::vector<std::thread> ts;
  // Four threads of 25 rounds make 100 restarts that overlap. The results of the update and start
  // are ignored because another thread may have started the scheduler since this thread's stop,
  // and then the update is rightly refused.
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 25; ++k) {
        s->Stop();
        (void)s->UpdateConfig(true, "1h", 100);
        (void)s->Start();
      }
    });
  }
  for (auto& t : ts) t.join();
  (void)s->Start();
  EXPECT_TRUE(s->IsRunning());
  EXPECT_EQ(Scheduler::LoopsAlive(), base + 1);
  s->Stop();
  // The count is read straight after Stop, with no polling, so a loop that outlived the call would
  // show here.
  EXPECT_EQ(Scheduler::LoopsAlive(), base) << "Stop waits for its loop";
}

// While the database refuses writes (its log was lost under it) a dispatch
// rests: no thread, no conversation, and one line however many ticks come.
// Nothing stops for good: over a database that accepts writes the next
// tick dispatches.
TEST(SchedulerLifecycle, RestsWhileTheDatabaseRefusesWrites) {
  test_support::TempDir dir;
  auto refusing = migrations::InitDBAt(dir.File("refusing.db"));
  auto accepting = migrations::InitDBAt(dir.File("accepting.db"));
  ASSERT_TRUE(refusing.ok() && accepting.ok());
  // A result of 0 also proves that the log file existed, so the database really had a write-ahead
  // log to lose while open.
  ASSERT_EQ(::unlink(dir.File("refusing.db-wal").c_str()), 0);
  ASSERT_TRUE((*refusing)->WriteRefusal());
  auto caller = std::make_shared<CountingCaller>();
  Scheduler s(Settings{true, "1h", 100}, caller);
  s.SetDatabase(*refusing);
  // The capture begins after the setup, since the check below wants exactly one line and would
  // also count lines logged earlier.
  test_support::LogCapture log;
  // The dispatch is called directly because this scheduler is never started, and a manual tick is
  // refused while it is stopped.
  for (int i = 0; i < 5; ++i) s.CallOwnChat();
  ASSERT_TRUE(s.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(caller->calls.load(), 0);
  ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
  EXPECT_NE(log.Text().find("⏸️ The scheduler rests while the database refuses writes"), std::string::npos);

  // The same scheduler gets the other database, which shows that resting depends on the current
  // database and is not remembered.
  s.SetDatabase(*accepting);
  s.CallOwnChat();
  ASSERT_TRUE(s.WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(caller->calls.load(), 1);
  auto threads = (*accepting)->QueryRow("SELECT COUNT(*) FROM threads WHERE type = 'scheduler'");
  ASSERT_TRUE(threads.ok() && threads->has_value());
  // The caller used here fails and never touches a database, so the thread row was written by the
  // scheduler itself, and it stays after the failed call.
  EXPECT_EQ((**threads).Int(0), 1);
  (*refusing)->Close();
  (*accepting)->Close();
}

class DueTest : public ::testing::Test {
 protected:
  TaskServer s_;
  int64_t Due() {
    auto n = tasks::CountDueTasks(*s_.db_);
    EXPECT_TRUE(n.ok());
    // On a failed query the -1 matches no expected count, so the comparison in the test fails as
    // well.
    return n.ok() ? *n : -1;
  }
  std::string Add(const std::string& execute_at) {
    std::string id = s_.MakeTask("t");
    // The column is written directly, so the text is stored exactly as given, including text that
    // is no time at all.
    s_.db_->Exec("UPDATE tasks SET execute_at = ? WHERE id = ?", {db::V(execute_at), db::V(id)});
    return id;
  }
  // Writes the same instant with another offset: 0 with an offset of 3600 gives
  // 1970-01-01T01:00:00+01:00, which is still 1970-01-01T00:00:00Z.
  static std::string InZone(int64_t unix, int offset) {
    Time t = Time::FromUnixNanos(unix * 1000000000LL, false);
    t.utc_offset_seconds = offset;
    return FormatRFC3339(t);
  }
};

TEST_F(DueTest, InstantsWhateverTheForm) {
  int64_t now = Time::Now().Unix();
  EXPECT_EQ(Due(), 0);
  Add("tomorrow");                                                // unreadable: never due
  // One hour ahead written at -12:00 shows a clock 11 hours behind UTC, so comparing strings would
  // call it due.
  Add(InZone(now + 3600, -12 * 3600));                            // future, text sorts early
  Add(FormatStoredTime(Time::Now().Add(std::chrono::hours(3))));  // future, stored form
  EXPECT_EQ(Due(), 0);
  // A minute ago written at +14:00 shows a clock almost 14 hours ahead, so comparing strings would
  // miss it.
  std::string past = Add(InZone(now - 60, 14 * 3600));  // past, text sorts late
  EXPECT_EQ(Due(), 1);
  std::string z = Add("2020-01-15T09:00:00Z");
  EXPECT_EQ(Due(), 2);
  // Started 2 s ago and set pending again: not yet due; 20 s ago: due.
  s_.db_->Exec("UPDATE tasks SET executed_at = ? WHERE id = ?",
               {db::V(FormatStoredTime(Time::Now().Add(-std::chrono::seconds(2)))), db::V(past)});
  EXPECT_EQ(Due(), 1);
  // The offset is +05:30, so this text reads more than five hours ahead. The 10-second guard must
  // compare instants too, or the task would look as if it had just started.
  s_.db_->Exec("UPDATE tasks SET executed_at = ? WHERE id = ?",
               {db::V(InZone(now - 20, 5 * 3600 + 1800)), db::V(past)});
  EXPECT_EQ(Due(), 2);
  // Only pending tasks count; a recurring task's next_run counts too.
  s_.db_->Exec("UPDATE tasks SET status = 'completed' WHERE id = ?", {db::V(z)});
  EXPECT_EQ(Due(), 1);
  std::string rec = s_.MakeTask("r");
  s_.db_->Exec("UPDATE tasks SET next_run = ?, type = 'recurring', recurrence = 'daily' WHERE id = ?",
               {db::V(InZone(now - 5, 0)), db::V(rec)});
  // The two are the task from a minute ago and the recurring one, due for 5 seconds. The guard
  // counts from executed_at, so a next_run this recent is not held back.
  EXPECT_EQ(Due(), 2);
}

TEST_F(DueTest, QueryWalksOnlyTheIndexes) {
  std::string plan;
  auto err = s_.db_->Query(
      "EXPLAIN QUERY PLAN SELECT id FROM tasks INDEXED BY idx_tasks_pending_execute_due WHERE status = 'pending' "
      "AND julianday(execute_at) <= julianday('now')",
      {}, [&](const db::Row& r) {
        // SQLite puts the readable description of each plan step in the last column.
        plan += r.Text(r.size() - 1) + "\n";
        return true;
      });
  ASSERT_FALSE(err) << err.message();
  // SEARCH means that the index narrows the rows, where SCAN would walk all of them. INDEXED BY
  // makes the statement fail if the named index is missing or unusable, so renaming the index
  // breaks the query above first.
  EXPECT_NE(plan.find("SEARCH tasks USING INDEX idx_tasks_pending_execute_due"), std::string::npos) << plan;
  // A database without the indexes gets them on first use.
  s_.db_->Exec("DROP INDEX idx_tasks_pending_execute_due");
  EXPECT_EQ(Due(), 0);
  Add("2020-01-01 00:00:00");
  EXPECT_EQ(Due(), 1);
}

TEST_F(DueTest, JobsList) {
  Scheduler sched(Settings{true, "1h", 100}, std::make_shared<CountingCaller>());
  sched.SetDatabase(s_.db_);
  auto empty = sched.GetJobs();
  ASSERT_TRUE(empty.ok());
  // With no jobs the result is an empty array, not null.
  EXPECT_EQ(json::Marshal(*empty), "[]");
  std::string a = Add("2030-01-15T09:00:00Z");
  std::string rec = s_.MakeTask("recurring done");
  s_.db_->Exec("UPDATE tasks SET recurrence = '0 9 * * *', status = 'completed', description = NULL WHERE id = ?",
               {db::V(rec)});
  std::string done = s_.MakeTask("done");
  s_.db_->Exec("UPDATE tasks SET status = 'completed' WHERE id = ?", {db::V(done)});
  auto jobs = sched.GetJobs();
  ASSERT_TRUE(jobs.ok());
  // Three tasks exist. The pending one is listed although its time is years away, the completed
  // one with a recurrence stays, and the completed one without is left out.
  ASSERT_EQ(jobs->size(), 2u);
  // A set is used so that the test does not depend on the order of the jobs.
  std::set<std::string> ids;
  for (const auto& j : *jobs) ids.insert(j["id"]);
  EXPECT_EQ(ids, (std::set<std::string>{a, rec}));
  for (const auto& j : *jobs) {
    if (j["id"] == rec) {
      // A NULL column leaves its key out of the object.
      EXPECT_FALSE(j.contains("description"));
      EXPECT_EQ(j["recurrence"], "0 9 * * *");
      EXPECT_EQ(j["status"], "completed");
    } else {
      EXPECT_EQ(j["execute_at"], "2030-01-15T09:00:00Z");
    }
  }
}

// The whole road: a due task, the scheduler's dispatch through /chat, the
// model running it with execute_task, the task completed, and no second
// dispatch for it.
TEST(SchedulerEndToEnd, PicksADueTaskExactlyOnce) {
  TaskServer s;
  std::string id = s.MakeTask("Due job", "say hi");
  s.db_->Exec("UPDATE tasks SET execute_at = '2020-01-01T00:00:00Z' WHERE id = ?", {db::V(id)});
  // Scheduler conversation: run the task; the task's own conversation marks
  // it completed; then the scheduler's summary.
  s.model_.Push(testing_support::ToolReply("execute_task", Json{{"task_id", id}, {"sync", true}}));
  // The replies are used in the order pushed. With sync set, the scheduler's conversation waits
  // inside execute_task while the task's own conversation takes the second and third, so the
  // fourth goes back to the scheduler.
  s.model_.Push(testing_support::ToolReply(
      "update_task", Json{{"task_id", id}, {"status", "completed"}, {"result", Json{{"said", "hi"}}}}, "call_2"));
  s.model_.Push(testing_support::TextReply("Done."));
  s.model_.Push(testing_support::TextReply("Ran 1 task."));

  autonomy::CapabilityOptions opts;
  opts.caller = services::NewChatCallerForURL(s.ChatURL());
  // The 1h interval set below cannot pass during the test, so the task is picked up by the check
  // for due tasks. The 300 ms pause later covers about six such checks.
  opts.scheduler_options.check_interval = std::chrono::milliseconds(50);
  auto cap = autonomy::MakeAutonomyCapability(opts);
  services::Services svc;
  svc.db = s.db_;
  auto cfg = config::GetConfig().Get();
  cfg.section<scheduler::SchedulerConfig>() = scheduler::SchedulerConfig{true, "1h", 100};
  config::GetConfig().Set(cfg);
  cap->Provide(svc);
  cap->RegisterTools(svc);
  cap->Start(svc);
  auto sched = autonomy::SchedulerOf(*cap);
  ASSERT_TRUE(sched);
  ASSERT_TRUE(TaskServer::WaitFor([&] { return s.Column(id, "status") == "completed"; }));
  // The status turns to completed at the second of the four replies, while both conversations are
  // still going. Counting before they end would see too few model calls.
  ASSERT_TRUE(sched->WaitIdle(std::chrono::seconds(20)));
  // Several more check ticks pass; nothing is due any more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto n = s.db_->QueryRow("SELECT COUNT(*) FROM threads WHERE type = 'scheduler'");
  EXPECT_EQ((**n).Int(0), 1);
  auto runs = s.db_->QueryRow("SELECT COUNT(*) FROM threads WHERE type = 'task'");
  EXPECT_EQ((**runs).Int(0), 1);
  // One call for each pushed reply; a second dispatch would have asked the model again.
  EXPECT_EQ(s.model_.Count(), 4u);
  // The task's conversation is linked to the scheduler conversation's trace.
  auto linked = s.db_->QueryRow(
      "SELECT COUNT(*) FROM traces c JOIN traces p ON c.parent_trace_id = p.id WHERE c.thread_id LIKE 'task_%' "
      "AND p.thread_id LIKE 'scheduler_%'");
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  EXPECT_EQ((**linked).Int(0), 1);
  services::FeatureFlags f;
  cap->Features(f, svc);
  EXPECT_TRUE(f.Lit("Scheduler"));

  // A /config change that disables it stops the one loop; enabling again
  // leaves exactly one.
  int base = Scheduler::LoopsAlive();
  config::AgentConfig off = cfg;
  off.section<scheduler::SchedulerConfig>()->enabled = false;
  cap->Reconfigure({.before = cfg, .after = off, .given = {"scheduler"}});
  cap->Reconfigure({.before = off, .after = cfg, .given = {"scheduler"}});
  // The same enabling change arrives twice, and the second finds the scheduler already running and
  // must not add a loop.
  cap->Reconfigure({.before = off, .after = cfg, .given = {"scheduler"}});
  // Reconfiguring may leave work in the background, so it has to finish before the state is
  // checked.
  svc.background.Wait();
  EXPECT_TRUE(sched->IsRunning());
  // This starting value was taken with the loop already running, so one loop means the same count,
  // and the stop below brings it to one less.
  EXPECT_EQ(Scheduler::LoopsAlive(), base);
  cap->Stop();
  EXPECT_EQ(Scheduler::LoopsAlive(), base - 1);
}

}  // namespace
}  // namespace tolvex::scheduler
