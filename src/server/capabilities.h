// The capability list: every optional subsystem of the server, in start-up
// order. A subsystem that this build does not hold is an "unavailable"
// capability from server/unavailable/.
#pragma once

#include "services/capability.h"

namespace tolvex::server {

services::CapabilityList BuildCapabilities();

}  // namespace tolvex::server
