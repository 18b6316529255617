// The MCP capability's rounds of connections and a stop that comes while one
// is under way: the first round at start-up (in the background; the server
// waits for it before its stop begins, and tells it so:
// Background::Stopping), and a round that follows a saved change of the
// server list (the capability's own stop ends it). A round the stop cut
// short ends at once, with the child of the server it was connecting, and
// logs no count of tools or servers, no time it took and no retry; a round
// that was done logs its count.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "mcp/capability.h"
#include "mcp/manager.h"
#include "mcp/mcp_test_util.h"
#include "mcp/section/section.h"
#include "support/host/capability_host.h"
#include "support/host/capability_test.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tolvex::mcp {
namespace {

// The tiny stdio server; with `slow` it answers its handshake only after
// ten minutes.
ExternalMCPServer Tiny(bool slow) {
  ExternalMCPServer s;
  s.name = "tiny";
  s.command = {"node"};
  s.args = {testing::TinyPath()};
  if (slow) s.args.push_back("handshake-ms=600000");
  s.enabled = true;
  return s;
}

class MCPCutShort : public test_support::CapabilityTest {
 protected:
  void SetUp() override {
    // A saved change writes the file: it is the test's own.
    test_support::PrivateConfigDir("tolvex-mcp-cut-short");
    CapabilityTest::SetUp();
    auto& manager = GetExternalServerManager();
    manager.SetHandshakeDelay(std::chrono::milliseconds(0));
    // A child is waited for as long as it takes to answer: the stop, not a
    // time-out, is to end the slow one.
    manager.SetStartTimeout(std::chrono::minutes(10));
  }
  void TearDown() override {
    GetExternalServerManager().SetStartTimeout(std::chrono::seconds(30));
    CapabilityTest::TearDown();
  }
  static void Serve(const std::vector<ExternalMCPServer>& servers) {
    Configure([&](config::AgentConfig& cfg) {
      MCPConfig mcp;
      mcp.enabled = true;
      mcp.servers = servers;
      cfg.section<MCPConfig>() = mcp;
    });
  }
  // What a round cut short leaves: nothing connected, nothing to retry, no
  // child, and no line of a count, a time or a retry.
  static void NothingLeftOrSaid(const std::string& said, int children) {
    auto& manager = GetExternalServerManager();
    for (const char* claim : {"Loaded", "External MCP:", "MCP initialized in", "will retry", "Failed"}) {
      EXPECT_EQ(said.find(claim), std::string::npos) << claim << "\n" << said;
    }
    EXPECT_TRUE(manager.GetServerNames().empty());
    EXPECT_EQ(manager.FailedCount(), 0u);
    EXPECT_FALSE(manager.RetryLoopRunning());
    EXPECT_EQ(testing::ChildProcessCount(), children) << "the child outlived the stop";
  }

  test_support::ScopedEnv key_{"AGENT_API_KEY", std::nullopt};
  test_support::ScopedEnv port_{"PORT", std::nullopt};  // put back once the host has stopped
};

TEST_F(MCPCutShort, TheFirstRoundCountsOnlyWhatItDid) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  struct Case {
    const char* name;
    bool slow;            // the server answers its handshake only after the stop
    const char* stop_at;  // the line after which the stop comes
  };
  for (const Case& c : {Case{"stop during the handshake", true, "🔌 MCP Stdio [tiny]: Process started"},
                        Case{"stop once connected", false, "⏱️  MCP initialized in "}}) {
    SCOPED_TRACE(c.name);
    Serve({Tiny(c.slow)});
    const int children = testing::ChildProcessCount();
    test_support::LogCapture log;
    test_support::CapabilityHost host({MakeMCPCapability()});
    ASSERT_FALSE(host.Start());
    ASSERT_TRUE(test_support::WaitFor([&] { return log.Contains(c.stop_at); }, std::chrono::seconds(60))) << log.Text();
    // The stop waits for the start-up work first, as the server's does.
    EXPECT_TRUE(host.services().startup_work.WaitFor(std::chrono::seconds(60))) << "the handshake was waited for";
    const std::string said = log.Text();
    if (c.slow) {
      NothingLeftOrSaid(said, children);
    } else {
      EXPECT_NE(said.find("🔧 MCP External: Loaded 1 tools from 1 servers"), std::string::npos) << said;
      EXPECT_EQ(GetExternalServerManager().GetServerNames(), std::vector<std::string>{"tiny"});
    }
    host.Stop();
    EXPECT_EQ(testing::ChildProcessCount(), children);
  }
}

// A saved change of the server list connects in the background; the
// capability's stop ends that round too (it waits for it: one round at a
// time).
TEST_F(MCPCutShort, ARoundAfterAChangeEndsWithTheStop) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  Serve({});
  const int children = testing::ChildProcessCount();
  test_support::LogCapture log;
  test_support::CapabilityHost host({MakeMCPCapability()});
  ASSERT_FALSE(host.Start());
  ASSERT_TRUE(test_support::WaitFor([&] { return log.Contains("⏱️  MCP initialized in "); })) << log.Text();
  const size_t started = log.Text().size();
  // Saved as the server saves a change: the capability hears it.
  auto changed = *config::GetConfig().Stored();
  changed.section<MCPConfig>()->servers = {Tiny(true)};
  ASSERT_FALSE(config::GetConfig().Update(changed));
  ASSERT_TRUE(test_support::WaitFor([&] { return log.Contains("🔌 MCP Stdio [tiny]: Process started"); },
                                    std::chrono::seconds(60)))
      << log.Text();
  host.Stop();
  NothingLeftOrSaid(log.Text().substr(started), children);
}

}  // namespace
}  // namespace tolvex::mcp
