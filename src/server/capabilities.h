// The capability list: every optional subsystem of the server.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "services/capability.h"

namespace tolvex::server {

// In the order they contribute to a chat and register their tools and
// routes (the start, reconfigure and reset orders are their places).
services::CapabilityList BuildCapabilities();

// An orderly stop: stops the capabilities in the reverse order of their
// start, within `budget` in all. Each Stop runs on a thread of its own and
// gets an equal share of the time still left; one that has not returned by
// then is left running while the next one starts, and at the end those still
// running get what is left of the budget. Returns the names of the
// capabilities whose Stop had not returned when the budget ran out.
std::vector<std::string> StopCapabilities(const services::CapabilityList& caps, std::chrono::milliseconds budget);

}  // namespace tolvex::server
