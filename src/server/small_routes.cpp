#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "config/config.h"
#include "platform/db.h"
#include "platform/db_refusal.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "server/env.h"
#include "server/routes.h"
#include "tools/tool.h"

namespace tolvex::server {
namespace {

// Taken when the program initialises.
const std::chrono::steady_clock::time_point kStartTime = std::chrono::steady_clock::now();

bool RequireMethod(http::ResponseWriter& w, http::Request& r, const char* method) {
  if (r.method == method) return true;
  http::Error(w, "Method not allowed", 405);
  return false;
}

}  // namespace

std::string Uptime() { return FormatDuration(std::chrono::steady_clock::now() - kStartTime); }

void HandleHealth(const services::Services& state, http::ResponseWriter& w, http::Request& /*r*/) {
  // A database that refuses writes (its write-ahead log was removed, or its
  // file replaced, under the running server) keeps no chat until the server
  // is restarted: the probe says so with 503, so that a supervisor or a load
  // balancer acts.
  Error refused = state.db ? state.db->WriteRefusal() : Error();
  json::OrderedJson j = json::OrderedJson::object();
  j["status"] = refused ? "unhealthy" : "healthy";
  j["uptime"] = Uptime();
  j["version"] = GetVersion();
  if (refused) j["error"] = db::WritesRefusedReason(refused);
  json::SendJSON(w, refused ? 503 : 200, j);
}

void HandleCustomTools(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  auto defs = tools::ListAllTools();
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& d : defs) {
    json::OrderedJson t = json::OrderedJson::object();
    t["name"] = d.name;
    t["display_name"] = d.display_name;
    t["description"] = d.description;
    const auto& schema = tools::SchemaOf(d);
    t["input_schema"] = schema.is_null() ? json::OrderedJson(nullptr) : json::OrderedJson::parse(schema.dump());
    list.push_back(std::move(t));
  }
  // A map-shaped reply: keys in byte order.
  json::OrderedJson j = json::OrderedJson::object();
  j["count"] = defs.size();
  j["success"] = true;
  j["tools"] = std::move(list);
  json::SendJSON(w, 200, j);
}

void HandleDebugInterface(http::ResponseWriter& w, http::Request& r) {
  const std::string file = "./web/index.html";
  std::error_code ec;
  bool exists = std::filesystem::exists(file, ec);
  if (!ec && !exists) {
    json::OrderedJson j = json::OrderedJson::object();
    j["error"] = "Debug interface not available";
    j["hint"] = "Use the chat interface at / instead";
    j["message"] = "The debug interface is only available in development mode";
    json::SendJSON(w, 404, j);
    return;
  }
  w.Header().Set("Content-Type", "text/html");
  http::ServeFile(w, r, file);
}

void HandleStaticWeb(http::ResponseWriter& w, http::Request& r) {
  std::string rel = r.path.size() > 5 ? r.path.substr(5) : "";
  http::ServeDir(w, r, "./web", rel);
}

}  // namespace tolvex::server
