// Test mode: which tools still run for real, and the simulated results.
#include <nlohmann/json.hpp>

#include <array>

#include "config/config.h"
#include "platform/timefmt.h"
#include "platform/unicode.h"
#include "tools/tool.h"

namespace tolvex::tools {

namespace {

// Compared byte for byte, so a tool not entered here is simulated while test mode is on. Keep the
// 15 equal to the number of entries: spare slots would hold empty views, and an empty name would
// then count as a tool that runs for real.
constexpr std::array<std::string_view, 15> kTestModeRealTools = {"call_agent",
                                                                 "delegate_task",
                                                                 "check_delegated_task",
                                                                 "list_tasks",
                                                                 "get_task",
                                                                 "list_files",
                                                                 "get_file",
                                                                 "search_files",
                                                                 "subscriptions_list",
                                                                 "list_operator_sessions",
                                                                 "get_time",
                                                                 "ping",
                                                                 "document_search",
                                                                 "high_quality_screenshot",
                                                                 "recall"};

// The count must fit the list: a spare empty slot is a prefix of every name, and IsMCPReadOnly
// would then answer true for each tool.
constexpr std::array<std::string_view, 16> kReadOnlyPrefixes = {
    "get_",   "list_",  "search_", "find_",   "query_", "fetch_",   "read_",   "describe_",
    "count_", "check_", "show_",   "lookup_", "view_",  "inspect_", "status_", "info_"};

// The leading underscore ties a match to the start of a word: 'repo_list' matches '_list',
// 'playlist_add' does not. Without a trailing one, a verb that ends the name matches as well.
constexpr std::array<std::string_view, 12> kReadOnlySubstrings = {"_list",  "_get",   "_search", "_find",
                                                                  "_query", "_fetch", "_read",   "_describe",
                                                                  "_count", "_check", "_status", "_info"};

// Appends the clock's milliseconds modulo 100000, without padding: 1700000012345 gives
// 'test_task_12345', 1700000000042 gives 'test_task_42'. The values come round again after 100
// seconds, so treat an id as a label and not as a unique key.
std::string TestID(std::string_view prefix) {
  return std::string(prefix) + std::to_string(Time::Now().UnixMillis() % 100000);
}

}  // namespace

Context WithTestMode(const Context& ctx) { return ctx.WithValue(kTestModeKey, true); }

bool IsTestModeActive(const Context& ctx) {
  const bool* flag = ctx.Value(kTestModeKey);
  // The pointer is null when the context carries no flag. A flag of false does not switch test
  // mode off; it falls through to the configuration.
  if (flag && *flag) return true;
  return config::GetConfig().Stored()->test_mode;
}

bool IsTestModeRealTool(std::string_view tool_name) {
  for (auto n : kTestModeRealTools)
    if (n == tool_name) return true;
  return false;
}

bool ShouldInterceptInTestMode(const Context& ctx, std::string_view tool_name) {
  return IsTestModeActive(ctx) && !IsTestModeRealTool(tool_name);
}

// Chooses by exact name and adds to the two fields set first, so success is true on every path.
// Inputs are read in two branches only, each behind an is_object check, so null input is accepted.
Json SimulateToolResult(std::string_view name, const Json& inputs) {
  Json r = Json::object();
  r["test_mode"] = true;
  r["success"] = true;
  auto message = [&](const char* m) { r["message"] = m; };
  if (name == "wait") {
    message("[TEST] Wait completed (simulated)");
  } else if (name == "subscribe") {
    message("[TEST] Subscription created (simulated)");
  } else if (name == "unsubscribe") {
    message("[TEST] Subscription removed (simulated)");
  } else if (name == "update_subscription") {
    message("[TEST] Subscription updated (simulated)");
  } else if (name == "config_set") {
    message("[TEST] Config updated (simulated)");
  } else if (name == "create_task") {
    std::string title;
    if (inputs.is_object()) {
      auto it = inputs.find("title");
      // get<std::string> throws on a value of another type, hence the check; a missing or
      // non-string title leaves the quotes in the message empty.
      if (it != inputs.end() && it->is_string()) title = it->get<std::string>();
    }
    r["task_id"] = TestID("test_task_");
    r["message"] = "[TEST] Task '" + title + "' created (simulated)";
  } else if (name == "update_task") {
    message("[TEST] Task updated (simulated)");
  } else if (name == "delete_task") {
    message("[TEST] Task deleted (simulated)");
  } else if (name == "execute_task") {
    r["status"] = "completed";
    message("[TEST] Task executed (simulated)");
  } else if (name == "delete_file") {
    message("[TEST] File deleted (simulated)");
  } else if (name == "send_notification") {
    r["status"] = "sent";
    r["notification_id"] = TestID("test_notif_");
    message("[TEST] Notification sent (simulated)");
  } else if (name == "create_operator_session") {
    r["session_id"] = TestID("test_session_");
    message("[TEST] Operator session created (simulated)");
  } else if (name == "connect_operator_session") {
    // Starts as null and takes the given value whatever its type, so the reply has a session_id
    // key even when the call named none.
    Json sid;
    if (inputs.is_object()) {
      auto it = inputs.find("session_id");
      if (it != inputs.end()) sid = *it;
    }
    r["session_id"] = sid;
    r["status"] = "connected";
    message("[TEST] Connected to existing session (simulated)");
  } else if (name == "close_operator_session") {
    message("[TEST] Operator session closed (simulated)");
  } else {
    r["tool"] = std::string(name);
    r["message"] = "[TEST] Tool '" + std::string(name) + "' executed (simulated)";
  }
  return r;
}

// Judges by name alone: 'Server_GetItem' is lowered to 'server_getitem' and matches '_get', while
// 'create_issue' matches nothing and gives false.
bool IsMCPReadOnly(std::string_view name) {
  std::string lower = unicode::ToLower(name);
  // Points into lower, which must stay alive and unchanged through both loops.
  std::string_view l = lower;
  for (auto p : kReadOnlyPrefixes)
    if (l.substr(0, p.size()) == p) return true;
  for (auto s : kReadOnlySubstrings)
    if (l.find(s) != std::string_view::npos) return true;
  return false;
}

std::string SimulateMCPToolResult(std::string_view name) {
  json::OrderedJson j = json::OrderedJson::object();
  j["test_mode"] = true;
  j["success"] = true;
  j["tool"] = std::string(name);
  j["message"] = "[TEST] MCP tool '" + std::string(name) + "' write blocked in test mode (simulated)";
  return json::Marshal(j);
}

}  // namespace tolvex::tools
