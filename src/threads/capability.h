// The thread store as a capability: the /threads routes, and the
// conversations (messages and threads) that /reset empties.
#pragma once

#include <memory>

#include "services/capability.h"

namespace tolvex::threads {

std::shared_ptr<services::Capability> MakeThreadsCapability();

}  // namespace tolvex::threads
