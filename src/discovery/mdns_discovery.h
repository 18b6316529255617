// mDNS discovery: DNS-SD over multicast DNS. Each agent advertises one
// instance of "_agent-<group>._tcp.local." (SRV, TXT with url/id/name, the
// feature flags and a metadata record, A) and browses the same type at a
// fixed period.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/section/section.h"
#include "config/config.h"
#include "discovery/card_prober.h"
#include "discovery/dns.h"
#include "discovery/service_loop.h"
#include "platform/error.h"
#include "services/discovery.h"

namespace tolvex::discovery {

inline constexpr const char* kMDNSAddr = "224.0.0.251";
inline constexpr int kMDNSPort = 5353;

// The TXT strings advertised for an agent, with their limits applied.
std::vector<std::string> BuildTXT(const std::string& id, const std::string& name, const std::string& url,
                                  const std::map<std::string, bool>& features);
// "host:port" split of a URL: {host, port}; no host and 4015 when the URL is
// not of that form.
std::pair<std::string, int> SplitURL(const std::string& url);

// A network interface to bind mDNS to: its name, index and first IPv4
// address (4 bytes; empty when it has none).
struct MDNSInterface {
  std::string name;
  unsigned index = 0;
  std::string ipv4;
};
// The container bridge of the machine, if any: the first interface in the
// system's order that is up, not loopback, and named "docker0…", "br-…" or
// "podman…". None when there is none or the interfaces cannot be listed.
std::optional<MDNSInterface> GetDockerInterface();
// The first IPv4 address of the named interface (an IPv4-mapped IPv6
// address counts), as 4 bytes; empty when it has none.
std::string GetInterfaceIP(const std::string& name);

// One found instance: its full name and TXT strings.
struct MDNSAnswer {
  dns::Name instance;
  std::vector<std::string> txt;
};
// Asks the group for instances of `type` and collects answers for `wait`;
// the query leaves by the interface of index `iface` (0: the default one).
Result<std::vector<MDNSAnswer>> MDNSBrowse(const dns::Name& type, std::chrono::milliseconds wait,
                                           const std::atomic<bool>* stop = nullptr, unsigned iface = 0);
// Builds a peer from one answer's TXT strings (none when id or URL is missing).
std::optional<agents::AgentInfo> PeerFromTXT(const std::vector<std::string>& txt);

class MDNSDiscovery : public services::DiscoveryService {
 public:
  MDNSDiscovery(agents::AgentsConfig cfg, std::string id, std::string name, std::string url, std::string group,
                std::map<std::string, bool> features);
  ~MDNSDiscovery() override;

  bool IsRunning() const override;
  std::vector<agents::AgentInfo> GetAgents() const override;
  Error Start() override;
  Error Stop() override;

 private:
  void Respond();
  void Loop();
  void DiscoverPeers();
  std::string BuildAnswer(bool goodbye) const;

  agents::AgentsConfig cfg_;
  std::string id_, name_, url_, group_;
  std::map<std::string, bool> features_;
  std::optional<MDNSInterface> iface_;  // the container bridge bound to, or the default interfaces
  std::shared_ptr<CardProber> prober_;
  dns::Name type_, instance_, host_;
  std::string address_;  // 4 bytes
  int port_ = 4015;
  std::vector<std::string> txt_;

  mutable std::shared_mutex mu_;
  std::map<std::string, agents::AgentInfo> registry_;
  bool running_ = false;

  int fd_ = -1;
  ServiceThreads threads_;  // last: stopped and joined before the rest goes
};

Result<std::shared_ptr<services::DiscoveryService>> NewMDNSDiscovery(const agents::AgentsConfig& cfg,
                                                                     const std::string& id, const std::string& name,
                                                                     const std::string& url,
                                                                     const std::map<std::string, bool>& features,
                                                                     const std::string& group);

}  // namespace tolvex::discovery
