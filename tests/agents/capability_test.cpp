// The agents capability's start and stop against the file registry.
#include <gtest/gtest.h>

#include <filesystem>

#include "agents/capability.h"
#include "agents/section/section.h"
#include "config/config.h"
#include "services/services.h"
#include "support/temp_dir.h"

namespace tolvex::agents {
namespace {

// A stop signal during start-up stops the capability on another thread,
// before or while its Start runs: whichever comes first, the registry entry
// does not outlive the stop (peers would list a stopped agent).
TEST(AgentsCapability, AStopBeforeOrAfterStartLeavesNoRegistryEntry) {
  struct Case {
    const char* name;
    bool stop_first;
  };
  const Case cases[] = {{"stop, then start", true}, {"start, then stop", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    config::AgentConfig cfg = config::GetConfig().Get();
    cfg.id = "agent-one";
    cfg.section<agents::AgentsConfig>() = agents::AgentsConfig{};
    cfg.section<agents::AgentsConfig>()->enabled = true;
    cfg.section<agents::AgentsConfig>()->group = "team";
    cfg.section<agents::AgentsConfig>()->discovery_method = "file";
    cfg.section<agents::AgentsConfig>()->file_registry_path = dir.path();
    config::GetConfig().Set(cfg);

    services::Services s;
    auto cap = MakeAgentsCapability();
    cap->Provide(s);
    if (c.stop_first) cap->Stop();
    cap->Start(s);
    if (!c.stop_first) {
      EXPECT_TRUE(std::filesystem::exists(dir.path() + "/agent-one.json"));
      cap->Stop();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/agent-one.json"));
    auto d = s.discovery.Get();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->IsRunning());
  }
}

}  // namespace
}  // namespace tolvex::agents
