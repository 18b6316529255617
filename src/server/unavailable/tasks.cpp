// Tasks, the scheduler and the reflection cycle while this build has none:
// they do not start, and their routes answer as not initialised.
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/log.h"
#include "server/unavailable/common.h"
#include "server/unavailable/unavailable.h"
#include "services/services.h"

namespace tolvex::server::unavailable {
namespace {

// Both paths only log. An enabled scheduler that cannot start is a warning, not an error, so
// start-up is not stopped by it.
void InitScheduler() {
  auto cfg = config::GetConfig().Snapshot();
  if (cfg->scheduler && cfg->scheduler->enabled) {
    log::Print("Warning: Failed to start scheduler: scheduler not available in this build");
    return;
  }
  log::Print("Scheduler not enabled, skipping initialization");
}

// Follows the same pattern as InitScheduler but reads its own section, so either feature can be on
// without the other.
void InitReflection() {
  auto cfg = config::GetConfig().Snapshot();
  if (cfg->reflection && cfg->reflection->enabled) {
    log::Print("Warning: Failed to start reflection: reflection not available in this build");
    return;
  }
  log::Print("Reflection not enabled, skipping initialization");
}

// The hook for a changed tasks setting. It returns an empty Error for both values, so switching
// tasks on is not refused although no tools appear.
Error UpdateTasks(bool enabled) {
  if (enabled) {
    log::Print("📋 Task tools not available in this build");
  } else {
    log::Print("📋 Tasks disabled (tools remain registered)");
  }
  return Error();
}

// Checks the method before the 503, so a GET on a POST route gets 405. The caller passes the one
// method its route accepts.
void SchedulerNotInitialized(http::ResponseWriter& w, http::Request& r, const char* method) {
  if (RequireMethod(w, r, method)) http::Error(w, "Scheduler not initialized", 503);
}

// Answers 200 with the fixed values of a scheduler that has not run, where the control routes
// answer 503. A client polling the status thus reads running false instead of an error.
void HandleSchedulerStatus(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  json::OrderedJson j = json::OrderedJson::object();
  j["running"] = false;
  j["uptime"] = "0s";
  j["tick_count"] = 0;
  // The times are valid timestamps in year 1, not null, so a client that parses them as dates does
  // not fail.
  j["last_tick"] = "0001-01-01T00:00:00Z";
  j["start_time"] = "0001-01-01T00:00:00Z";
  json::SendJSON(w, 200, j);
}

// All values are fixed and do not follow the configuration: "enabled" is false even when
// reflection is switched on there.
void HandleReflectionStatus(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  json::OrderedJson j = json::OrderedJson::object();
  j["enabled"] = false;
  j["running"] = false;
  j["conversation_count"] = 0;
  j["config"] = nullptr;
  json::SendJSON(w, 200, j);
}

// Sets the tasks hook, queues the two start-up checks and answers the routes. No handler reads
// anything that those checks produce, so their order does not matter.
class TasksCapability : public services::Capability {
 public:
  std::string Name() const override { return "tasks"; }
  void Provide(services::Services& s) override { s.hooks.tasks = UpdateTasks; }
  void RegisterTools(services::Services&) override {
    auto cfg = config::GetConfig().Snapshot();
    if (cfg->tasks && cfg->tasks->enabled) log::Print("📋 Task tools not available in this build");
  }
  void Start(services::Services& s) override {
    // Both are queued whatever the settings; each function tests its own section and logs the
    // result.
    s.background.Run("scheduler start-up", InitScheduler);
    s.background.Run("reflection start-up", InitReflection);
  }
  void RegisterRoutes(http::Router& router, services::Services&) override {
    router.Handle("/scheduler/status", HandleSchedulerStatus);
    router.Handle("/scheduler/trigger", [](auto& w, auto& r) { SchedulerNotInitialized(w, r, "POST"); });
    router.Handle("/scheduler/start", [](auto& w, auto& r) { SchedulerNotInitialized(w, r, "POST"); });
    router.Handle("/scheduler/stop", [](auto& w, auto& r) { SchedulerNotInitialized(w, r, "POST"); });
    // Listing jobs is a read and takes GET, unlike the trigger, start and stop routes, which take
    // POST.
    router.Handle("/scheduler/jobs", [](auto& w, auto& r) { SchedulerNotInitialized(w, r, "GET"); });
    router.Handle("/reflection/status", HandleReflectionStatus);
    router.Handle("/reflection/trigger", [](http::ResponseWriter& w, http::Request& r) {
      if (RequireMethod(w, r, "POST")) http::Error(w, "Reflection not initialized", 503);
    });
    router.Handle("/tasks", [](http::ResponseWriter& w, http::Request& r) {
      // RequireMethod accepts a single method, so routes that allow several test them here.
      if (r.method != "GET" && r.method != "POST") {
        http::Error(w, "Method not allowed", 405);
        return;
      }
      NotAvailable(w, "tasks");
    });
    router.Handle("/tasks/", [](http::ResponseWriter& w, http::Request& r) {
      // PUT and DELETE are accepted only below "/tasks/": a DELETE of "/tasks" gets 405, while a
      // DELETE of "/tasks/5" gets the 503.
      if (r.method != "GET" && r.method != "POST" && r.method != "PUT" && r.method != "DELETE") {
        http::Error(w, "Method not allowed", 405);
        return;
      }
      NotAvailable(w, "tasks");
    });
    router.Handle("/tools/available", [](http::ResponseWriter& w, http::Request& r) {
      if (RequireMethod(w, r, "GET")) NotAvailable(w, "tasks");
    });
  }
  void Features(services::FeatureFlags& f, services::Services& s) override {
    auto sched = s.scheduler.Get();
    // The flags follow the live services, not the settings. A null service and one that is not
    // running both give false, and the pointer is tested before IsRunning is called.
    f.scheduler = sched && sched->IsRunning();
    auto refl = s.reflection.Get();
    f.reflection = refl && refl->IsRunning();
  }
};

}  // namespace

std::shared_ptr<services::Capability> MakeTasksCapability() { return std::make_shared<TasksCapability>(); }

}  // namespace tolvex::server::unavailable
