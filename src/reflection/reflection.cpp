/*
 * Runs reflection sessions: recent activity is read from the database, joined to a prompt and
 * posted to the server's own chat. The ticker thread calls Reflect directly, while bus events and
 * TriggerReflection go through Spawn and PerformReflection; in Reflect the reflecting_ flag lets
 * one session run at a time. mu_ guards the settings, database pointer, flags and message counter,
 * and is released before queries, chat calls, joins and unsubscribing. Settings can change only
 * while stopped, so UpdateConfig comes before Start or after Stop. Shutdown is the end, since it
 * cancels the context that ticker sessions use.
 */
#include "reflection/reflection.h"

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "events/event.h"
#include "platform/log.h"
#include "reflection/section/section.h"
#include "services/self_call.h"
#include "services/threads/store.h"

namespace tolvex::reflection {
namespace {

// Data that is not a JSON object is left out. The publish result is dropped, so reflection goes on
// whether or not the event went out.
void Publish(const char* type, json::Json data) {
  auto ev = events::NewEvent("REFLECTION", type, "info");
  if (data.is_object()) ev.data = std::move(data);
  (void)events::GetEventBus().PublishWithContext(Context::Background(), std::move(ev));
}

std::string BoolText(bool b) { return b ? "true" : "false"; }

std::string Cut(const std::string& s, size_t n, const char* tail) {
  if (s.size() <= n) return s;
  return s.substr(0, n) + tail;
}

}  // namespace

ReflectionScheduler::ReflectionScheduler(reflection::ReflectionConfig settings,
                                         std::shared_ptr<services::ChatSelfCaller> caller)
    : ReflectionScheduler(std::move(settings), std::move(caller), Options{}) {}

ReflectionScheduler::ReflectionScheduler(reflection::ReflectionConfig settings,
                                         std::shared_ptr<services::ChatSelfCaller> caller, Options opts)
    : caller_(caller ? std::move(caller) : services::NewLoopbackChatCaller()),
      opts_(opts),
      settings_(std::move(settings)) {
  // Made once for the object, not for each Start: Stop leaves it alone, so a ticker session under
  // way can finish, and Shutdown cancels it.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  loop_ctx_ = ctx;
  loop_cancel_ = cancel;
}

ReflectionScheduler::~ReflectionScheduler() { Shutdown(); }

// A session under way keeps the pointers it has already copied; later reads of db_ get the new
// one.
void ReflectionScheduler::SetDatabase(std::shared_ptr<db::Database> db) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  db_ = std::move(db);
}

Error ReflectionScheduler::UpdateConfig(const reflection::ReflectionConfig& settings) {
  std::unique_lock<std::shared_mutex> lk(mu_);
  // The ticker got its interval as an argument when it started, so a change made now would not
  // reach it.
  if (running_) return Error::New("cannot update config while reflection is running - stop it first");
  settings_ = settings;
  log::Printf("Reflection config updated: interval={}", settings.interval);
  return Error();
}

// Succeeds without doing anything when already running, and also when disabled; IsRunning tells
// whether a loop was really started.
Error ReflectionScheduler::Start() {
  std::unique_lock<std::shared_mutex> lk(mu_);
  if (running_) return Error();
  if (!settings_.enabled) {
    log::Print("Reflection is disabled in configuration");
    return Error();
  }
  auto interval = tasks::LoopInterval(settings_.interval, "reflection");
  running_ = true;
  start_time_ = Time::Now();
  // Each run has its own signal, so raising the old one at Stop cannot end a loop started after
  // it.
  run_ = std::make_shared<tasks::LoopSignal>();
  Subscribe();
  // Loops stopped earlier that have ended are joined here.
  for (auto it = old_loops_.begin(); it != old_loops_.end();) {
    // A loop that is still in a session is left for a later Start or for Shutdown. Joining it here
    // would deadlock: mu_ is held, and the session needs mu_ to finish.
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = old_loops_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  loop_.done = done;
  // The signal is captured by value because Stop resets run_ while the thread may still be using
  // it. The bare this relies on Shutdown joining the loops before the object goes.
  loop_.thread = std::thread([this, run = run_, interval, done] {
    TickerLoop(run, interval);
    done->store(true);
  });
  json::Json data = json::Json::object();
  data["interval"] = FormatDuration(interval);
  data["after_task"] = settings_.after_task;
  data["conversation_min"] = settings_.conversation_min;
  Publish("reflection_started", data);
  log::Printf("Reflection scheduler started: interval={}, after_task={}, conversation_min={}", FormatDuration(interval),
              BoolText(settings_.after_task), settings_.conversation_min);
  return Error();
}

// Runs with mu_ held by Start, as it writes the ids that Stop takes out.
void ReflectionScheduler::Subscribe() {
  auto& bus = events::GetEventBus();
  events::SubscriptionFilters tf;
  tf.categories = {"TASK"};
  // A delivery may still be on its way after Stop: it reaches the object
  // only while it exists.
  std::weak_ptr<ReflectionScheduler> weak = weak_from_this();
  auto t = bus.SubscribeFunc(tf, [weak](const events::EventPtr& ev) {
    if (auto self = weak.lock()) self->OnTaskEvent(ev->type);
  });
  // An empty id means there is nothing to unsubscribe. A failed subscription is logged and the
  // scheduler runs on with its other triggers.
  task_sub_ = t.ok() ? *t : "";
  if (!t.ok()) log::Printf("Reflection: failed to subscribe to task events: {}", t.error().message());
  events::SubscriptionFilters cf;
  cf.categories = {"CHAT"};
  auto c = bus.SubscribeFunc(cf, [weak](const events::EventPtr& ev) {
    if (auto self = weak.lock()) self->OnChatEvent(ev->data.get(), ev->metadata.get(), ev->type);
  });
  chat_sub_ = c.ok() ? *c : "";
  if (!c.ok()) log::Printf("Reflection: failed to subscribe to chat events: {}", c.error().message());
}

void ReflectionScheduler::OnTaskEvent(const std::string& type) {
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (!running_ || !settings_.after_task || type != "task_completed") return;
  }
  log::Print("Reflection: Task completed, triggering post-task reflection");
  // Called with mu_ released. The session itself is handed to work_, not run in this handler.
  Spawn("after_task");
}

// Messages of reflection's own chats are not counted, nor those of guests
// (marked by the chat road): what keyless callers send never starts a
// reflection.
void ReflectionScheduler::OnChatEvent(const json::Json& data, const json::Json& metadata, const std::string& type) {
  int64_t count = 0, min = 0;
  bool guest = false;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    // A conversation_min of 0 or less turns this trigger off.
    if (!running_ || settings_.conversation_min <= 0 || type != "message_received") return;
    const json::Json* src = json::Find(data, "source");
    if (src && src->is_string() && src->get<std::string>() == "reflection") return;
    const json::Json* by = json::Find(metadata, "created_by");
    guest = by && by->is_string() && by->get<std::string>() == "guest";
    // Counter and limit are read under one lock, so the test and the log line below speak of the
    // same moment.
    if (!guest) count = ++conversation_count_;
    min = settings_.conversation_min;
  }
  if (guest) {
    log::Print("Reflection: a guest's message is not counted");
    return;
  }
  // With a limit of 3, messages 1 and 2 do nothing and message 3 starts a session. The counter
  // returns to 0 when a session ends, so message 4, arriving before that, spawns too and Reflect
  // skips it if the first is still running.
  if (count >= min) {
    log::Printf("Reflection: Conversation threshold reached ({}/{}), triggering reflection", count, min);
    Spawn("conversation_threshold");
  }
}

void ReflectionScheduler::Spawn(const std::string& trigger) {
  // The trigger is copied into the task, which outlives this call. These sessions use the context
  // work_ gives them, not loop_ctx_.
  work_.Run("reflection", [this, trigger](const Context& ctx) { PerformReflection(ctx, trigger); });
}

// Ends the ticker and the subscriptions without waiting for a session under way. A second call
// finds running_ false and returns.
void ReflectionScheduler::Stop() {
  std::string task_sub, chat_sub;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    if (!running_) return;
    running_ = false;
    if (run_) run_->Raise();
    run_.reset();
    // The thread is set aside, not joined: it may be inside Reflect, which needs the mu_ held
    // here. A later Start or Shutdown joins it.
    if (loop_.thread.joinable()) old_loops_.push_back(std::move(loop_));
    loop_ = Loop{};
    // The ids are taken out under the lock, so a Start that comes before the unsubscribing below
    // can store new ones without losing them.
    task_sub.swap(task_sub_);
    chat_sub.swap(chat_sub_);
    json::Json data = json::Json::object();
    data["uptime"] = FormatDuration(Time::Now().Sub(start_time_));
    Publish("reflection_stopped", data);
    log::Print("Reflection scheduler stopped");
  }
  // Outside mu_: the bus waits for a delivery under way, and a delivery
  // takes mu_ (one that comes now finds the scheduler stopped).
  auto& bus = events::GetEventBus();
  if (!task_sub.empty()) (void)bus.UnsubscribeFunc(task_sub);
  if (!chat_sub.empty()) (void)bus.UnsubscribeFunc(chat_sub);
}

// The order matters. Cancelling first lets a ticker session's chat call end early, Stop then
// raises the loop's signal and sets its thread aside, and the joins follow with mu_ released
// because an ending session takes it.
void ReflectionScheduler::Shutdown() {
  loop_cancel_();
  Stop();
  std::vector<Loop> loops;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    loops.swap(old_loops_);
  }
  for (auto& l : loops) {
    std::thread& t = l.thread;
    if (!t.joinable()) continue;
    // A thread cannot join itself: join would throw here.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  // Comes after Stop, which has ended the subscriptions that feed work_.
  work_.Shutdown();
}

// Covers sessions handed to work_; a periodic one runs on the ticker thread and is not waited for.
bool ReflectionScheduler::WaitIdle(std::chrono::milliseconds limit) { return work_.WaitIdle(limit); }

bool ReflectionScheduler::IsRunning() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return running_;
}

json::OrderedJson ReflectionScheduler::GetStatus() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  json::OrderedJson j = json::OrderedJson::object();
  j["enabled"] = settings_.enabled;
  j["running"] = running_;
  // Absent until a first session has ended, whether it succeeded or failed.
  if (last_set_) j["last_reflection"] = FormatRFC3339Nano(last_reflection_);
  j["conversation_count"] = conversation_count_;
  json::OrderedJson c = json::OrderedJson::object();
  c["enabled"] = settings_.enabled;
  c["interval"] = settings_.interval;
  c["prompt"] = settings_.prompt;
  c["after_task"] = settings_.after_task;
  c["conversation_min"] = settings_.conversation_min;
  c["lookback_hours"] = settings_.lookback_hours;
  j["config"] = std::move(c);
  return j;
}

// Success means the session was handed over, not that it ran: it may still rest, or be skipped
// because another is under way. With no database set there is no write check and it goes ahead.
Error ReflectionScheduler::TriggerReflection() {
  std::shared_ptr<db::Database> db;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    if (!running_) return Error::New("reflection scheduler is not running");
    db = db_;
  }
  // The reflection runs after the answer: while the database refuses writes
  // nothing of it could be kept, so it is refused now.
  if (Error refused = db ? db->WriteRefusal() : Error()) return refused;
  Spawn("manual");
  return Error();
}

void ReflectionScheduler::TickerLoop(std::shared_ptr<tasks::LoopSignal> run, std::chrono::nanoseconds interval) {
  using Clock = std::chrono::steady_clock;
  auto step = std::chrono::duration_cast<Clock::duration>(interval);
  // Deadlines are on the steady clock, so setting the system time does not move them.
  auto next = Clock::now() + step;
  for (;;) {
    if (run->WaitUntil(next)) return;
    // Worked out before the session runs, so the session's own length is not added to the wait.
    next = tasks::NextDeadline(next, step, Clock::now());
    // A tick that rests says nothing: the rest was said once.
    if (Rests()) continue;
    log::Print("Reflection: Periodic interval tick");
    // Goes to Reflect directly, since PerformReflection would ask Rests a second time.
    Reflect(loop_ctx_, "periodic");
  }
}

// The pointer, which may be null, is copied under the lock and rest_ is asked without it, so a
// slow answer does not hold up others that need mu_.
bool ReflectionScheduler::Rests() {
  std::shared_ptr<db::Database> db;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    db = db_;
  }
  return rest_.Rests(db);
}

void ReflectionScheduler::PerformReflection(const Context& ctx, const std::string& trigger) {
  if (!Rests()) Reflect(ctx, trigger);
}

void ReflectionScheduler::Reflect(const Context& ctx, const std::string& trigger) {
  reflection::ReflectionConfig settings;
  std::shared_ptr<db::Database> db;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    // A trigger that arrives during a session is dropped, not queued. This return comes before the
    // End guard exists, so it leaves the running session's flag and the counter alone.
    if (reflecting_) {
      lk.unlock();
      log::Print("Reflection: Already reflecting, skipping");
      return;
    }
    reflecting_ = true;
    settings = settings_;
    db = db_;
  }
  // Runs on every way out below, exceptions included. Without it a failed chat call would leave
  // reflecting_ set and all later sessions would be skipped. It takes mu_, so the code below must
  // not return while holding it.
  struct End {
    ReflectionScheduler* s;
    ~End() {
      {
        std::unique_lock<std::shared_mutex> lk(s->mu_);
        s->reflecting_ = false;
        s->last_reflection_ = Time::Now();
        s->last_set_ = true;
        s->conversation_count_ = 0;
      }
      log::Print("Reflection: Session completed");
    }
  } end{this};

  json::Json started = json::Json::object();
  started["trigger_type"] = trigger;
  Publish("reflection_session_started", started);

  // Unix seconds make the id, as in "reflection_1700000000". InsightsSection finds memories by
  // this prefix, and GatherContext uses it to leave these threads out.
  std::string thread_id = "reflection_" + std::to_string(Time::Now().Unix());
  std::string title = "Self-Reflection (" + trigger + ")";
  if (db) {
    Error err = services::threads::CreateWorkThread(*db, {.id = thread_id, .title = title, .type = "reflection"});
    // A failure here is only logged; the chat is still called with the same thread id.
    if (err) log::Printf("Reflection: Failed to create thread {}: {}", thread_id, err.cause().message());
  }
  std::string context = GatherContext();
  log::Printf("🪞 Reflection: Gathered context ({} bytes)", context.size());
  // An empty prompt setting means the default one. The context heading is added only when
  // something was gathered.
  std::string message = settings.prompt.empty() ? reflection::DefaultReflectionPrompt() : settings.prompt;
  if (!context.empty()) message += "\n\n## Recent Activity Context\n" + context;
  log::Printf("🪞 Reflection: Full prompt ({} bytes), source=reflection (config_set tool will be injected)",
              message.size());
  json::OrderedJson body = json::OrderedJson::object();
  body["message"] = message;
  body["stream"] = false;
  body["thread_id"] = thread_id;
  // OnChatEvent looks for this same word, so that a reflection's own message does not count
  // towards the next one.
  body["source"] = "reflection";
  std::string text = json::Marshal(body);
  log::Printf("Reflection: Calling agent at {} for thread {} (trigger: {})", services::OwnChatURL(), thread_id,
              trigger);
  auto resp = caller_->PostChat(ctx, text, false, opts_.call_timeout);
  // No answer at all means no completed event: the bus then has the started event alone. An answer
  // with another status than 200 does publish one, carrying its code.
  if (!resp.ok()) {
    log::Printf("Reflection: Failed to call agent: {}", resp.error().message());
    return;
  }
  int status = resp->status;
  if (status == 200) {
    log::Printf("🪞 Reflection: Agent responded OK for thread {} — check logs for config_set calls", thread_id);
  } else {
    log::Printf("🪞 Reflection: Agent call failed with status {} for thread {}", status, thread_id);
  }
  json::Json done = json::Json::object();
  done["trigger_type"] = trigger;
  done["thread_id"] = thread_id;
  done["status_code"] = status;
  Publish("reflection_session_completed", done);
  // The answer's text is never read here, the status being enough, but the body still has to be
  // closed when there is one.
  if (resp->body) resp->body->Close();
}

// Builds up to four sections in a fixed order: conversations, operations, tool usage, memories. A
// section without lines is left out with its heading, and a failed query costs its own section
// alone. Without a database the result is empty.
std::string ReflectionScheduler::GatherContext() const {
  std::shared_ptr<db::Database> db;
  int64_t lookback = 24;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    db = db_;
    // Zero or a negative setting keeps the 24 hours.
    if (settings_.lookback_hours > 0) lookback = settings_.lookback_hours;
  }
  if (!db) return "";
  // Stored times come in several forms (UTC without offset, local with
  // offset); they are compared with the cut-off as instants.
  std::string cutoff = FormatStoredTime(Time::Now().Add(-std::chrono::hours(lookback)));
  std::string out;
  auto section = [&](const char* heading, const std::string& lines) {
    if (lines.empty()) return;
    out += std::string(heading) + "\n" + lines + "\n";
  };

  // What guests brought never reaches reflection (it runs with the key and
  // may change the configuration): their threads (titles and activity),
  // the traces (their sources included, refused requests too) and tool
  // calls of their chats, and memories of their threads or their files are
  // left out.
  static const std::string kGuestThreads = "(SELECT id FROM threads WHERE created_by = 'guest')";
  // A guest's request marks its trace (refused ones, with no thread, too).
  static const std::string kGuestTraceMark =
      "(CASE WHEN json_valid(metadata) THEN json_extract(metadata, '$.created_by') END) IS 'guest'";
  // A trace counts as a guest's by its own mark or by its thread. The json_valid test in the mark
  // keeps json_extract off malformed metadata, which would fail the whole query.
  static const std::string kGuestTraces = "(SELECT id FROM traces WHERE " + kGuestTraceMark +
                                          " OR thread_id IN (SELECT id FROM threads WHERE created_by = 'guest'))";
  std::string threads;
  // COALESCE keeps threads with no created_by: NULL <> 'guest' is NULL in SQL, and the row would
  // be lost.
  auto err = db->Query(
      "SELECT id, title, activity, created_at FROM threads WHERE julianday(updated_at) > julianday(?) "
      "AND id NOT LIKE 'reflection_%' AND id NOT LIKE 'scheduler_%' AND COALESCE(created_by, 'owner') <> 'guest' "
      "ORDER BY julianday(updated_at) DESC LIMIT 20",
      {db::V(cutoff)}, [&](const db::Row& r) {
        if (r.IsNull(0) || r.IsNull(1) || r.IsNull(3)) return true;
        auto t = ParseStoredTime(r.Text(3));
        // A creation time that cannot be parsed shows as "Jan 1 00:00" and the thread stays in the
        // list.
        std::string when = t.ok() ? FormatLayout(*t, "Jan 2 15:04") : "Jan 1 00:00";
        std::string activity = r.IsNull(2) ? "" : r.Text(2);
        threads += "- **" + r.Text(1) + "** (" + when + ")" + (activity.empty() ? "" : " — " + activity) + "\n";
        return true;
      });
  if (err) log::Printf("Reflection: Error querying threads: {}", err.message());
  // On an error the rows read so far are dropped too, so a partial list does not pass for a full
  // one.
  section("### Recent Conversations", err ? "" : threads);

  std::string traces;
  // Top-level traces only. The thread_id IS NULL test is needed because NULL NOT IN a non-empty
  // list is NULL. The guest mark uses IS, which gives 0 for a missing mark, so NOT keeps unmarked
  // traces; with = they would vanish.
  err = db->Query(
      "SELECT source, name, status, duration_ms, start_time FROM traces WHERE julianday(start_time) > julianday(?) "
      "AND parent_trace_id IS NULL AND (thread_id IS NULL OR thread_id NOT IN " +
          kGuestThreads + ") AND NOT " + kGuestTraceMark + " ORDER BY julianday(start_time) DESC LIMIT 20",
      {db::V(cutoff)}, [&](const db::Row& r) {
        if (r.IsNull(0) || r.IsNull(1) || r.IsNull(2) || r.IsNull(4)) return true;
        // A line reads "- [source] name: status (120ms)", without the brackets at the end when no
        // duration is stored.
        traces += "- [" + r.Text(0) + "] " + r.Text(1) + ": " + r.Text(2) +
                  (r.IsNull(3) ? "" : " (" + std::to_string(r.Int(3)) + "ms)") + "\n";
        return true;
      });
  if (err) log::Printf("Reflection: Error querying traces: {}", err.message());
  section("### Recent Operations", err ? "" : traces);

  std::string tools;
  // Counts tool spans by name and keeps the 15 most called. Guests are tested by thread and by
  // trace, since a refused request has no thread and shows only in its trace.
  err = db->Query(
      "SELECT name, COUNT(*), SUM(CASE WHEN status = 'error' THEN 1 ELSE 0 END) FROM spans "
      "WHERE julianday(start_time) > julianday(?) AND kind = 'tool' AND (thread_id IS NULL OR thread_id NOT IN " +
          kGuestThreads + ") AND trace_id NOT IN " + kGuestTraces + " GROUP BY name ORDER BY COUNT(*) DESC LIMIT 15",
      {db::V(cutoff)}, [&](const db::Row& r) {
        if (r.IsNull(0)) return true;
        int64_t errors = r.Int(2);
        // For example "- search: 12 calls (2 errors)"; the error part is left out at 0.
        tools += "- " + r.Text(0) + ": " + std::to_string(r.Int(1)) + " calls" +
                 (errors > 0 ? " (" + std::to_string(errors) + " errors)" : "") + "\n";
        return true;
      });
  if (err) log::Printf("Reflection: Error querying tool usage: {}", err.message());
  section("### Tool Usage Summary", err ? "" : tools);

  std::string memories;
  // No cut-off time here: the ten newest memories count whatever their age, those of earlier
  // reflections included.
  err = db->Query("SELECT content, category, importance FROM memories WHERE (thread_id IS NULL OR thread_id NOT IN " +
                      kGuestThreads +
                      ") AND (source_id IS NULL OR source_id NOT IN (SELECT id FROM files WHERE created_by = 'guest')) "
                      "ORDER BY created_at DESC LIMIT 10",
                  {}, [&](const db::Row& r) {
                    // The importance is tested for NULL but not printed.
                    if (r.IsNull(0) || r.IsNull(1) || r.IsNull(2)) return true;
                    memories += "- [" + r.Text(1) + "] " + Cut(r.Text(0), 200, "...") + "\n";
                    return true;
                  });
  if (err) log::Printf("Reflection: Error querying memories: {}", err.message());
  section("### Recent Memories", err ? "" : memories);
  return out;
}

}  // namespace tolvex::reflection
