// SSDP discovery: each agent of a group advertises itself under the group's
// search target (alive every 30 s, byebye on stop, answers to M-SEARCH) and
// searches for its group at a fixed period.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/section/section.h"
#include "config/config.h"
#include "discovery/service_loop.h"
#include "discovery/ssdp_message.h"
#include "platform/error.h"
#include "services/discovery.h"

namespace tolvex::discovery {

// One answer to a search.
struct SSDPAnswer {
  std::string usn, location;
};

// Sends one M-SEARCH for `st` to the SSDP group and collects the answers for
// `wait` (ending early when `stop` turns true).
Result<std::vector<SSDPAnswer>> SSDPSearch(const std::string& st, std::chrono::milliseconds wait,
                                           const std::atomic<bool>* stop = nullptr);

class SSDPDiscovery : public services::DiscoveryService {
 public:
  SSDPDiscovery(agents::AgentsConfig cfg, std::string id, std::string name, std::string url, std::string group);
  ~SSDPDiscovery() override;

  bool IsRunning() const override;
  std::vector<agents::AgentInfo> GetAgents() const override;
  Error Start() override;
  Error Stop() override;

  const std::string& search_target() const { return advert_.st; }

 private:
  void ServeLoop(int fd);
  void AnnounceLoop();
  void SearchLoop();
  void DiscoverPeers();
  void Send(const std::string& msg);

  agents::AgentsConfig cfg_;
  std::string id_, name_, url_, group_;
  ssdp::Advert advert_;

  mutable std::shared_mutex mu_;
  std::map<std::string, agents::AgentInfo> registry_;
  bool running_ = false;

  int fd_ = -1;             // the advertiser's socket, bound to port 1900
  ServiceThreads threads_;  // last: stopped and joined before the rest goes
};

Result<std::shared_ptr<services::DiscoveryService>> NewSSDPDiscovery(const agents::AgentsConfig& cfg,
                                                                     const std::string& id, const std::string& name,
                                                                     const std::string& url, const std::string& group);

}  // namespace tolvex::discovery
