// Realtime voice as a capability of the server: /voice and
// /realtime/sessions, served by one voice server made at start-up, and the
// voice page /voice.html.
#pragma once

#include <memory>

#include "services/capability.h"

namespace tolvex::realtime {

std::shared_ptr<services::Capability> MakeRealtimeCapability();

}  // namespace tolvex::realtime
