/*
 * Picks a discovery method from the agents settings and builds its service, and implements the
 * manual and gossip ones. Manual discovery splits its work between callers and one worker thread:
 * GetAgents answers from the card cache and, on a miss, leaves a batch in pending_; ProbeLoop
 * takes the batch and probes it, which fills the cache for later calls. The flags and pending_ are
 * guarded by mu_, and cv_ signals their changes. The gossip service can be built, but its Start
 * returns an error.
 */
#include "discovery/discovery.h"

#include "agents/section/section.h"
#include "discovery/file_discovery.h"
#include "discovery/mdns_discovery.h"
#include "discovery/ssdp_discovery.h"
#include "platform/log.h"

namespace tolvex::discovery {

Result<std::shared_ptr<DiscoveryService>> NewDiscoveryService(const services::DiscoveryArgs& a) {
  const agents::AgentsConfig& cfg = a.agents;
  // A null pointer inside a successful Result means discovery is off, so callers must check the
  // pointer as well as the error.
  if (!cfg.enabled) return std::shared_ptr<DiscoveryService>();
  std::string method = cfg.discovery_method;
  // Without a named method the settings decide, and a gossip seed outranks listed agents: with
  // both set the method is "gossip", with neither it is "file".
  if (method.empty()) {
    if (!cfg.gossip_seed.empty()) {
      method = "gossip";
    } else if (!cfg.available_agents.empty()) {
      method = "manual";
    } else {
      method = "file";
    }
  }
  log::Printf("🔍 Discovery method: {}", method);
  if (method == "file") {
    return NewFileDiscovery(cfg, a.id, a.name, a.description, a.url, a.features, a.mcp_servers);
  }
  if (method == "ssdp") {
    return NewSSDPDiscovery(cfg, a.id, a.name, a.url, cfg.group.empty() ? "default" : cfg.group);
  }
  if (method == "mdns") {
    return NewMDNSDiscovery(cfg, a.id, a.name, a.url, a.features, cfg.group.empty() ? "default" : cfg.group);
  }
  if (method == "gossip") return NewGossipDiscovery(cfg, a.id, a.name, a.url);
  if (method == "manual") return NewManualDiscovery(cfg);
  log::Printf("⚠️  Unknown discovery method '{}', falling back to file-based", method);
  return NewFileDiscovery(cfg, a.id, a.name, a.description, a.url, a.features, a.mcp_servers);
}

// ---- manual ---------------------------------------------------------------

ManualDiscovery::ManualDiscovery(agents::AgentsConfig cfg)
    : cfg_(std::move(cfg)), prober_(std::make_shared<CardProber>(PeerSource::kConfigured)) {
  // Started in the constructor body, once the members exist, because ProbeLoop uses mu_ and cv_ at
  // once.
  worker_ = std::thread([this] { ProbeLoop(); });
}

ManualDiscovery::~ManualDiscovery() {
  {
    // Setting quit_ under the lock keeps the worker from missing it between its check and its
    // wait. The join comes after the unlock, since ProbeLoop must retake mu_ to finish; it waits
    // for a batch already being probed.
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool ManualDiscovery::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_;
}

Error ManualDiscovery::Start() {
  {
    std::lock_guard lk(mu_);
    running_ = true;
  }
  log::Printf("📋 Manual discovery: {} agents configured", cfg_.available_agents.size());
  return Error();
}

Error ManualDiscovery::Stop() {
  std::lock_guard lk(mu_);
  running_ = false;
  return Error();
}

// Works on copies of the enabled entries, so cfg_ never changes after construction and is read
// without the lock.
std::vector<agents::AgentInfo> ManualDiscovery::GetAgents() const {
  std::vector<agents::AgentInfo> out;
  for (const auto& a : cfg_.available_agents) {
    if (a.enabled) out.push_back(a);
  }
  if (out.empty()) return out;
  std::vector<agents::AgentInfo*> refs;
  for (auto& a : out) refs.push_back(&a);
  if (!prober_->EnrichFromCache(refs)) {
    // The missing cards are fetched in the background; a later call sees them.
    std::lock_guard lk(mu_);
    // Replaces any waiting batch instead of adding to it, so repeated calls cannot pile up work.
    // Nothing is lost, as each batch holds all enabled agents, and those with fresh entries cost
    // no request.
    pending_ = out;
    cv_.notify_all();
  }
  return out;
}

void ManualDiscovery::ProbeLoop() {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, [this] { return quit_ || !pending_.empty(); });
    if (quit_) return;
    // A moved-from vector has no guaranteed content, hence the clear. busy_ is set before the
    // unlock so that WaitProbesForTesting never sees an empty queue while a batch is still
    // running.
    std::vector<agents::AgentInfo> batch = std::move(pending_);
    pending_.clear();
    busy_ = true;
    lk.unlock();
    try {
      std::vector<agents::AgentInfo*> refs;
      // The completed records are dropped with the batch; what remains is the prober's cache.
      for (auto& a : batch) refs.push_back(&a);
      prober_->EnrichAgents(refs);
    } catch (const std::exception& e) {
      log::Printf("📋 Manual discovery: card probe error: {}", e.what());
    }
    lk.lock();
    busy_ = false;
    // Wakes WaitProbesForTesting, which shares cv_ with this loop.
    cv_.notify_all();
  }
}

void ManualDiscovery::WaitProbesForTesting() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return quit_ || (pending_.empty() && !busy_); });
}

Result<std::shared_ptr<DiscoveryService>> NewManualDiscovery(const agents::AgentsConfig& cfg) {
  log::Printf("📋 Manual discovery mode: using {} configured agents", cfg.available_agents.size());
  return std::shared_ptr<DiscoveryService>(std::make_shared<ManualDiscovery>(cfg));
}

// ---- gossip ---------------------------------------------------------------

GossipDiscovery::GossipDiscovery(agents::AgentsConfig cfg, std::string id, std::string name, std::string url)
    : cfg_(std::move(cfg)), id_(std::move(id)), name_(std::move(name)), url_(std::move(url)) {}

Error GossipDiscovery::Start() {
  log::Print("⚠️  Gossip discovery not yet implemented");
  log::Print("   Falling back to manual mode");
  return Error::New("gossip discovery not yet implemented - use mDNS (remove gossip_seed) or manual mode");
}

Result<std::shared_ptr<DiscoveryService>> NewGossipDiscovery(const agents::AgentsConfig& cfg, const std::string& id,
                                                             const std::string& name, const std::string& url) {
  // Matters when "gossip" is named in the settings; when the method is derived, the seed is
  // already known to be set.
  if (cfg.gossip_seed.empty()) return Error::New("gossip_seed required for gossip discovery");
  log::Print("📡 Gossip discovery initialized (STUB - not yet implemented)");
  log::Printf("   Seed: {}", cfg.gossip_seed);
  log::Printf("   Group: {}", cfg.group);
  return std::shared_ptr<DiscoveryService>(std::make_shared<GossipDiscovery>(cfg, id, name, url));
}

}  // namespace tolvex::discovery
