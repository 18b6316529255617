// The chat server's own state: the services that start-up makes (handed to
// routes, the chat handler and the capabilities) plus the telemetry
// forwarder. Capabilities reach it only as services::Services.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "platform/db.h"
#include "platform/error.h"
#include "chat/services.h"
#include "services/capability.h"
#include "services/services.h"

namespace tolvex::events {
class TelemetrySubscriber;
}

namespace tolvex::server {

using services::BackgroundLoop;
using services::DiscoveryService;
using services::FileManager;
using services::MCPToolInfo;
using services::MemoryManager;
using services::RetrievedMemory;
using services::DiscoveryArgs;
template <class T>
using Ref = services::Slot<T>;
using PeerDiscovery = services::DiscoveryService;
using CleanupJob = services::CleanupJob;

// Builds a memory manager with the installed factory; without one this fails
// ("long-term memory store not available in this build").
Result<std::shared_ptr<MemoryManager>> NewMemoryManager(std::shared_ptr<db::Database> db,
                                                        const config::MemoryConfig& section);
// The installed discovery factory; without one: none when agents are off,
// else "peer discovery not available in this build".
Result<std::shared_ptr<PeerDiscovery>> NewDiscoveryService(const DiscoveryArgs& args);

// The agent client record kept while agent communication is on.
class AgentClient : public services::AgentClient {
 public:
  explicit AgentClient(config::AgentsConfig section) : section_(std::move(section)) {}
  void SetDiscoveryService(std::shared_ptr<PeerDiscovery> d) override;
  std::shared_ptr<PeerDiscovery> discovery() const override;
  const config::AgentsConfig& section() const { return section_; }

 private:
  config::AgentsConfig section_;
  mutable std::mutex mu_;
  std::shared_ptr<PeerDiscovery> discovery_;
};

struct ServerState : services::Services {
  // The capabilities in start-up order (see capabilities.cpp).
  services::CapabilityList capabilities;

  // Telemetry forwarder and its bus subscription.
  std::mutex telemetry_mu;
  std::shared_ptr<events::TelemetrySubscriber> telemetry;
  std::string telemetry_sub_id;
};

// The server's state (made empty on first use; filled by start-up).
ServerState& State();

// The listen address: PORT (default "4015") with ":" in front unless it
// already begins with one.
std::string ListenAddress();
// PORT, default "4015".
std::string PortValue();
// Environment value ("" when unset).
std::string Getenv(const char* name);

}  // namespace tolvex::server
