// The browser operator while this build has none: no browser provider can be
// made, and /operator/status reports the configuration only.
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "events/bus.h"
#include "platform/log.h"
#include "server/routes.h"
#include "server/unavailable/common.h"
#include "server/unavailable/unavailable.h"
#include "services/services.h"

namespace tolvex::server::unavailable {
namespace {

// Logs the state and, when the operator is on, also publishes an event saying that it is enabled
// with provider "none". When it is off no event is sent.
void InitBrowserSession() {
  auto cfg = config::GetConfig().Snapshot();
  if (!cfg->operator_ || !cfg->operator_->enabled) {
    log::Print("Operator mode not enabled, skipping browser initialization");
    return;
  }
  log::Print("Operator mode enabled but no provider configured (missing API key?)");
  auto ev = events::NewEvent("browser", "operator_enabled", "info");
  ev.data["browser_provider"] = "none";
  // test_mode is optional, and an unset value is reported as false.
  ev.data["test_mode"] = cfg->operator_->test_mode.value_or(false);
  (void)events::GetEventBus().Publish(std::move(ev));
}

// Returns an empty Error whether the operator is on or off, so the caller of the hook sees no
// failure; the log line is the only sign that nothing was started.
Error OperatorHook() {
  auto cfg = config::GetConfig().Get();
  if (cfg.operator_ && cfg.operator_->enabled) log::Print("🖥️  Browser operator not available in this build");
  return Error();
}

// Each method that depends on the setting takes its own snapshot of the configuration instead of
// sharing one stored in the object, so the class has no state.
class OperatorCapability : public services::Capability {
 public:
  std::string Name() const override { return "operator"; }
  void Provide(services::Services& s) override { s.hooks.operator_ = OperatorHook; }
  void RegisterTools(services::Services&) override {
    auto cfg = config::GetConfig().Snapshot();
    if (cfg->operator_ && cfg->operator_->enabled) log::Print("🖥️ Operator tools not available in this build");
  }
  // Queued without a test of the setting, because InitBrowserSession tests it and logs the "not
  // enabled" case too.
  void Start(services::Services& s) override { s.background.Run("browser session start-up", InitBrowserSession); }
  void RegisterRoutes(http::Router& router, services::Services&) override {
    router.Handle("/operator/status", HandleOperatorStatus);
  }
  void Features(services::FeatureFlags& f, services::Services&) override {
    auto cfg = config::GetConfig().Snapshot();
    // Taken from the configuration alone, so it can be true while no browser session exists.
    f.operator_ = cfg->operator_ && cfg->operator_->enabled;
  }
};

}  // namespace

std::shared_ptr<services::Capability> MakeOperatorCapability() { return std::make_shared<OperatorCapability>(); }

}  // namespace tolvex::server::unavailable
