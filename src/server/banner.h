// The framed start-up banner printed to standard output.
#pragma once

#include <string>

namespace tolvex::server {

struct FeatureStates {
  bool memory = false;
  bool files = false;
  bool scheduler = false;
  bool mcp = false;
  bool reflection = false;
  bool operator_ = false;
  bool voice = false;
  bool discovery = false;
  bool agents = false;
};

// The banner text (starts and ends with an empty line).
std::string FormatStartupBanner(const std::string& listen_addr, const std::string& version,
                                const FeatureStates& f);
// Writes it to standard output and flushes.
void PrintStartupBanner(const std::string& listen_addr, const std::string& version, const FeatureStates& f);

}  // namespace tolvex::server
