// The browser operator as a capability of the server: the tool route for
// `computer` and `browser`, the session tools, the start-up step, the change
// hook and /operator/status.
#pragma once

#include <memory>

#include "platform/error.h"
#include "services/capability.h"

namespace tolvex::operator_ {

// The configuration hook: re-initialises the provider and its tools when the
// operator is on; otherwise closes its browser sessions.
Error OperatorCallback();

std::shared_ptr<services::Capability> MakeOperatorCapability();

}  // namespace tolvex::operator_
