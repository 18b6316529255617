/*
 * Answers GET requests about MCP tools, servers and status with JSON. RegisterRoutes adds the
 * handlers to a router; each one passes through OnlyGet first, then asks the manager, and for the
 * status also the configuration, at the time of the request. The handlers hold the manager by
 * reference, so it must outlive them. Replies are built as OrderedJson, so their keys come out in
 * the order the code assigns them.
 */
#include "mcp/routes.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "mcp/executor.h"
#include "mcp/section/section.h"
#include "platform/json.h"

namespace tolvex::mcp {

namespace {

using json::Json;
using json::OrderedJson;
using tolvex::mcp::Manager;

// On false the 405 reply has already been sent, so the caller must return without writing anything
// more.
bool OnlyGet(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return true;
  http::Error(w, "Method not allowed", 405);
  return false;
}

}  // namespace

void RegisterRoutes(http::Router& router, Manager& m) {
  router.Handle("/mcp/tools", [&m](http::ResponseWriter& w, http::Request& r) {
    if (!OnlyGet(w, r)) return;
    std::string server = r.Query("server");
    std::vector<tolvex::mcp::MCPTool> list;
    for (auto& t : tolvex::mcp::GetEnabledMCPTools(m)) {
      // An empty server value lets each enabled tool through; otherwise the name must match
      // exactly, including case.
      if (server.empty() || t.server_name == server) list.push_back(std::move(t));
    }
    // Records keep their key order inside a sorted reply.
    OrderedJson body = OrderedJson::object();
    body["count"] = list.size();
    body["success"] = true;
    if (list.empty()) {
      // No match gives null rather than [], next to a count of 0. The external tools route below
      // sends [] in that case.
      body["tools"] = nullptr;
    } else {
      OrderedJson arr = OrderedJson::array();
      for (const auto& t : list) arr.push_back(t.ToJSON());
      body["tools"] = arr;
    }
    json::SendJSON(w, 200, body);
  });
  router.Handle("/mcp/status", [&m](http::ResponseWriter& w, http::Request& r) {
    if (!OnlyGet(w, r)) return;
    auto cfg = config::GetConfig().Get();
    OrderedJson body = OrderedJson::object();
    if (!cfg.section<mcp::MCPConfig>()) {
      // Without an mcp section the reply ends with these two fields and has no external_servers.
      body["enabled"] = false;
      body["tools_count"] = 0;
      json::SendJSON(w, 200, body);
      return;
    }
    bool enabled = cfg.section<mcp::MCPConfig>()->enabled;
    // Left unset when the section is disabled, which drops enabled_tools from the reply; enabled
    // but without tools gives null there. tools_count is 0 either way.
    std::optional<std::vector<tolvex::mcp::MCPTool>> tools;
    if (enabled) tools = tolvex::mcp::GetEnabledMCPTools(m);
    body["enabled"] = enabled;
    if (tools) {
      if (tools->empty()) {
        body["enabled_tools"] = nullptr;
      } else {
        OrderedJson arr = OrderedJson::array();
        for (const auto& t : *tools) arr.push_back(t.ToJSON());
        body["enabled_tools"] = arr;
      }
    }
    auto names = m.GetServerNames();
    OrderedJson ext = OrderedJson::object();
    ext["count"] = names.size();
    ext["server_names"] = names;
    // Counts what the manager holds even when the section is disabled, so it can differ from the
    // top-level tools_count.
    ext["tools_count"] = m.GetTools().size();
    body["external_servers"] = ext;
    body["tools_count"] = tools ? tools->size() : 0;
    json::SendJSON(w, 200, body);
  });
  router.Handle("/mcp/external/servers", [&m](http::ResponseWriter& w, http::Request& r) {
    if (!OnlyGet(w, r)) return;
    auto names = m.GetServerNames();
    OrderedJson body = OrderedJson::object();
    body["count"] = names.size();
    body["servers"] = names;
    body["success"] = true;
    json::SendJSON(w, 200, body);
  });
  router.Handle("/mcp/external/tools", [&m](http::ResponseWriter& w, http::Request& r) {
    if (!OnlyGet(w, r)) return;
    auto tools = m.GetTools();
    OrderedJson arr = OrderedJson::array();
    for (const auto& t : tools) arr.push_back(t.ToJSON());
    OrderedJson body = OrderedJson::object();
    body["count"] = tools.size();
    body["success"] = true;
    body["tools"] = arr;
    json::SendJSON(w, 200, body);
  });
}

void RegisterRoutes(http::Router& router) { RegisterRoutes(router, tolvex::mcp::GetExternalServerManager()); }

}  // namespace tolvex::mcp
