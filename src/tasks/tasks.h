// Tasks: the task store (rows of the `tasks` table with recurrence rules),
// task execution as a conversation of the agent with itself through the
// server's own /chat, and the background group that owns every run started
// in the background.
//
// One TaskService serves the task tools and the task routes. Operations take
// the decoded JSON argument map of a tool call or a REST body and answer a
// result map (sorted keys) or an error with the lower-case texts the tools
// and routes pass on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/db.h"
#include "platform/error.h"
#include "platform/json.h"
#include "services/self_call.h"
#include "tasks/work.h"
#include "tools/tool.h"

namespace tolvex::tasks {

using json::Json;

// ---- recurrence -------------------------------------------------------------

// "", "daily", "weekly", "monthly" or a five-field cron expression; else the
// "invalid recurrence pattern ..." or "invalid cron expression ..." error.
Error ValidateRecurrence(const std::string& recurrence);
// Five white-space separated fields of 0-9 * / - , only.
bool IsCronExpression(const std::string& text);
// Next due time as RFC 3339 text of local time (no fraction), counted from
// `now`; none for anything else or a schedule that never matches.
std::optional<std::string> CalculateNextRun(const std::string& recurrence);
std::optional<std::string> CalculateNextRunFrom(const std::string& recurrence, int64_t now_unix);

// "task_" + the first 8 characters of a random UUID.
std::string NewTaskID();

// ---- the service ---------------------------------------------------------------

// Own it by a std::shared_ptr: background runs keep it alive until they end.
class TaskService : public std::enable_shared_from_this<TaskService> {
 public:
  struct Options {
    // Time limit of one run's self-call (the whole exchange).
    std::chrono::milliseconds run_timeout = std::chrono::seconds(600);
  };

  // db may be null (every operation then fails with "database not
  // initialized"); caller null means the loopback caller.
  TaskService(std::shared_ptr<db::Database> db, std::shared_ptr<services::ChatSelfCaller> caller);
  TaskService(std::shared_ptr<db::Database> db, std::shared_ptr<services::ChatSelfCaller> caller, Options opts);
  ~TaskService();  // Shutdown()
  TaskService(const TaskService&) = delete;
  TaskService& operator=(const TaskService&) = delete;

  void SetDB(std::shared_ptr<db::Database> db);
  std::shared_ptr<db::Database> DB() const;

  // Store operations.
  Result<Json> Create(const Context& ctx, const Json& args);
  Result<Json> List(const Context& ctx, const Json& args);
  Result<Json> Get(const Context& ctx, const Json& args);
  Result<Json> Update(const Context& ctx, const Json& args);
  Result<Json> Delete(const Context& ctx, const Json& args);

  // Execution: `sync` true waits for the run, else the run goes on in the
  // background and its outcome reaches the parent thread (`_thread_id`).
  Result<Json> Execute(const Context& ctx, const Json& args);
  // Always waits; progress, text chunks and tool activity go to `callback`.
  Result<Json> ExecuteStreaming(const Context& ctx, const Json& args, const tools::StreamCallback& callback);

  // The messages of a task thread as maps (id, role, created_at, model,
  // content, metadata).
  Result<Json> TaskTrajectory(const std::string& thread_id);

  // Cancels background runs and waits for them to end.
  void Shutdown();
  // Waits until no background run is going on (tests).
  bool WaitIdle(std::chrono::milliseconds limit);

  // The prompt of a run.
  static std::string BuildPrompt(const std::string& id, const std::string& title, const std::string& description);

 private:
  struct RunStart {
    std::string title;
    std::string description;
    std::string task_thread;
    std::string parent_thread;
    std::string parent_trace;
  };
  Result<RunStart> StartRun(const Context& ctx, const Json& args, bool streaming,
                            const tools::StreamCallback* callback);
  // Sync and background runs: thread, self-call without streaming.
  Error RunTask(const Context& run_ctx, const std::string& id, const RunStart& rs);
  Result<std::string> RunTaskStreaming(const Context& run_ctx, const std::string& id, const RunStart& rs,
                                       const tools::StreamCallback& callback);
  Error PrepareThread(const std::string& id, const RunStart& rs);
  std::string BuildBody(const std::string& id, const RunStart& rs, bool stream);
  void UpdateTaskFailed(const std::string& id, const std::string& message);
  // Status and parsed result after a run ("unknown" and {} when unreadable).
  std::pair<std::string, Json> ReadOutcome(const std::string& id);
  void Background(const Context& ctx, std::string id, RunStart rs);
  void FinishBackground(const Context& run_ctx, const std::string& id, const RunStart& rs);

  std::shared_ptr<services::ChatSelfCaller> caller_;
  Options opts_;
  mutable std::mutex mu_;
  std::shared_ptr<db::Database> db_;
  // The background runs.
  WorkGroup runs_;
  bool indexes_made_ = false;
};

// ---- tools ----------------------------------------------------------------------

inline constexpr const char* kTaskToolNames[] = {"create_task",  "list_tasks",  "get_task",
                                                 "execute_task", "update_task", "delete_task"};
bool IsTaskToolName(std::string_view name);

// The six tools bound to a service.
std::vector<tools::ToolPtr> MakeTaskTools(std::shared_ptr<TaskService> service);
// Puts them into the registry (replacing tools of the same names).
void RegisterTaskTools(tools::Registry& registry, std::shared_ptr<TaskService> service);

}  // namespace tolvex::tasks
