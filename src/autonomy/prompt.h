// The tasks capability's sections of the system prompt: how tasks and the
// scheduler behave, and what past reflection sessions found.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "scheduler/section/section.h"
#include "tasks/section/section.h"

namespace tolvex::autonomy {

// What the model is told about tasks while they are on: whether the
// scheduler runs them, auto-execution, what may be scheduled ("" when tasks
// are off).
std::string TaskManagementSection(const std::optional<tasks::TasksConfig>& tasks,
                                  const std::optional<scheduler::SchedulerConfig>& scheduler);

}  // namespace tolvex::autonomy
