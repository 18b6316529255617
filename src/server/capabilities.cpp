#include "server/capabilities.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agents/capability.h"
#include "filesystem/capability.h"
#include "handlers/config/config.h"
#include "handlers/memories/capability.h"
#include "handlers/mcp/capability.h"
#include "handlers/observability/events_capability.h"
#include "handlers/observability/observability.h"
#include "handlers/skills/capability.h"
#include "handlers/tasks/capability.h"
#include "handlers/threads/routes.h"
#include "operator/capability.h"
#include "platform/http.h"
#include "platform/log.h"
#include "realtime/capability.h"
#include "services/services.h"

namespace tolvex::server {

namespace {

// The thread store: the /threads routes, and the conversations that /reset
// empties.
class ThreadStoreCapability final : public services::Capability {
 public:
  std::string Name() const override { return "threads"; }
  void RegisterRoutes(http::Router& router, services::Services& s) override {
    handlers::threads::RegisterRoutes(router, s.db);
    // An empty id gets the handler's own answer, not a redirect.
    router.KeepEmptySegments("/threads/");
  }
  std::vector<services::ResetTable> ResetTables() const override { return {{"messages", true}, {"threads", true}}; }
};

}  // namespace

services::CapabilityList BuildCapabilities() {
  return {
      std::make_shared<ThreadStoreCapability>(),
      handlers::memories::MakeMemoryCapability(),
      filesystem::MakeFilesCapability(),
      // Starts telemetry when it provides (before any capability starts).
      handlers::observability::MakeEventsCapability(),
      handlers::tasks::MakeTasksCapability(),
      handlers::mcp::MakeMCPCapability(),
      handlers::skills::MakeSkillsCapability(),
      operator_::MakeOperatorCapability(),
      agents::MakeAgentsCapability(),
      realtime::MakeVoiceCapability(),
      handlers::config::MakeConfigCapability(),
      handlers::observability::MakeObservabilityCapability(),
  };
}

const CapabilityOrders& Orders() {
  static const CapabilityOrders kOrders = {
      // The model catalogue's warm-up first (it runs in the background);
      // then memory, the file store (its hooks reach memory) and the skills;
      // MCP, the scheduler and reflection, and the browser session start in
      // the background; agent communication last, in the foreground, before
      // event persistence is turned on.
      .start = {"config", "memory", "files", "skills", "mcp", "tasks", "operator", "agents"},
      // The actions of a saved change: memory, file store, telemetry,
      // operator, skills, discovery, scheduler and reflection, MCP. The task
      // tools act before the save (BeforeSave), the others after it.
      .reconfigure = {"memory", "files", "events", "operator", "skills", "agents", "tasks", "mcp"},
      // memories, tasks, messages and threads, then events, spans and traces.
      .reset = {"memory", "tasks", "threads", "events"},
  };
  return kOrders;
}

const std::vector<BannerSection>& BannerLayout() {
  using F = services::FeatureFlags;
  static const std::vector<BannerSection> kLayout = {
      {"CORE FEATURES", {{"Memory", &F::memory}, {"Files", &F::files}, {"Scheduler", &F::scheduler}}},
      {"INTEGRATIONS", {{"MCP", &F::mcp}, {"Reflection", &F::reflection}, {"Operator", &F::operator_}}},
      {"COMMUNICATION", {{"Voice", &F::voice}, {"Discovery", &F::discovery}, {"Agents", &F::agents}}},
  };
  return kLayout;
}

namespace {

// One Stop call running on its own thread.
struct Stopping {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

std::vector<std::string> StopCapabilities(const services::CapabilityList& caps, std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + budget;
  std::vector<std::pair<std::string, std::shared_ptr<Stopping>>> running;
  size_t left = caps.size();
  for (auto it = caps.rbegin(); it != caps.rend(); ++it, --left) {
    std::shared_ptr<services::Capability> cap = *it;
    if (!cap) continue;
    auto st = std::make_shared<Stopping>();
    try {
      std::thread([cap, st] {
        cap->Stop();
        std::lock_guard<std::mutex> lk(st->mu);
        st->done = true;
        st->cv.notify_all();
      }).detach();
    } catch (const std::exception& e) {
      log::Printf("⚠️  Cannot stop {}: {}", cap->Name(), e.what());
      continue;
    }
    auto share = (deadline - Clock::now()) / static_cast<long>(left);
    std::unique_lock<std::mutex> lk(st->mu);
    if (!st->cv.wait_for(lk, share, [&] { return st->done; })) {
      log::Printf("⏳ {} is still stopping; going on with the others", cap->Name());
      running.emplace_back(cap->Name(), st);
    }
  }
  std::vector<std::string> cut_off;
  for (auto& [name, st] : running) {
    std::unique_lock<std::mutex> lk(st->mu);
    if (!st->cv.wait_until(lk, deadline, [&] { return st->done; })) cut_off.push_back(name);
  }
  return cut_off;
}

}  // namespace tolvex::server
