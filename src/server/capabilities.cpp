#include "server/capabilities.h"

#include "agents/capability.h"
#include "discovery/capability.h"
#include "filesystem/capability.h"
#include "handlers/config/config.h"
#include "handlers/memories/capability.h"
#include "handlers/mcp/capability.h"
#include "handlers/observability/observability.h"
#include "handlers/tasks/capability.h"
#include "operator/capability.h"
#include "realtime/capability.h"

namespace tolvex::server {

services::CapabilityList BuildCapabilities() {
  return {
      handlers::memories::MakeMemoryCapability(),
      filesystem::MakeFilesCapability(),
      handlers::tasks::MakeTasksCapability(),
      handlers::mcp::MakeMCPCapability(),
      operator_::MakeOperatorCapability(),
      discovery::MakeDiscoveryCapability(),
      agents::MakeAgentsCapability(),
      realtime::MakeVoiceCapability(),
      handlers::config::MakeConfigCapability(),
      handlers::observability::MakeObservabilityCapability(),
  };
}

}  // namespace tolvex::server
