// Tasks and autonomy as one capability of the server: the task service and
// its tools (registered when tasks are on, and when a change switches them on), the task
// routes, the scheduler and the reflection cycle with their routes, start-up
// and /config restarts.
#pragma once

#include <memory>

#include "reflection/reflection.h"
#include "scheduler/scheduler.h"
#include "services/capability.h"
#include "services/self_call.h"
#include "tasks/tasks.h"

namespace tolvex::autonomy {

struct CapabilityOptions {
  // Self-calls of task runs, the scheduler and reflections (null: loopback
  // to PORT).
  std::shared_ptr<tolvex::services::ChatSelfCaller> caller;
  tolvex::tasks::TaskService::Options task_options;
  scheduler::Scheduler::Options scheduler_options;
  reflection::ReflectionScheduler::Options reflection_options;
};

// The capability with the objects it owns. A configuration change that
// switches `tasks.enabled` registers the task tools (switching it off leaves
// them registered); a changed `scheduler` or `reflection` section restarts
// that loop in the background.
class AutonomyCapability : public services::Capability {
 public:
  virtual std::shared_ptr<tolvex::tasks::TaskService> Service() = 0;
  virtual std::shared_ptr<scheduler::Scheduler> CurrentScheduler() = 0;
  virtual std::shared_ptr<reflection::ReflectionScheduler> CurrentReflection() = 0;
};

std::shared_ptr<AutonomyCapability> MakeAutonomyCapability(CapabilityOptions opts = {});

// For tests: the objects of a capability made by MakeAutonomyCapability.
std::shared_ptr<tolvex::tasks::TaskService> TaskServiceOf(AutonomyCapability& c);
std::shared_ptr<scheduler::Scheduler> SchedulerOf(AutonomyCapability& c);
std::shared_ptr<reflection::ReflectionScheduler> ReflectionOf(AutonomyCapability& c);

}  // namespace tolvex::autonomy
