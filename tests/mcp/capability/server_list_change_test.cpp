// Saved changes of the MCP server list (POST /config) on the test host, with
// our fixture server over HTTP as the real peer behind two entries: the log
// says what becomes of each server. One switched off or deleted is removed as
// no longer assigned; one whose settings changed while it stays on is
// connected afresh.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "config/config.h"
#include "mcp/capability.h"
#include "mcp/manager.h"
#include "mcp/mcp_test_util.h"
#include "mcp/section/section.h"
#include "settings/capability.h"
#include "support/host/capability_host.h"
#include "support/host/capability_test.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tolvex::mcp {
namespace {

using nlohmann::json;

class MCPServerListChange : public test_support::CapabilityTest {
 protected:
  void SetUp() override {
    // POST /config saves: the file is the test's own.
    test_support::PrivateConfigDir("tolvex-mcp-capability");
    CapabilityTest::SetUp();
  }
};

// The names GET /mcp/external/servers lists.
json Listed(test_support::CapabilityHost& host) {
  json j = json::parse(host.Call("GET", "/mcp/external/servers").body, nullptr, false);
  return j.is_object() && j.contains("servers") ? j["servers"] : json();
}

TEST_F(MCPServerListChange, ASwitchedOffOrDeletedServerIsRemovedAChangedOneConnectsAfresh) {
  SKIP_WITHOUT_PEERS();
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  auto peer = testing::StartFixtureHTTP();
  ASSERT_TRUE(peer);
  const std::string url = peer->URL();
  auto& manager = GetExternalServerManager();
  manager.SetHandshakeDelay(std::chrono::milliseconds(0));
  test_support::ScopedEnv key("AGENT_API_KEY", std::nullopt);
  test_support::ScopedEnv port("PORT", std::nullopt);  // put back once the host has stopped
  Configure([&](config::AgentConfig& c) {
    MCPConfig mcp;
    mcp.enabled = true;
    for (const char* name : {"one", "two"}) {
      ExternalMCPServer s;
      s.name = name;
      s.url = url;
      s.enabled = true;
      mcp.servers.push_back(s);
    }
    c.section<MCPConfig>() = mcp;
  });
  test_support::CapabilityHost host({MakeMCPCapability(), settings::MakeSettingsCapability()});
  ASSERT_FALSE(host.Start());
  ASSERT_TRUE(test_support::WaitFor([&] { return Listed(host).size() == 2; }, std::chrono::seconds(30)))
      << Listed(host).dump();

  // Each change is followed in the background; its last line counts what
  // is connected once it is done.
  test_support::LogCapture log;
  auto post = [&](const json& servers) {
    const std::string before = log.Text();
    auto r = host.Call("POST", "/config", json{{"mcp", {{"servers", servers}}}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(
        test_support::WaitFor([&] { return log.Text().find("✅ External MCP:", before.size()) != std::string::npos; },
                              std::chrono::seconds(30)))
        << log.Text();
    return log.Text().substr(before.size());
  };

  // "two" switched off: removed as no longer assigned, not connected afresh.
  std::string said = post(json::array(
      {{{"name", "one"}, {"url", url}, {"enabled", true}}, {{"name", "two"}, {"url", url}, {"enabled", false}}}));
  EXPECT_NE(said.find("🔌 MCP [two]: Removing (no longer assigned)"), std::string::npos) << said;
  EXPECT_EQ(said.find("Settings changed"), std::string::npos) << said;
  EXPECT_EQ(said.find("[one]: Disconnected"), std::string::npos) << said;
  EXPECT_EQ(Listed(host), json::array({"one"}));

  // "one" changed and still on: connected afresh with its new headers.
  said = post(json::array({{{"name", "one"}, {"url", url}, {"headers", {{"X-Test", "1"}}}, {"enabled", true}},
                           {{"name", "two"}, {"url", url}, {"enabled", false}}}));
  EXPECT_NE(said.find("🔌 MCP [one]: Settings changed, connecting afresh"), std::string::npos) << said;
  EXPECT_EQ(said.find("Removing"), std::string::npos) << said;
  EXPECT_EQ(Listed(host), json::array({"one"}));

  // "one" deleted: removed as no longer assigned.
  said = post(json::array({{{"name", "two"}, {"url", url}, {"enabled", false}}}));
  EXPECT_NE(said.find("🔌 MCP [one]: Removing (no longer assigned)"), std::string::npos) << said;
  EXPECT_EQ(said.find("Settings changed"), std::string::npos) << said;
  EXPECT_EQ(Listed(host), json::array());

  host.Stop();
}

}  // namespace
}  // namespace tolvex::mcp
