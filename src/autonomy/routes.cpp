#include "autonomy/routes.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/refused_write.h"
#include "tasks/section/section.h"

namespace tolvex::autonomy {

using json::Json;

namespace {

// A write the database refused is the server's state, not the caller's
// fault: 503 with the reason, whatever the operation's own status says.
void SendError(db::RefusedRequests& refused, http::ResponseWriter& w, const Error& err, int status) {
  if (refused.Answer(w, err)) return;
  http::Error(w, err.message(), status);
}

// A read failed: `status` with the error's text. A read that met a damaged
// file fails with the database's refusal, whose own words name the file:
// the reply gives the reason in their place (db::ReplyText).
void SendReadError(http::ResponseWriter& w, const Error& err, int status) {
  http::Error(w, db::ReplyText(err), status);
}

// The body as an argument map: a JSON object, or null read as {}; else none.
bool ParseObject(const std::string& body, Json* out) {
  if (!json::ParseStrict(body, out)) return false;
  if (out->is_null()) *out = Json::object();
  return out->is_object();
}

// The task routes serve while tasks are on; otherwise they answer so, as
// the routes of the other switched-off sections do, and touch nothing.
bool RefusedWhileOff(http::ResponseWriter& w) {
  auto cfg = config::GetConfig().Snapshot();
  if (cfg->section<tasks::TasksConfig>() && cfg->section<tasks::TasksConfig>()->enabled) return false;
  http::Error(w, "Tasks are not enabled", 400);
  return true;
}

bool IsDecimalInteger(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i >= s.size() || s.size() - i > 18) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

TaskRoutes::TaskRoutes(std::shared_ptr<tolvex::tasks::TaskService> service, tools::Registry* registry,
                       db::RefusedRequests& refused)
    : svc_(std::move(service)), registry_(registry ? registry : &tools::DefaultRegistry()), refused_(refused) {}

void TaskRoutes::RegisterRoutes(http::Router& router) {
  router.Handle("/tasks", [this](http::ResponseWriter& w, http::Request& r) { HandleTasks(w, r); });
  router.Handle("/tasks/", [this](http::ResponseWriter& w, http::Request& r) { HandleTaskOperations(w, r); });
  router.Handle("/tools/available", [this](http::ResponseWriter& w, http::Request& r) { HandleAvailableTools(w, r); });
}

void TaskRoutes::HandleTasks(http::ResponseWriter& w, http::Request& r) {
  if (RefusedWhileOff(w)) return;
  if (r.method == "GET") {
    Json args = Json::object();
    if (auto s = r.Query("status"); !s.empty()) args["status"] = s;
    if (auto t = r.Query("type"); !t.empty()) args["type"] = t;
    if (r.Query("upcoming") == "true") args["upcoming"] = true;
    if (auto l = r.Query("limit"); IsDecimalInteger(l)) args["limit"] = std::stoll(l);
    auto res = svc_->List(r.ctx, args);
    if (!res.ok()) return SendReadError(w, res.error(), 500);
    json::SendJSON(w, 200, *res);
    return;
  }
  if (r.method == "POST") {
    Json args;
    if (!ParseObject(r.body, &args)) return http::Error(w, "Invalid JSON", 400);
    auto res = svc_->Create(r.ctx, args);
    if (!res.ok()) return SendError(refused_, w, res.error(), 400);
    json::SendJSON(w, 201, *res);
    return;
  }
  http::Error(w, "Method not allowed", 405);
}

void TaskRoutes::HandleTaskOperations(http::ResponseWriter& w, http::Request& r) {
  if (RefusedWhileOff(w)) return;
  std::string rest = r.path.size() > 7 ? r.path.substr(7) : "";  // after "/tasks/"
  std::string id = rest, op;
  if (size_t slash = rest.find('/'); slash != std::string::npos) {
    id = rest.substr(0, slash);
    std::string tail = rest.substr(slash + 1);
    op = tail.substr(0, tail.find('/'));
  }
  if (id.empty()) return http::Error(w, "Task ID required", 400);
  if (!op.empty()) {
    if (op != "execute") return http::Error(w, "Invalid operation", 400);
    if (r.method != "POST") return http::Error(w, "Method not allowed", 405);
    // A background run without a parent thread; it does not end with the
    // request.
    auto res = svc_->Execute(r.ctx, Json{{"task_id", id}});
    if (!res.ok()) return SendError(refused_, w, res.error(), 400);
    json::SendJSON(w, 200, *res);
    return;
  }
  if (r.method == "GET") {
    auto res = svc_->Get(r.ctx, Json{{"task_id", id}});
    if (!res.ok()) return SendReadError(w, res.error(), res.error().message() == "task not found" ? 404 : 500);
    json::SendJSON(w, 200, *res);
    return;
  }
  if (r.method == "PUT") {
    Json args;
    if (!ParseObject(r.body, &args)) return http::Error(w, "Invalid JSON", 400);
    args["task_id"] = id;
    auto res = svc_->Update(r.ctx, args);
    if (!res.ok()) return SendError(refused_, w, res.error(), res.error().message() == "task not found" ? 404 : 400);
    json::SendJSON(w, 200, *res);
    return;
  }
  if (r.method == "DELETE") {
    auto res = svc_->Delete(r.ctx, Json{{"task_id", id}});
    if (!res.ok()) return SendError(refused_, w, res.error(), res.error().message() == "task not found" ? 404 : 500);
    json::SendJSON(w, 200, *res);
    return;
  }
  http::Error(w, "Method not allowed", 405);
}

void TaskRoutes::HandleAvailableTools(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return http::Error(w, "Method not allowed", 405);
  Json task_tools = Json::array(), local_tools = Json::array();
  auto defs = registry_->ListTools();
  for (const auto& d : defs) {
    Json j = Json::object();
    j["name"] = d.name;
    j["description"] = d.description;
    j["input_schema"] = tools::SchemaOf(d);
    (tolvex::tasks::IsTaskToolName(d.name) ? task_tools : local_tools).push_back(std::move(j));
  }
  Json out = Json::object();
  out["task_tools"] = std::move(task_tools);
  out["local_tools"] = std::move(local_tools);
  out["total_count"] = defs.size();
  json::SendJSON(w, 200, out);
}

}  // namespace tolvex::autonomy
