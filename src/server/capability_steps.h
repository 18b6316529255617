// The capabilities' part of start-up: the steps that make, start and serve
// them, shared by start-up and by hosts that serve capabilities without the
// rest of the server.
#pragma once

#include <functional>

#include "services/capability.h"
#include "services/services.h"

namespace tolvex::server {

// The order in which `caps` start (they stop in the reverse order).
services::CapabilityList StartOrder(const services::CapabilityList& caps);

// Start-up's steps for the capabilities of `svc`, in start-up's order:
//   - each capability provides what it gives the others (list order);
//   - the chat's services: the provider clients and a message saver on the
//     database, each unless set already;
//   - each capability registers its tools (list order);
//   - `before_start`, what start-up registers and starts itself;
//   - each capability starts, in `start_order`;
//   - from then on they hear every saved configuration change
//     (services::HearConfigChanges; StopHearingConfigChanges before they
//     stop).
// `go`, when given, is asked before the first step and before each start:
// once it says no, nothing more runs and the result is false.
bool RunCapabilitySteps(services::Services& svc, const services::CapabilityList& start_order,
                        const std::function<void()>& before_start = nullptr, const std::function<bool()>& go = nullptr);

// The banner's flags, taken from the capabilities of `svc` (list order).
services::FeatureFlags FeaturesOf(services::Services& svc);

}  // namespace tolvex::server
