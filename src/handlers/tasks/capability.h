// Tasks and autonomy as one capability of the server: the task service and
// its tools (registered when tasks are on, and by the tasks hook), the task
// routes, the scheduler and the reflection cycle with their routes, start-up
// and /config restarts.
#pragma once

#include <memory>

#include "reflection/reflection.h"
#include "scheduler/scheduler.h"
#include "services/capability.h"
#include "tasks/selfcall.h"
#include "tasks/tasks.h"

namespace tolvex::handlers::tasks {

struct CapabilityOptions {
  // Self-calls of task runs, the scheduler and reflections (null: loopback
  // to PORT).
  std::shared_ptr<tolvex::tasks::ChatSelfCaller> caller;
  tolvex::tasks::TaskService::Options task_options;
  scheduler::Scheduler::Options scheduler_options;
  reflection::ReflectionScheduler::Options reflection_options;
};

class TasksCapability;

std::shared_ptr<services::Capability> MakeTasksCapability(CapabilityOptions opts = {});

// For tests: the objects of a capability made by MakeTasksCapability.
std::shared_ptr<tolvex::tasks::TaskService> TaskServiceOf(const services::Capability& c);
std::shared_ptr<scheduler::Scheduler> SchedulerOf(const services::Capability& c);
std::shared_ptr<reflection::ReflectionScheduler> ReflectionOf(const services::Capability& c);

}  // namespace tolvex::handlers::tasks
