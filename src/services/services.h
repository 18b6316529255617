// What start-up makes and hands to the routes, the chat handler and every
// capability. Capabilities that can be switched on and off while the server
// runs live in slots that are read at each use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "providers/registry.h"
#include "services/agents.h"
#include "services/background.h"
#include "services/discovery.h"
#include "services/files.h"
#include "services/hooks.h"
#include "services/mcp.h"
#include "services/memory.h"
#include "services/slot.h"

namespace tolvex::db {
class Database;
}
namespace tolvex::services::threads {
class MessageSaver;
}

namespace tolvex::services {

// Scheduler and reflection cycle as the banner and routes see them.
class BackgroundLoop {
 public:
  virtual ~BackgroundLoop() = default;
  virtual bool IsRunning() const = 0;
};

struct Services {
  std::shared_ptr<db::Database> db;
  // One provider client per provider name, made once at start-up.
  providers::ProviderRegistry providers;
  std::shared_ptr<services::threads::MessageSaver> message_saver;

  // Capabilities that come and go while the server runs (null: absent).
  Slot<MemoryManager> memory;
  Slot<FileManager> file_manager;        // the process-wide file manager
  Slot<FileManager> file_tools_manager;  // the one the file tools were given
  Slot<CleanupJob> cleanup_job;
  Slot<DiscoveryService> discovery;
  Slot<AgentClient> agent_client;
  Slot<BackgroundLoop> scheduler;
  Slot<BackgroundLoop> reflection;

  // Makers the capabilities install (empty: not in this build).
  MemoryFactory memory_factory;
  FileStoreFactory file_store;
  DiscoveryFactory discovery_factory;
  // The agent client for the `agents` section, and the registration of the
  // agent tools (run when agent communication starts or discovery changes).
  std::function<std::shared_ptr<AgentClient>(const config::AgentsConfig&)> agent_client_factory;
  std::function<void()> register_agent_tools;
  // External MCP tools offered per request (empty: none).
  MCPToolLister mcp_tools;

  // The configuration API's change hooks.
  ConfigHooks hooks;
  // Serialises the change hooks (two /config requests may run at once).
  std::recursive_mutex hooks_mu;

  // Owner of background work started by routes and capabilities.
  Background background;
};

}  // namespace tolvex::services
