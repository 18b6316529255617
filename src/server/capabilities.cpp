#include "server/capabilities.h"

#include "filesystem/capability.h"
#include "handlers/config/config.h"
#include "handlers/mcp/capability.h"
#include "handlers/observability/observability.h"
#include "server/unavailable/unavailable.h"

namespace tolvex::server {

services::CapabilityList BuildCapabilities() {
  return {
      unavailable::MakeMemoryCapability(),
      filesystem::MakeFilesCapability(),
      unavailable::MakeTasksCapability(),
      handlers::mcp::MakeMCPCapability(),
      unavailable::MakeOperatorCapability(),
      unavailable::MakeAgentsCapability(),
      unavailable::MakeVoiceCapability(),
      handlers::config::MakeConfigCapability(),
      handlers::observability::MakeObservabilityCapability(),
  };
}

}  // namespace tolvex::server
