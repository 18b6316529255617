#include "operator/capability.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "operator/computer.h"
#include "operator/operator.h"
#include "operator/tools.h"
#include "platform/http.h"
#include "platform/log.h"
#include "services/services.h"
#include "stream/operator_iface.h"

namespace tolvex::operator_ {

namespace {

void HandleStatus(http::ResponseWriter& w, http::Request&) { json::SendJSON(w, 200, GetStatus()); }

class OperatorCapability : public services::Capability {
 public:
  std::string Name() const override { return "operator"; }
  // A change of the switch or the browser provider, or a provider's key or
  // URL given, initialises the browser provider again (when the operator is
  // on).
  void Reconfigure(const services::ConfigChange& change) override {
    if (!change.operator_changed) return;
    if (auto err = OperatorCallback()) log::Printf("⚠️  Failed to re-initialize operator: {}", err.message());
  }
  void RegisterTools(services::Services&) override {
    // "computer" and "browser" calls of the model run through the engine's
    // computer route.
    stream::AddToolRoute(stream::MakeComputerRoute(
        [](const Context& ctx, const json::Json& action) { return HandleComputerToolWithContext(ctx, action); }));
    auto cfg = config::GetConfig().Snapshot();
    if (!cfg->operator_ || !cfg->operator_->enabled) return;
    RegisterOperatorSessionTools();
    RegisterBrowserTool();
    log::Print("🖥️ Operator tools enabled");
  }
  void Start(services::Services& s) override { s.background.Run("browser session start-up", InitBrowserSession); }
  void RegisterRoutes(http::Router& router, services::Services&) override {
    router.Handle("/operator/status", HandleStatus);
  }
  void Features(services::FeatureFlags& f, services::Services&) override {
    auto cfg = config::GetConfig().Snapshot();
    f.operator_ = cfg->operator_ && cfg->operator_->enabled;
  }
  // Sessions that their service lists stay alive there (they can be found
  // and attached again); the others end. Every DevTools link of ours ends.
  void Stop() override {
    stream::RemoveToolRoute(stream::kComputerRouteName);
    EndSessionsOnExit(std::chrono::seconds(3));
    ShutdownOperator(false);
  }
};

}  // namespace

Error OperatorCallback() {
  auto cfg = config::GetConfig().Get();
  if (!cfg.operator_ || !cfg.operator_->enabled) return {};
  InitProvider(*cfg.operator_);
  RegisterOperatorSessionTools();
  RegisterBrowserTool();
  log::Print("🖥️  Browser provider re-initialized via config update");
  return {};
}

std::shared_ptr<services::Capability> MakeOperatorCapability() { return std::make_shared<OperatorCapability>(); }

}  // namespace tolvex::operator_
