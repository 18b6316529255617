// Task execution: a run makes a task thread and posts an autonomous prompt
// to the server's own /chat; waiting runs answer the outcome, background runs
// hand it to the parent thread through the result collector.
#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "events/tracing.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "services/threads/store.h"
#include "services/self_call.h"
#include "stream/collector.h"
#include "tasks/store_util.h"
#include "tasks/tasks.h"
#include "tools/args.h"

namespace tolvex::tasks {

namespace args = tools::args;
using detail::NowStored;
using detail::Publish;

namespace {

const Error& NoDB() {
  static const Error e = Error::New("database not initialized");
  return e;
}

// A run's failure: the lower-case text for callers and the capitalised one
// recorded on the task.
struct RunFailure {
  Error err;
  std::string recorded;
};

// The limit handed to ReadLine for one line of the chat stream: 1,048,576 bytes.
constexpr size_t kMaxStreamLine = 1024 * 1024;

}  // namespace

// The prompt is part of the status protocol: a run that ends without error writes no final status
// itself, so the agent has to store it through update_task. That is why the task id is spelled out
// again in steps 5 and 6; dropping them would leave finished tasks as "running".
std::string TaskService::BuildPrompt(const std::string& id, const std::string& title, const std::string& description) {
  std::string p;
  p += "You are executing a scheduled task autonomously. No user is present.\n";
  p += "\n";
  p += "Task ID: " + id + "\n";
  p += "Title: " + title + "\n";
  p += "Description: " + description + "\n";
  p += "\n";
  p += "IMPORTANT: You ARE the task execution \xE2\x80\x94 do NOT call execute_task or get_task.\n";
  p += "Your job is to perform the work described above using your available tools (search, fetch, generate "
       "content, etc.).\n";
  p += "\n";
  p += "INSTRUCTIONS:\n";
  p += "1. Run autonomously - DO NOT ask questions. Make your best judgment.\n";
  p += "2. Perform the work described in the task title and description using available tools.\n";
  p += "3. Keep your text responses SHORT - just status updates like \"Generating article...\", \"Fetching "
       "data...\", \"Processing complete.\"\n";
  p += "4. NO verbose explanations or full sentences - save tokens. Only output brief progress indicators.\n";
  p += "5. When done: call update_task with task_id=\"" + id + "\" and status=\"completed\" with brief results.\n";
  p += "6. On failure: call update_task with task_id=\"" + id + "\" and status=\"failed\" with error.\n";
  p += "\n";
  p += "Begin.";
  return p;
}

// Stores the failure as {"error": message} in the result column. It reports nothing back: without
// a database it does nothing, and a failed write is only logged, so the caller's original error is
// the one that survives.
void TaskService::UpdateTaskFailed(const std::string& id, const std::string& message) {
  auto db = DB();
  if (!db) return;
  json::OrderedJson r = json::OrderedJson::object();
  r["error"] = message;
  auto res = db->Exec("UPDATE tasks SET status = 'failed', result = ?, updated_at = ? WHERE id = ?",
                      {db::V(json::Marshal(r)), db::V(NowStored()), db::V(id)});
  if (!res.ok()) log::Printf("Failed to update task {} status to failed: {}", id, res.error().message());
}

// Reads back what the agent stored during the run. It has no error path: a missing database, a
// failed query or a deleted row all give "unknown" with an empty object.
std::pair<std::string, Json> TaskService::ReadOutcome(const std::string& id) {
  auto db = DB();
  if (!db) return {"unknown", Json::object()};
  auto row = db->QueryRow("SELECT status, result FROM tasks WHERE id = ?", {db::V(id)});
  if (!row.ok() || !row->has_value()) return {"unknown", Json::object()};
  std::string status = (**row).Text(0);
  std::string text = (**row).IsNull(1) ? "{}" : (**row).Text(1);
  Json parsed;
  // Text that is not valid JSON is returned as a JSON string: a stored {"n":1} comes back as an
  // object, a stored "all done" without its quotes as plain text. A null column reads as an empty
  // object.
  return {status, json::Parse(text, &parsed) ? parsed : Json(text)};
}

// The common start of both run kinds: it claims the task by switching its row to "running",
// announces that, and collects what the run needs. Since the row is already switched when this
// succeeds, the steps that follow have to record their own failures on the task.
Result<TaskService::RunStart> TaskService::StartRun(const Context& ctx, const Json& in, bool streaming,
                                                    const tools::StreamCallback* callback) {
  auto db = DB();
  if (!db) return NoDB();
  auto id = args::String(in, "task_id");
  if (!id || id->empty()) return Error::New("task_id is required");
  auto row = db->QueryRow("SELECT status FROM tasks WHERE id = ?", {db::V(*id)});
  if (!row.ok()) return Error::Wrap("failed to check task", row.error());
  if (!row->has_value()) return Error::New("task not found");
  std::string status = (**row).Text(0);
  auto not_runnable = [](const std::string& s) {
    return Error::New("task is not in pending or failed state (current: " + s + ")");
  };
  // This early check only gives a precise message; the condition in the UPDATE below is what
  // decides who gets the task.
  if (status != "pending" && status != "failed") return not_runnable(status);
  // The check and the switch are one step: of two runs started together only
  // one finds the task still pending or failed.
  std::string now = NowStored();
  auto upd = db->Exec(
      "UPDATE tasks SET status = 'running', executed_at = ?, updated_at = ? WHERE id = ? "
      "AND status IN ('pending', 'failed')",
      {db::V(now), db::V(now), db::V(*id)});
  if (!upd.ok()) return Error::Wrap("failed to update task status", upd.error());
  // No row changed means the task was taken or deleted after the first read. The second read finds
  // out which; if that read fails, the state is reported as "running".
  if (upd->rows_affected == 0) {
    auto again = db->QueryRow("SELECT status FROM tasks WHERE id = ?", {db::V(*id)});
    if (again.ok() && !again->has_value()) return Error::New("task not found");
    return not_runnable(again.ok() ? (**again).Text(0) : "running");
  }
  // The progress numbers rise through the whole run: 0.1 here, 0.2 to 0.4 in RunTaskStreaming, and
  // 1.0 in ExecuteStreaming.
  if (streaming && callback) (*callback)(tools::NewProgressEvent("Starting task execution...", 0.1));
  Json data = Json::object();
  data["status"] = "running";
  if (streaming) data["streaming"] = true;
  Publish(ctx, "task_executed", "info", *id, "", data);

  auto details = db->QueryRow("SELECT title, description FROM tasks WHERE id = ?", {db::V(*id)});
  if (!details.ok()) return Error::Wrap("failed to get task details", details.error());
  if (!details->has_value()) return Error::Wrap("failed to get task details", Error::New("task not found"));
  RunStart rs;
  rs.title = (**details).Text(0);
  rs.description = (**details).IsNull(1) ? "" : (**details).Text(1);
  // Each run gets its own thread: task 7 started at Unix second 1700000000 uses
  // "task_7_1700000000", and a retry in a later second gets another id.
  rs.task_thread = "task_" + *id + "_" + std::to_string(Time::Now().Unix());
  // An empty parent thread is allowed: the work thread then has no parent, and FinishBackground
  // has nobody to report to.
  rs.parent_thread = args::String(in, "_thread_id").value_or("");
  if (auto trace = events::GetCurrentTrace(ctx)) rs.parent_trace = trace->id();
  return rs;
}

// Must succeed before the prompt is posted, because the chat request names this thread. A failed
// creation is recorded on the task here, so callers only pass the error on.
Error TaskService::PrepareThread(const std::string& id, const RunStart& rs) {
  auto db = DB();
  if (!db) return NoDB();
  services::threads::WorkThread thread;
  thread.id = rs.task_thread;
  thread.title = "Task Execution: " + rs.title;
  thread.type = "task";
  if (!rs.parent_thread.empty()) thread.parent_id = rs.parent_thread;
  thread.metadata = Json{{"task_id", id}};
  if (Error err = services::threads::CreateWorkThread(*db, thread)) {
    UpdateTaskFailed(id, "Failed to create thread: " + err.cause().message());
    return err;
  }
  auto upd = db->Exec("UPDATE tasks SET thread_id = ? WHERE id = ?", {db::V(rs.task_thread), db::V(id)});
  // Not fatal: the thread exists and the run can go on, only the task's link to it is missing.
  if (!upd.ok()) log::Printf("Failed to update task {} with thread_id: {}", id, upd.error().message());
  return Error();
}

// `stream` must agree with the flag given to PostChat, since it decides whether the caller reads
// one reply or a stream of events. The parent trace id is left out when there is none.
std::string TaskService::BuildBody(const std::string& id, const RunStart& rs, bool stream) {
  json::OrderedJson body = json::OrderedJson::object();
  body["message"] = BuildPrompt(id, rs.title, rs.description);
  body["stream"] = stream;
  body["thread_id"] = rs.task_thread;
  body["source"] = "task";
  if (!rs.parent_trace.empty()) body["parent_trace_id"] = rs.parent_trace;
  return json::Marshal(body);
}

// Runs the task to its end and blocks until the chat reply has been read. Each failure after the
// thread is made goes through `fail`, which records one text on the task and returns the other to
// the caller. Success returns no error and leaves the row as the agent set it.
Error TaskService::RunTask(const Context& run_ctx, const std::string& id, const RunStart& rs) {
  if (auto err = PrepareThread(id, rs)) return err;
  std::string body = BuildBody(id, rs, false);
  auto fail = [&](const std::string& recorded, Error err) {
    UpdateTaskFailed(id, recorded);
    return err;
  };
  auto resp = caller_->PostChat(run_ctx, body, false, opts_.run_timeout);
  if (!resp.ok()) {
    return fail("Failed to call chat endpoint: " + resp.error().message(),
                Error::Wrap("failed to call chat endpoint", resp.error()));
  }
  // The body is read before the status is looked at, but a read error counts only with status 200;
  // otherwise the status is the failure reported.
  auto text = resp->ReadAll();
  if (resp->status != 200) {
    std::string s = std::to_string(resp->status);
    return fail("Chat endpoint returned status " + s, Error::New("chat endpoint returned status " + s));
  }
  if (!text.ok()) {
    return fail("Failed to read chat response: " + text.error().message(),
                Error::Wrap("failed to read chat response", text.error()));
  }
  // The chat route answers 200 also for a conversation that failed; its
  // reply then says so.
  Json reply;
  // Only an explicit boolean false fails the run. A reply of {"success": false, "error": "no
  // model"} is recorded as "Chat endpoint reported failure: no model", while a reply that is not a
  // JSON object, or has no "success", counts as success.
  if (json::Parse(*text, &reply) && reply.is_object()) {
    const Json* ok = json::Find(reply, "success");
    if (ok && ok->is_boolean() && !ok->get<bool>()) {
      std::string why = json::GetString(reply, "error");
      if (why.empty()) why = "conversation failed";
      return fail("Chat endpoint reported failure: " + why, Error::New("chat endpoint reported failure: " + why));
    }
  }
  return Error();
}

// The streaming form of RunTask: it passes the agent's events to the callback as they arrive and
// returns the joined content text. Failures are recorded on the task in the same way.
Result<std::string> TaskService::RunTaskStreaming(const Context& run_ctx, const std::string& id, const RunStart& rs,
                                                  const tools::StreamCallback& cb) {
  if (auto err = PrepareThread(id, rs)) return err;
  cb(tools::NewProgressEvent("Thread created, starting agent...", 0.2));
  std::string body = BuildBody(id, rs, true);
  cb(tools::NewProgressEvent("Connecting to agent...", 0.3));
  auto fail = [&](const std::string& recorded, Error err) {
    UpdateTaskFailed(id, recorded);
    return err;
  };
  auto resp = caller_->PostChat(run_ctx, body, true, opts_.run_timeout);
  if (!resp.ok()) {
    return fail("Failed to call chat endpoint: " + resp.error().message(),
                Error::Wrap("failed to call chat endpoint", resp.error()));
  }
  if (resp->status != 200) {
    (void)resp->ReadAll();
    std::string s = std::to_string(resp->status);
    return fail("Chat endpoint returned status " + s, Error::New("chat endpoint returned status " + s));
  }
  cb(tools::NewProgressEvent("Agent executing task...", 0.4));
  std::string gathered;
  std::string stream_error;
  bool saw_error = false;
  std::string line;
  // ReadLine returns false both at the end of the stream and on a read error; the two are told
  // apart after the loop through the body's error().
  while (resp->body && resp->body->ReadLine(&line, kMaxStreamLine)) {
    // Only the data lines of the event stream matter; blank separators and other fields are
    // skipped. Data that is not a JSON object, such as "[DONE]", is passed over as well instead of
    // failing the run.
    if (line.rfind("data: ", 0) != 0) continue;
    std::string_view rest = std::string_view(line).substr(6);
    if (rest.empty()) continue;
    Json ev;
    if (!json::Parse(rest, &ev) || !ev.is_object()) continue;
    std::string type = json::GetString(ev, "type");
    if (type == "content") {
      std::string c = json::GetString(ev, "content");
      gathered += c;
      cb(tools::NewChunkEvent(c));
    } else if (type == "error") {
      std::string e = json::GetString(ev, "error");
      if (e.empty()) e = json::GetString(ev, "content");
      cb(tools::NewErrorEvent(e));
      // The first error is the one recorded, as later ones may just follow from it. Reading goes
      // on after an error, so the callback still gets the remaining events.
      if (!saw_error) stream_error = e.empty() ? "unknown error" : e;
      saw_error = true;
    } else if (type == "tool_use" || type == "tool_call") {
      cb(tools::NewLogEvent("Using tool: " + json::GetString(ev, "tool_name")));
    } else if (type == "tool_result") {
      cb(tools::NewLogEvent("Tool completed"));
    }
  }
  Error read_err = resp->body ? resp->body->error() : Error();
  // Tested before saw_error, so a broken stream is reported as a read failure even if an error
  // event came earlier.
  if (read_err) {
    return fail("Failed to read chat stream: " + read_err.message(),
                Error::Wrap("failed to read chat stream", read_err));
  }
  if (saw_error) {
    return fail("Chat stream reported error: " + stream_error,
                Error::New("chat stream reported error: " + stream_error));
  }
  return gathered;
}

Result<Json> TaskService::Execute(const Context& ctx, const Json& in) {
  bool sync_asked = args::Bool(in, "sync").value_or(false);
  // Checked before StartRun, while the task is still untouched: Background calls shared_from_this,
  // which throws when no shared pointer owns the service, and by then the row would say "running".
  // A synchronous run does not need this.
  if (!sync_asked && weak_from_this().expired()) {
    return Error::New("background runs need a task service owned by a shared pointer");
  }
  auto rs = StartRun(ctx, in, false, nullptr);
  if (!rs.ok()) return rs.error();
  std::string id = args::String(in, "task_id").value_or("");
  bool sync = args::Bool(in, "sync").value_or(false);
  Json out = Json::object();
  out["task_id"] = id;
  out["thread_id"] = rs->task_thread;
  if (sync) {
    // The run does not follow the cancellation of the request that asked
    // for it; it keeps the request's values (trace) and its own limit.
    Context run_ctx = Context::WithoutCancel(ctx);
    // Once the run has started, its failure is a normal answer with status "failed" and the thread
    // id; an error is returned only when the run could not be started.
    if (auto err = RunTask(run_ctx, id, *rs)) {
      out["status"] = "failed";
      out["message"] = "Task '" + rs->title + "' execution failed: " + err.message();
      return out;
    }
    // The status is whatever the task row holds now, so it need not be "completed" if the agent
    // stored something else.
    auto [status, result] = ReadOutcome(id);
    out["status"] = status;
    out["message"] = "Task '" + rs->title + "' completed synchronously";
    out["result"] = result;
    return out;
  }
  // The start data is passed as a copy, because the title is still needed for the message below.
  Background(ctx, id, *rs);
  out["status"] = "running";
  out["message"] = "Task '" + rs->title +
                   "' is now being executed in the background. Results will be reported back automatically when "
                   "complete.";
  return out;
}

Result<Json> TaskService::ExecuteStreaming(const Context& ctx, const Json& in, const tools::StreamCallback& callback) {
  // An empty callback is replaced by one that does nothing, so the code below can call it without
  // checking.
  tools::StreamCallback cb = callback ? callback : [](const tools::ToolStreamEvent&) {};
  auto rs = StartRun(ctx, in, true, &cb);
  if (!rs.ok()) return rs.error();
  std::string id = args::String(in, "task_id").value_or("");
  cb(tools::NewLogEvent("Executing task: " + rs->title));
  Json out = Json::object();
  out["task_id"] = id;
  out["thread_id"] = rs->task_thread;
  // Runs within this call, so the events reach the callback before the answer is returned. As in
  // Execute, a failed run gives an answer with status "failed", not an error.
  auto got = RunTaskStreaming(Context::WithoutCancel(ctx), id, *rs, cb);
  if (!got.ok()) {
    cb(tools::NewErrorEvent(got.error().message()));
    out["status"] = "failed";
    out["message"] = "Task '" + rs->title + "' execution failed: " + got.error().message();
    return out;
  }
  cb(tools::NewProgressEvent("Task completed", 1.0));
  auto [status, result] = ReadOutcome(id);
  // "response" is the text the agent streamed, while "result" is what it stored on the task; the
  // two may differ.
  out["response"] = *got;
  out["result"] = result;
  out["status"] = status;
  out["message"] = "Task '" + rs->title + "' completed";
  return out;
}

void TaskService::Background(const Context& ctx, std::string id, RunStart rs) {
  // The run outlives the request that started it: it keeps the request's
  // values (its trace), not its cancellation; Shutdown cancels it.
  const Context parent = Context::WithoutCancel(ctx);
  // The captured shared pointer keeps the service alive until the run is over, and the id and
  // start data are held by value because this call returns before a background run ends.
  std::function<void(const Context&)> run = [self = shared_from_this(), id, rs = std::move(rs)](
                                                const Context& run_ctx) { self->FinishBackground(run_ctx, id, rs); };
  if (runs_.Run(parent, "Task " + id + " background run", run)) return;
  // After Shutdown the run ends at once, as a cancelled one.
  auto [cancelled, cancel] = Context::WithCancel(parent);
  cancel();
  run(cancelled);
}

void TaskService::FinishBackground(const Context& run_ctx, const std::string& id, const RunStart& rs) {
  Error err = RunTask(run_ctx, id, rs);
  // Without a parent thread the outcome stays on the task row alone, and no completion event is
  // published.
  if (rs.parent_thread.empty()) return;
  stream::SubThreadResult r;
  r.thread_id = rs.task_thread;
  r.task_id = id;
  r.title = rs.title;
  r.completed_at = Time::Now();
  if (err) {
    r.status = "failed";
    r.error = err.message();
  } else {
    // This says that the chat run ended without error. The response is the raw result text of the
    // task row, left unset when the agent stored nothing or the row cannot be read.
    r.status = "completed";
    if (auto db = DB()) {
      auto row = db->QueryRow("SELECT result FROM tasks WHERE id = ?", {db::V(id)});
      if (row.ok() && row->has_value() && !(**row).IsNull(0)) r.response = (**row).Text(0);
    }
  }
  std::string status = r.status;
  // An active parent gets the result through its collector, to be taken up by the reply under way.
  // An idle one has nobody reading the collector, so the result is posted to it as a new chat
  // message.
  if (stream::IsThreadActive(rs.parent_thread)) {
    stream::GetOrCreateCollector(rs.parent_thread)->Add(r);
  } else {
    services::PostChatAsync(rs.parent_thread, stream::FormatPendingResults({r}), "task_result");
  }
  Json data = Json::object();
  data["parent_thread_id"] = rs.parent_thread;
  data["status"] = status;
  data["title"] = rs.title;
  // Published for failed runs too; listeners must look at "status" in the data, not at the event
  // name.
  Publish(run_ctx, "task_completed", "info", id, "", data);
}

// Covers background runs only: synchronous and streaming runs are carried out in the caller's
// thread and are not entered in runs_.
bool TaskService::WaitIdle(std::chrono::milliseconds limit) { return runs_.WaitIdle(limit); }

// Later background runs are no longer taken by runs_; Background then finishes them inline as
// cancelled.
void TaskService::Shutdown() { runs_.Shutdown(); }

}  // namespace tolvex::tasks
