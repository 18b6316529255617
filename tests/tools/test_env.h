// Shared helpers of the tools tests.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "config/config.h"
#include "support/log_capture.h"

namespace tolvex::tools::testing {

using test_support::LogCapture;

// Replaces the stored configuration for the duration of a test and restores
// the defaults afterwards.
class ScopedConfig {
 public:
  explicit ScopedConfig(const config::AgentConfig& cfg) { config::GetConfig().Set(cfg); }
  ~ScopedConfig() { config::GetConfig().Set(config::DefaultAgentConfig()); }
};

// The directory holding the test configuration file.
const std::string& TestDir();

}  // namespace tolvex::tools::testing
