#include "server/state.h"

#include <cstdlib>

#include "events/telemetry.h"
#include "platform/log.h"
#include "stream/contracts.h"
#include "handlers/threads/store.h"

namespace tolvex::server {

namespace {
std::mutex g_factory_mu;
MemoryFactory g_memory_factory;
DiscoveryFactory g_discovery_factory;
}  // namespace

void SetMemoryFactoryForTesting(MemoryFactory f) {
  std::lock_guard<std::mutex> lk(g_factory_mu);
  g_memory_factory = std::move(f);
}

Result<std::shared_ptr<MemoryManager>> NewMemoryManager(std::shared_ptr<db::Database> db,
                                                        const config::MemoryConfig& section) {
  MemoryFactory f;
  {
    std::lock_guard<std::mutex> lk(g_factory_mu);
    f = g_memory_factory;
  }
  if (f) return f(std::move(db), section);
  return Error::New("long-term memory store not available in this build");
}

void SetDiscoveryFactoryForTesting(DiscoveryFactory f) {
  std::lock_guard<std::mutex> lk(g_factory_mu);
  g_discovery_factory = std::move(f);
}

Result<std::shared_ptr<PeerDiscovery>> NewDiscoveryService(const DiscoveryArgs& args) {
  DiscoveryFactory f;
  {
    std::lock_guard<std::mutex> lk(g_factory_mu);
    f = g_discovery_factory;
  }
  if (f) return f(args);
  if (!args.agents.enabled) return std::shared_ptr<PeerDiscovery>();
  return Error::New("peer discovery not available in this build");
}

void FileStore::SetIngestionCallback(IngestionCallback cb) {
  std::lock_guard<std::mutex> lk(mu_);
  ingest_ = std::move(cb);
}
void FileStore::SetDeletionCallback(DeletionCallback cb) {
  std::lock_guard<std::mutex> lk(mu_);
  delete_ = std::move(cb);
}
FileStore::IngestionCallback FileStore::ingestion_callback() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ingest_;
}
FileStore::DeletionCallback FileStore::deletion_callback() const {
  std::lock_guard<std::mutex> lk(mu_);
  return delete_;
}

Error FileStore::Delete(const Context& ctx, const std::string& file_id) {
  if (!IsEnabled()) return Error::New("filesystem is disabled");
  return Error::New("file not found: " + file_id);
}

void CleanupJob::Start() {
  // Expiry runs only with the store on and auto_cleanup on; the file store's
  // own expiry sweep plugs in here.
  if (fm_ && fm_->IsEnabled() && fm_->section().auto_cleanup) started_ = true;
}
void CleanupJob::Stop() { stopped_ = true; }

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
