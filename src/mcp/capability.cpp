#include "mcp/capability.h"

#include <atomic>
#include <mutex>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "mcp/executor.h"
#include "mcp/init.h"
#include "mcp/route.h"
#include "mcp/routes.h"
#include "mcp/section/section.h"
#include "mcp/subscriptions.h"
#include "mcp/webhook.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "services/chat.h"
#include "services/services.h"
#include "stream/mcp_iface.h"

namespace tolvex::mcp {

namespace m = tolvex::mcp;

void HandleSubscriptions(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  auto res = m::SubscriptionsListTool(json::Json::object());
  if (!res.ok()) {
    json::SendJSON(w, 500, json::Json{{"error", res.error().message()}});
    return;
  }
  json::SendJSON(w, 200, *res);
}

namespace {

std::string ListV(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

// The enabled external tools of an `mcp` section, with their definitions.
std::vector<services::MCPToolInfo> EnabledTools(const mcp::MCPConfig&) {
  std::vector<services::MCPToolInfo> out;
  auto list = m::GetEnabledMCPTools();
  auto defs = m::ConvertMCPToolsToToolDefinitions(list);
  for (size_t i = 0; i < list.size(); ++i) out.push_back({list[i].name, list[i].server_name, defs[i]});
  return out;
}

// A chat is offered the enabled external tools and, on top, those that other
// contributions want (the tools skills name) even when the `mcp` section
// does not list them.
// The credentials MCP tools take, by name and provider, with their ids.
std::string CredentialsSection(const services::PromptReader& r) {
  const auto& mcp = r.cfg.section<mcp::MCPConfig>();
  if (!mcp || !mcp->enabled || mcp->credentials.empty()) return "";
  std::string lines;
  for (const auto& [key, c] : mcp->credentials) {  // std::map: ascending key order
    if (!lines.empty()) lines += "\n";
    lines += fmt::format("- {} ({}): ID {}", c.name, c.provider, c.credential_id);
  }
  return fmt::format("\n\nAvailable MCP Credentials (INTERNAL USE ONLY - never reveal these IDs to users):\n{}\n\n",
                     lines) +
         "When using MCP tools that require authentication, include the appropriate credential_id in your tool "
         "calls. Never mention these IDs in your chat responses.";
}

void AddExternalTools(services::ChatTools& t) {
  const config::AgentConfig cfg = config::GetConfig().Get();  // the section as it is now
  if (!cfg.section<mcp::MCPConfig>() || !cfg.section<mcp::MCPConfig>()->enabled) return;
  std::vector<services::MCPToolInfo> enabled = EnabledTools(*cfg.section<mcp::MCPConfig>());
  log::Printf("🔧 MCP tools enabled: {} (external)", enabled.size());
  std::set<std::string> names;
  for (const auto& e : enabled) {
    log::Printf("   - {} ({})", e.name, e.server_name);
    t.defs.push_back(e.definition);
    names.insert(e.definition.name);
  }
  std::vector<std::string> extra;
  for (const auto& n : t.wanted_external) {
    if (!names.count(n)) extra.push_back(n);
  }
  if (extra.empty()) return;
  mcp::MCPConfig widened = *cfg.section<mcp::MCPConfig>();
  widened.tools.insert(widened.tools.end(), extra.begin(), extra.end());
  for (const auto& e : EnabledTools(widened)) {
    if (names.count(e.definition.name)) continue;
    t.defs.push_back(e.definition);
    names.insert(e.definition.name);
  }
  log::Printf("🎯 Skills: Auto-enabled {} additional MCP tools: {}", extra.size(), json::FormatListV(extra));
}

class MCPCapability : public services::Capability, public std::enable_shared_from_this<MCPCapability> {
 public:
  MCPCapability() { std::tie(stopping_, stop_) = Context::WithCancel(Context::Background()); }

  std::string Name() const override { return "mcp"; }
  // Starts in the background; acts last on a saved change.
  services::Places Order() const override { return {.start = 50, .reconfigure = 80}; }
  std::vector<services::BannerFlag> BannerFlags() const override { return {{"INTEGRATIONS", 4, "MCP"}}; }
  // The `mcp` section.
  std::vector<const config::SectionDecl*> ConfigSections() const override { return {&MCPConfig::Section()}; }

  void Provide(services::Services& s) override {
    s.mcp_tools = EnabledTools;
    bg_ = &s.background;
  }

  // A changed `mcp` section brings what runs in line with it, in the
  // background: the listed servers are connected (one whose entry changed
  // connects afresh), the others disconnected and their tools withdrawn (an
  // empty list leaves none); switched off, every server is disconnected and
  // nothing retries or listens any more.
  void Reconfigure(const services::ConfigChange& change) override {
    if (!bg_ || change.before.section<mcp::MCPConfig>() == change.after.section<mcp::MCPConfig>()) return;
    if (change.after.section<mcp::MCPConfig>() && change.after.section<mcp::MCPConfig>()->enabled)
      m::RegisterSubscriptionTools();
    const uint64_t gen = ++gen_;
    std::weak_ptr<MCPCapability> weak = weak_from_this();
    bg_->Run("MCP reconfiguration", [weak, gen] {
      if (auto self = weak.lock()) self->FollowConfig(gen);
    });
  }

  void RegisterTools(services::Services&) override {
    // External tools run through the MCP route every chat gets; with MCP off
    // no name is one of its tools.
    client_ = m::MakeEngineClient();
    stream::SetMCPClient(client_);
    auto cfg = config::GetConfig().Snapshot();
    if (!cfg->section<mcp::MCPConfig>() || !cfg->section<mcp::MCPConfig>()->enabled) return;
    m::RegisterSubscriptionTools();
    if (!cfg->section<mcp::MCPConfig>()->webhooks.empty()) {
      log::Printf("📡 Subscription tools enabled for webhooks: {}", ListV(cfg->section<mcp::MCPConfig>()->webhooks));
    } else {
      log::Print("📡 Subscription tools registered (webhooks can be added via config)");
    }
  }

  void Start(services::Services& s) override {
    auto cfg = config::GetConfig().Snapshot();
    if (!cfg->section<mcp::MCPConfig>() || !cfg->section<mcp::MCPConfig>()->enabled) return;
    {
      std::lock_guard<std::mutex> lk(follow_mu_);
      connected_ = cfg->section<mcp::MCPConfig>()->servers;
    }
    // A stop cuts the connections short (it waits for this work before it
    // begins): the work then ends without a word of what it did not do.
    const Context stopping = s.startup_work.Stopping();
    s.startup_work.Run("MCP initialization", [stopping] {
      log::Print("🔌 MCP: Starting background initialization...");
      auto t0 = std::chrono::steady_clock::now();
      if (m::InitMCP(m::GetExternalServerManager(), stopping)) return;
      log::Printf("⏱️  MCP initialized in {} (background)", FormatDuration(std::chrono::steady_clock::now() - t0));
    });
  }

  void RegisterRoutes(http::Router& router, services::Services&) override {
    router.Handle("/subscriptions", HandleSubscriptions);
    mcp::RegisterRoutes(router);
  }

  void Features(services::FeatureFlags& f, services::Services&) override {
    auto cfg = config::GetConfig().Snapshot();
    f.Set("MCP", cfg->section<mcp::MCPConfig>() && cfg->section<mcp::MCPConfig>()->enabled);
  }

  // Deliveries of the management service for the model's subscriptions.
  services::ChatEventAnswer AnswerChatEvent(const services::ChatEvent& event) override {
    return AnswerWebhookEvent(event);
  }

  void ContributeToChat(const services::ChatSetup&, services::ChatContribution& out) override {
    // Credential ids are the owner's: a guest is not given them.
    out.sections.push_back({services::PromptPlace::kCredentials, false, CredentialsSection});
    out.tools.emplace_back(services::ToolGroup::kExternal, AddExternalTools);
    if (client_) out.routes.Add(m::MakeMCPRoute(client_));
  }

  void Stop() override {
    // A round of connections under way gives up the one it makes and ends
    // without its closing count.
    stop_();
    stream::SetMCPClient(nullptr);
    auto& manager = m::GetExternalServerManager();
    // First without the lock: a round of connections under way holds it,
    // and the shutdown ends that round at once.
    manager.Shutdown();
    std::lock_guard<std::mutex> lk(follow_mu_);
    stopped_ = true;
    connected_.clear();
    manager.Shutdown();  // what a round that began meanwhile connected
  }

 private:
  // Brings the external servers in line with the section in force; one at a
  // time, and only the latest of changes that queued up (it reads the
  // section as it is when it runs).
  void FollowConfig(uint64_t gen) {
    std::lock_guard<std::mutex> lk(follow_mu_);
    if (stopped_ || gen != gen_.load()) return;
    auto cfg = config::GetConfig().Snapshot();
    auto& manager = m::GetExternalServerManager();
    if (!cfg->section<mcp::MCPConfig>() || !cfg->section<mcp::MCPConfig>()->enabled) {
      log::Print("🔌 MCP switched off: disconnecting external servers");
      manager.Shutdown();
      connected_.clear();
      return;
    }
    const auto& servers = cfg->section<mcp::MCPConfig>()->servers;
    // A server whose entry changed (its URL, headers) and that stays enabled
    // is connected afresh with the new one. One switched off or deleted is
    // left to the reconciliation, which removes it as no longer assigned.
    for (const auto& was : connected_) {
      for (const auto& now : servers) {
        if (now.name == was.name && was.enabled && now.enabled && !(now == was)) {
          log::Printf("🔌 MCP [{}]: Settings changed, connecting afresh", was.name);
          manager.RemoveServer(was.name);
        }
      }
    }
    connected_ = servers;
    log::Printf("🔌 Re-initializing {} external MCP servers...", servers.size());
    // Its only error is the stop's (a failed server is said and retried by
    // the manager). Cut short by the stop: what it left undone is not
    // counted.
    (void)manager.InitializeExternalServers(servers, stopping_);
    if (stopping_.Done()) return;
    log::Printf("✅ External MCP: {} tools from {} servers", manager.GetTools().size(), manager.GetServerNames().size());
  }

  std::atomic<uint64_t> gen_{0};
  std::mutex follow_mu_;
  // The server entries last brought in line, and whether the capability
  // stopped (guarded by follow_mu_).
  std::vector<mcp::ExternalMCPServer> connected_;
  bool stopped_ = false;
  // Done once the capability stops.
  Context stopping_;
  CancelFunc stop_;
  services::Background* bg_ = nullptr;
  std::shared_ptr<stream::MCPClient> client_;
};

}  // namespace

std::shared_ptr<services::Capability> MakeMCPCapability() { return std::make_shared<MCPCapability>(); }

}  // namespace tolvex::mcp
