// The `reflection` section of the configuration: the self-reflection cycle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace tolvex::reflection {

struct ReflectionConfig {
  bool enabled = false;
  std::string interval;
  std::string prompt;
  bool after_task = false;
  int64_t conversation_min = 0;
  int64_t lookback_hours = 0;
  static const config::SectionDecl& Section();
  bool operator==(const ReflectionConfig&) const = default;
};

// The default reflection prompt (676 characters).
const std::string& DefaultReflectionPrompt();

}  // namespace tolvex::reflection
