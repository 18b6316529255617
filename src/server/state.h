// Process-wide references of the chat server: what start-up makes and what
// the run-time hooks, /reset and the request handlers read and replace. Each
// reference is read and replaced as a whole under its own lock; readers get
// a shared pointer and keep the object alive for as long as they use it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/db.h"
#include "platform/error.h"
#include "server/chat_services.h"

namespace tolvex::stream {
class Provider;
}
namespace tolvex::threads {
class MessageSaver;
}
namespace tolvex::events {
class TelemetrySubscriber;
}

namespace tolvex::server {

// ---- capabilities whose subsystems are not part of this build -----------------
// Small interfaces with "not configured" behaviour; the real subsystems slot in
// behind them.

// Long-term memory: the chat road's interface is MemoryManager
// (chat_services.h); the file-store hooks reach a manager that also offers
// this one.
class MemoryFileHooks {
 public:
  virtual ~MemoryFileHooks() = default;
  // Number of chunks stored.
  virtual Result<int> IngestFile(const std::string& file_id, const std::string& file_name,
                                 const std::string& mime_type, const std::string& content) = 0;
  // Number of memories removed.
  virtual Result<int> DeleteMemoriesBySourceID(const std::string& source_id) = 0;
};
// Builds a memory manager from the section. Without a memory store in the
// build this fails ("long-term memory store not available in this build"):
// memory stays off and the failure is logged.
using MemoryFactory = std::function<Result<std::shared_ptr<MemoryManager>>(
    std::shared_ptr<db::Database>, const config::MemoryConfig&)>;
void SetMemoryFactoryForTesting(MemoryFactory f);
Result<std::shared_ptr<MemoryManager>> NewMemoryManager(std::shared_ptr<db::Database> db,
                                                        const config::MemoryConfig& section);

// The file manager record: section and the two callbacks. Without a file
// store in the build, uploads and tool results pass through unchanged.
class FileStore : public FileManager {
 public:
  using IngestionCallback = std::function<void(const std::string& file_id, const std::string& file_name,
                                               const std::string& mime_type, const std::string& content)>;
  using DeletionCallback = std::function<void(const std::string& file_id)>;

  FileStore(std::shared_ptr<db::Database> db, config::FileSystemConfig section)
      : db_(std::move(db)), section_(std::move(section)) {}
  bool IsEnabled() const override { return section_.enabled; }
  Result<std::vector<FileBlock>> ProcessContentBlocks(const std::vector<FileBlock>& blocks,
                                                     const std::string& thread_id, const std::string& message_id,
                                                     const std::string& source) override {
    return blocks;
  }
  Result<std::vector<FileBlock>> ExpandFileReferences(const std::vector<FileBlock>& blocks) override {
    return blocks;
  }
  Error ExtractImagesFromToolResult(const stream::JsonPtr& result, const std::string& thread_id,
                                    const std::string& tool_name, stream::JsonPtr* out_result,
                                    std::vector<std::string>* file_ids) override {
    if (out_result) *out_result = result;
    return Error();
  }

  const config::FileSystemConfig& section() const { return section_; }
  void SetIngestionCallback(IngestionCallback cb);
  void SetDeletionCallback(DeletionCallback cb);
  IngestionCallback ingestion_callback() const;
  DeletionCallback deletion_callback() const;
  // "filesystem is disabled"; "file not found: <id>" (no rows are held
  // without a file store in the build).
  Error Delete(const Context& ctx, const std::string& file_id);

 private:
  std::shared_ptr<db::Database> db_;
  config::FileSystemConfig section_;
  mutable std::mutex mu_;
  IngestionCallback ingest_;
  DeletionCallback delete_;
};

// The hourly file expiry job.
class CleanupJob {
 public:
  CleanupJob(std::shared_ptr<FileStore> fm, std::chrono::nanoseconds interval)
      : fm_(std::move(fm)), interval_(interval) {}
  void Start();
  void Stop();
  bool started() const { return started_; }
  bool stopped() const { return stopped_; }

 private:
  std::shared_ptr<FileStore> fm_;
  std::chrono::nanoseconds interval_;
  bool started_ = false;
  bool stopped_ = false;
};

// Peer discovery with its start and stop (the chat road only reads it).
class PeerDiscovery : public DiscoveryService {
 public:
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};
// (service or none, error). None without error when agents are off.
struct DiscoveryArgs {
  config::AgentsConfig agents;
  std::string id, name, description, url;
  std::map<std::string, bool> features;
  std::vector<std::string> mcp_servers;
};
using DiscoveryFactory =
    std::function<Result<std::shared_ptr<PeerDiscovery>>(const DiscoveryArgs&)>;
void SetDiscoveryFactoryForTesting(DiscoveryFactory f);
Result<std::shared_ptr<PeerDiscovery>> NewDiscoveryService(const DiscoveryArgs& args);

// The agent client (peers are reached through the agent tools).
class AgentClient {
 public:
  explicit AgentClient(config::AgentsConfig section) : section_(std::move(section)) {}
  void SetDiscoveryService(std::shared_ptr<PeerDiscovery> d);
  std::shared_ptr<PeerDiscovery> discovery() const;
  const config::AgentsConfig& section() const { return section_; }

 private:
  config::AgentsConfig section_;
  mutable std::mutex mu_;
  std::shared_ptr<PeerDiscovery> discovery_;
};

// Scheduler and reflection cycle as the banner and routes see them.
class BackgroundLoop {
 public:
  virtual ~BackgroundLoop() = default;
  virtual bool IsRunning() const = 0;
};

// ---- the references -------------------------------------------------------------

template <class T>
class Ref {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return p_;
  }
  void Set(std::shared_ptr<T> p) {
    std::lock_guard<std::mutex> lk(mu_);
    p_ = std::move(p);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

struct ServerState {
  std::shared_ptr<db::Database> db;
  // One provider client per provider name, made once at start-up.
  std::map<std::string, std::shared_ptr<stream::Provider>> providers;
  std::shared_ptr<threads::MessageSaver> message_saver;

  Ref<MemoryManager> memory;
  Ref<FileStore> file_manager;        // the process-wide file manager
  Ref<FileStore> file_tools_manager;  // the one the file tools were given
  Ref<CleanupJob> cleanup_job;
  Ref<PeerDiscovery> discovery;
  Ref<AgentClient> agent_client;
  Ref<BackgroundLoop> scheduler;
  Ref<BackgroundLoop> reflection;

  // Telemetry forwarder and its bus subscription.
  std::mutex telemetry_mu;
  std::shared_ptr<events::TelemetrySubscriber> telemetry;
  std::string telemetry_sub_id;

  // Serialises the run-time hooks (two /config requests may run at once).
  std::recursive_mutex hooks_mu;
};

// The process-wide state (made empty on first use).
ServerState& State();

// The listen address: PORT (default "4015") with ":" in front unless it
// already begins with one.
std::string ListenAddress();
// PORT, default "4015".
std::string PortValue();
// Environment value ("" when unset).
std::string Getenv(const char* name);

}  // namespace tolvex::server
