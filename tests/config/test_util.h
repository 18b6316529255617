// Shared fixtures of the configuration tests.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tolvex::config::testing {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

using test_support::TempDir;

using test_support::ScopedEnv;

using test_support::LogCapture;

// The defaults with a fixed id and version, so file texts are stable.
inline AgentConfig FixedDefaults() {
  AgentConfig c = DefaultAgentConfig();
  c.id = "00000000-0000-4000-8000-000000000000";
  c.version = "1.2.3";
  return c;
}

// The record's JSON form as a generic value (for comparisons).
inline nlohmann::json AsJson(const AgentConfig& c) { return nlohmann::json::parse(ToJson(c).dump()); }

}  // namespace tolvex::config::testing
