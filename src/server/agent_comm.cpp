/*
 * Works out the URL under which this agent can be reached and sets up communication with other
 * agents. InitAgentCommunication builds the discovery service from DiscoveryArgsFor, which calls
 * GetAgentURL and, when nothing is configured, GetOutboundIP. It then creates the client, links it
 * to discovery and registers the tools. The discovery service and the client are kept in the
 * shared server state, and a discovery failure is logged without stopping the rest.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "events/bus.h"
#include "platform/log.h"
#include "server/hooks.h"

namespace tolvex::server {

namespace {
std::string BoolText(bool b) { return b ? "true" : "false"; }
std::string PtrText(const void* p) { return fmt::format("{}", p); }
}  // namespace

// AGENT_IP wins and is returned unchecked. Otherwise the address comes from the system's routing,
// and a failure at any step leaves the loopback address.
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
  // Connecting a UDP socket sends no packet. It only makes the system pick a route and a local
  // address, which getsockname then reads, so the remote end need not answer.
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

// The configured public_url comes first, then AGENT_URL, and only then a plain http URL from the
// detected address and the port. The first two are used exactly as written.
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
  std::string url = "http://" + GetOutboundIP() + ":" + PortValue();
  log::Printf("Agent URL for discovery (auto-detected): {}", url);
  return url;
}

// Gives an empty list when the section is absent or disabled; servers without a name are left out.
std::vector<std::string> MCPServerNames(const config::AgentConfig& cfg) {
  std::vector<std::string> names;
  if (cfg.mcp && cfg.mcp->enabled) {
    for (const auto& s : cfg.mcp->servers) {
      if (!s.name.empty()) names.push_back(s.name);
    }
  }
  return names;
}

DiscoveryArgs DiscoveryArgsFor(const config::AgentConfig& cfg) {
  DiscoveryArgs args;
  // A missing agents section becomes a default one, so the arguments can be built from any
  // configuration.
  args.agents = cfg.agents ? *cfg.agents : config::AgentsConfig{};
  args.id = cfg.id;
  args.name = cfg.name;
  args.description = cfg.description;
  args.url = GetAgentURL();
  args.features = config::BuildFeatures(cfg);
  args.mcp_servers = MCPServerNames(cfg);
  return args;
}

void InitAgentCommunication() {
  auto& st = State();
  auto cfg = config::GetConfig().Get();
  if (!cfg.agents || !cfg.agents->enabled) {
    log::Print("Agent communication not enabled, skipping initialization");
    return;
  }
  const auto& agents = *cfg.agents;
  log::Print("Initializing agent communication...");
  // Discovery needs something to start from: a group, a seed or at least one listed agent. With
  // none of them the client is still created below.
  if (!agents.group.empty() || !agents.gossip_seed.empty() || !agents.available_agents.empty()) {
    auto made = NewDiscoveryService(DiscoveryArgsFor(cfg));
    if (!made.ok()) {
      // Empties the slot so that the client below is not linked to a service from an earlier call.
      st.discovery.Set(nullptr);
      log::Printf("Failed to create discovery service: {}", made.error().message());
    } else {
      auto d = *made;
      st.discovery.Set(d);
      if (d) {
        log::Printf("🔍 DEBUG: discoveryService created, pointer={}", PtrText(d.get()));
        // A service that fails to start stays in the slot and is still given to the client;
        // IsRunning below tells the two cases apart.
        if (auto err = d->Start()) {
          log::Printf("Failed to start discovery service: {}", err.message());
        } else {
          log::Print("Discovery service started successfully");
          log::Printf("🔍 DEBUG: discoveryService after start, pointer={}, running={}", PtrText(d.get()),
                      BoolText(d->IsRunning()));
        }
      }
    }
  }
  auto client = MakeAgentClient(agents);
  st.agent_client.Set(client);
  auto d = st.discovery.Get();
  if (d) client->SetDiscoveryService(d);
  RegisterAgentTools();

  // Counts enabled entries only, and only when discovery is not running. With discovery active the
  // event therefore reports 0 available agents, however many are listed.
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
  // Goes through text to turn the result of ToJson into the json::Json value that the event data
  // holds.
  ev.data["settings"] = json::Json::parse(json::Marshal(config::ToJson(agents.settings)));
  (void)events::GetEventBus().Publish(std::move(ev));
}

}  // namespace tolvex::server
