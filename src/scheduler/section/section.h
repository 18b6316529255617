// The `scheduler` section of the configuration: the scheduled task runner.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace tolvex::scheduler {

struct SchedulerConfig {
  bool enabled = false;
  std::string interval;
  int64_t max_tasks = 0;
  static const config::SectionDecl& Section();
  bool operator==(const SchedulerConfig&) const = default;
};
}  // namespace tolvex::scheduler
