// Peer discovery as a capability of the server: it installs the factory the
// server's agent start-up and discovery hook call, and stops the service on
// exit.
#pragma once

#include <memory>

#include "services/capability.h"

namespace tolvex::discovery {

std::shared_ptr<services::Capability> MakeDiscoveryCapability();

}  // namespace tolvex::discovery
