// Peer discovery as the chat road, the agent client and the routes see it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/section/section.h"
#include "config/config.h"
#include "platform/error.h"

namespace tolvex::services {

class DiscoveryService {
 public:
  virtual ~DiscoveryService() = default;
  virtual bool IsRunning() const = 0;
  virtual std::vector<agents::AgentInfo> GetAgents() const = 0;
  virtual Error Start() { return Error(); }
  virtual Error Stop() { return Error(); }
};

// What a discovery service announces about this agent.
struct DiscoveryArgs {
  agents::AgentsConfig agents;
  std::string id, name, description, url;
  std::map<std::string, bool> features;
  std::vector<std::string> mcp_servers;
};

}  // namespace tolvex::services
