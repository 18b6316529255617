// The `tasks` section of the configuration: the task tools and their limits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace tolvex::tasks {

struct TasksConfig {
  bool enabled = false;
  bool allow_scheduling = false;
  bool allow_recurring = false;
  int64_t max_tasks = 0;
  bool auto_execute = false;
  static const config::SectionDecl& Section();
  bool operator==(const TasksConfig&) const = default;
};
}  // namespace tolvex::tasks
