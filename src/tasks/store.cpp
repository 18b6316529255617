// The task store: create, list, get, update and delete over the `tasks`
// table, recurrence rules and next-run calculation.
#include <time.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

#include "events/bus.h"
#include "events/event.h"
#include "platform/ids.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "services/threads/store.h"
#include "tasks/cron.h"
#include "tasks/store_util.h"
#include "tasks/tasks.h"
#include "tools/args.h"

namespace tolvex::tasks {

namespace args = tools::args;

// ---- recurrence ---------------------------------------------------------------

bool IsCronExpression(const std::string& text) {
  // Checks the shape only: five whitespace-separated fields made of digits and * / - , characters.
  // "99 * * * *" passes here, and judging its values is left to CronSchedule::Parse; a name such
  // as MON fails on its first letter.
  int fields = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) {
      char c = text[i];
      if (!((c >= '0' && c <= '9') || c == '*' || c == '/' || c == '-' || c == ',')) return false;
      ++i;
    }
    // Trailing blanks lead to one more pass in which i equals start, so they add no field.
    if (i > start) ++fields;
  }
  return fields == 5;
}

// An empty Error means the pattern is accepted. Empty text is accepted too and stands for no
// recurrence, so callers must test for it themselves before treating a task as recurring.
Error ValidateRecurrence(const std::string& recurrence) {
  if (recurrence.empty() || recurrence == "daily" || recurrence == "weekly" || recurrence == "monthly") return Error();
  if (!IsCronExpression(recurrence)) {
    return Error::New("invalid recurrence pattern '" + recurrence +
                      "'. Must be 'daily', 'weekly', 'monthly', or a cron expression (e.g., '*/5 * * * *')");
  }
  auto parsed = CronSchedule::Parse(recurrence);
  if (!parsed.ok())
    return Error::WithCause("invalid cron expression '" + recurrence + "': " + parsed.error().message(),
                            parsed.error());
  return Error();
}

namespace {

std::string LocalRFC3339(int64_t unix_seconds) {
  // Seconds become int64 nanoseconds, which reach only to the year 2262.
  return FormatRFC3339(Time::FromUnixNanos(unix_seconds * 1000000000LL, true));
}

std::optional<std::string> AddLocal(int64_t now, int days, int months) {
  time_t t = static_cast<time_t>(now);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  // Works on calendar fields and lets mktime normalise them, so days and months may run past their
  // range: 31 January plus one month is 31 February, which becomes 3 March, or 2 March in a leap
  // year.
  tm.tm_mday += days;
  tm.tm_mon += months;
  // Makes mktime work out daylight saving for the new date. With the old flag kept, a daily 09:00
  // would move by an hour across a clock change.
  tm.tm_isdst = -1;
  time_t out = ::mktime(&tm);
  if (out == static_cast<time_t>(-1)) return std::nullopt;
  return LocalRFC3339(static_cast<int64_t>(out));
}

}  // namespace

// Takes now in Unix seconds. The named patterns count from now itself and not from midnight:
// "daily" at 14:30 gives 14:30 tomorrow. No value comes back for an unknown pattern, a cron text
// that does not parse or a schedule without a next time.
std::optional<std::string> CalculateNextRunFrom(const std::string& recurrence, int64_t now) {
  if (recurrence == "daily") return AddLocal(now, 1, 0);
  if (recurrence == "weekly") return AddLocal(now, 7, 0);
  if (recurrence == "monthly") return AddLocal(now, 0, 1);
  if (IsCronExpression(recurrence)) {
    auto parsed = CronSchedule::Parse(recurrence);
    if (!parsed.ok()) {
      log::Printf("Error parsing cron expression '{}': {}", recurrence, parsed.error().message());
      return std::nullopt;
    }
    auto next = parsed->Next(now);
    if (!next) return std::nullopt;
    return LocalRFC3339(*next);
  }
  return std::nullopt;
}

std::optional<std::string> CalculateNextRun(const std::string& recurrence) {
  return CalculateNextRunFrom(recurrence, Time::Now().Unix());
}

// Keeps the hex digits before the UUID's first hyphen, giving ids of the form task_1a2b3c4d with
// at most 32 bits of variety. Get looks for the same prefix on thread ids.
std::string NewTaskID() { return "task_" + ids::NewUUID().substr(0, 8); }

bool IsTaskToolName(std::string_view name) {
  for (const char* n : kTaskToolNames) {
    if (name == n) return true;
  }
  return false;
}

// ---- helpers ----------------------------------------------------------------------

namespace detail {

// A stored time that cannot be parsed comes out as the year-one timestamp, so one bad value does
// not fail the whole read.
std::string TimeText(const db::Row& row, size_t i) {
  auto t = ParseStoredTime(row.Text(i));
  if (!t.ok()) return "0001-01-01T00:00:00Z";
  return FormatRFC3339(*t);
}

std::string NowStored() { return FormatStoredTime(Time::Now()); }

// The publishing result is dropped on purpose of the cast, so an event that cannot be delivered
// does not undo or fail the task operation. Data that is not a JSON object is left out of the
// event.
void Publish(const Context& ctx, const char* type, const char* level, const std::string& task_id,
             const std::string& thread_id, Json data) {
  auto ev = events::NewEvent("TASK", type, level);
  ev.task_id = task_id;
  ev.thread_id = thread_id;
  if (data.is_object()) ev.data = std::move(data);
  (void)events::GetEventBus().PublishWithContext(ctx, std::move(ev));
}

}  // namespace detail

using detail::NowStored;
using detail::Publish;
using detail::TimeText;

namespace {

const Error& NoDB() {
  static const Error e = Error::New("database not initialized");
  return e;
}

// The columns of list and get, in this order.
constexpr const char* kColumns =
    "id, thread_id, title, description, type, status, priority, execute_at, executed_at, recurrence, next_run, "
    "result, source, delegator_id, created_at, updated_at";

// Optional text columns and their keys (indexes into kColumns).
void PutOptional(Json& m, const db::Row& row, size_t i, const char* key, bool as_time) {
  // A NULL column leaves its key out of the object altogether; readers must test for the key, not
  // for a null value.
  if (row.IsNull(i)) return;
  m[key] = as_time ? TimeText(row, i) : row.Text(i);
}

// Shared by List and Get, and reads by position, so both SELECTs must keep the kColumns order.
// Columns 11 (result) and 15 (updated_at) are left to the callers, which treat them differently.
Json RowMap(const db::Row& row, const char* null_source) {
  Json m = Json::object();
  m["id"] = row.Text(0);
  m["title"] = row.Text(2);
  m["type"] = row.Text(4);
  m["status"] = row.Text(5);
  m["priority"] = row.Int(6);
  m["source"] = row.IsNull(12) ? std::string(null_source) : row.Text(12);
  m["created_at"] = TimeText(row, 14);
  PutOptional(m, row, 1, "thread_id", false);
  PutOptional(m, row, 3, "description", false);
  PutOptional(m, row, 7, "execute_at", true);
  PutOptional(m, row, 8, "executed_at", true);
  PutOptional(m, row, 9, "recurrence", false);
  PutOptional(m, row, 10, "next_run", true);
  PutOptional(m, row, 13, "delegator_id", false);
  return m;
}

// Casting an out-of-range double to an integer is undefined behaviour, so the ends are clamped
// first; 9.2e18 lies just under the int64 limit of about 9.223e18. Fractions are cut towards zero:
// 3.9 gives 3 and -3.9 gives -3. NaN and infinities give 0.
int64_t IntPart(double v) {
  if (!std::isfinite(v)) return 0;
  if (v > 9.2e18) return INT64_MAX;
  if (v < -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace

// ---- service basics -------------------------------------------------------------

TaskService::TaskService(std::shared_ptr<db::Database> db, std::shared_ptr<services::ChatSelfCaller> caller)
    : TaskService(std::move(db), std::move(caller), Options{}) {}

TaskService::TaskService(std::shared_ptr<db::Database> db, std::shared_ptr<services::ChatSelfCaller> caller,
                         Options opts)
    : caller_(caller ? std::move(caller) : services::NewLoopbackChatCaller()), opts_(opts) {
  // A null db is allowed: the service is built, and its operations return the NoDB error until
  // SetDB supplies one.
  SetDB(std::move(db));
}

// Shutdown runs in the destructor body, while the members still exist.
TaskService::~TaskService() { Shutdown(); }

void TaskService::SetDB(std::shared_ptr<db::Database> db) {
  // Runs before the lock is taken and before db_ changes, so index work does not hold up DB()
  // callers, and they get the new handle only once this call has returned.
  if (db) EnsureTaskIndexes(*db);
  std::lock_guard<std::mutex> lk(mu_);
  db_ = std::move(db);
}

// Hands out a shared_ptr copy made under the lock. Each operation keeps its copy to the end, so
// the database stays alive even if SetDB swaps it meanwhile.
std::shared_ptr<db::Database> TaskService::DB() const {
  std::lock_guard<std::mutex> lk(mu_);
  return db_;
}

// ---- create ------------------------------------------------------------------------

Result<Json> TaskService::Create(const Context& ctx, const Json& in) {
  // All checks come before the INSERT and the event comes after it, so a rejected request leaves
  // neither a row nor an event.
  auto db = DB();
  if (!db) return NoDB();
  std::string id = NewTaskID();
  auto title = args::String(in, "title");
  if (!title || title->empty()) return Error::New("title is required");
  std::string description = args::String(in, "description").value_or("");
  int64_t priority = 5;
  if (auto p = args::Number(in, "priority")) priority = IntPart(*p);

  std::string type = "once";
  // Both columns stay NULL unless a recurrence is given. The type is derived from that too; a
  // "type" key in the input is not read.
  db::Value recurrence = db::Null{}, next_run = db::Null{};
  if (auto rec = args::String(in, "recurrence"); rec && !rec->empty()) {
    if (auto err = ValidateRecurrence(*rec)) return Error::Wrap("invalid recurrence", err);
    type = "recurring";
    recurrence = *rec;
    // Without a computable next time the task is still created, with next_run left NULL.
    if (auto nr = CalculateNextRun(*rec)) next_run = *nr;
  }
  db::Value execute_at = db::Null{};
  auto exec = args::String(in, "execute_at");
  // Stored as the caller wrote it, without parsing. List's upcoming filter later reads it through
  // julianday, which yields NULL for text it does not understand.
  if (exec && !exec->empty()) execute_at = *exec;
  auto thread = args::String(in, "_thread_id");
  db::Value thread_id = thread ? db::Value(*thread) : db::Value(db::Null{});

  // Any text other than exactly "delegated" becomes "local". A non-empty delegator_id below
  // overrides this, so source "local" with a delegator is stored as "delegated".
  std::string source = args::String(in, "source").value_or("") == "delegated" ? "delegated" : "local";
  db::Value delegator = db::Null{};
  if (auto d = args::String(in, "delegator_id"); d && !d->empty()) {
    delegator = *d;
    source = "delegated";
  }

  // Twelve columns but eleven bound values, because status is the literal 'pending'. The value
  // list must follow the order of the placeholders.
  auto res = db->Exec(
      "INSERT INTO tasks (id, thread_id, title, description, type, priority, execute_at, recurrence, next_run, "
      "status, source, delegator_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?)",
      {db::V(id), thread_id, db::V(*title), db::V(description), db::V(type), db::V(priority), execute_at, recurrence,
       next_run, db::V(source), delegator});
  if (!res.ok()) return Error::Wrap("failed to create task", res.error());

  Json data = Json::object();
  data["title"] = *title;
  data["type"] = type;
  data["priority"] = priority;
  Publish(ctx, "task_created", "info", id, thread ? *thread : "", data);

  Json out = Json::object();
  out["success"] = true;
  out["task_id"] = id;
  out["message"] = "Task '" + *title + "' created successfully";
  out["type"] = type;
  out["source"] = source;
  // This key is present in each reply, null when no time was given, whereas delegator_id appears
  // only when there is one.
  out["execute_at"] = exec && !exec->empty() ? Json(*exec) : Json(nullptr);
  if (auto* d = std::get_if<std::string>(&delegator)) out["delegator_id"] = *d;
  return out;
}

// ---- list ---------------------------------------------------------------------------

Result<Json> TaskService::List(const Context& ctx, const Json& in) {
  auto db = DB();
  if (!db) return NoDB();
  // Input that is not an object counts as no filters. The copy gets the default status written in,
  // so the event below reports it as well.
  Json filters = in.is_object() ? in : Json::object();
  if (!filters.contains("status")) filters["status"] = "all";

  // Same order as kColumns, as RowMap needs, with COALESCE in the source position. The
  // constant-true WHERE lets each filter append its own AND; params must grow in the same order as
  // the placeholders.
  std::string sql = std::string("SELECT ") +
                    "id, thread_id, title, description, type, status, priority, execute_at, executed_at, recurrence, "
                    "next_run, result, COALESCE(source, 'user'), delegator_id, created_at, updated_at FROM tasks "
                    "WHERE 1=1";
  std::vector<db::Value> params;
  if (auto s = args::String(filters, "status"); s && !s->empty() && *s != "all") {
    sql += " AND status = ?";
    params.push_back(*s);
  }
  if (auto t = args::String(filters, "type"); t && !t->empty()) {
    sql += " AND type = ?";
    params.push_back(*t);
  }
  if (args::Bool(filters, "upcoming").value_or(false)) {
    // Compared as instants: every stored form (offset, "Z", none = UTC) is
    // brought to one time line by julianday.
    sql += " AND (julianday(execute_at) > julianday('now') OR julianday(next_run) > julianday('now'))";
  }
  if (auto th = args::String(filters, "thread_id"); th && !th->empty()) {
    sql += " AND thread_id = ?";
    params.push_back(*th);
  }
  sql += " ORDER BY COALESCE(execute_at, next_run, created_at) ASC LIMIT ?";
  int64_t limit = 20;
  if (auto l = args::Number(filters, "limit")) limit = IntPart(*l);
  // SQLite reads a negative LIMIT as no limit, so any negative number returns all matches, while 0
  // returns none and 2.9 was already cut to 2.
  params.push_back(limit < 0 ? int64_t{-1} : limit);

  Json list = Json::array();
  auto err = db->Query(sql, params, [&](const db::Row& row) {
    if (row.size() < 16 || row.IsNull(0)) return true;  // unreadable row
    Json m = RowMap(row, "user");
    // Passed on as the stored text; Get is the one that parses it back into JSON.
    if (!row.IsNull(11)) m["result"] = row.Text(11);
    list.push_back(std::move(m));
    return true;
  });
  if (err) return Error::Wrap("failed to list tasks", err);

  // Taken now because the list is moved into the reply further down.
  size_t count = list.size();
  Json data = Json::object();
  data["count"] = count;
  data["filters"] = filters;
  Publish(ctx, "task_listed", "debug", "", "", data);

  Json out = Json::object();
  // No matches gives null here, not an empty array.
  out["tasks"] = count == 0 ? Json(nullptr) : std::move(list);
  out["count"] = count;
  return out;
}

// ---- get ------------------------------------------------------------------------------

Result<Json> TaskService::Get(const Context& ctx, const Json& in) {
  (void)ctx;
  auto db = DB();
  if (!db) return NoDB();
  auto id = args::String(in, "task_id");
  if (!id || id->empty()) return Error::New("task_id is required");
  auto row = db->QueryRow(std::string("SELECT ") + kColumns + " FROM tasks WHERE id = ?", {db::V(*id)});
  if (!row.ok()) return Error::Wrap("failed to get task", row.error());
  // Two separate outcomes: an error above means the query failed, while an empty optional means
  // that no row has this id.
  if (!row->has_value()) return Error::New("task not found");
  const db::Row& r = **row;
  Json m = RowMap(r, "local");
  m["success"] = true;
  m["updated_at"] = TimeText(r, 15);
  if (!r.IsNull(11)) {
    Json parsed;
    std::string text = r.Text(11);
    // Update stores results as JSON text, so a stored "done" with its quotes comes back as the
    // plain string done. Text that does not parse is returned unchanged.
    m["result"] = json::Parse(text, &parsed) ? parsed : Json(text);
  }
  if (!r.IsNull(1)) {
    std::string thread = r.Text(1);
    // A prefix test: rfind limited to position 0 can match only at the start. A trajectory is an
    // extra, so a failed lookup is logged and the task is still returned; an empty one adds no
    // key.
    if (thread.rfind("task_", 0) == 0) {
      auto traj = TaskTrajectory(thread);
      if (!traj.ok()) {
        log::Printf("Warning: failed to get trajectory for task {}: {}", *id, traj.error().message());
      } else if (!traj->empty()) {
        m["trajectory"] = std::move(*traj);
      }
    }
  }
  return m;
}

Result<Json> TaskService::TaskTrajectory(const std::string& thread_id) {
  auto db = DB();
  if (!db) return NoDB();
  Json list = Json::array();
  auto err = db->Query(
      "SELECT id, role, content, model, created_at, metadata, content_kind FROM messages WHERE thread_id = ? "
      "ORDER BY created_at ASC",
      {db::V(thread_id)}, [&](const db::Row& row) {
        // Rows lacking an id, role or content are skipped without an error.
        if (row.IsNull(0) || row.IsNull(1) || row.IsNull(2)) return true;
        Json m = Json::object();
        m["id"] = row.Text(0);
        m["role"] = row.Text(1);
        m["created_at"] = TimeText(row, 4);
        if (!row.IsNull(3)) m["model"] = row.Text(3);
        // Read back as the message store wrote it: a text stays a text,
        // however much it looks like JSON.
        std::optional<std::string> kind;
        if (!row.IsNull(6)) kind = row.Text(6);
        m["content"] = services::threads::ContentFromStored(row.Text(2), kind);
        if (!row.IsNull(5)) {
          std::string meta = row.Text(5);
          Json mj;
          // Metadata is added only when it parses to a non-empty object; anything else is left out
          // silently and the message itself is kept.
          if (!meta.empty() && meta != "{}" && json::Parse(meta, &mj) && mj.is_object() && !mj.empty()) {
            m["metadata"] = std::move(mj);
          }
        }
        list.push_back(std::move(m));
        return true;
      });
  if (err) return Error::Wrap("failed to query messages", err);
  return list;
}

// ---- update ------------------------------------------------------------------------------

Result<Json> TaskService::Update(const Context& ctx, const Json& in) {
  // A partial update: only fields found in the input reach the SET list, and the rest of the row
  // keeps its values.
  auto db = DB();
  if (!db) return NoDB();
  auto id = args::String(in, "task_id");
  if (!id || id->empty()) return Error::New("task_id is required");

  std::vector<std::string> sets;
  std::vector<db::Value> params;
  // Keeps sets and params in step, one placeholder for each value. The column name goes straight
  // into the SQL text, so it must be a literal from this code, never input.
  auto set = [&](const char* col, db::Value v) {
    sets.push_back(std::string(col) + " = ?");
    params.push_back(std::move(v));
  };
  if (auto v = args::String(in, "title")) set("title", *v);
  if (auto v = args::String(in, "description")) set("description", *v);
  if (auto v = args::String(in, "execute_at")) set("execute_at", *v);
  // A non-empty pattern makes the task recurring; an empty string turns it back into a "once" task
  // and clears recurrence and next_run. A missing key changes none of these.
  if (auto rec = args::String(in, "recurrence")) {
    if (!rec->empty()) {
      if (auto err = ValidateRecurrence(*rec)) return Error::Wrap("invalid recurrence", err);
      set("recurrence", *rec);
      set("type", std::string("recurring"));
      if (auto nr = CalculateNextRun(*rec)) set("next_run", *nr);
    } else {
      set("recurrence", db::Null{});
      set("next_run", db::Null{});
      set("type", std::string("once"));
    }
  }
  if (auto p = args::Number(in, "priority")) set("priority", IntPart(*p));
  std::string status;
  if (auto s = args::String(in, "status")) {
    static const char* const kStatuses[] = {"pending", "running", "completed", "failed", "cancelled"};
    for (const char* k : kStatuses) {
      // An unlisted status leaves the variable empty and is ignored; if it was the only field
      // sent, the call ends with "no fields to update".
      if (*s == k) status = *s;
    }
    if (!status.empty()) set("status", status);
  }
  if (const Json* r = args::Find(in, "result")) set("result", json::Marshal(*r));
  // Depends on the checked status; the other four states leave executed_at alone.
  if (status == "completed") set("executed_at", NowStored());
  if (sets.empty()) return Error::New("no fields to update");
  // Counted before updated_at is added, but derived columns are included: status "completed" alone
  // counts 2, for status and executed_at. Adding updated_at any earlier would defeat the empty
  // check above.
  size_t changes = sets.size();
  set("updated_at", NowStored());

  std::string sql = "UPDATE tasks SET ";
  for (size_t i = 0; i < sets.size(); ++i) sql += (i ? ", " : "") + sets[i];
  sql += " WHERE id = ?";
  // The id is bound last because its placeholder follows the SET list. For status "completed" that
  // makes three SET values and then the id.
  params.push_back(*id);
  auto res = db->Exec(sql, params);
  if (!res.ok()) return Error::Wrap("failed to update task", res.error());
  if (res->rows_affected == 0) return Error::New("task not found");

  Json data = Json::object();
  data["status"] = status;
  data["updates"] = changes;
  Publish(ctx, "task_updated", "info", *id, "", data);

  Json out = Json::object();
  out["message"] = "Task updated successfully";
  out["task_id"] = *id;
  return out;
}

// ---- delete -------------------------------------------------------------------------------

Result<Json> TaskService::Delete(const Context& ctx, const Json& in) {
  auto db = DB();
  if (!db) return NoDB();
  auto id = args::String(in, "task_id");
  if (!id || id->empty()) return Error::New("task_id is required");
  auto res = db->Exec("DELETE FROM tasks WHERE id = ?", {db::V(*id)});
  if (!res.ok()) return Error::Wrap("failed to delete task", res.error());
  // Deleting the same id twice therefore gives an error the second time, and the event goes out
  // only when a row was removed.
  if (res->rows_affected == 0) return Error::New("task not found");
  Publish(ctx, "task_deleted", "info", *id, "", Json::object());
  Json out = Json::object();
  out["message"] = "Task deleted successfully";
  out["task_id"] = *id;
  return out;
}

}  // namespace tolvex::tasks
