// Shared helpers of the tools tests.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/log.h"

namespace tolvex::tools::testing {

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  bool Contains(std::string_view text) {
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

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
