/*
 * Checks the prompt text that tells a model about its peer agents: no peers give an empty string,
 * and one peer gives a heading and an entry.
 */
#include <gtest/gtest.h>

#include "agents/capability.h"
#include "agents/section/section.h"

namespace tolvex::agents {
namespace {

TEST(AgentsPrompt, PeerList) {
  EXPECT_EQ(PeerAgentsSection({}), "");
  agents::AgentInfo peer;
  peer.id = "p1";
  peer.name = "Peer";
  agents::AgentSkillInfo general;
  general.id = "general";
  peer.skills.push_back(general);
  peer.a2a_capabilities = agents::A2ACapabilityInfo{};
  const std::string p = PeerAgentsSection({peer});
  EXPECT_EQ(p.rfind("\n\nAvailable Agents for Collaboration:\n", 0), 0u);
  // The "general" skill is left out although its "Skills:" heading is still printed.
  EXPECT_NE(p.find("• Peer (ID: p1)\n  Skills:\n\nYou already know the agent IDs"), std::string::npos) << p;
  EXPECT_EQ(p.find("Protocol: A2A"), std::string::npos);
}

}  // namespace
}  // namespace tolvex::agents
