// The capability list: every optional subsystem of the server, in start-up
// order.
#pragma once

#include "services/capability.h"

namespace tolvex::server {

services::CapabilityList BuildCapabilities();

}  // namespace tolvex::server
