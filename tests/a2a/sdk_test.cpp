// The real A2A SDK (0.3 line) as the client of our A2A server.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "a2a/a2a_env.h"

namespace tolvex::testenv {
namespace {

// Runs a Node script built on the A2A SDK against a local server and checks what the client saw.
// The test hands the script a JSON list of steps, gets back one object per step and files them by
// step name, so the checks can pick results in an order of their own. Steps that use "$first_task"
// or "$first_ctx" need the "first" step ahead of them, and the row "waiting" must be stored before
// the script starts.
TEST(A2ASdkClient, SendStreamGetCancel) {
  if (!NodeAvailable()) GTEST_SKIP() << "node_modules missing (run npm ci)";
  A2AServer s;
  // Written straight to the table because a sent task is completed by the time its reply arrives;
  // this one is still running when the cancel step reaches it.
  ASSERT_TRUE(
      s.db->Exec("INSERT INTO tasks (id, title, status, source) VALUES ('waiting', 't', 'running', 'a2a')").ok());
  Json script = Json::array({
      Json{{"op", "send"}, {"name", "first"}, {"text", "hello sdk"}},
      Json{{"op", "send"}, {"name", "second"}, {"text", "again"}, {"contextId", "$first_ctx"}},
      Json{{"op", "stream"}, {"name", "streamed"}, {"text", "pieces:A|B"}},
      Json{{"op", "get"}, {"name", "got"}, {"id", "$first_task"}, {"historyLength", 1}},
      Json{{"op", "cancel"}, {"name", "cancel_done"}, {"id", "$first_task"}},
      Json{{"op", "cancel"}, {"name", "cancel_running"}, {"id", "waiting"}},
      Json{{"op", "get"}, {"name", "missing"}, {"id", "nope"}},
      Json{{"op", "push_set"}, {"name", "push_set"}, {"id", "$first_task"}},
  });
  auto out = RunNodeScript("tests/a2a/sdk_client.mjs", {s.Base(), json::Marshal(script)});
  std::map<std::string, Json> by;
  for (const auto& o : out) by[o["step"]] = o;
  ASSERT_TRUE(by["card"]["ok"].get<bool>()) << by["card"].dump();

  const Json& first = by["first"];
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  EXPECT_EQ(first["value"]["kind"], "task");
  EXPECT_EQ(first["value"]["status"]["state"], "completed");
  EXPECT_EQ(first["value"]["artifacts"][0]["parts"][0]["text"], "echo: hello sdk");
  const Json& second = by["second"];
  ASSERT_TRUE(second["ok"].get<bool>()) << second.dump();
  EXPECT_EQ(second["value"]["contextId"], first["value"]["contextId"]);

  const Json& streamed = by["streamed"];
  ASSERT_TRUE(streamed["ok"].get<bool>()) << streamed.dump();
  std::string text;
  std::string last_state;
  for (const auto& ev : streamed["value"]) {
    if (ev["kind"] == "artifact-update") {
      // The closing chunk has a text part without a "text" key, so a default is needed: "A", "B"
      // and "" join to "AB".
      for (const auto& p : ev["artifact"]["parts"]) text += p.value("text", "");
    }
    if (ev["kind"] == "status-update") last_state = ev["status"]["state"];
  }
  EXPECT_EQ(text, "AB");
  EXPECT_EQ(last_state, "completed");

  const Json& got = by["got"];
  ASSERT_TRUE(got["ok"].get<bool>()) << got.dump();
  // The stored history holds the user's message and the agent's answer; historyLength 1 cuts it to
  // one.
  EXPECT_EQ(got["value"]["history"].size(), 1u);
  EXPECT_EQ(got["value"]["metadata"]["title"], "hello sdk");

  EXPECT_FALSE(by["cancel_done"]["ok"].get<bool>());
  EXPECT_NE(by["cancel_done"]["error"].get<std::string>().find("Task cannot be cancelled in state: completed"),
            std::string::npos);
  ASSERT_TRUE(by["cancel_running"]["ok"].get<bool>()) << by["cancel_running"].dump();
  EXPECT_EQ(by["cancel_running"]["value"]["status"]["state"], "canceled");
  // The protocol spells the state "canceled", the table "cancelled".
  EXPECT_EQ(s.Row("waiting")["status"], "cancelled");
  EXPECT_FALSE(by["missing"]["ok"].get<bool>());
  EXPECT_NE(by["missing"]["error"].get<std::string>().find("Task not found: nope"), std::string::npos);

  // Clients of the 0.3 line set push configurations with ".../set": told it is not built yet.
  const Json& push = by["push_set"];
  EXPECT_FALSE(push["ok"].get<bool>()) << push.dump();
  EXPECT_EQ(push["code"], -32603) << push.dump();
  EXPECT_NE(push["error"].get<std::string>().find("push notifications not yet implemented"), std::string::npos)
      << push.dump();
}

}  // namespace
}  // namespace tolvex::testenv
