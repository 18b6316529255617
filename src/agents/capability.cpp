#include "agents/capability.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "a2a/server.h"
#include "agents/client.h"
#include "agents/section/section.h"
#include "agents/tools.h"
#include "agents/tracker.h"
#include "discovery/discovery.h"
#include "events/bus.h"
#include "mcp/section/section.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/log.h"
#include "services/chat.h"
#include "services/services.h"

namespace tolvex::agents {
namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string PortEnv() {
  std::string p = Getenv("PORT");
  return p.empty() ? "4015" : p;
}

std::string BoolText(bool b) { return b ? "true" : "false"; }
std::string PtrText(const void* p) { return fmt::format("{}", p); }

void HandleDiscoveredAgents(services::Services& s, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  auto cfg = config::GetConfig().Snapshot();
  json::Json j = json::Json::object();
  j["enabled"] = cfg->section<agents::AgentsConfig>() ? cfg->section<agents::AgentsConfig>()->enabled : false;
  j["mode"] = cfg->section<agents::AgentsConfig>() ? cfg->section<agents::AgentsConfig>()->mode : "";
  j["group"] = cfg->section<agents::AgentsConfig>() ? cfg->section<agents::AgentsConfig>()->group : "";
  j["running"] = false;
  j["agents"] = json::Json::array();
  if (auto d = s.discovery.Get()) {
    bool running = d->IsRunning();
    j["running"] = running;
    if (running) {
      auto agents = d->GetAgents();
      json::Json list = json::Json::array();
      for (const auto& a : agents) list.push_back(json::Json::parse(json::Marshal(config::ToJson(a))));
      j["agents"] = std::move(list);
      j["count"] = agents.size();
    }
  }
  json::SendJSON(w, 200, j);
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

// The request id of a cancel path "/requests/{id}/cancel" ("" for any
// other path).
std::string CancelledRequestID(const std::string& path) {
  constexpr std::string_view kPrefix = "/requests/", kSuffix = "/cancel";
  std::string_view p(path);
  if (!p.starts_with(kPrefix) || !p.ends_with(kSuffix) || p.size() <= kPrefix.size() + kSuffix.size()) return "";
  std::string_view id = p.substr(kPrefix.size(), p.size() - kPrefix.size() - kSuffix.size());
  return id.find('/') == std::string_view::npos ? std::string(id) : "";
}

// A keyless cancel is let through only for a request a guest started.
bool GuestMayCancel(const http::Request& r) {
  const std::string id = CancelledRequestID(r.path);
  auto tracker = GetRequestTracker();
  return !id.empty() && tracker && tracker->StartedByGuest(id);
}

// POST /requests/{id}/cancel: cancels a running chat request of the
// process-wide tracker. A guest reaches it only for a guest's request
// (GuestMayCancel); it is asked again here, so the route never cancels an
// owner's request for a caller without the key.
void HandleRequestCancel(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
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
  if (IsGuest(r.ctx) && !GuestMayCancel(r)) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(401);
    w.Write(R"({"error": "Unauthorized", "message": "Invalid or missing API key"})");
    return;
  }
  CancelResponse resp;
  resp.request_id = id;
  auto tracker = GetRequestTracker();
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

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// The peer agents a chat's prompt lists: those discovery knows while it runs
// and the `agents` section asks for them, less the agent that calls.
std::vector<agents::AgentInfo> ListPeerAgents(services::Services* s, const std::string& caller_id,
                                              const std::string& caller_name, const config::AgentConfig& cfg) {
  std::vector<agents::AgentInfo> peers;
  const bool injection = agents::IsAgentInjectionEnabled(cfg.section<agents::AgentsConfig>());
  std::shared_ptr<services::DiscoveryService> discovery = s ? s->discovery.Get() : nullptr;
  const bool running = discovery && discovery->IsRunning();
  log::Printf("🤝 DEBUG injection check: injectionEnabled={}, discoveryService={}, discoveryRunning={}", injection,
              discovery ? fmt::format("{}", fmt::ptr(discovery.get())) : std::string("<nil>"), running);
  if (!injection || !running) {
    log::Printf("🤝 Agent injection skipped: enabled={}, discovery_running={}", injection, running);
    return peers;
  }
  peers = discovery->GetAgents();
  if (!caller_id.empty()) {
    const size_t before = peers.size();
    std::erase_if(peers, [&](const agents::AgentInfo& a) { return a.id == caller_id; });
    log::Printf("🤝 Agent injection: filtered caller {} ({}), {} -> {} agents", caller_name, caller_id, before,
                peers.size());
  }
  log::Printf("🤝 Agent injection: {} agents available for prompt", peers.size());
  for (const auto& a : peers) log::Printf("🤝 DEBUG   agent: id={}, name={}, url={}", a.id, a.name, a.url);
  return peers;
}

// Who the agent is and where it is reached, when it has a public URL; the
// voice capability writes its endpoint in between.
std::string IdentitySection(const services::PromptReader& r) {
  if (r.cfg.public_url.empty()) return "";
  return fmt::format(
      "\n\nYour Identity:\n- Agent ID: {}\n- Public URL: {}\n- Chat endpoint: {}/chat (HTTP POST, streaming)", r.cfg.id,
      r.cfg.public_url, r.cfg.public_url);
}
std::string IdentityNote(const services::PromptReader& r) {
  if (r.cfg.public_url.empty()) return "";
  return "\nWhen subscribing to webhooks or external event systems, use your chat endpoint as the callback URL.\nFor "
         "real-time voice interactions, direct users to the voice WebSocket endpoint.";
}

// A peer agent that calls (X-Agent-Caller-ID) is told so at the end of the
// prompt: no human is present, and it must not be called back. Its label is
// the name it sent, else its id.
std::string CallerNote(const std::string& id, const std::string& name) {
  if (id.empty()) return "";
  const std::string label = name.empty() ? id : name;
  std::string note = "\n\n[AGENT-TO-AGENT CALL] You are being called by agent \"" + label + "\" (ID: " + id +
                     "). No human user is present.\n"
                     "- Respond directly to their request. Be concise and factual.\n"
                     "- Do NOT call \"" +
                     label +
                     "\" back — they are waiting for YOUR response.\n"
                     "- Do NOT ask clarifying questions. Use your best judgment.\n"
                     "- You may call OTHER agents if needed, but never the caller.";
  log::Printf("🤝 Injected agent-to-agent context: caller={} ({})", label, id);
  return note;
}

}  // namespace

std::string PeerAgentsSection(const std::vector<agents::AgentInfo>& peers) {
  if (peers.empty()) return "";
  std::string s = "\n\nAvailable Agents for Collaboration:\n";
  s += "Use call_agent(agent_id, message) for synchronous requests.\n";
  s += "Use delegate_task(agent_id, title, description) for async task delegation (requires 'tasks' feature).\n\n";
  for (const auto& a : peers) {
    s += fmt::format("• {} (ID: {})\n", a.name, a.id);
    if (!a.description.empty()) s += fmt::format("  {}\n", a.description);
    if (!a.skills.empty()) {
      s += "  Skills:\n";
      for (const auto& sk : a.skills) {
        if (sk.id == "general") continue;
        s += fmt::format("    - {}: {}\n", sk.name, sk.description);
        for (size_t i = 0; i < sk.examples.size() && i < 2; ++i)
          s += fmt::format("      Example: \"{}\"\n", sk.examples[i]);
      }
    } else {
      if (!a.capabilities.empty()) s += fmt::format("  Capabilities: {}\n", Join(a.capabilities, ", "));
      std::vector<std::string> feats;
      for (const auto& [k, v] : a.features)
        if (v) feats.push_back(k);
      if (!feats.empty()) s += fmt::format("  Features: {}\n", Join(feats, ", "));
    }
    if (a.a2a_capabilities) {
      std::vector<std::string> words;
      if (a.a2a_capabilities->streaming) words.push_back("streaming");
      if (a.a2a_capabilities->push_notifications) words.push_back("push-notifications");
      if (!words.empty()) s += fmt::format("  Protocol: A2A ({})\n", Join(words, ", "));
    }
    if (!a.mcp_servers.empty()) s += fmt::format("  MCP Servers: {}\n", Join(a.mcp_servers, ", "));
  }
  s += "\nYou already know the agent IDs - no need to list them first.";
  return s;
}

// ---- own address and what discovery announces ---------------------------------------

std::string GetOutboundIP() {
  std::string env = Getenv("AGENT_IP");
  if (!env.empty()) return env;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    log::Printf("Failed to determine outbound IP: {}", std::strerror(errno));
    return "127.0.0.1";
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  std::string result = "127.0.0.1";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    log::Printf("Failed to determine outbound IP: {}", std::strerror(errno));
  } else {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char buf[INET_ADDRSTRLEN] = {0};
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof(buf))) result = buf;
    }
  }
  ::close(fd);
  return result;
}

std::string GetAgentURL() {
  auto cfg = config::GetConfig().Snapshot();
  if (!cfg->public_url.empty()) {
    log::Printf("Agent URL for discovery (from config): {}", cfg->public_url);
    return cfg->public_url;
  }
  std::string env = Getenv("AGENT_URL");
  if (!env.empty()) {
    log::Printf("Agent URL for discovery (from AGENT_URL): {}", env);
    return env;
  }
  std::string url = "http://" + GetOutboundIP() + ":" + PortEnv();
  log::Printf("Agent URL for discovery (auto-detected): {}", url);
  return url;
}

std::vector<std::string> MCPServerNames(const config::AgentConfig& cfg) {
  std::vector<std::string> names;
  if (cfg.section<mcp::MCPConfig>() && cfg.section<mcp::MCPConfig>()->enabled) {
    for (const auto& s : cfg.section<mcp::MCPConfig>()->servers) {
      if (!s.name.empty()) names.push_back(s.name);
    }
  }
  return names;
}

services::DiscoveryArgs DiscoveryArgsFor(const config::AgentConfig& cfg) {
  services::DiscoveryArgs args;
  args.agents = cfg.section<agents::AgentsConfig>() ? *cfg.section<agents::AgentsConfig>() : agents::AgentsConfig{};
  args.id = cfg.id;
  args.name = cfg.name;
  args.description = cfg.description;
  args.url = GetAgentURL();
  args.features = config::BuildFeatures(cfg);
  args.mcp_servers = MCPServerNames(cfg);
  return args;
}

// ---- the capability -------------------------------------------------------------------

AgentsCapability::AgentsCapability(DiscoveryMaker make_discovery) : make_discovery_(std::move(make_discovery)) {}

std::shared_ptr<services::DiscoveryService> AgentsCapability::Discovery() const {
  std::lock_guard<std::mutex> lk(mu_);
  return discovery_;
}
void AgentsCapability::SetDiscovery(std::shared_ptr<services::DiscoveryService> d) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    discovery_ = d;
  }
  if (s_) s_->discovery.Set(std::move(d));
}
std::shared_ptr<AgentClient> AgentsCapability::Client() const {
  std::lock_guard<std::mutex> lk(mu_);
  return client_;
}
void AgentsCapability::SetClient(std::shared_ptr<AgentClient> c) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    client_ = c;
  }
  if (s_) s_->agent_client.Set(std::move(c));
}

Result<std::shared_ptr<services::DiscoveryService>> AgentsCapability::MakeDiscovery(const config::AgentConfig& cfg) {
  auto args = DiscoveryArgsFor(cfg);
  if (make_discovery_) return make_discovery_(args);
  return discovery::NewDiscoveryService(args);
}

void AgentsCapability::EnsureAgentClient(const config::AgentConfig& cfg) {
  if (Client()) return;
  const agents::AgentsConfig section =
      cfg.section<agents::AgentsConfig>() ? *cfg.section<agents::AgentsConfig>() : agents::AgentsConfig{};
  SetClient(NewAgentClient(section, &events::GetEventBus(), s_ ? s_->db : nullptr, cfg.id, cfg.name));
}

void AgentsCapability::RegisterOwnTools() {
  auto cfg = config::GetConfig().Snapshot();
  const agents::AgentsConfig agents =
      cfg->section<agents::AgentsConfig>() ? *cfg->section<agents::AgentsConfig>() : agents::AgentsConfig{};
  RegisterAgentTools(agents, Client(), tools::DefaultRegistry());
}

void AgentsCapability::Provide(services::Services& s) {
  s_ = &s;
  // One tracker for the process: the chat road registers its requests with
  // it and the cancel route finds them there.
  if (s.requests) return;
  auto tracker = NewRequestTracker();
  SetRequestTracker(tracker);
  s.requests = tracker;
}

void AgentsCapability::Start(services::Services& s) {
  s_ = &s;
  InitAgentCommunication();
}

void AgentsCapability::InitAgentCommunication() {
  auto cfg = config::GetConfig().Get();
  if (!cfg.section<agents::AgentsConfig>() || !cfg.section<agents::AgentsConfig>()->enabled) {
    log::Print("Agent communication not enabled, skipping initialization");
    return;
  }
  const auto& agents = *cfg.section<agents::AgentsConfig>();
  log::Print("Initializing agent communication...");
  if (!agents.group.empty() || !agents.gossip_seed.empty() || !agents.available_agents.empty()) {
    auto made = MakeDiscovery(cfg);
    if (!made.ok()) {
      SetDiscovery(nullptr);
      log::Printf("Failed to create discovery service: {}", made.error().message());
    } else {
      auto d = *made;
      SetDiscovery(d);
      if (d) {
        log::Printf("🔍 DEBUG: discoveryService created, pointer={}", PtrText(d.get()));
        if (auto err = d->Start()) {
          log::Printf("Failed to start discovery service: {}", err.message());
        } else if (StoppedMeanwhile(*d)) {
          log::Print("Discovery service stopped again: the agent is stopping");
        } else {
          log::Print("Discovery service started successfully");
          log::Printf("🔍 DEBUG: discoveryService after start, pointer={}, running={}", PtrText(d.get()),
                      BoolText(d->IsRunning()));
        }
      }
    }
  }
  auto client = NewAgentClient(agents, &events::GetEventBus(), s_ ? s_->db : nullptr, cfg.id, cfg.name);
  SetClient(client);
  auto d = Discovery();
  if (d) client->SetDiscoveryService(d);
  RegisterOwnTools();

  int count = 0;
  if (d && d->IsRunning()) {
    log::Print("Agent communication enabled (discovery active, agents will be discovered)");
  } else {
    for (const auto& a : agents.available_agents) {
      if (a.enabled) ++count;
    }
    log::Printf("Agent communication enabled with {} configured agents", count);
  }
  auto ev = events::NewEvent("AGENT", "agent_comm_initialized", "info");
  ev.data["available_agents"] = count;
  ev.data["discovery_enabled"] = d != nullptr;
  ev.data["settings"] = json::Json::parse(json::Marshal(config::ToJson(agents.settings)));
  (void)events::GetEventBus().Publish(std::move(ev));
}

Error AgentsCapability::UpdateDiscoveryService(bool enabled, const std::string& group) {
  log::Printf("🔄 UpdateDiscoveryService called: enabled={}, group={}", BoolText(enabled), group);
  auto cfg = config::GetConfig().Get();
  // Discovery runs for a group, as at start-up also for a gossip seed or a
  // list of peers.
  const bool peers =
      cfg.section<agents::AgentsConfig>() && (!cfg.section<agents::AgentsConfig>()->gossip_seed.empty() ||
                                              !cfg.section<agents::AgentsConfig>()->available_agents.empty());
  if (enabled && (!group.empty() || peers)) {
    log::Printf("🔄 Checking if discovery service needs to start (enabled={}, group={})", BoolText(enabled), group);
    auto d = Discovery();
    if (d && d->IsRunning()) {
      log::Print("ℹ️  Discovery service already running");
      return Error();
    }
    if (!d) {
      log::Print("🔧 Creating new discovery service...");
      auto made = MakeDiscovery(cfg);
      if (!made.ok()) {
        log::Printf("❌ Failed to create discovery service: {}", made.error().message());
        log::Print("⚠️  Registering agent tools without discovery service...");
        EnsureAgentClient(cfg);
        RegisterOwnTools();
        return made.error();
      }
      d = *made;
      SetDiscovery(d);
      log::Printf("✅ Discovery service created (nil check: {})", BoolText(d == nullptr));
    }
    log::Printf("🔍 About to start discovery service (nil: {})", BoolText(d == nullptr));
    if (!d) {
      log::Print("⚠️  Discovery service is nil after creation, registering tools anyway...");
      EnsureAgentClient(cfg);
      RegisterOwnTools();
      return Error();
    }
    log::Print("🚀 Starting discovery service...");
    if (auto err = d->Start()) {
      log::Printf("❌ Failed to start discovery service: {}", err.message());
      log::Print("⚠️  Registering agent tools despite discovery start failure...");
      EnsureAgentClient(cfg);
      RegisterOwnTools();
      return err;
    }
    log::Printf("✅ Discovery service started dynamically (group: {})", group);
    if (!Client()) {
      log::Print("🔧 Creating agent client for dynamic agent communication...");
      EnsureAgentClient(cfg);
    }
    if (auto client = Client()) client->SetDiscoveryService(d);
    RegisterOwnTools();
    return Error();
  }
  log::Printf("🔄 Checking if discovery service needs to stop (enabled={}, group={})", BoolText(enabled), group);
  auto d = Discovery();
  if (d && d->IsRunning()) {
    log::Print("🛑 Stopping discovery service (agents disabled or no group)");
    if (auto err = d->Stop()) {
      log::Printf("❌ Error stopping discovery service: {}", err.message());
      return err;
    }
    log::Print("✅ Discovery service stopped successfully");
  } else {
    log::Print("ℹ️  Discovery service not running, nothing to stop");
  }
  if (enabled) {
    // On without anything to discover: the agent client and its tools, as
    // at start-up.
    EnsureAgentClient(cfg);
    RegisterOwnTools();
  }
  return Error();
}

namespace {

// Whether the settings that discovery and the agent client are built with
// differ (what they read afresh at each use, and the switch of enabled,
// mode and group, are left out).
bool BuildSettingsChanged(const std::optional<agents::AgentsConfig>& before,
                          const std::optional<agents::AgentsConfig>& after) {
  agents::AgentsConfig a = before ? *before : agents::AgentsConfig{};
  agents::AgentsConfig b = after ? *after : agents::AgentsConfig{};
  for (auto* x : {&a, &b}) {
    x->enabled = false;
    x->mode.clear();
    x->group.clear();
    x->inject_into_prompt.reset();
  }
  return !(a == b);
}

// Whether the switch, the mode or the group differs.
bool SwitchChanged(const std::optional<agents::AgentsConfig>& before,
                   const std::optional<agents::AgentsConfig>& after) {
  const agents::AgentsConfig a = before.value_or(agents::AgentsConfig{}), b = after.value_or(agents::AgentsConfig{});
  return a.enabled != b.enabled || a.mode != b.mode || a.group != b.group;
}

// Whether what discovery announces about this agent, as far as the record
// decides it, differs: the agents settings it was made with (group, mode,
// method and the others), id, name, description, public URL, features and
// MCP server names.
bool AnnouncementChanged(const config::AgentConfig& a, const config::AgentConfig& b) {
  auto agents = [](const config::AgentConfig& c) {
    agents::AgentsConfig x =
        c.section<agents::AgentsConfig>() ? *c.section<agents::AgentsConfig>() : agents::AgentsConfig{};
    x.enabled = false;
    x.inject_into_prompt.reset();
    return x;
  };
  return !(agents(a) == agents(b)) || a.id != b.id || a.name != b.name || a.description != b.description ||
         a.public_url != b.public_url || config::BuildFeatures(a) != config::BuildFeatures(b) ||
         MCPServerNames(a) != MCPServerNames(b);
}

}  // namespace

void AgentsCapability::StopDiscovery() {
  if (auto d = Discovery(); d && d->IsRunning()) {
    if (auto err = d->Stop()) log::Printf("❌ Error stopping discovery service: {}", err.message());
  }
  SetDiscovery(nullptr);
}

void AgentsCapability::DropAgentCommunication() {
  StopDiscovery();
  SetClient(nullptr);
}

bool AgentsCapability::IsDiscoveryRunning() const {
  auto d = Discovery();
  return d && d->IsRunning();
}

void AgentsCapability::Reconfigure(const services::ConfigChange& change) {
  const config::AgentConfig& after = change.after;
  const agents::AgentsConfig aa =
      after.section<agents::AgentsConfig>() ? *after.section<agents::AgentsConfig>() : agents::AgentsConfig{};
  // Peers, discovery method, registry folder, call settings: discovery and
  // the client were built with the old ones, so both are made afresh.
  const bool rebuild = aa.enabled && BuildSettingsChanged(change.before.section<agents::AgentsConfig>(),
                                                          after.section<agents::AgentsConfig>());
  if (rebuild) {
    log::Print("🔄 Agents settings changed, rebuilding discovery and the agent client");
    DropAgentCommunication();
  }
  // Running discovery announces what it was made with: when that changed
  // (the group, the features, the name, ...), it says goodbye and is made
  // afresh, so peers hear the agent as it is now.
  const bool reannounce = !rebuild && IsDiscoveryRunning() && AnnouncementChanged(change.before, after);
  if (reannounce) {
    log::Print("🔄 What discovery announces changed, announcing afresh");
    StopDiscovery();
  }
  if (SwitchChanged(change.before.section<agents::AgentsConfig>(), after.section<agents::AgentsConfig>()) || rebuild ||
      reannounce) {
    log::Printf("🔄 Agents config changed: enabled={}, group={}", BoolText(aa.enabled), aa.group);
    log::Print("🔄 Calling discovery callback...");
    if (auto err = UpdateDiscoveryService(aa.enabled, aa.group)) {
      log::Printf("⚠️  Failed to update discovery service: {}", err.message());
    } else {
      log::Print("✅ Discovery service updated successfully");
    }
    return;
  }
  // Discovery that should run but does not is started on any change, also
  // one without an `agents` section.
  if (!after.section<agents::AgentsConfig>() || !aa.enabled || aa.group.empty() || IsDiscoveryRunning()) return;
  log::Printf("🔄 Discovery should be running but isn't, starting it (enabled={}, group={})", BoolText(aa.enabled),
              aa.group);
  if (auto err = UpdateDiscoveryService(aa.enabled, aa.group)) {
    log::Printf("⚠️  Failed to start discovery service: {}", err.message());
  } else {
    log::Print("✅ Discovery service started successfully");
  }
}

void AgentsCapability::RegisterRoutes(http::Router& router, services::Services& s) {
  // A guest may cancel a chat request a guest started; a keyless cancel of
  // any other request needs the key as every route does.
  router.Handle("/requests/", HandleRequestCancel, http::GuestOwnOnly("POST", GuestMayCancel));
  // An empty id gets the handler's own answer, not a redirect.
  router.KeepEmptySegments("/requests/");
  services::Services* sp = &s;
  router.Handle("/discovery/agents",
                [sp](http::ResponseWriter& w, http::Request& r) { HandleDiscoveredAgents(*sp, w, r); });
  handler_ =
      std::make_shared<a2a::Handler>(config::GetConfig(), s.db, &events::GetEventBus(), PortEnv(), &s.refused_requests);
  std::shared_ptr<a2a::Handler> h = handler_;
  // Peers read the agent card without the key.
  router.Handle(
      "/.well-known/agent.json", [h](http::ResponseWriter& w, http::Request& r) { h->HandleAgentCard(w, r); },
      http::KeyFree());
  router.Handle("/a2a", [h](http::ResponseWriter& w, http::Request& r) { h->HandleJSONRPC(w, r); });
}

void AgentsCapability::Features(services::FeatureFlags& f, services::Services&) {
  auto cfg = config::GetConfig().Snapshot();
  f.Set("Discovery", Discovery() != nullptr);
  f.Set("Agents", cfg->section<agents::AgentsConfig>() && cfg->section<agents::AgentsConfig>()->enabled);
}

void AgentsCapability::Stop() {
  std::shared_ptr<services::DiscoveryService> d;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
    d = discovery_;
  }
  // Stopped whether or not it runs yet: Start may be under way on the main
  // thread (a stop signal during start-up).
  if (d) {
    if (auto err = d->Stop()) log::Printf("❌ Error stopping discovery service: {}", err.message());
  }
}

bool AgentsCapability::StoppedMeanwhile(services::DiscoveryService& d) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!stopped_) return false;
  }
  if (auto err = d.Stop()) log::Printf("❌ Error stopping discovery service: {}", err.message());
  return true;
}

std::shared_ptr<AgentsCapability> MakeAgentsCapability(DiscoveryMaker make_discovery) {
  return std::make_shared<AgentsCapability>(std::move(make_discovery));
}

void AgentsCapability::ContributeToChat(const services::ChatSetup& setup, services::ChatContribution& out) {
  const http::Request* r = setup.request;
  // While the agent client exists, a chat's context carries what its calls
  // to peers send on (the caller's call context, request id, our address).
  if (r && setup.services && setup.services->agent_client.Get()) {
    services::AgentCallInfo info;
    info.call_context = services::ExtractCallContext(*r);
    info.request_id = setup.request_id;
    std::string host = r->headers.Get("Host");
    if (host.empty()) host = r->host;
    info.base_url = "http://" + host;
    out.ctx = out.ctx.WithValue(services::kAgentCallInfoKey, std::move(info));
  }
  std::string id = r ? r->headers.Get("X-Agent-Caller-ID") : "";
  std::string name = r ? r->headers.Get("X-Agent-Caller-Name") : "";
  // The agent's identity and its peers are the owner's: a guest is not
  // given them.
  out.sections.push_back({services::PromptPlace::kIdentity, false, IdentitySection});
  out.sections.push_back({services::PromptPlace::kIdentityNote, false, IdentityNote});
  out.sections.push_back(
      {services::PromptPlace::kPeers, false, [s = setup.services, id, name](const services::PromptReader& r) {
         return PeerAgentsSection(ListPeerAgents(s, id, name, r.cfg));
       }});
  // A caller with the key that names itself a peer agent is told so; a
  // keyless caller's claim to be one is not believed (the note is not a
  // guest's section).
  out.sections.push_back(
      {services::PromptPlace::kAfterPrompt, false,
       [id = std::move(id), name = std::move(name)](const services::PromptReader&) { return CallerNote(id, name); }});
}

}  // namespace tolvex::agents
