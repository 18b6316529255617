// The framed start-up banner printed to standard output.
#pragma once

#include <string>

#include "services/capability.h"

namespace tolvex::server {

using FeatureStates = services::FeatureFlags;

// The banner text (starts and ends with an empty line).
std::string FormatStartupBanner(const std::string& listen_addr, const std::string& version, const FeatureStates& f);
// Writes it to standard output and flushes.
void PrintStartupBanner(const std::string& listen_addr, const std::string& version, const FeatureStates& f);

}  // namespace tolvex::server
