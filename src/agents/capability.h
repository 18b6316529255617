// The agent network as a capability of the server: peer discovery, the
// client that calls peers, the agent tools, the A2A server and agent card
// routes, /discovery/agents, and the request tracker (offered as
// services::Services::requests) with its cancel route /requests/. Agent communication starts with the server
// when `agents.enabled` is on; a configuration change that switches
// `agents` (enabled, mode, group) starts or stops discovery, and one of the
// settings they are built with (peers, discovery method, call settings)
// makes discovery and the client afresh. The discovery
// service and the client are offered to the others as
// services::Services::discovery and ::agent_client.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "a2a/section/section.h"
#include "agents/section/section.h"
#include "config/config.h"
#include "platform/error.h"
#include "services/capability.h"
#include "services/discovery.h"

namespace tolvex::a2a {
class Handler;
}

namespace tolvex::agents {

class AgentClient;

// Makes a discovery service: none without error when agents are off.
using DiscoveryMaker =
    std::function<Result<std::shared_ptr<services::DiscoveryService>>(const services::DiscoveryArgs&)>;

class AgentsCapability : public services::Capability {
 public:
  // `make_discovery`: default the discovery package's NewDiscoveryService.
  explicit AgentsCapability(DiscoveryMaker make_discovery = nullptr);
  std::string Name() const override { return "agents"; }
  // Agent communication starts last, in the foreground, before event
  // persistence is turned on.
  services::Places Order() const override { return {.start = 80, .reconfigure = 60}; }
  std::vector<services::BannerFlag> BannerFlags() const override {
    return {{"COMMUNICATION", 8, "Discovery"}, {"COMMUNICATION", 9, "Agents"}};
  }
  // The `agents` section and the `a2a` section of its A2A endpoint.
  std::vector<const config::SectionDecl*> ConfigSections() const override {
    return {&AgentsConfig::Section(), &a2a::A2AConfig::Section()};
  }
  // Makes the request tracker when the services have none yet.
  void Provide(services::Services& s) override;
  void Start(services::Services& s) override;
  // Peers read the agent card without the key, and a guest may cancel a
  // chat request a guest started (POST /requests/{id}/cancel).
  void RegisterRoutes(http::Router& router, services::Services& s) override;
  void Features(services::FeatureFlags& f, services::Services& s) override;
  void Reconfigure(const services::ConfigChange& change) override;
  // A chat's context carries what its calls to peers send on, and its prompt
  // lists the peers discovery knows.
  void ContributeToChat(const services::ChatSetup& setup, services::ChatContribution& out) override;
  void Stop() override;

  // Agent communication start-up: discovery, the agent client, agent tools.
  void InitAgentCommunication();
  // Starts discovery (made once) when enabled with a group (or, as at
  // start-up, a gossip seed or configured peers), else stops it; the agent
  // client and the agent tools are made and registered when enabled.
  Error UpdateDiscoveryService(bool enabled, const std::string& group);
  bool IsDiscoveryRunning() const;

 private:
  void EnsureAgentClient(const config::AgentConfig& cfg);
  // Stops discovery (peers are told we leave) and forgets it; the agent
  // client stays and is given the next one.
  void StopDiscovery();
  // Stops discovery and forgets it and the agent client, so that the next
  // start makes both from the configuration in force.
  void DropAgentCommunication();
  void RegisterOwnTools();
  std::shared_ptr<services::DiscoveryService> Discovery() const;
  void SetDiscovery(std::shared_ptr<services::DiscoveryService> d);
  std::shared_ptr<AgentClient> Client() const;
  void SetClient(std::shared_ptr<AgentClient> c);
  Result<std::shared_ptr<services::DiscoveryService>> MakeDiscovery(const config::AgentConfig& cfg);
  // After start-up started `d`: when Stop ran meanwhile, stops `d` and says so.
  bool StoppedMeanwhile(services::DiscoveryService& d);

  DiscoveryMaker make_discovery_;
  services::Services* s_ = nullptr;
  mutable std::mutex mu_;
  std::shared_ptr<services::DiscoveryService> discovery_;
  std::shared_ptr<AgentClient> client_;
  std::shared_ptr<a2a::Handler> handler_;
  // Stop ran: a discovery service that start-up starts afterwards (a stop
  // signal during start-up) is stopped at once.
  bool stopped_ = false;
};

std::shared_ptr<AgentsCapability> MakeAgentsCapability(DiscoveryMaker make_discovery = nullptr);

// AGENT_IP, else the local address of a UDP socket routed to the internet,
// else "127.0.0.1".
std::string GetOutboundIP();
// public_url, else AGENT_URL, else "http://<outbound ip>:<PORT>".
std::string GetAgentURL();
// MCP server names handed to discovery: named entries when MCP is on.
std::vector<std::string> MCPServerNames(const config::AgentConfig& cfg);
// What discovery announces about this agent, from the configuration.
services::DiscoveryArgs DiscoveryArgsFor(const config::AgentConfig& cfg);

// The prompt's list of peer agents ("" when there are none).
std::string PeerAgentsSection(const std::vector<agents::AgentInfo>& peers);

}  // namespace tolvex::agents
