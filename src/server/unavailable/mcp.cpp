// External MCP servers while this build has no MCP client: nothing connects,
// the MCP routes answer with empty lists, and /subscriptions asks the MCP
// management service directly.
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "server/routes.h"
#include "server/state.h"
#include "server/unavailable/common.h"
#include "server/unavailable/unavailable.h"

namespace tolvex::server::unavailable {
namespace {

// Ends in one of three ways: MCP off, on with no servers, or on with servers. All three only write
// log lines; no connection is tried and no state changes.
void InitMCP() {
  auto cfg = config::GetConfig().Snapshot();
  if (!cfg->mcp || !cfg->mcp->enabled) {
    log::Print("MCP not enabled, skipping initialization");
    return;
  }
  if (cfg->mcp->servers.empty()) {
    log::Print("MCP enabled but no servers configured");
    return;
  }
  log::Printf("🔌 MCP: Initializing {} external servers...", cfg->mcp->servers.size());
  log::Print("⚠️  MCP External: Failed to initialize some servers: MCP client not available in this build");
  // Both counts are constants, since no server can be loaded.
  log::Printf("🔧 MCP External: Loaded {} tools from {} servers", 0, 0);
}

void HandleMCPTools(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  json::Json j = json::Json::object();
  j["success"] = true;
  // This route sends null for the list, while /mcp/external/tools sends an empty array, so a
  // client of both must accept either form.
  j["tools"] = nullptr;
  j["count"] = 0;
  json::SendJSON(w, 200, j);
}

// The reply grows with the configuration. With no mcp section it holds only enabled false and
// tools_count 0; a section adds external_servers, and an enabled one also adds enabled_tools as
// null.
void HandleMCPStatus(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  auto cfg = config::GetConfig().Snapshot();
  json::Json j = json::Json::object();
  j["enabled"] = false;
  j["tools_count"] = 0;
  if (cfg->mcp) {
    j["enabled"] = cfg->mcp->enabled;
    if (cfg->mcp->enabled) j["enabled_tools"] = nullptr;
    // The server count is 0 even when servers are configured, because it tells of connected
    // servers.
    j["external_servers"] = json::Json{{"count", 0}, {"server_names", json::Json::array()}, {"tools_count", 0}};
  }
  json::SendJSON(w, 200, j);
}

// Start does its logging in the background, and the routes do not depend on it having finished,
// since their replies come from constants or the configuration.
class MCPCapability : public services::Capability {
 public:
  std::string Name() const override { return "mcp"; }
  void RegisterTools(services::Services&) override {
    auto cfg = config::GetConfig().Snapshot();
    if (cfg->mcp && cfg->mcp->enabled) log::Print("📡 Subscription tools not available in this build");
  }
  void Start(services::Services& s) override {
    auto cfg = config::GetConfig().Snapshot();
    // With MCP off no background work is queued, so the "skipping" line in InitMCP appears only if
    // the setting changes before the queued work takes its own snapshot.
    if (!cfg->mcp || !cfg->mcp->enabled) return;
    // The lambda captures nothing, so it does not depend on the lifetime of the Services reference
    // passed to Start.
    s.background.Run("MCP initialization", [] {
      log::Print("🔌 MCP: Starting background initialization...");
      // A steady clock keeps the logged duration right even if the system time is changed
      // meanwhile.
      auto t0 = std::chrono::steady_clock::now();
      InitMCP();
      log::Printf("⏱️  MCP initialized in {} (background)", FormatDuration(std::chrono::steady_clock::now() - t0));
    });
  }
  void RegisterRoutes(http::Router& router, services::Services&) override {
    router.Handle("/subscriptions", HandleSubscriptions);
    router.Handle("/mcp/tools", HandleMCPTools);
    router.Handle("/mcp/status", HandleMCPStatus);
    router.Handle("/mcp/external/servers", [](http::ResponseWriter& w, http::Request& r) {
      if (!RequireMethod(w, r, "GET")) return;
      json::SendJSON(w, 200, json::Json{{"success", true}, {"servers", json::Json::array()}, {"count", 0}});
    });
    router.Handle("/mcp/external/tools", [](http::ResponseWriter& w, http::Request& r) {
      if (!RequireMethod(w, r, "GET")) return;
      json::SendJSON(w, 200, json::Json{{"success", true}, {"tools", json::Json::array()}, {"count", 0}});
    });
  }
  void Features(services::FeatureFlags& f, services::Services&) override {
    auto cfg = config::GetConfig().Snapshot();
    // The section is optional, so its presence is tested before its enabled field is read.
    f.mcp = cfg->mcp && cfg->mcp->enabled;
  }
};

}  // namespace

std::shared_ptr<services::Capability> MakeMCPCapability() { return std::make_shared<MCPCapability>(); }

}  // namespace tolvex::server::unavailable
