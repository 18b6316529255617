/*
 * Connects MCP to the server's life cycle. Provide publishes the tool listing and keeps the
 * background runner, RegisterTools installs the engine's tool route, and Start connects in the
 * background so that startup does not wait for it. Reconfigure reconnects external servers through
 * that same runner, so it does nothing until Provide has run. Stop takes the route away and shuts
 * the external servers down. Apart from these steps, the subscription list is served over HTTP.
 */
#include "handlers/mcp/capability.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "handlers/mcp/routes.h"
#include "mcp/executor.h"
#include "mcp/init.h"
#include "mcp/subscriptions.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "services/services.h"
#include "stream/mcp_iface.h"

namespace tolvex::handlers::mcp {

namespace m = tolvex::mcp;

void HandleSubscriptions(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  // The listing tool is called with an empty argument object, and its result is sent as it is; a
  // failure becomes a 500 with an `error` key.
  auto res = m::SubscriptionsListTool(json::Json::object());
  if (!res.ok()) {
    json::SendJSON(w, 500, json::Json{{"error", res.error().message()}});
    return;
  }
  json::SendJSON(w, 200, *res);
}

namespace {

// Joins the items with single spaces inside brackets: two items a and b give "[a b]", and an empty
// list gives "[]".
std::string ListV(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

class MCPCapability : public services::Capability {
 public:
  std::string Name() const override { return "mcp"; }

  void Provide(services::Services& s) override {
    s.mcp_tools = [](const config::MCPConfig&) {
      std::vector<services::MCPToolInfo> out;
      auto list = m::GetEnabledMCPTools();
      auto defs = m::ConvertMCPToolsToToolDefinitions(list);
      // Pairs tools and definitions by index, so the conversion must return one definition per
      // tool, in the same order.
      for (size_t i = 0; i < list.size(); ++i) out.push_back({list[i].name, list[i].server_name, defs[i]});
      return out;
    };
    // Kept because Reconfigure receives only the change and not the services.
    bg_ = &s.background;
  }

  // A changed `mcp` section (a list given counts as a change) that stays on
  // connects the listed servers again, in the background; an empty list
  // leaves connected servers be, and so does a change that turns MCP off.
  void Reconfigure(const services::ConfigChange& change) override {
    const config::AgentConfig& after = change.after;
    if (!bg_ || !change.mcp_changed || !after.mcp || !after.mcp->enabled) return;
    // Copied so that the background task owns its list; it may run after `change` is gone.
    auto servers = after.mcp->servers;
    bg_->Run("MCP reconfiguration", [servers] {
      if (servers.empty()) return;
      log::Printf("🔌 Re-initializing {} external MCP servers...", servers.size());
      auto& manager = m::GetExternalServerManager();
      // An error here does not end the task: the totals are still logged, read from the manager
      // after the attempt.
      if (auto err = manager.InitializeExternalServers(servers)) {
        log::Printf("⚠️  Failed to initialize some external servers: {}", err.message());
      }
      log::Printf("✅ External MCP: {} tools from {} servers", manager.GetTools().size(),
                  manager.GetServerNames().size());
    });
  }

  void RegisterTools(services::Services&) override {
    // External tools run through the engine's MCP route; with MCP off no
    // name is one of its tools.
    stream::AddToolRoute(stream::MakeMCPRoute(m::MakeEngineClient()));
    // The route above is added even with MCP off; only the subscription tools depend on the
    // setting.
    auto cfg = config::GetConfig().Snapshot();
    if (!cfg->mcp || !cfg->mcp->enabled) return;
    m::RegisterSubscriptionTools();
    if (!cfg->mcp->webhooks.empty()) {
      log::Printf("📡 Subscription tools enabled for webhooks: {}", ListV(cfg->mcp->webhooks));
    } else {
      log::Print("📡 Subscription tools registered (webhooks can be added via config)");
    }
  }

  void Start(services::Services& s) override {
    auto cfg = config::GetConfig().Snapshot();
    if (!cfg->mcp || !cfg->mcp->enabled) return;
    s.background.Run("MCP initialization", [] {
      log::Print("🔌 MCP: Starting background initialization...");
      auto t0 = std::chrono::steady_clock::now();
      m::InitMCP();
      log::Printf("⏱️  MCP initialized in {} (background)", FormatDuration(std::chrono::steady_clock::now() - t0));
    });
  }

  void RegisterRoutes(http::Router& router, services::Services&) override {
    router.Handle("/subscriptions", HandleSubscriptions);
    mcp::RegisterRoutes(router);
  }

  void Features(services::FeatureFlags& f, services::Services&) override {
    auto cfg = config::GetConfig().Snapshot();
    // Reports what the configuration says, not whether servers are connected.
    f.mcp = cfg->mcp && cfg->mcp->enabled;
  }

  void Stop() override {
    // The route goes first, so the engine stops finding it before the servers behind it are shut
    // down. RegisterTools adds it whatever the setting, so no check is needed here.
    stream::RemoveToolRoute(stream::kMCPRouteName);
    m::GetExternalServerManager().Shutdown();
  }

 private:
  services::Background* bg_ = nullptr;
};

}  // namespace

std::shared_ptr<services::Capability> MakeMCPCapability() { return std::make_shared<MCPCapability>(); }

}  // namespace tolvex::handlers::mcp
