#include "a2a/server.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <future>

#include "a2a/card.h"
#include "a2a/server_internal.h"
#include "a2a/types.h"
#include "config/own_address.h"
#include "events/bus.h"
#include "platform/http_client.h"
#include "platform/http_upload.h"
#include "platform/json_select.h"
#include "platform/log.h"
#include "platform/refused_write.h"
#include "platform/timefmt.h"

namespace tolvex::a2a {

using json::Json;
using json::OrderedJson;

namespace {

// Headers handed on to the self-call, in this order, when non-empty.
const char* const kForwardedHeaders[] = {
    "X-API-Key",         "X-Agent-Key",         "X-Agent-Call-Chain", "X-Agent-Call-Depth",
    "X-Agent-Origin",    "X-Agent-Call-ID",     "X-Agent-TTL",        "X-Agent-Start-Time",
    "X-Agent-Caller-ID", "X-Agent-Caller-Name", "X-Test-Mode",
};

void SendResponse(http::ResponseWriter& w, const JSONRPCResponse& resp, int status = 200) {
  json::SendJSON(w, status, ToJson(resp));
}

// The response {"jsonrpc","id","result"} written in pieces: a result that
// holds a large message is encoded once and never decoded again.
void SendResult(http::ResponseWriter& w, const std::string& id, const OrderedJson& result) {
  std::string text = json::Marshal(result);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)");
  // In pieces, which the writer sends on: a large result is not copied
  // whole into its buffer.
  constexpr size_t kPiece = 256u << 10;
  for (size_t at = 0; at < text.size(); at += kPiece) w.Write(std::string_view(text).substr(at, kPiece));
  std::string().swap(text);
  w.Write("}\n");
}

// Sends the task (which has no history of its own) with `history`, the
// encoded list of its messages, in the place ToJson gives the history: the
// rest is encoded with a stand-in member that is then replaced.
void SendTaskWithHistory(http::ResponseWriter& w, const std::string& id, const Task& task, std::string history) {
  OrderedJson result = OrderedJson::object();
  result["kind"] = "task";
  result["id"] = task.id;
  if (!task.context_id.empty()) result["contextId"] = task.context_id;
  result["status"] = ToJson(task.status);
  result["history"] = nullptr;
  OrderedJson whole = ToJson(task);
  for (auto& [k, v] : whole.items()) {
    if (k != "kind" && k != "id" && k != "contextId" && k != "status") result[k] = std::move(v);
  }
  const std::string text = json::Marshal(result);
  // Keys and texts are escaped, so this sequence only appears as the member.
  static constexpr std::string_view kStandIn = "\"history\":null";
  const size_t at = text.find(kStandIn);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)");
  constexpr size_t kPiece = 256u << 10;
  auto write = [&](std::string_view s) {
    for (size_t pos = 0; pos < s.size(); pos += kPiece) w.Write(s.substr(pos, kPiece));
  };
  if (at == std::string::npos) {  // cannot happen: the member is always there
    write(text);
  } else {
    write(std::string_view(text).substr(0, at + kStandIn.size() - 4));
    write(history);
    std::string().swap(history);
    write(std::string_view(text).substr(at + kStandIn.size()));
  }
  w.Write("}\n");
}

std::string Title(const std::string& text) {
  if (text.size() <= 100) return text;
  return text.substr(0, 100) + "...";
}

}  // namespace

// ---- shared by message/send and message/stream (server_internal.h) -----------

std::string Now() { return FormatRFC3339(Time::Now()); }

void SendError(http::ResponseWriter& w, const std::string& id, int code, std::string message) {
  JSONRPCResponse resp;
  resp.id_json = id;
  resp.error = RPCError{code, std::move(message)};
  SendResponse(w, resp);
}

void SendRefused(http::ResponseWriter& w, const std::string& id, const Error& refusal, const std::string& before) {
  JSONRPCResponse resp;
  resp.id_json = id;
  resp.error = RPCError{kInternalError, before + db::WritesRefusedReason(refusal)};
  SendResponse(w, resp, db::kRefusedWriteStatus);
}

void Release(std::string& s) { std::string().swap(s); }

std::string ArtifactsJSON(const Artifact& a) {
  OrderedJson list = OrderedJson::array();
  list.push_back(ToJson(a));
  return json::Marshal(list);
}

std::string HistoryJSON(const Message& caller, const Message& agent) {
  OrderedJson list = OrderedJson::array();
  list.push_back(ToJson(caller));
  list.push_back(ToJson(agent));
  return json::Marshal(list);
}

Result<http::ClientResponse> SelfCall(const std::string& url, http::Request& r, std::string&& text,
                                      const std::string& context_id, bool stream, std::chrono::milliseconds timeout) {
  std::string message = json::Quote(text);
  Release(text);
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body.reserve(message.size() + context_id.size() + 64);
  req.body += R"({"message":)";
  req.body += message;
  Release(message);
  req.body += R"(,"source":"a2a","stream":)";
  req.body += stream ? "true" : "false";
  req.body += R"(,"thread_id":)";
  req.body += json::Quote(context_id);
  req.body += "}";
  req.timeout = timeout;
  req.headers.Set("Content-Type", "application/json");
  for (const char* h : kForwardedHeaders) {
    std::string v = r.headers.Get(h);
    if (!v.empty()) req.headers.Set(h, v);
  }
  // The caller passed the key check of /a2a, wherever it gave the key (the
  // api_key parameter is not handed on): the chat it starts is an owner's.
  if (!IsGuest(r.ctx)) {
    const char* key = std::getenv("AGENT_API_KEY");
    if (key && *key) req.headers.Set("X-API-Key", key);
  }
  // The body (the caller's text once more) is given back once sent: the
  // chat it starts may run for minutes.
  return http::DoReleasingBody(r.ctx, std::move(req));
}

std::string PortText(std::string port) {
  if (port.empty()) port = "4015";
  if (port[0] != ':') port = ":" + port;
  return port;
}

Handler::Handler(config::Config& cfg, std::shared_ptr<db::Database> db, events::EventBus* bus, std::string port,
                 db::RefusedRequests* refused)
    : cfg_(cfg),
      refused_(refused ? refused : &own_refused_),
      db_(std::move(db)),
      bus_(bus),
      port_(PortText(std::move(port))) {
  chat_url_ = config::OwnChatURLAt("127.0.0.1", port_);
}

// ---- rows and events --------------------------------------------------------

Error Handler::CreateRow(const std::string& task_id, const std::string& title, const std::string& context_id,
                         const std::string& state) {
  if (!db_) return Error();
  auto r = db_->Exec(
      "INSERT INTO tasks (id, title, type, status, priority, source, context_id, created_at, updated_at) "
      "VALUES (?, ?, 'once', ?, 5, 'a2a', ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
      {db::V(task_id), db::V(title), db::V(StateToRowStatus(state)), db::V(context_id)});
  if (!r.ok()) {
    if (!db::IsRefusedWrite(r.error())) {
      log::Printf("⚠️  A2A: failed to create task {}: {}", task_id, r.error().message());
    }
    return r.error();
  }
  return Error();
}

Error Handler::SetRowStatus(const std::string& task_id, const std::string& state) {
  if (!db_) return Error();
  auto r = db_->Exec("UPDATE tasks SET status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                     {db::V(StateToRowStatus(state)), db::V(task_id)});
  if (!r.ok()) {
    if (!db::IsRefusedWrite(r.error())) {
      log::Printf("⚠️  A2A: failed to update task {} status: {}", task_id, r.error().message());
    }
    return r.error();
  }
  return Error();
}

Error Handler::FinishRow(const std::string& task_id, std::string artifacts, std::string history,
                         const std::string& state) {
  if (!db_) return Error();
  // The values are moved in: a large history is not copied once more.
  std::vector<db::Value> args;
  args.reserve(4);
  args.emplace_back(std::move(artifacts));
  args.emplace_back(std::move(history));
  args.push_back(db::V(StateToRowStatus(state)));
  args.push_back(db::V(task_id));
  auto r = db_->Exec(
      "UPDATE tasks SET artifacts = ?, history = ?, status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", args);
  if (!r.ok()) {
    if (!db::IsRefusedWrite(r.error())) {
      log::Printf("⚠️  A2A: failed to store task {} result: {}", task_id, r.error().message());
    }
    return r.error();
  }
  return Error();
}

Error Handler::WriteRefusal() const { return db_ ? db_->WriteRefusal() : Error(); }

void Handler::Refuse(http::ResponseWriter& w, const std::string& id, const Error& refusal, const std::string& before) {
  refused_->Say(refusal);
  SendRefused(w, id, refusal, before);
}

void Handler::Publish(const char* type, const json::Json& data) {
  if (!bus_) return;
  auto ev = events::NewEvent("AGENT", type, "info");
  ev.data = data;
  (void)bus_->Publish(std::move(ev));
}

// ---- the card -----------------------------------------------------------------

void Handler::HandleAgentCard(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  config::AgentConfig cfg = cfg_.Get();
  std::string base = ConfiguredCardBaseURL(cfg);
  // A card built from the caller's Host header is that caller's alone: a
  // shared cache must not hand it to anyone else.
  const bool from_host = base.empty();
  if (from_host) {
    std::string host = r.headers.Get("Host");
    if (host.empty()) host = r.host;
    base = "http://" + host;  // this listener has no TLS of its own
  }
  AgentCard card = BuildAgentCard(cfg, base);
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", from_host ? "private, max-age=300" : "public, max-age=300");
  w.WriteHeader(200);
  w.Write(json::Marshal(ToJson(card)) + "\n");
}

// ---- the endpoint -------------------------------------------------------------

void Handler::HandleJSONRPC(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  std::string version = r.headers.Get("A2A-Version");
  w.Header().Set("A2A-Version", version.empty() ? kProtocolVersion : version);

  auto req = ParseRequest(r.body);
  // The request lives on in its parts only: a large message is not kept
  // twice while the chat runs.
  Release(r.body);
  if (!req.ok()) {
    SendError(w, "null", kParseError, "Parse error: " + req.error().message());
    return;
  }
  if (req->jsonrpc != "2.0") {
    SendError(w, req->id_json, kInvalidRequest, "Invalid request: jsonrpc must be \"2.0\"");
    return;
  }
  log::Printf("📨 A2A request: method={} id={}", req->method, req->id_json);
  Publish("a2a_request", Json{{"method", req->method}});

  const std::string& m = req->method;
  if (m == "message/send") {
    HandleMessageSend(w, r, req->id_json, std::move(req->params_json));
  } else if (m == "message/stream") {
    HandleMessageStream(w, r, req->id_json, std::move(req->params_json));
  } else if (m == "tasks/get") {
    HandleTasksGet(w, req->id_json, req->params_json);
  } else if (m == "tasks/cancel") {
    HandleTasksCancel(w, req->id_json, req->params_json);
  } else if (m == "tasks/pushNotificationConfig/get" || m == "tasks/pushNotificationConfig/list" ||
             m == "tasks/pushNotificationConfig/create" || m == "tasks/pushNotificationConfig/set" ||
             m == "tasks/pushNotificationConfig/delete") {
    // "set" is how clients of the 0.3 line name "create".
    SendError(w, req->id_json, kInternalError, "push notifications not yet implemented");
  } else {
    SendError(w, req->id_json, kMethodNotFound, "Method not found: " + m);
  }
}

Error Handler::StartRow(const Call& call, const char* initial_state) {
  Error created = CreateRow(call.task_id, call.title, call.context_id, initial_state);
  if (!created || db::IsRefusedWrite(created)) return created;
  // A row that exists already (the caller continues its task) is updated.
  if (std::string(initial_state) != kStateSubmitted) return SetRowStatus(call.task_id, initial_state);
  return created;
}

bool Handler::BeginTask(http::ResponseWriter& w, const std::string& id, std::string params, Call* call,
                        const char* initial_state, bool defer_create) {
  auto p = MessageSendParamsFromText(params);
  Release(params);
  if (!p.ok()) {
    SendError(w, id, kInvalidParams, "Invalid params: " + p.error().message());
    return false;
  }
  call->params = std::move(*p);
  call->text = MessageText(call->params.message);
  if (call->text.empty()) {
    SendError(w, id, kInvalidParams, "Message must contain at least one text part");
    return false;
  }
  call->title = Title(call->text);
  call->task_id = call->params.task_id.empty() ? NewTaskID() : call->params.task_id;
  call->context_id = call->params.context_id.empty() ? NewContextID() : call->params.context_id;
  if (!call->params.task_id.empty() && db_) {
    // A caller may continue its own A2A task, never take over another task.
    auto row = db_->QueryRow("SELECT source FROM tasks WHERE id = ?", {db::V(call->task_id)});
    if (row.ok() && row->has_value() && (**row).Text(0) != "a2a") {
      SendError(w, id, kInvalidParams, "Invalid params: task " + call->task_id + " was not created through A2A");
      return false;
    }
  }
  if (defer_create) return true;
  // Other failures to write the row only cost the stored state; a refused
  // write means that nothing of the task would be kept.
  if (Error err = StartRow(*call, initial_state); db::IsRefusedWrite(err)) {
    Refuse(w, id, err);
    return false;
  }
  return true;
}

void Handler::HandleMessageSend(http::ResponseWriter& w, http::Request& r, const std::string& id, std::string params) {
  Call call;
  if (!BeginTask(w, id, std::move(params), &call, kStateWorking, /*defer_create=*/true)) return;
  // The row is born "working" (message/send starts the chat at once) and is
  // written while the chat runs; every later write waits for it.
  Error started;
  std::future<void> created;
  try {
    created = std::async(std::launch::async, [this, &call, &started] { started = StartRow(call, kStateWorking); });
  } catch (...) {
    started = StartRow(call, kStateWorking);
  }
  // The row's start, once written: only a refused write counts.
  auto row_ready = [&]() -> Error {
    if (created.valid()) created.get();
    return db::IsRefusedWrite(started) ? started : Error();
  };
  Publish("a2a_message_send", Json{{"task_id", call.task_id}, {"context_id", call.context_id}});

  auto fail = [&](int code, std::string message) {
    Error refused = row_ready();
    if (Error set = SetRowStatus(call.task_id, kStateFailed); !refused && db::IsRefusedWrite(set)) refused = set;
    if (refused) return Refuse(w, id, refused);
    SendError(w, id, code, std::move(message));
  };
  auto resp = SelfCall(chat_url_, r, std::move(call.text), call.context_id, false, send_timeout_);
  if (!resp.ok()) {
    fail(kInternalError, "Chat request failed: " + resp.error().message());
    return;
  }
  // The chat refused for want of a writable database (its reply, a plain
  // text, says so): the caller is told the same. The chat said the refused
  // request: this is the same request, not another.
  if (resp->status == db::kRefusedWriteStatus) {
    if (Error refusal = WriteRefusal()) {
      resp->body->Close();
      resp->body.reset();
      row_ready();
      SendRefused(w, id, refusal);
      return;
    }
  }
  // The reply also lists the whole thread, the caller's (maybe large)
  // message included: only the members used here are kept, read as they
  // arrive.
  Json reply;
  http::ResponseBody* in = resp->body.get();
  bool parsed = json::ParseMembers([in](std::string* chunk) { return in->Read(chunk, 64 * 1024) > 0; },
                                   {"success", "error", "response"}, &reply);
  const bool read_failed = static_cast<bool>(in->error());
  // The exchange is over: its request body (the caller's text once more)
  // is given back now, not when the task is answered.
  in->Close();
  resp->body.reset();
  if (read_failed) {
    fail(kInternalError, "Failed to read chat response");
    return;
  }
  if (!parsed) {
    fail(kInternalError, "Invalid chat response");
    return;
  }
  const Json* success = json::Find(reply, "success");
  if (success && success->is_boolean() && !success->get<bool>()) {
    std::string err = json::GetString(reply, "error");
    const Json* e = json::Find(reply, "error");
    fail(kTaskError, (e && e->is_string()) ? err : "Chat processing failed");
    return;
  }
  std::string answer = json::GetString(reply, "response");

  Artifact art;
  art.artifact_id = NewArtifactID();
  art.name = "response";
  art.parts.push_back(TextPart(answer));
  art.last_chunk = true;
  Message agent = AgentMessage(NewMessageID(), answer);
  Error refused = row_ready();
  // The history is encoded once: the stored row and the answer's "history"
  // are the same text, and the caller's (maybe large) message is not
  // encoded, nor held as a document, a second time.
  std::string history = HistoryJSON(call.params.message, agent);
  call.params.message = Message{};
  Error finished = FinishRow(call.task_id, ArtifactsJSON(art), history, kStateCompleted);
  if (!refused && db::IsRefusedWrite(finished)) refused = finished;
  // A task whose run could not be recorded is not answered as completed.
  if (refused) {
    Refuse(w, id, refused);
    return;
  }

  Task task;
  task.id = call.task_id;
  task.context_id = call.context_id;
  task.status.state = kStateCompleted;
  task.status.message = AgentMessage(NewMessageID(), answer);
  task.status.timestamp = Now();
  task.artifacts = {std::move(art)};
  SendTaskWithHistory(w, id, task, std::move(history));
}

void Handler::HandleTasksGet(http::ResponseWriter& w, const std::string& id, const std::string& params) {
  auto p = TaskGetParamsFromText(params);
  if (!p.ok()) {
    SendError(w, id, kInvalidParams, "Invalid params: " + p.error().message());
    return;
  }
  if (p->id.empty()) {
    SendError(w, id, kInvalidParams, "Task ID is required");
    return;
  }
  if (!db_) {
    SendError(w, id, kTaskError, "Task not found: " + p->id);
    return;
  }
  // Every task of the agent is answered, whatever its source: those a peer
  // sent and the agent's own (made by its task tools, the scheduler, the
  // task routes).
  auto row = db_->QueryRow(
      "SELECT id, title, status, context_id, artifacts, history, created_at, updated_at FROM tasks WHERE id = ?",
      {db::V(p->id)});
  if (!row.ok()) {
    // A read that met a damaged file names no file (db::ReplyText).
    SendError(w, id, kInternalError, "Failed to retrieve task: " + db::ReplyText(row.error()));
    return;
  }
  if (!row->has_value()) {
    SendError(w, id, kTaskError, "Task not found: " + p->id);
    return;
  }
  // Built by the shared reader below.
  const db::Row& rw = **row;
  auto stamp = [](const std::string& stored) {
    auto t = ParseStoredTime(stored);
    return t.ok() ? FormatRFC3339(*t) : stored;
  };
  Task task;
  task.id = rw.Text(0);
  task.context_id = rw.Text(3);
  task.status.state = RowStatusToState(rw.Text(2));
  task.status.timestamp = stamp(rw.Text(7));
  Json meta = Json::object();
  meta["title"] = rw.Text(1);
  meta["created_at"] = stamp(rw.Text(6));
  task.metadata_json = json::Marshal(meta);
  if (!rw.IsNull(4) && !rw.Text(4).empty()) {
    auto a = ArtifactsFromText(rw.Text(4));
    if (a.ok()) {
      task.artifacts = std::move(*a);
    } else {
      log::Printf("⚠️  A2A: task {} has unreadable artifacts: {}", task.id, a.error().message());
    }
  }
  if (!rw.IsNull(5) && !rw.Text(5).empty()) {
    auto h = MessagesFromText(rw.Text(5));
    if (h.ok()) {
      task.history = std::move(*h);
    } else {
      log::Printf("⚠️  A2A: task {} has unreadable history: {}", task.id, h.error().message());
    }
  }
  if (p->history_length && *p->history_length > 0 && static_cast<size_t>(*p->history_length) < task.history.size()) {
    task.history.erase(task.history.begin(), task.history.end() - *p->history_length);
  }
  SendResult(w, id, ToJson(task));
}

void Handler::HandleTasksCancel(http::ResponseWriter& w, const std::string& id, const std::string& params) {
  auto p = TaskCancelParamsFromText(params);
  if (!p.ok()) {
    SendError(w, id, kInvalidParams, "Invalid params: " + p.error().message());
    return;
  }
  if (p->id.empty()) {
    SendError(w, id, kInvalidParams, "Task ID is required");
    return;
  }
  // Read the task the way tasks/get does, into a recording writer.
  http::RecordingWriter rec;
  std::string get_params = json::Marshal(Json{{"id", p->id}});
  HandleTasksGet(rec, id, get_params);
  auto resp = ParseResponse(rec.body());
  if (!resp.ok() || resp->error || resp->result_json.empty()) {
    if (resp.ok() && resp->error) {
      SendError(w, id, resp->error->code, resp->error->message);
    } else {
      SendError(w, id, kInternalError, "Failed to retrieve task: unreadable task");
    }
    return;
  }
  Json tj;
  json::Parse(resp->result_json, &tj);
  auto task = TaskFromJson(tj);
  if (!task.ok()) {
    SendError(w, id, kInternalError, "Failed to retrieve task: " + task.error().message());
    return;
  }
  const std::string state = task->status.state;
  if (state != kStateWorking && state != kStateSubmitted) {
    SendError(w, id, kTaskError, "Task cannot be cancelled in state: " + state);
    return;
  }
  // A task whose row keeps its state is not cancelled: it runs when it
  // comes due, so the caller must not be told otherwise.
  if (Error err = SetRowStatus(task->id, kStateCanceled)) {
    const std::string stays = "Task " + task->id + " was not cancelled and stays " + state + ": ";
    if (db::IsRefusedWrite(err)) {
      Refuse(w, id, err, stays);
    } else {
      SendError(w, id, kInternalError, stays + err.message());
    }
    return;
  }
  task->status = TaskStatus{};
  task->status.state = kStateCanceled;
  task->status.timestamp = Now();
  SendResult(w, id, ToJson(*task));
}

}  // namespace tolvex::a2a
