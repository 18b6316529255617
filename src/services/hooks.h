// What the configuration API calls after a change, installed by the
// capabilities at start-up. An empty hook is skipped.
#pragma once

#include <functional>
#include <string>

#include "config/config.h"
#include "platform/error.h"

namespace tolvex::services {

struct ConfigHooks {
  // The seven change hooks: the new enabled flag of their section.
  std::function<Error(bool enabled)> tasks;       // UpdateTasks
  std::function<Error(bool enabled)> memory;      // UpdateMemoryManager
  std::function<Error(bool enabled)> filesystem;  // UpdateFileSystem
  std::function<Error(bool enabled)> telemetry;   // UpdateTelemetry
  std::function<Error()> operator_;               // re-initialises the browser provider
  std::function<Error(bool enabled, const std::string& group)> discovery;  // UpdateDiscoveryService
  std::function<bool()> discovery_running;                                 // IsDiscoveryRunning
  // Restarts of long-running parts, given the merged configuration; each
  // runs in the background and logs its own outcome.
  std::function<void(const config::AgentConfig&)> scheduler_restart;
  std::function<void(const config::AgentConfig&)> reflection_restart;
  std::function<void(const config::AgentConfig&)> mcp_reinit;
};

}  // namespace tolvex::services
