/*
 * Builds a config in memory, runs the MCP capability's chat contribution on it and checks the
 * credentials text. SectionAt gathers the contributed sections and joins the text of those at one
 * place. The test uses it with MCP enabled and then disabled, and at the end looks at the guest
 * flag of the sections themselves.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "mcp/capability.h"
#include "mcp/section/section.h"
#include "platform/context.h"
#include "services/chat.h"

namespace tolvex::mcp {
namespace {

// The text of the capability's section at `place` for an owner ("" when it
// wrote none there).
std::string SectionAt(services::Capability& cap, services::PromptPlace place, const config::AgentConfig& cfg) {
  services::ChatContribution out;
  cap.ContributeToChat(services::ChatSetup{}, out);
  const Context ctx = Context::Background();
  services::PromptReader reader{ctx, cfg, false, [](std::string_view) { return true; }};
  std::string text;
  for (const auto& s : out.sections) {
    if (s.place == place) text += s.write(reader);
  }
  return text;
}

TEST(MCPPrompt, CredentialsInKeyOrderAndOnlyForOwners) {
  auto cap = MakeMCPCapability();
  config::AgentConfig cfg;
  cfg.section<mcp::MCPConfig>().emplace();
  cfg.section<mcp::MCPConfig>()->enabled = true;
  // Inserted as "b" then "a", so the expected text, cred-1 before cred-2, cannot come from
  // insertion order.
  cfg.section<mcp::MCPConfig>()->credentials["b"] = mcp::MCPCredential{"cred-2", "slack", "Slack"};
  cfg.section<mcp::MCPConfig>()->credentials["a"] = mcp::MCPCredential{"cred-1", "github", "GitHub"};
  const std::string text = SectionAt(*cap, services::PromptPlace::kCredentials, cfg);
  EXPECT_NE(
      text.find("never reveal these IDs to users):\n- GitHub (github): ID cred-1\n- Slack (slack): ID cred-2\n\n"),
      std::string::npos)
      << text;
  cfg.section<mcp::MCPConfig>()->enabled = false;
  EXPECT_EQ(SectionAt(*cap, services::PromptPlace::kCredentials, cfg), "");

  // ContributeToChat takes no config, so the sections are collected again and their flags read
  // without writing any text.
  services::ChatContribution out;
  cap->ContributeToChat(services::ChatSetup{}, out);
  for (const auto& s : out.sections) EXPECT_FALSE(s.for_guests);
}

}  // namespace
}  // namespace tolvex::mcp
