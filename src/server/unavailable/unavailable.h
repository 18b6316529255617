// Capabilities that this build does not hold yet. Each answers as the
// capability does when it is not configured (or 503 where there is no such
// answer). Landing a subsystem replaces its line in the capability list and
// deletes its file here.
#pragma once

#include <memory>

#include "services/capability.h"

namespace tolvex::server::unavailable {

std::shared_ptr<services::Capability> MakeMemoryCapability();
std::shared_ptr<services::Capability> MakeMCPCapability();

}  // namespace tolvex::server::unavailable
