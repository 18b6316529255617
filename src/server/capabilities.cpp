#include "server/capabilities.h"

#include "agents/capability.h"
#include "handlers/config/config.h"
#include "server/unavailable/unavailable.h"

namespace tolvex::server {

services::CapabilityList BuildCapabilities() {
  return {
      unavailable::MakeMemoryCapability(),
      unavailable::MakeFilesCapability(),
      unavailable::MakeTasksCapability(),
      unavailable::MakeMCPCapability(),
      unavailable::MakeOperatorCapability(),
      agents::MakeAgentsCapability(),
      unavailable::MakeVoiceCapability(),
      handlers::config::MakeConfigCapability(),
      unavailable::MakeProvidersCapability(),
      unavailable::MakeObservabilityCapability(),
  };
}

}  // namespace tolvex::server
