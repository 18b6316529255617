#include "operator/capability.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "operator/computer.h"
#include "operator/computer_route.h"
#include "operator/operator.h"
#include "operator/section/section.h"
#include "operator/tools.h"
#include "platform/http.h"
#include "platform/log.h"
#include "services/chat.h"
#include "services/services.h"
#include "tools/tool.h"

namespace tolvex::operator_ {

namespace {

const char* const kOperatorSessionTools[] = {"create_operator_session", "connect_operator_session",
                                             "list_operator_sessions", "close_operator_session",
                                             "high_quality_screenshot"};

// With the operator on, a chat is offered the session tools it does not have
// yet (in the order of the list).
void AddSessionTools(services::ChatTools& t) {
  if (!t.cfg.section<operator_::OperatorConfig>() || !t.cfg.section<operator_::OperatorConfig>()->enabled) return;
  int added = 0;
  const std::vector<tools::ToolDefinition> present = t.defs;
  for (const char* name : kOperatorSessionTools) {
    if (std::any_of(present.begin(), present.end(), [&](const tools::ToolDefinition& d) { return d.name == name; }))
      continue;
    auto tool = tools::GetTool(name);
    if (!tool.ok()) continue;
    t.defs.push_back(tools::DefinitionOf(**tool));
    ++added;
  }
  if (added > 0) log::Printf("🖥️ Operator mode: Added {} session tools", added);
}

void HandleStatus(http::ResponseWriter& w, http::Request&) { json::SendJSON(w, 200, GetStatus()); }

class OperatorCapability : public services::Capability {
 public:
  std::string Name() const override { return "operator"; }
  // The browser session starts in the background.
  services::Places Order() const override { return {.start = 70, .reconfigure = 40}; }
  std::vector<services::BannerFlag> BannerFlags() const override { return {{"INTEGRATIONS", 6, "Operator"}}; }
  // The `operator` section.
  std::vector<const config::SectionDecl*> ConfigSections() const override { return {&OperatorConfig::Section()}; }
  // Any change of the section (the switch, the browser provider, a
  // provider's key or address) initialises the browser provider again, so
  // the next session is made as the section says now (when the operator is
  // on; off, its sessions close).
  void Reconfigure(const services::ConfigChange& change) override {
    if (change.before.section<operator_::OperatorConfig>() == change.after.section<operator_::OperatorConfig>()) return;
    if (auto err = OperatorCallback()) log::Printf("⚠️  Failed to re-initialize operator: {}", err.message());
  }
  void RegisterTools(services::Services&) override {
    // "computer" and "browser" calls of the model run through the computer
    // route every chat gets.
    route_ = MakeComputerRoute(
        [](const Context& ctx, const json::Json& action) { return HandleComputerToolWithContext(ctx, action); });
    auto cfg = config::GetConfig().Snapshot();
    if (!cfg->section<operator_::OperatorConfig>() || !cfg->section<operator_::OperatorConfig>()->enabled) return;
    RegisterOperatorSessionTools();
    RegisterBrowserTool();
    log::Print("🖥️ Operator tools enabled");
  }
  void Start(services::Services& s) override { s.startup_work.Run("browser session start-up", InitBrowserSession); }
  void RegisterRoutes(http::Router& router, services::Services&) override {
    router.Handle("/operator/status", HandleStatus);
  }
  void Features(services::FeatureFlags& f, services::Services&) override {
    auto cfg = config::GetConfig().Snapshot();
    f.Set("Operator", cfg->section<operator_::OperatorConfig>() && cfg->section<operator_::OperatorConfig>()->enabled);
  }
  void ContributeToChat(const services::ChatSetup&, services::ChatContribution& out) override {
    out.tools.emplace_back(services::ToolGroup::kCapability, AddSessionTools);
    if (route_) out.routes.Add(route_);
  }
  // Sessions that their service lists stay alive there (they can be found
  // and attached again); the others end. Every DevTools link of ours ends.
  void Stop() override {
    EndSessionsOnExit(std::chrono::seconds(3));
    ShutdownOperator(false);
  }

 private:
  std::shared_ptr<stream::ToolRoute> route_;
};

}  // namespace

Error OperatorCallback() {
  auto cfg = config::GetConfig().Get();
  if (!cfg.section<operator_::OperatorConfig>() || !cfg.section<operator_::OperatorConfig>()->enabled) {
    // Turned off: no session of ours stays open in a browser.
    CloseAllSessions();
    return {};
  }
  InitProvider(*cfg.section<operator_::OperatorConfig>());
  RegisterOperatorSessionTools();
  RegisterBrowserTool();
  log::Print("🖥️  Browser provider re-initialized via config update");
  return {};
}

std::shared_ptr<services::Capability> MakeOperatorCapability() { return std::make_shared<OperatorCapability>(); }

}  // namespace tolvex::operator_
