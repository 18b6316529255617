#include "server/capabilities.h"

#include "agents/capability.h"
#include "discovery/capability.h"
#include "filesystem/capability.h"
#include "handlers/config/config.h"
#include "handlers/observability/observability.h"
#include "handlers/tasks/capability.h"
#include "operator/capability.h"
#include "realtime/capability.h"
#include "server/unavailable/unavailable.h"

namespace tolvex::server {

services::CapabilityList BuildCapabilities() {
  return {
      unavailable::MakeMemoryCapability(),
      filesystem::MakeFilesCapability(),
      handlers::tasks::MakeTasksCapability(),
      unavailable::MakeMCPCapability(),
      operator_::MakeOperatorCapability(),
      discovery::MakeDiscoveryCapability(),
      agents::MakeAgentsCapability(),
      realtime::MakeVoiceCapability(),
      handlers::config::MakeConfigCapability(),
      handlers::observability::MakeObservabilityCapability(),
  };
}

}  // namespace tolvex::server
