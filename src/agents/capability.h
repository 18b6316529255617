// The agent network's talking half as a server capability: the A2A server
// and agent card routes, the agent client factory and the agent tools.
// Discovery is a separate package and reaches the client through the
// services layer.
#pragma once

#include <memory>

#include "services/capability.h"

namespace tolvex::agents {

std::shared_ptr<services::Capability> MakeAgentsCapability();

}  // namespace tolvex::agents
