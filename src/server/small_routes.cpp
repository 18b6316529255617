#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "agents/tracker.h"
#include "config/config.h"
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

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

}  // namespace

std::string Uptime() { return FormatDuration(std::chrono::steady_clock::now() - kStartTime); }

void HandleHealth(http::ResponseWriter& w, http::Request& /*r*/) {
  json::OrderedJson j = json::OrderedJson::object();
  j["status"] = "healthy";
  j["uptime"] = Uptime();
  j["version"] = GetVersion();
  json::SendJSON(w, 200, j);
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

void HandleRequestCancel(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "POST")) return;
  std::string rest = r.path.size() >= 10 ? r.path.substr(10) : "";  // after "/requests/"
  auto parts = Split(rest, '/');
  if (parts.size() != 2 || parts[1] != "cancel") {
    http::Error(w, "Invalid path. Use /requests/{id}/cancel", 400);
    return;
  }
  const std::string& id = parts[0];
  if (id.empty()) {
    http::Error(w, "Request ID is required", 400);
    return;
  }
  agents::CancelResponse resp;
  resp.request_id = id;
  auto tracker = agents::GetRequestTracker();
  if (!tracker) {
    resp.error = "Request tracker not initialized";
    json::SendJSON(w, 503, resp.ToJSON());
    return;
  }
  if (auto err = tracker->Cancel(id)) {
    resp.error = err.message();
    json::SendJSON(w, 404, resp.ToJSON());
    return;
  }
  resp.success = true;
  resp.cancelled = true;
  json::SendJSON(w, 200, resp.ToJSON());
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

void HandleVoicePage(http::ResponseWriter& w, http::Request& r) { http::ServeFile(w, r, "web/voice.html"); }

void HandleStaticWeb(http::ResponseWriter& w, http::Request& r) {
  std::string rel = r.path.size() > 5 ? r.path.substr(5) : "";
  http::ServeDir(w, r, "./web", rel);
}

}  // namespace tolvex::server
