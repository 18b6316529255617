#include "server/capabilities.h"

#include "agents/capability.h"
#include "filesystem/capability.h"
#include "handlers/config/config.h"
#include "handlers/observability/observability.h"
#include "server/unavailable/unavailable.h"

namespace tolvex::server {

services::CapabilityList BuildCapabilities() {
  return {
      unavailable::MakeMemoryCapability(),
      filesystem::MakeFilesCapability(),
      unavailable::MakeTasksCapability(),
      unavailable::MakeMCPCapability(),
      unavailable::MakeOperatorCapability(),
      agents::MakeAgentsCapability(),
      unavailable::MakeVoiceCapability(),
      handlers::config::MakeConfigCapability(),
      handlers::observability::MakeObservabilityCapability(),
  };
}

}  // namespace tolvex::server
