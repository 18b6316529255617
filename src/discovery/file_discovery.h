// File discovery: the agents of one machine share a registry folder; each
// writes one JSON entry about itself, reads the others' at a fixed period,
// drops entries whose process is gone, and deletes its own when it stops.
#pragma once

#include <chrono>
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
#include "discovery/card_prober.h"
#include "discovery/peer_id.h"
#include "platform/error.h"
#include "services/discovery.h"

namespace tolvex::discovery {

inline constexpr const char* kDefaultRegistryPath = "/tmp/tolvex-agents";

// One registry entry as written (key order fixed) and read.
struct FileAgentEntry {
  std::string id, name, description, url, group;
  std::map<std::string, bool> features;
  std::vector<std::string> capabilities, mcp_servers;
  int64_t pid = 0;
  std::string started_at;
};
std::string EncodeEntry(const FileAgentEntry& e);
Result<FileAgentEntry> DecodeEntry(const std::string& text);

// The loop period from refresh_interval: "" → 10 s; unparsable or not
// positive → 5 s.
std::chrono::nanoseconds RefreshPeriod(const std::string& text);

class FileDiscovery : public services::DiscoveryService {
 public:
  FileDiscovery(agents::AgentsConfig cfg, std::string id, std::string name, std::string description, std::string url,
                std::map<std::string, bool> features, std::vector<std::string> mcp_servers, std::string registry_path);
  ~FileDiscovery() override;

  bool IsRunning() const override;
  std::vector<agents::AgentInfo> GetAgents() const override;
  Error Start() override;
  Error Stop() override;

  const std::string& registry_path() const { return registry_path_; }
  std::string OwnFile() const;
  CardProber& prober() { return *prober_; }
  // One scan as the loop runs it (card probes included).
  void ScanForTesting() { DiscoverPeers(true); }

 private:
  Error RegisterSelf();
  Error UnregisterSelf();
  // Returns true when every record that wants a card got one from the cache
  // (always true when probing).
  bool DiscoverPeers(bool probe);
  void Loop(bool probe_now);

  agents::AgentsConfig cfg_;
  std::string id_, name_, description_, url_, group_;
  std::map<std::string, bool> features_;
  std::vector<std::string> mcp_servers_;
  std::string registry_path_;
  std::shared_ptr<CardProber> prober_;

  // Held through the whole of Start and of Stop: a stop that comes while
  // the entry is being written waits for it and removes it.
  std::mutex life_mu_;
  mutable std::shared_mutex mu_;
  std::map<std::string, agents::AgentInfo> registry_;
  bool running_ = false;

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool stop_ = false;
  std::thread loop_;
};

Result<std::shared_ptr<services::DiscoveryService>> NewFileDiscovery(
    const agents::AgentsConfig& cfg, const std::string& id, const std::string& name, const std::string& description,
    const std::string& url, const std::map<std::string, bool>& features, const std::vector<std::string>& mcp_servers);

}  // namespace tolvex::discovery
