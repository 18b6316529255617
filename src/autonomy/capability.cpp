/*
 * Joins tasks, the scheduler and reflection to the host as one capability, from configuration and
 * prompt sections to tools, routes, start and stop. The task service, the scheduler and the
 * reflection scheduler are made on first need under mu_ and then kept, so a restart reuses the
 * same object. Provide has to come before configuration changes, which are ignored until the
 * services are stored. A change first reaches BeforeSave, which handles the task tools, then
 * Reconfigure, which numbers it and queues background restarts so that the newest settings win.
 */
#include "autonomy/capability.h"

#include <atomic>
#include <mutex>

#include "autonomy/prompt.h"
#include "autonomy/reflection_chat.h"
#include "autonomy/routes.h"
#include "config/config.h"
#include "platform/log.h"
#include "reflection/section/section.h"
#include "scheduler/section/section.h"
#include "services/chat.h"
#include "services/services.h"
#include "tasks/section/section.h"

namespace tolvex::autonomy {

namespace ts = ::tolvex::tasks;

namespace {

// Must be owned by a shared_ptr, as MakeAutonomyCapability arranges: queued restarts and route
// callbacks hold weak pointers from weak_from_this. They do not keep the capability alive, and do
// nothing or return null once it is gone.
class AutonomyCapabilityImpl : public AutonomyCapability, public std::enable_shared_from_this<AutonomyCapabilityImpl> {
 public:
  explicit AutonomyCapabilityImpl(CapabilityOptions opts) : opts_(std::move(opts)) {
    // The task service, the scheduler and reflection are all built with this one caller, so it has
    // to be set before any of them is made.
    if (!opts_.caller) opts_.caller = services::NewLoopbackChatCaller();
  }
  // Runs Stop even if the host has called it already, so Shutdown of each part has to bear a
  // second call.
  ~AutonomyCapabilityImpl() override { Stop(); }

  std::string Name() const override { return "autonomy"; }
  // The scheduler and reflection start in the background; the task tools act
  // before a change is saved (BeforeSave), the rest after it.
  services::Places Order() const override { return {.start = 60, .reconfigure = 70, .reset = 20}; }
  std::vector<services::BannerFlag> BannerFlags() const override {
    return {{"CORE FEATURES", 3, "Scheduler"}, {"INTEGRATIONS", 5, "Reflection"}};
  }
  // The `tasks`, `scheduler` and `reflection` sections.
  std::vector<const config::SectionDecl*> ConfigSections() const override {
    return {&tasks::TasksConfig::Section(), &scheduler::SchedulerConfig::Section(),
            &reflection::ReflectionConfig::Section()};
  }

  void Provide(services::Services& s) override { s_ = &s; }

  // The reflection cycle's chats may edit the configuration: only an owner
  // may name their source.
  void CheckChatSource(services::ChatSourceCheck& check) override { CheckReflectionSource(check); }

  // What tasks and the scheduler do, and what reflection found: the owner's,
  // never a guest's (a guest is offered no task tool).
  void ContributeToChat(const services::ChatSetup& setup, services::ChatContribution& out) override {
    // The text is built from the configuration the reader brings, not from one captured here, so
    // each prompt shows the settings of its own snapshot.
    out.sections.push_back({services::PromptPlace::kTasks, false, [](const services::PromptReader& r) {
                              return TaskManagementSection(r.cfg.section<tasks::TasksConfig>(),
                                                           r.cfg.section<scheduler::SchedulerConfig>());
                            }});
    // The section holds its own share of the database, so it stays valid after setup is gone.
    // Without services or a database, or with reflection off, it yields empty text.
    std::shared_ptr<db::Database> db = setup.services ? setup.services->db : nullptr;
    out.sections.push_back({services::PromptPlace::kInsights, false, [db](const services::PromptReader& r) {
                              if (!db || !r.cfg.section<reflection::ReflectionConfig>() ||
                                  !r.cfg.section<reflection::ReflectionConfig>()->enabled)
                                return std::string();
                              return reflection::InsightsSection(*db);
                            }});
    out.tools.emplace_back(services::ToolGroup::kCapability, AddReflectionTools);
  }

  // A reset that cannot empty the task table fails.
  std::vector<services::ResetTable> ResetTables() const override { return {{"tasks", true}}; }

  // The task tools follow the switch, given or changed, as soon as the body
  // is merged, before the record is saved.
  void BeforeSave(const services::ConfigChange& change) override {
    // A missing section counts as off, so adding one with enabled set is a change from off to on.
    auto on = [](const config::AgentConfig& c) {
      return c.section<tasks::TasksConfig>() && c.section<tasks::TasksConfig>()->enabled;
    };
    // Acts when the body names tasks or when the switch flips. A body repeating tasks with enabled
    // still on registers the tools again; one that touches only reflection leaves them alone.
    if (!s_ || !(change.given.Has("tasks") || on(change.before) != on(change.after))) return;
    if (on(change.after)) {
      ts::RegisterTaskTools(tools::DefaultRegistry(), Service());
      log::Print("📋 Task tools enabled dynamically");
    } else {
      log::Print("📋 Tasks disabled (tools remain registered)");
    }
  }

  void Reconfigure(const services::ConfigChange& change) override {
    if (!s_) return;
    const config::AgentConfig& after = change.after;
    std::weak_ptr<AutonomyCapabilityImpl> weak = weak_from_this();
    // A plain pointer goes into the queued jobs: the weak pointer guards only this object, so the
    // Services must outlive its background work.
    services::Services* sp = s_;
    // A changed section restarts its loop, and so does a given one, even
    // with the values it had.
    // Restarts run in the background, one at a time; of changes that queue
    // up, the latest one decides (an older one that comes late is dropped).
    const scheduler::SchedulerConfig sc =
        after.section<scheduler::SchedulerConfig>().value_or(scheduler::SchedulerConfig{});
    if ((change.given.Has("scheduler") ||
         change.before.section<scheduler::SchedulerConfig>() != after.section<scheduler::SchedulerConfig>()) &&
        sp->db) {
      log::Print("🔄 Scheduler configuration changed, restarting scheduler...");
      // Numbered here, in the order changes arrive, because the jobs may reach the restart lock in
      // another order.
      uint64_t gen = ++sched_gen_;
      sp->background.Run("scheduler restart", [weak, sp, sc, gen] {
        if (auto self = weak.lock()) self->RestartScheduler(*sp, sc, gen);
      });
    }
    // A missing section falls back to default settings. The job gets its own copy, since change is
    // only a reference and the restart may run after this call returns.
    const reflection::ReflectionConfig rc =
        after.section<reflection::ReflectionConfig>().value_or(reflection::ReflectionConfig{});
    if ((change.given.Has("reflection") ||
         change.before.section<reflection::ReflectionConfig>() != after.section<reflection::ReflectionConfig>()) &&
        sp->db) {
      log::Print("🔄 Reflection configuration changed, restarting reflection scheduler...");
      // Counted apart from the scheduler, so a reflection change does not make a waiting scheduler
      // restart look outdated.
      uint64_t gen = ++refl_gen_;
      sp->background.Run("reflection restart", [weak, sp, rc, gen] {
        if (auto self = weak.lock()) self->RestartReflection(*sp, rc, gen);
      });
    }
  }

  void RegisterTools(services::Services& s) override {
    // The task operations get the database whether tasks are on or not.
    {
      // The lock ends with this block because Service() below takes mu_ again, and a std::mutex
      // locked twice by one thread deadlocks.
      std::lock_guard<std::mutex> lk(mu_);
      if (!service_) service_ = std::make_shared<ts::TaskService>(s.db, opts_.caller, opts_.task_options);
      // Service() may have made the object earlier without a database; this fills it in rather
      // than replacing an object that others may already hold.
      if (!service_->DB()) service_->SetDB(s.db);
    }
    auto cfg = config::GetConfig().Snapshot();
    if (cfg->section<tasks::TasksConfig>() && cfg->section<tasks::TasksConfig>()->enabled) {
      ts::RegisterTaskTools(tools::DefaultRegistry(), Service());
      log::Print("📋 Task tools enabled");
    }
  }

  void Start(services::Services& s) override {
    auto cfg = config::GetConfig().Snapshot();
    if (cfg->section<scheduler::SchedulerConfig>() && cfg->section<scheduler::SchedulerConfig>()->enabled) {
      // Made only when enabled. While it is off, scheduler_ stays null, Features reports it as not
      // running, and a later restart creates it.
      auto sched = GetScheduler(s, true, cfg->section<scheduler::SchedulerConfig>()->interval,
                                cfg->section<scheduler::SchedulerConfig>()->max_tasks);
      sched->SetDatabase(s.db);
      // The job holds its own share of the scheduler, and a failed start is only logged, so it
      // does not stop the rest of the start-up.
      s.startup_work.Run("scheduler start-up", [sched] {
        if (auto err = sched->Start()) log::Printf("Warning: Failed to start scheduler: {}", err.message());
      });
    } else {
      log::Print("Scheduler not enabled, skipping initialization");
    }
    if (cfg->section<reflection::ReflectionConfig>() && cfg->section<reflection::ReflectionConfig>()->enabled) {
      auto refl = GetReflection(s, *cfg->section<reflection::ReflectionConfig>());
      refl->SetDatabase(s.db);
      s.startup_work.Run("reflection start-up", [refl] {
        if (auto err = refl->Start()) log::Printf("Warning: Failed to start reflection: {}", err.message());
      });
    } else {
      log::Print("Reflection not enabled, skipping initialization");
    }
  }

  void RegisterRoutes(http::Router& router, services::Services& s) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Usually RegisterTools has made the service already; whichever runs first creates it, and
      // the routes share that same object with the task tools.
      if (!service_) service_ = std::make_shared<ts::TaskService>(s.db, opts_.caller, opts_.task_options);
      routes_ = std::make_shared<TaskRoutes>(service_, &tools::DefaultRegistry(), s.refused_requests);
    }
    routes_->RegisterRoutes(router);
    std::weak_ptr<AutonomyCapabilityImpl> weak = weak_from_this();
    // The routes get a lookup instead of the scheduler itself, because it may still be null now
    // and be made by a later configuration change. Each lookup takes mu_ briefly and returns a
    // shared pointer, so the scheduler outlives the request using it.
    scheduler::RegisterRoutes(
        router,
        [weak]() -> std::shared_ptr<scheduler::Scheduler> {
          auto self = weak.lock();
          if (!self) return nullptr;
          std::lock_guard<std::mutex> lk(self->mu_);
          return self->scheduler_;
        },
        s.refused_requests);
    reflection::RegisterRoutes(
        router,
        [weak]() -> std::shared_ptr<reflection::ReflectionScheduler> {
          auto self = weak.lock();
          if (!self) return nullptr;
          std::lock_guard<std::mutex> lk(self->mu_);
          return self->reflection_;
        },
        s.refused_requests);
  }

  void Features(services::FeatureFlags& f, services::Services&) override {
    auto sched = CurrentScheduler();
    f.Set("Scheduler", sched && sched->IsRunning());
    auto refl = CurrentReflection();
    f.Set("Reflection", refl && refl->IsRunning());
  }

  void Stop() override {
    std::shared_ptr<scheduler::Scheduler> sched;
    std::shared_ptr<reflection::ReflectionScheduler> refl;
    std::shared_ptr<ts::TaskService> svc;
    {
      // Copies the pointers and shuts down without the lock: holding mu_ through Shutdown would
      // block Service() and the route lookups until everything had ended.
      std::lock_guard<std::mutex> lk(mu_);
      sched = scheduler_;
      refl = reflection_;
      svc = service_;
    }
    if (sched) sched->Shutdown();
    if (refl) refl->Shutdown();
    if (svc) svc->Shutdown();
  }

  std::shared_ptr<ts::TaskService> Service() override {
    std::lock_guard<std::mutex> lk(mu_);
    // Made without a database when asked for early, so callers never get null; RegisterTools
    // supplies the database later.
    if (!service_) service_ = std::make_shared<ts::TaskService>(nullptr, opts_.caller, opts_.task_options);
    return service_;
  }
  std::shared_ptr<scheduler::Scheduler> CurrentScheduler() override {
    std::lock_guard<std::mutex> lk(mu_);
    return scheduler_;
  }
  std::shared_ptr<reflection::ReflectionScheduler> CurrentReflection() override {
    std::lock_guard<std::mutex> lk(mu_);
    return reflection_;
  }

 private:
  // The one scheduler of the process: made by the first call with its
  // settings; later calls hand out the same object.
  std::shared_ptr<scheduler::Scheduler> GetScheduler(services::Services& /*s*/, bool enabled,
                                                     const std::string& interval, int64_t max_tasks) {
    // The settings passed in count only for the call that creates the object. That is why
    // RestartScheduler still calls UpdateConfig afterwards.
    std::lock_guard<std::mutex> lk(mu_);
    if (!scheduler_) {
      scheduler_ = std::make_shared<scheduler::Scheduler>(scheduler::Settings{enabled, interval, max_tasks},
                                                          opts_.caller, opts_.scheduler_options);
    }
    return scheduler_;
  }
  std::shared_ptr<reflection::ReflectionScheduler> GetReflection(services::Services& /*s*/,
                                                                 const reflection::ReflectionConfig& rc) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!reflection_) {
      reflection_ = std::make_shared<reflection::ReflectionScheduler>(rc, opts_.caller, opts_.reflection_options);
    }
    return reflection_;
  }

  void RestartScheduler(services::Services& s, const scheduler::SchedulerConfig& sc, uint64_t gen) {
    // One restart at a time: a second /config change waits for the first,
    // so no two ticker loops ever run.
    std::lock_guard<std::mutex> restart(restart_mu_);
    // Drops a restart that a newer one has overtaken. If changes 4 and 5 are queued and 5 gets the
    // lock first, sched_applied_ becomes 5 and 4 returns here, so old settings cannot overwrite
    // new ones.
    if (gen <= sched_applied_) return;
    sched_applied_ = gen;
    auto sched = GetScheduler(s, sc.enabled, sc.interval, sc.max_tasks);
    if (sched->IsRunning()) {
      log::Print("⏹️  Stopping existing scheduler...");
      // The old loop stops before the settings change, which also completes the work when the new
      // settings say disabled. If UpdateConfig then fails, the scheduler stays stopped, as Start
      // is not reached.
      sched->Stop();
    }
    if (auto err = sched->UpdateConfig(sc.enabled, sc.interval, sc.max_tasks)) {
      log::Printf("⚠️  Failed to update scheduler config: {}", err.message());
      return;
    }
    if (!sc.enabled) {
      log::Print("✅ Scheduler stopped (disabled in config)");
      return;
    }
    // Needed before Start because the scheduler may have been created just above, when it was
    // disabled at start-up and never got a database.
    sched->SetDatabase(s.db);
    if (auto err = sched->Start()) {
      log::Printf("⚠️  Failed to start scheduler after config update: {}", err.message());
    } else {
      log::Printf("✅ Scheduler restarted successfully with interval: {}", sc.interval);
    }
  }

  void RestartReflection(services::Services& s, const reflection::ReflectionConfig& rc, uint64_t gen) {
    // The same lock as for the scheduler, so the two kinds of restart also wait for each other.
    std::lock_guard<std::mutex> restart(restart_mu_);
    if (gen <= refl_applied_) return;
    refl_applied_ = gen;
    auto refl = GetReflection(s, rc);
    if (refl->IsRunning()) {
      log::Print("⏹️  Stopping existing reflection scheduler...");
      refl->Stop();
    }
    // Takes the whole section, since GetReflection ignores rc when the object already exists.
    if (auto err = refl->UpdateConfig(rc)) {
      log::Printf("⚠️  Failed to update reflection config: {}", err.message());
      return;
    }
    if (!rc.enabled) {
      log::Print("✅ Reflection scheduler stopped (disabled in config)");
      return;
    }
    refl->SetDatabase(s.db);
    if (auto err = refl->Start()) {
      log::Printf("⚠️  Failed to start reflection after config update: {}", err.message());
    } else {
      log::Printf("✅ Reflection scheduler restarted successfully with interval: {}", rc.interval);
    }
  }

  CapabilityOptions opts_;
  // Set by Provide and not owned; while it is null, BeforeSave and Reconfigure return without
  // doing anything.
  services::Services* s_ = nullptr;
  std::mutex mu_;
  // Held for a whole restart, while mu_ is taken only briefly inside it, so lookups go on during a
  // restart. Take restart_mu_ before mu_, never the other way round.
  std::mutex restart_mu_;
  // Atomic because Reconfigure raises them without a lock. The first change gets 1, which is above
  // the initial applied value of 0 and so is not dropped.
  std::atomic<uint64_t> sched_gen_{0}, refl_gen_{0};
  uint64_t sched_applied_ = 0, refl_applied_ = 0;  // under restart_mu_
  std::shared_ptr<ts::TaskService> service_;
  std::shared_ptr<TaskRoutes> routes_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
  std::shared_ptr<reflection::ReflectionScheduler> reflection_;
};

}  // namespace

std::shared_ptr<AutonomyCapability> MakeAutonomyCapability(CapabilityOptions opts) {
  return std::make_shared<AutonomyCapabilityImpl>(std::move(opts));
}

std::shared_ptr<ts::TaskService> TaskServiceOf(AutonomyCapability& c) { return c.Service(); }
// Null until the scheduler is first enabled or restarted, and the same holds for reflection below;
// TaskServiceOf creates its object when needed.
std::shared_ptr<scheduler::Scheduler> SchedulerOf(AutonomyCapability& c) { return c.CurrentScheduler(); }
std::shared_ptr<reflection::ReflectionScheduler> ReflectionOf(AutonomyCapability& c) { return c.CurrentReflection(); }

}  // namespace tolvex::autonomy
