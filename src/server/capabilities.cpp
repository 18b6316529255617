/*
 * Puts together the server's capabilities and later stops them within a time limit. The list is
 * built once in a fixed order; the stop walks the list it is given from back to front, so the
 * caller passes it in start order. Each Stop gets a detached thread and a small shared record
 * through which it reports that it has returned.
 */
#include "server/capabilities.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agents/capability.h"
#include "autonomy/capability.h"
#include "filesystem/capability.h"
#include "mcp/capability.h"
#include "memory/capability.h"
#include "observability/capability.h"
#include "observability/events_capability.h"
#include "operator/capability.h"
#include "platform/log.h"
#include "realtime/capability.h"
#include "services/services.h"
#include "settings/capability.h"
#include "skills/capability.h"
#include "threads/capability.h"

namespace tolvex::server {

// Each capability declares its places in the start, reconfigure and reset
// orders (services::Places) and its banner flags; its routes say who may
// call them where it registers them.
services::CapabilityList BuildCapabilities() {
  return {
      threads::MakeThreadsCapability(),
      memory::MakeMemoryCapability(),
      filesystem::MakeFilesystemCapability(),
      // Starts telemetry when it provides (before any capability starts).
      observability::MakeEventsCapability(),
      autonomy::MakeAutonomyCapability(),
      mcp::MakeMCPCapability(),
      skills::MakeSkillsCapability(),
      operator_::MakeOperatorCapability(),
      agents::MakeAgentsCapability(),
      realtime::MakeRealtimeCapability(),
      settings::MakeSettingsCapability(),
      observability::MakeObservabilityCapability(),
  };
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
      // The thread holds its own references to the capability and the record, because it may
      // outlive this function. The catch below covers only a failure to create the thread.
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
    // What is left of the budget is split among the entries not yet handled, null ones included.
    // With 12 s and 4 entries the first may take 3 s; if it returns at once, the next may take
    // about 4 s. The divisor is 1 on the last round, never 0.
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
    // These waits share one deadline, so together they cannot exceed the budget.
    if (!st->cv.wait_until(lk, deadline, [&] { return st->done; })) cut_off.push_back(name);
  }
  return cut_off;
}

}  // namespace tolvex::server
