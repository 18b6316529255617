/*
 * Checks which tool calls are held back in test mode and what is answered in their place. A call
 * is intercepted when test mode is active, through the context or the configuration, and the tool
 * is not in the set that still runs for real. Simulated answers are compared key by key for
 * built-in tools and as exact text for MCP tools, whose names are also sorted into reading and
 * writing ones. The configuration is shared by the whole process, so a test that changes it has to
 * put the defaults back.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_env.h"
#include "tools/tool.h"

namespace tolvex::tools {
namespace {

// The first checks depend on the configuration having test mode off, so they must run before the
// scoped change below. A context value of false alone does not switch the mode on.
TEST(TestMode, FlagOrConfiguration) {
  Context plain = Context::Background();
  EXPECT_FALSE(IsTestModeActive(plain));
  EXPECT_TRUE(IsTestModeActive(WithTestMode(plain)));
  EXPECT_FALSE(IsTestModeActive(plain.WithValue(kTestModeKey, false)));

  config::AgentConfig cfg = config::DefaultAgentConfig();
  cfg.test_mode = true;
  // Active until the end of the test; its destructor then stores the default configuration, not
  // the one that was in place before.
  testing::ScopedConfig scoped(cfg);
  EXPECT_TRUE(IsTestModeActive(plain));
  // The plain context carries no flag, so from here on the result comes from the configuration
  // alone. A name outside the real set is intercepted, including generate_test_image, which gets
  // the generic simulated answer below.
  EXPECT_TRUE(ShouldInterceptInTestMode(plain, "wait"));
  EXPECT_FALSE(ShouldInterceptInTestMode(plain, "get_time"));
  EXPECT_FALSE(ShouldInterceptInTestMode(plain, "subscriptions_list"));
  EXPECT_FALSE(ShouldInterceptInTestMode(plain, "recall"));
  EXPECT_TRUE(ShouldInterceptInTestMode(plain, "generate_test_image"));
}

TEST(TestMode, RealToolSet) {
  // Names are matched exactly and with case: "get_time" runs for real, "Get_Time" does not.
  for (const char* n : {"call_agent", "delegate_task", "check_delegated_task", "list_tasks", "get_task", "list_files",
                        "get_file", "search_files", "subscriptions_list", "list_operator_sessions", "get_time", "ping",
                        "document_search", "high_quality_screenshot", "recall"})
    EXPECT_TRUE(IsTestModeRealTool(n)) << n;
  for (const char* n : {"wait", "create_task", "list_available_agents", "get_agent_activity", "Get_Time", ""})
    EXPECT_FALSE(IsTestModeRealTool(n)) << n;
}

// Results without the time-based identifiers, which are checked apart.
TEST(TestMode, SimulatedResults) {
  // An empty id_key marks a result without a generated identifier. Inputs of the wrong kind are
  // tolerated: the title 42 is shown as an empty title, and a missing session_id comes back as
  // null.
  struct Row {
    const char* name;
    const char* inputs;
    const char* want;  // keys other than the identifier key
    const char* id_key;
    const char* id_prefix;
  } rows[] = {
      {"wait", "{}", R"J({"message":"[TEST] Wait completed (simulated)"})J", "", ""},
      {"subscribe", "{}", R"J({"message":"[TEST] Subscription created (simulated)"})J", "", ""},
      {"unsubscribe", "{}", R"J({"message":"[TEST] Subscription removed (simulated)"})J", "", ""},
      {"update_subscription", "{}", R"J({"message":"[TEST] Subscription updated (simulated)"})J", "", ""},
      {"config_set", "{}", R"J({"message":"[TEST] Config updated (simulated)"})J", "", ""},
      {"create_task", R"({"title":"Ship it"})", R"J({"message":"[TEST] Task 'Ship it' created (simulated)"})J",
       "task_id", "test_task_"},
      {"create_task", R"({"title":42})", R"J({"message":"[TEST] Task '' created (simulated)"})J", "task_id",
       "test_task_"},
      {"update_task", "{}", R"J({"message":"[TEST] Task updated (simulated)"})J", "", ""},
      {"delete_task", "{}", R"J({"message":"[TEST] Task deleted (simulated)"})J", "", ""},
      {"execute_task", "{}", R"J({"message":"[TEST] Task executed (simulated)","status":"completed"})J", "", ""},
      {"delete_file", "{}", R"J({"message":"[TEST] File deleted (simulated)"})J", "", ""},
      {"send_notification", "{}", R"J({"message":"[TEST] Notification sent (simulated)","status":"sent"})J",
       "notification_id", "test_notif_"},
      {"create_operator_session", "{}", R"J({"message":"[TEST] Operator session created (simulated)"})J", "session_id",
       "test_session_"},
      {"connect_operator_session", R"({"session_id":"s-1"})",
       R"J({"message":"[TEST] Connected to existing session (simulated)","session_id":"s-1","status":"connected"})J",
       "", ""},
      {"connect_operator_session", "{}",
       R"J({"message":"[TEST] Connected to existing session (simulated)","session_id":null,"status":"connected"})J", "",
       ""},
      {"close_operator_session", "{}", R"J({"message":"[TEST] Operator session closed (simulated)"})J", "", ""},
      {"generate_test_image", "{}",
       R"J({"message":"[TEST] Tool 'generate_test_image' executed (simulated)","tool":"generate_test_image"})J", "",
       ""},
      {"Wait", "{}", R"J({"message":"[TEST] Tool 'Wait' executed (simulated)","tool":"Wait"})J", "", ""},
  };
  for (const auto& r : rows) {
    Json got = SimulateToolResult(r.name, Json::parse(r.inputs));
    // Indexing a non-const object adds a null for a missing key, so an absent flag fails the
    // comparison instead of ending the test.
    EXPECT_EQ(got["test_mode"], true) << r.name;
    EXPECT_EQ(got["success"], true) << r.name;
    // The common flags and, further down, the identifier are removed so that the last comparison
    // is exact and also catches unexpected extra keys.
    got.erase("test_mode");
    got.erase("success");
    if (*r.id_key) {
      ASSERT_TRUE(got.contains(r.id_key)) << r.name;
      std::string id = got[r.id_key].get<std::string>();
      // Finding the prefix at position 0 means the identifier starts with it. The rest, such as
      // 4711 in test_task_4711, must be a number from 0 to 99999; std::stol throws if no digits
      // follow.
      ASSERT_EQ(id.rfind(r.id_prefix, 0), 0u) << id;
      long n = std::stol(id.substr(std::string(r.id_prefix).size()));
      EXPECT_GE(n, 0);
      EXPECT_LT(n, 100000);
      got.erase(r.id_key);
    }
    EXPECT_EQ(got, Json::parse(r.want)) << r.name;
  }
}

// Case is ignored and a server prefix before the double underscore does not hide the verb, as in
// github__list_repos. x_fetcher shows that the telling word need not come first. An empty name
// does not count as reading.
TEST(TestMode, MCPReadOnlyNames) {
  struct Row {
    const char* name;
    bool want;
  } rows[] = {
      {"get_user", true},
      {"GET_USER", true},
      {"github__list_repos", true},
      {"github__create_issue", false},
      {"slack__post_status", true},
      {"server__info_x", true},
      {"lookup_x", true},
      {"inspect_thing", true},
      {"writer", false},
      {"s__update_record", false},
      {"x_fetcher", true},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsMCPReadOnly(r.name), r.want) << r.name;
}

// Comparing the raw text also fixes the key order, which a comparison of parsed JSON would not
// notice.
TEST(TestMode, SimulatedMCPResultText) {
  EXPECT_EQ(
      SimulateMCPToolResult("github__create_issue"),
      R"J({"test_mode":true,"success":true,"tool":"github__create_issue","message":"[TEST] MCP tool 'github__create_issue' write blocked in test mode (simulated)"})J");
  // A name that would break hand-made JSON still gives valid JSON.
  Json parsed = Json::parse(SimulateMCPToolResult("a\"b"));
  // Parsing throws on malformed text, so reaching this line already shows that the quote in the
  // name was escaped.
  EXPECT_EQ(parsed["tool"], "a\"b");
}

}  // namespace
}  // namespace tolvex::tools
