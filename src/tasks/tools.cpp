// The six task tools: thin wrappers over the task service.
#include <nlohmann/json.hpp>

#include "tasks/tasks.h"

namespace tolvex::tasks {
namespace {

using tools::StreamCallback;

// A null or empty description leaves the key out of the property instead of storing an empty text;
// ListSchema relies on this for type and limit.
Json Prop(const char* type, const char* description) {
  Json p = Json::object();
  p["type"] = type;
  if (description && *description) p["description"] = description;
  return p;
}

Json Schema(Json properties, std::vector<std::string> required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  s["required"] = std::move(required);
  return s;
}

// Turns the service's value-or-error into an error plus an out parameter. On failure result keeps
// what the caller had in it; on success the value is moved, not copied.
Error Deliver(Result<Json> r, Json& result) {
  if (!r.ok()) return r.error();
  result = std::move(*r);
  return Error();
}

// One class serves all six tools: they differ in their texts, their schema and the service method
// held in op_. Only execute_task has a path of its own, chosen by comparing name_.
class TaskTool : public tools::StreamingTool {
 public:
  using Op = Result<Json> (TaskService::*)(const Context&, const Json&);
  TaskTool(std::shared_ptr<TaskService> svc, std::string name, std::string display, std::string description,
           std::function<Json()> schema, Op op)
      : svc_(std::move(svc)),
        name_(std::move(name)),
        display_(std::move(display)),
        description_(std::move(description)),
        schema_(std::move(schema)),
        op_(op) {}
  std::string Description() const override { return description_; }
  std::string DisplayName() const override { return display_; }
  std::string Name() const override { return name_; }
  Json InputSchema() const override { return schema_(); }
  Error Execute(const Context& ctx, const Json& inputs, Json& result) override {
    // A null, array or scalar input becomes an empty object, so the service method is handed an
    // object in every case. Here sync stays in the arguments, unlike in ExecuteStreaming.
    return Deliver(((*svc_).*op_)(ctx, inputs.is_object() ? inputs : Json::object()), result);
  }
  Error ExecuteStreaming(const Context& ctx, const Json& inputs, const StreamCallback& callback,
                         Json& result) override {
    // A copy of its own, since sync may be erased below; erasing by key from a JSON value that is
    // not an object would throw.
    Json in = inputs.is_object() ? inputs : Json::object();
    auto sync = in.find("sync");
    // Only a JSON true selects the waiting, streaming run: the type is tested before get<bool>,
    // which throws on other types. With sync given as the text "true" or the number 1, the test
    // fails and the key is erased below.
    if (name_ == "execute_task" && sync != in.end() && sync->is_boolean() && sync->get<bool>()) {
      return Deliver(svc_->ExecuteStreaming(ctx, in, callback), result);
    }
    if (name_ == "execute_task") {
      // Without sync the run goes on in the background.
      in.erase("sync");
    }
    // The other tools end up here too, so a streaming call of them works as Execute does and
    // callback is not used.
    return Deliver(((*svc_).*op_)(ctx, in), result);
  }
  bool SupportsStreaming() const override { return name_ == "execute_task"; }

 private:
  std::shared_ptr<TaskService> svc_;
  std::string name_, display_, description_;
  // Called anew for each InputSchema, so a caller may change the schema it gets without touching
  // the tool.
  std::function<Json()> schema_;
  Op op_;
};

// Adjacent literals join into one string, so a line ends only at a written newline escape. The
// patterns shown have to stay within what ValidateRecurrence accepts: weekday names, for example,
// do not fit its cron fields.
const char* kCreateDescription =
    "Create a scheduled or recurring task. Tasks are automatically executed by the scheduler when their time "
    "comes.\n"
    "\n"
    "SCHEDULING:\n"
    "- One-time task: set execute_at to a future ISO datetime (e.g., '2026-01-20T09:00:00Z')\n"
    "- Recurring task: set recurrence to a cron expression; the next run is calculated from now\n"
    "- Immediate task: omit both execute_at and recurrence, then run it with execute_task\n"
    "\n"
    "RECURRENCE PATTERNS (cron format - 5 fields):\n"
    "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80 minute (0-59)\n"
    "\xE2\x94\x82 \xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80\xE2\x94\x80 hour (0-23)\n"
    "\xE2\x94\x82 \xE2\x94\x82 \xE2\x94\x8C\xE2\x94\x80\xE2\x94\x80 day of month (1-31)\n"
    "\xE2\x94\x82 \xE2\x94\x82 \xE2\x94\x82 \xE2\x94\x8C\xE2\x94\x80 month (1-12)\n"
    "\xE2\x94\x82 \xE2\x94\x82 \xE2\x94\x82 \xE2\x94\x82 \xE2\x94\x8C day of week (0-6, Sunday=0)\n"
    "* * * * *\n"
    "\n"
    "Examples:\n"
    "- \"0 9 * * *\" = daily at 9am\n"
    "- \"0 9 * * 1-5\" = weekdays at 9am\n"
    "- \"0 9 * * 1,3,5\" = Monday, Wednesday, Friday at 9am\n"
    "- \"0 9 * * 4,5\" = Thursday and Friday at 9am\n"
    "- \"0 */2 * * *\" = every 2 hours\n"
    "- \"0 9 1 * *\" = 1st of every month at 9am\n"
    "- \"0 0 * * 0\" = every Sunday at midnight\n"
    "\n"
    "Legacy patterns \"daily\", \"weekly\" and \"monthly\" are also accepted, but cron is preferred for "
    "flexibility.";

const char* kUpdateDescription =
    "Update task properties, status, or store execution results.\n"
    "\n"
    "COMMON USES:\n"
    "- Mark completed: status=\"completed\" with the output in result\n"
    "- Mark failed: status=\"failed\" with the error details in result\n"
    "- Reschedule: set a new execute_at\n"
    "- Change the recurrence pattern (cron expression)\n"
    "- Cancel: status=\"cancelled\"\n"
    "\n"
    "NOTE: After a recurring task completes, create a new task with the same recurrence to schedule the next "
    "occurrence.";

// Only title is required. execute_at and recurrence are both optional, which leaves room for the
// one-time, recurring and immediate cases that kCreateDescription lists.
Json CreateSchema() {
  Json p = Json::object();
  p["title"] = Prop("string", "Task title (required)");
  p["description"] = Prop("string",
                          "Task instructions for the executing agent. Keep concise - describe WHAT to do, not "
                          "background context the agent can look up itself.");
  p["execute_at"] = Prop("string",
                         "ISO datetime for one-time tasks (e.g., '2026-01-20T09:00:00Z'). Optional for recurring "
                         "tasks - if omitted, next_run is calculated from now based on recurrence pattern.");
  Json rec = Prop("string",
                  "Cron expression for recurring tasks. Format: 'minute hour day-of-month month day-of-week'. When "
                  "set, the task automatically repeats. Does NOT require execute_at - next run is calculated from "
                  "current time.");
  // Examples are hints and not an enum, so a pattern outside this list, such as monthly, still
  // fits the schema.
  rec["examples"] = Json::array(
      {"0 9 * * *", "0 9 * * 1-5", "0 9 * * 1,3,5", "0 9 * * 4,5", "0 */2 * * *", "0 9 1 * *", "daily", "weekly"});
  p["recurrence"] = rec;
  Json pr = Prop("integer", "Task priority 1-10 (higher = more important)");
  // The range and the default are only told to the caller; TaskTool hands the inputs on without
  // checking them against the schema.
  pr["minimum"] = 1;
  pr["maximum"] = 10;
  pr["default"] = 5;
  p["priority"] = pr;
  return Schema(p, {"title"});
}

Json ListSchema() {
  Json p = Json::object();
  Json st = Prop("string", "Task status filter (required - use 'all' to see all tasks)");
  // Holds running, which UpdateSchema leaves out: a caller can filter by that state but is not
  // offered it as a value to set.
  st["enum"] = Json::array({"all", "pending", "running", "completed", "failed", "cancelled"});
  st["default"] = "all";
  p["status"] = st;
  Json ty = Prop("string", "");
  ty["enum"] = Json::array({"once", "recurring"});
  p["type"] = ty;
  Json up = Prop("boolean", "Only show future tasks");
  up["default"] = false;
  p["upcoming"] = up;
  Json lim = Prop("integer", "");
  lim["default"] = 20;
  p["limit"] = lim;
  return Schema(p, {"status"});
}

Json IdSchema(const char* description) {
  Json p = Json::object();
  p["task_id"] = Prop("string", description);
  return Schema(p, {"task_id"});
}

Json ExecuteSchema() {
  Json p = Json::object();
  p["task_id"] = Prop("string", "Task ID to execute");
  Json s = Prop("boolean", "Execute synchronously and wait for completion with streaming output (default: false)");
  // Matches the branch in TaskTool::ExecuteStreaming, where a missing sync and a false one both
  // lead to a background run.
  s["default"] = false;
  p["sync"] = s;
  return Schema(p, {"task_id"});
}

Json UpdateSchema() {
  Json p = Json::object();
  p["task_id"] = Prop("string", "Task ID to update (required)");
  p["title"] = Prop("string", "New task title");
  p["description"] =
      Prop("string", "New task instructions. Keep concise - describe WHAT to do, not background context.");
  p["execute_at"] = Prop("string", "New execution time (ISO datetime). Use to reschedule a task.");
  p["recurrence"] = Prop("string", "New recurrence pattern (cron expression). See create_task for format details.");
  // No default here, unlike in CreateSchema: a default of 5 would suggest that an update without
  // priority sets it to 5.
  Json pr = Prop("integer", "New priority 1-10");
  pr["minimum"] = 1;
  pr["maximum"] = 10;
  p["priority"] = pr;
  Json st = Prop("string", "New status. Use 'completed' when task succeeds, 'failed' on error, 'cancelled' to stop.");
  st["enum"] = Json::array({"pending", "completed", "failed", "cancelled"});
  p["status"] = st;
  p["result"] = Prop("object", "Task execution result. Store output data, error messages, or summary here.");
  return Schema(p, {"task_id"});
}

}  // namespace

// Every tool shares the one service through its own shared_ptr, so the service lives at least as
// long as any of them. The names have to agree with kTaskToolNames.
std::vector<tools::ToolPtr> MakeTaskTools(std::shared_ptr<TaskService> svc) {
  std::vector<tools::ToolPtr> out;
  out.push_back(std::make_shared<TaskTool>(svc, "create_task", "Create Task", kCreateDescription, CreateSchema,
                                           &TaskService::Create));
  out.push_back(std::make_shared<TaskTool>(svc, "list_tasks", "List Tasks",
                                           "List tasks filtered by status (use 'all' to see all tasks)", ListSchema,
                                           &TaskService::List));
  // IdSchema takes an argument while the schema factory takes none, so a lambda supplies the text;
  // delete_task does the same.
  out.push_back(std::make_shared<TaskTool>(
      svc, "get_task", "Get Task", "Get detailed information about a task",
      [] { return IdSchema("Task ID to retrieve"); }, &TaskService::Get));
  // TaskTool compares name_ with this exact text to pick the streaming path; a rename here alone
  // would turn streaming off.
  out.push_back(std::make_shared<TaskTool>(
      svc, "execute_task", "Execute Task",
      "Execute a task immediately. When sync=true, you can see the task execution progress in real-time.",
      ExecuteSchema, &TaskService::Execute));
  out.push_back(std::make_shared<TaskTool>(svc, "update_task", "Update Task", kUpdateDescription, UpdateSchema,
                                           &TaskService::Update));
  out.push_back(std::make_shared<TaskTool>(
      svc, "delete_task", "Delete Task", "Delete a task permanently", [] { return IdSchema("Task ID to delete"); },
      &TaskService::Delete));
  return out;
}

void RegisterTaskTools(tools::Registry& registry, std::shared_ptr<TaskService> svc) {
  for (auto& t : MakeTaskTools(std::move(svc))) registry.RegisterTool(t);
}

}  // namespace tolvex::tasks
