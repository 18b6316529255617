/*
 * Runs a timer thread that looks for due tasks and hands them to the agent by posting a fixed
 * prompt to the server's own chat. TickerLoop and TriggerTick both end in CallOwnChat, which
 * checks the conditions, creates the thread record and starts Dispatch in a work group, so the
 * timer does not wait for the conversation. mu_ guards the settings, the counters and
 * agent_processing_, the flag that keeps dispatches to one at a time. Methods copy what they need
 * under the lock and do database and network work after releasing it.
 */
#include "scheduler/scheduler.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include "config/config.h"
#include "events/bus.h"
#include "events/event.h"
#include "platform/log.h"
#include "services/self_call.h"
#include "services/threads/store.h"
#include "tasks/store_util.h"

namespace tolvex::scheduler {

const char* const kSchedulerPrompt =
    "You are running autonomously as the task scheduler. There is no user present.\n"
    "\n"
    "INSTRUCTIONS:\n"
    "1. Check for pending tasks using list_tasks with status=\"pending\"\n"
    "2. For each pending task where execute_at or next_run is in the past or now, execute it using execute_task "
    "with sync=true so you wait for the task to complete before proceeding\n"
    "3. Do NOT poll with get_task \xE2\x80\x94 sync=true already waits for completion\n"
    "4. After a recurring task completes successfully, schedule its next occurrence:\n"
    "   - Use create_task with the same title, description, and recurrence pattern\n"
    "   - The system will automatically calculate the next_run based on the recurrence\n"
    "5. Do NOT ask questions - make your best judgment and proceed\n"
    "6. Provide a brief summary of what was done\n"
    "\n"
    "Begin now.";

namespace {

// Raised by Start before the thread exists and lowered by the loop as it ends, so LoopsAlive
// already counts a loop that has yet to run.
std::atomic<int> g_loops_alive{0};

constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// Data that is not a JSON object is dropped, and the event goes out with what NewEvent gave it.
// The result of publishing is ignored: events must not hold up scheduling.
void Publish(const char* type, const char* level, json::Json data) {
  auto ev = events::NewEvent("SCHEDULER", type, level);
  if (data.is_object()) ev.data = std::move(data);
  (void)events::GetEventBus().PublishWithContext(Context::Background(), std::move(ev));
}

}  // namespace

Scheduler::Scheduler(Settings settings, std::shared_ptr<services::ChatSelfCaller> caller)
    : Scheduler(std::move(settings), std::move(caller), Options{}) {}

// A null caller is replaced by the loopback one, so Dispatch has something to call.
Scheduler::Scheduler(Settings settings, std::shared_ptr<services::ChatSelfCaller> caller, Options opts)
    : caller_(caller ? std::move(caller) : services::NewLoopbackChatCaller()),
      opts_(opts),
      settings_(std::move(settings)) {}

// The loop and the dispatches hold a bare `this`, so both must have ended before the members are
// destroyed.
Scheduler::~Scheduler() { Shutdown(); }

void Scheduler::SetDatabase(std::shared_ptr<db::Database> db) {
  // Done before taking mu_, so status calls and ticks do not wait for index creation.
  if (db) tasks::EnsureTaskIndexes(*db);
  std::unique_lock<std::shared_mutex> lk(mu_);
  db_ = std::move(db);
}

// All checks come before the assignment, so a refused update leaves the old settings whole. A
// running loop works on its own copy of the interval and would not notice a change, hence the
// demand to stop first. max_tasks is stored as given.
Error Scheduler::UpdateConfig(bool enabled, const std::string& interval, int64_t max_tasks) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (running_) return Error::New("cannot update config while scheduler is running - stop it first");
  auto d = ParseDuration(interval);
  if (!d.ok()) return Error::WithCause("invalid interval '" + interval + "': " + d.error().message(), d.error());
  if (d->count() <= 0) return Error::New("invalid interval '" + interval + "': must be positive");
  settings_ = Settings{enabled, interval, max_tasks};
  interval_ = *d;
  log::Printf("Scheduler config updated: interval={}, max_tasks={}", FormatDuration(*d), max_tasks);
  return Error();
}

// Starting twice is harmless, and a disabled scheduler is a logged success, not an error; callers
// that need to know must ask IsRunning. The interval is worked out again from the settings text,
// and the tick count begins at 0 for each run.
Error Scheduler::Start() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (running_) return Error();
  if (!settings_.enabled) {
    log::Print("Scheduler is disabled in configuration");
    return Error();
  }
  interval_ = tasks::LoopInterval(settings_.interval, "scheduler");
  running_ = true;
  start_time_ = Time::Now();
  start_set_ = true;
  tick_count_ = 0;
  // The previous run's loop was joined by Stop; each run has its own signal.
  run_ = std::make_shared<tasks::LoopSignal>();
  ++g_loops_alive;  // the loop counts itself out when it ends
  // The thread gets its own copies of the signal and the interval, because Stop clears run_ while
  // the loop may still be waiting on that signal.
  loop_ = std::thread([this, run = run_, interval = interval_] { TickerLoop(run, interval); });
  json::Json data = json::Json::object();
  data["main_interval"] = FormatDuration(interval_);
  data["check_interval"] = "30s";
  data["max_tasks"] = settings_.max_tasks;
  Publish("scheduler_started", "info", data);
  log::Printf("Scheduler started: main interval={}, check interval=30s", FormatDuration(interval_));
  return Error();
}

void Scheduler::Stop() {
  // The thread is moved out of the member so that it can be joined after mu_ is released. A tick
  // in progress takes mu_ in CountTick and CallOwnChat, so joining under the lock would deadlock.
  std::thread loop;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (!running_) return;
    running_ = false;
    if (run_) run_->Raise();
    run_.reset();
    loop = std::move(loop_);
    json::Json data = json::Json::object();
    data["uptime"] = FormatDuration(Time::Now().Sub(start_time_));
    data["total_ticks"] = tick_count_;
    Publish("scheduler_stopped", "info", data);
    log::Print("Scheduler stopped");
  }
  if (loop.joinable()) {
    // A thread cannot join itself. If Stop is called from the loop, the thread is detached and
    // ends when it next looks at the raised signal.
    if (loop.get_id() == std::this_thread::get_id()) {
      loop.detach();
    } else {
      loop.join();
    }
  }
}

void Scheduler::Shutdown() {
  // The loop goes first, so that it cannot ask for new dispatches while the work group shuts down.
  Stop();
  dispatches_.Shutdown();
}

bool Scheduler::WaitIdle(std::chrono::milliseconds limit) { return dispatches_.WaitIdle(limit); }

bool Scheduler::IsRunning() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return running_;
}

// After a stop the uptime is empty, while the tick count, last tick and start time still tell of
// the last run.
json::OrderedJson Scheduler::GetStatus() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  json::OrderedJson j = json::OrderedJson::object();
  j["running"] = running_;
  j["uptime"] = running_ ? FormatDuration(Time::Now().Sub(start_time_)) : "";
  j["tick_count"] = tick_count_;
  j["last_tick"] = last_tick_set_ ? FormatRFC3339Nano(last_tick_) : kZeroTime;
  j["start_time"] = start_set_ ? FormatRFC3339Nano(start_time_) : kZeroTime;
  return j;
}

int Scheduler::LoopsAlive() { return g_loops_alive.load(); }

void Scheduler::TickerLoop(std::shared_ptr<tasks::LoopSignal> run, std::chrono::nanoseconds main_interval) {
  // The destructor lowers the counter on whichever path the loop leaves.
  struct Alive {
    ~Alive() { --g_loops_alive; }
  } alive;
  using Clock = std::chrono::steady_clock;
  auto check = std::chrono::duration_cast<Clock::duration>(opts_.check_interval);
  auto main = std::chrono::duration_cast<Clock::duration>(main_interval);
  // Deadlines are on the steady clock, so setting the system time neither delays nor hastens a
  // tick.
  auto next_check = Clock::now() + check;
  auto next_main = Clock::now() + main;
  for (;;) {
    // True means the signal was raised and the run is over; false means the nearer deadline has
    // come.
    if (run->WaitUntil(std::min(next_check, next_main))) return;
    auto now = Clock::now();
    // When both deadlines have passed, the main tick goes first and next_check is left alone, so
    // the check follows on the next pass. If the dispatch from the main tick is still in flight,
    // CallOwnChat skips the second one.
    if (now >= next_main) {
      next_main = tasks::NextDeadline(next_main, main, now);
      // Main ticks and manual ticks are counted; the 30-second checks are not.
      CountTick();
      if (!HasPendingTasks()) {
        log::Print("Scheduler: Main interval tick - no pending tasks, skipping");
      } else {
        log::Print("Scheduler: Main interval tick - pending tasks found");
        CallOwnChat();
      }
    } else if (now >= next_check) {
      next_check = tasks::NextDeadline(next_check, check, now);
      if (HasPendingTasks()) CallOwnChat();
    }
  }
}

// No database and a failed count both read as "nothing due", so a database error makes the timers
// skip a round instead of starting a conversation.
bool Scheduler::HasPendingTasks() const {
  std::shared_ptr<db::Database> db;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    // The copied pointer keeps the database alive during the query, even if SetDatabase replaces
    // it meanwhile.
    db = db_;
  }
  if (!db) return false;
  auto n = tasks::CountDueTasks(*db);
  if (!n.ok()) {
    log::Printf("Scheduler: Error checking for pending tasks: {}", n.error().message());
    return false;
  }
  return *n > 0;
}

// Unlike the timer ticks, a manual one does not ask whether a task is due: it is counted and goes
// straight to CallOwnChat. Without a database there is no refusal to report, and the tick goes
// ahead.
Error Scheduler::TriggerTick() {
  std::shared_ptr<db::Database> db;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (!running_) return Error::New("scheduler is not running");
    db = db_;
  }
  // A tick whose thread and tasks could not be stored is refused, not
  // reported as triggered.
  if (Error refused = db ? db->WriteRefusal() : Error()) return refused;
  log::Print("Manually triggering scheduler tick");
  Publish("scheduler_manual_tick", "info", json::Json::object());
  OnTick();
  return Error();
}

void Scheduler::OnTick() {
  CountTick();
  CallOwnChat();
}

void Scheduler::CountTick() {
  int64_t count = 0;
  std::string uptime;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    count = ++tick_count_;
    last_tick_ = Time::Now();
    last_tick_set_ = true;
    uptime = FormatDuration(last_tick_.Sub(start_time_));
  }
  // Ticks 100, 200, 300 and so on publish an event. The values were copied under the lock, so
  // publishing happens without it.
  if (count % 100 == 0) {
    json::Json data = json::Json::object();
    data["tick_count"] = count;
    data["uptime"] = uptime;
    Publish("scheduler_tick", "debug", data);
  }
}

void Scheduler::CallOwnChat() {
  std::shared_ptr<db::Database> db;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (!settings_.enabled) return;
    db = db_;
  }
  if (config::GetConfig().Snapshot()->test_mode) {
    log::Print("🧪 Scheduler: Test mode active, skipping task dispatch");
    return;
  }
  // While the database refuses writes neither the thread nor what the tasks
  // do could be kept: the dispatch rests.
  if (rest_.Rests(db)) return;
  {
    // The test and the set share one exclusive lock. With a gap between them, a timer tick and a
    // manual one could both see false and start two conversations.
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (agent_processing_) {
      lk.unlock();
      log::Print("Scheduler: Agent already processing tasks, skipping duplicate call");
      return;
    }
    agent_processing_ = true;
  }
  // The id carries the Unix time in seconds: at 1700000000 it is "scheduler_1700000000".
  std::string thread_id = "scheduler_" + std::to_string(Time::Now().Unix());
  if (db) {
    Error err = services::threads::CreateWorkThread(
        *db, {.id = thread_id, .title = "Scheduler: Periodic Task Check", .type = "scheduler"});
    // A failed insert is only logged; the dispatch still goes ahead with this thread id.
    if (err) {
      log::Printf("Scheduler: Failed to create thread {}: {}", thread_id, err.cause().message());
    } else {
      log::Printf("Scheduler: Created thread {} in database", thread_id);
    }
  }
  bool started =
      dispatches_.Run("scheduler dispatch", [this, thread_id](const Context& ctx) { Dispatch(ctx, thread_id); });
  // Dispatch clears the flag when it ends, but here it never began. Left set, the flag would make
  // each later tick skip as a duplicate.
  if (!started) {
    std::unique_lock<std::shared_mutex> lk(mu_);
    agent_processing_ = false;
  }
}

void Scheduler::Dispatch(const Context& ctx, const std::string& thread_id) {
  // Clears the in-flight flag on each way out, including the early return after a failed call. The
  // inner braces release mu_ before logging.
  struct Clear {
    Scheduler* s;
    ~Clear() {
      {
        std::unique_lock<std::shared_mutex> lk(s->mu_);
        s->agent_processing_ = false;
      }
      log::Print("Scheduler: Agent processing completed");
    }
  } clear{this};
  log::Printf("Scheduler calling agent with thread {}", thread_id);
  json::OrderedJson body = json::OrderedJson::object();
  body["message"] = kSchedulerPrompt;
  body["stream"] = false;
  body["thread_id"] = thread_id;
  body["source"] = "task";
  std::string text = json::Marshal(body);
  log::Printf("Scheduler: Calling agent at {} for thread {}", services::OwnChatURL(), thread_id);
  // Blocks this work-group task until the reply or the timeout, 300 seconds by default; the ticker
  // loop runs on meanwhile.
  auto resp = caller_->PostChat(ctx, text, false, opts_.call_timeout);
  if (!resp.ok()) {
    log::Printf("Scheduler: Failed to call agent: {}", resp.error().message());
    return;
  }
  // The reply arrives when the conversation has ended.
  int status = resp->status;
  if (status == 200) {
    log::Printf("Scheduler: Agent called successfully for thread {}", thread_id);
  } else {
    log::Printf("Scheduler: Agent call failed with status {} for thread {}", status, thread_id);
  }
  // Published for any HTTP status, so listeners must read status_code; a call that got no response
  // has already returned above.
  json::Json data = json::Json::object();
  data["thread_id"] = thread_id;
  data["status_code"] = status;
  Publish("scheduler_agent_called", "info", data);
  if (resp->body) resp->body->Close();
}

// Lists pending and running tasks, plus recurring ones whatever their status, at most 100. The
// order is by the first time present among execute_at, next_run and created_at, so a task with no
// planned time sorts by its creation.
Result<json::OrderedJson> Scheduler::GetJobs() const {
  std::shared_ptr<db::Database> db;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    db = db_;
  }
  if (!db) return Error::New("database not initialized");
  json::OrderedJson jobs = json::OrderedJson::array();
  auto err = db->Query(
      "SELECT id, title, description, status, execute_at, next_run, recurrence, created_at FROM tasks "
      "WHERE status IN ('pending', 'running') OR (recurrence IS NOT NULL AND recurrence != '') "
      "ORDER BY COALESCE(execute_at, next_run, created_at) ASC LIMIT 100",
      {}, [&](const db::Row& row) {
        // A row lacking its id, title, status or created_at is logged and left out, and the rows
        // after it are still read. The other columns may be null; their keys are then absent from
        // the job.
        if (row.IsNull(0) || row.IsNull(1) || row.IsNull(3) || row.IsNull(7)) {
          log::Print("Scheduler: Error scanning job row: missing column value");
          return true;
        }
        json::OrderedJson j = json::OrderedJson::object();
        j["id"] = row.Text(0);
        j["title"] = row.Text(1);
        if (!row.IsNull(2)) j["description"] = row.Text(2);
        j["status"] = row.Text(3);
        if (!row.IsNull(4)) j["execute_at"] = tasks::detail::TimeText(row, 4);
        if (!row.IsNull(5)) j["next_run"] = tasks::detail::TimeText(row, 5);
        if (!row.IsNull(6)) j["recurrence"] = row.Text(6);
        j["created_at"] = tasks::detail::TimeText(row, 7);
        jobs.push_back(std::move(j));
        return true;
      });
  if (err) return Error::Wrap("failed to query jobs", err);
  return jobs;
}

}  // namespace tolvex::scheduler
