#include "server/state.h"

#include <cstdlib>

#include "events/telemetry.h"
#include "services/threads/store.h"
#include "platform/log.h"
#include "stream/contracts.h"

namespace tolvex::server {

Result<std::shared_ptr<MemoryManager>> NewMemoryManager(std::shared_ptr<db::Database> db,
                                                        const config::MemoryConfig& section) {
  services::MemoryFactory f;
  {
    std::lock_guard<std::recursive_mutex> lk(State().hooks_mu);
    f = State().memory_factory;
  }
  if (f) return f(std::move(db), section);
  return Error::New("long-term memory store not available in this build");
}

Result<std::shared_ptr<PeerDiscovery>> NewDiscoveryService(const DiscoveryArgs& args) {
  services::DiscoveryFactory f;
  {
    std::lock_guard<std::recursive_mutex> lk(State().hooks_mu);
    f = State().discovery_factory;
  }
  if (f) return f(args);
  if (!args.agents.enabled) return std::shared_ptr<PeerDiscovery>();
  return Error::New("peer discovery not available in this build");
}

void AgentClient::SetDiscoveryService(std::shared_ptr<PeerDiscovery> d) {
  std::lock_guard<std::mutex> lk(mu_);
  discovery_ = std::move(d);
}
std::shared_ptr<PeerDiscovery> AgentClient::discovery() const {
  std::lock_guard<std::mutex> lk(mu_);
  return discovery_;
}

ServerState& State() {
  static ServerState* s = new ServerState();
  return *s;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string PortValue() {
  std::string p = Getenv("PORT");
  return p.empty() ? "4015" : p;
}

std::string ListenAddress() {
  std::string p = PortValue();
  return (!p.empty() && p[0] == ':') ? p : ":" + p;
}

}  // namespace tolvex::server
