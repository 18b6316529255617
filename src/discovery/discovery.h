// Peer discovery: the choice of method and the manual and gossip methods.
// File discovery lives in file_discovery.h.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/section/section.h"
#include "config/config.h"
#include "discovery/card_prober.h"
#include "platform/error.h"
#include "services/discovery.h"

namespace tolvex::discovery {

using services::DiscoveryService;

// Builds the service the agents settings ask for (none, without error, when
// the section is off). Methods: "file" (also the fall-back for unknown
// names), "mdns", "ssdp", "gossip", "manual".
Result<std::shared_ptr<DiscoveryService>> NewDiscoveryService(const services::DiscoveryArgs& args);

// The peers listed in the configuration. Running from construction. Cards are
// probed on a background thread of the service: GetAgents answers at once
// with what the cache holds and asks for the missing cards to be fetched.
class ManualDiscovery : public DiscoveryService {
 public:
  explicit ManualDiscovery(agents::AgentsConfig cfg);
  ~ManualDiscovery() override;
  bool IsRunning() const override;
  std::vector<agents::AgentInfo> GetAgents() const override;
  Error Start() override;
  Error Stop() override;

  CardProber& prober() { return *prober_; }
  // Tests: waits until no probe is pending or running.
  void WaitProbesForTesting() const;

 private:
  void ProbeLoop();

  agents::AgentsConfig cfg_;
  std::shared_ptr<CardProber> prober_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool running_ = true;
  bool quit_ = false;
  bool busy_ = false;
  mutable std::vector<agents::AgentInfo> pending_;
  std::thread worker_;
};

// A placeholder that never starts.
class GossipDiscovery : public DiscoveryService {
 public:
  GossipDiscovery(agents::AgentsConfig cfg, std::string id, std::string name, std::string url);
  bool IsRunning() const override { return false; }
  std::vector<agents::AgentInfo> GetAgents() const override { return {}; }
  Error Start() override;
  Error Stop() override { return Error(); }

 private:
  agents::AgentsConfig cfg_;
  std::string id_, name_, url_;
};

Result<std::shared_ptr<DiscoveryService>> NewManualDiscovery(const agents::AgentsConfig& cfg);
Result<std::shared_ptr<DiscoveryService>> NewGossipDiscovery(const agents::AgentsConfig& cfg, const std::string& id,
                                                             const std::string& name, const std::string& url);

}  // namespace tolvex::discovery
