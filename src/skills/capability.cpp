#include "skills/capability.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/http.h"
#include "platform/log.h"
#include "services/chat.h"
#include "skills/routes.h"
#include "skills/section/section.h"
#include "skills/skills.h"

namespace tolvex::skills {

namespace {

namespace sk = tolvex::skills;

// The skills section follows the system text directly; any other system
// value is replaced by it. A guest is given only the skills whose tools it
// is offered (a skill without tools included).
std::string SkillsSection(const services::PromptReader& r) {
  auto& manager = sk::GetManager();
  if (!manager.IsEnabled() || manager.Count() == 0) return "";
  std::string section;
  if (!r.guest) {
    section = manager.BuildAllSkillsPrompt();
    log::Printf("🎯 Skills: Injected {} skills into system prompt", manager.Count());
    return section;
  }
  return manager.BuildSkillsPrompt([&](const skills::Skill& s) {
    return std::all_of(s.tools.begin(), s.tools.end(), [&](const std::string& t) { return r.offered(t); });
  });
}

class SkillsCapability : public services::Capability {
 public:
  std::string Name() const override { return "skills"; }
  services::Places Order() const override { return {.start = 40, .reconfigure = 50}; }
  // The `skills` section.
  std::vector<const config::SectionDecl*> ConfigSections() const override { return {&skills::SkillsConfig::Section()}; }

  void Start(services::Services&) override {
    auto cfg = config::GetConfig().Snapshot();
    if (!cfg->section<skills::SkillsConfig>() || !cfg->section<skills::SkillsConfig>()->enabled) return;
    sk::GetManager().Initialize(cfg->section<skills::SkillsConfig>());
    log::Printf("🎯 Skills: Initialized {} skills", sk::GetManager().Count());
  }

  void RegisterRoutes(http::Router& router, services::Services&) override { skills::RegisterRoutes(router); }

  // The skills follow the saved `skills` section, whether or not it changed;
  // a section removed takes its skills with it.
  void Reconfigure(const services::ConfigChange& change) override {
    if (!change.after.section<skills::SkillsConfig>()) {
      if (change.before.section<skills::SkillsConfig>()) sk::GetManager().Initialize(std::nullopt);
      return;
    }
    sk::GetManager().Initialize(change.after.section<skills::SkillsConfig>());
    log::Printf("🎯 Skills manager reinitialized: {} skills", sk::GetManager().Count());
  }

  void ContributeToChat(const services::ChatSetup&, services::ChatContribution& out) override {
    out.sections.push_back({services::PromptPlace::kAfterContext, true, SkillsSection});
    auto& manager = sk::GetManager();
    if (!manager.IsEnabled() || manager.Count() == 0) return;
    // The names in the skills' tool lists, in order, each once.
    for (const auto& s : manager.GetAll()) {
      for (const auto& n : s.tools) {
        auto& wanted = out.wanted_external;
        if (std::find(wanted.begin(), wanted.end(), n) == wanted.end()) wanted.push_back(n);
      }
    }
  }
};

}  // namespace

std::shared_ptr<services::Capability> MakeSkillsCapability() { return std::make_shared<SkillsCapability>(); }

}  // namespace tolvex::skills
