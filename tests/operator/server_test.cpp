// The operator capability served with /chat and the configuration API: its
// start-up with the operator on, a chat whose scripted model opens, drives,
// lists and closes a browser session in a real Chromium, /operator/status
// along the way, and the change hook.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>

#include "memory/section/section.h"
#include "migrations/schema.h"
#include "operator/capability.h"
#include "operator/operator.h"
#include "operator/section/section.h"
#include "platform/http_client.h"
#include "quillmont_fake.h"
#include "settings/capability.h"
#include "support/host/capability_host.h"
#include "support/model_server.h"
#include "test_env.h"

namespace tolvex::operator_ {
namespace {

using testing::Json;

using test_support::Reply;
// Takes the call id first, unlike Reply::Call, and passes the arguments as JSON text.
Reply Call(const std::string& id, const std::string& name, const Json& args) {
  return Reply::Call(name, args.dump(), id);
}
Reply Say(const std::string& t) { return Reply::Say(t); }

// The text of the tool result for `id` in a model request ("" when absent).
std::string ToolResult(const Json& request, const std::string& id) {
  // Returns the first match. Content that is not a plain string, such as a list of parts, is
  // returned as its JSON text so callers can search it either way.
  for (const auto& m : request.value("messages", Json::array())) {
    if (json::GetString(m, "role") == "tool" && json::GetString(m, "tool_call_id") == id) {
      return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
  }
  return "";
}

// Runs the operator and settings capabilities in one host with a scripted model behind /chat. The
// environment, configuration and database must all be in place before the host starts, because
// start-up already makes the browser provider from them.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& chrome = testing::SharedChromium();
    env_.Set("DATA_DIR", dir_.path() + "/data");
    env_.Set("OLLAMA_BASE_URL", model_.URL());
    env_.Set("AGENT_API_KEY", std::nullopt);
    config::AgentConfig cfg = testing::OperatorConfig("cdp");
    cfg.id = "e2e-agent";
    cfg.llm.provider = "ollama";
    cfg.llm.model = "test-model";
    cfg.llm.tools.clear();
    cfg.section<memory::MemoryConfig>().reset();
    cfg.section<operator_::OperatorConfig>()->cdp = operator_::CDPProviderConfig{chrome.http_url()};
    {
      // CONFIG_PATH must be set by the test environment. The file and the store are given the same
      // configuration, so a load from either yields the same agent.
      std::ofstream out(std::getenv("CONFIG_PATH"));
      out << config::EncodeFile(cfg);
    }
    // The store may have been loaded already in this process.
    config::GetConfig().Set(cfg);
    auto db = migrations::InitDBAt(dir_.path() + "/app.db");
    ASSERT_TRUE(db.ok()) << db.error().message();
    // Handed over before Start, so that the capabilities find the database when they come up.
    host_.services().db = *db;
    ASSERT_FALSE(host_.Start());
  }
  void TearDown() override {
    // The host stops before the operator is shut down, so no request can be using a session at
    // that point.
    host_.Stop();
    ShutdownOperator(false);
  }

  http::SimpleResponse Send(const std::string& method, const std::string& path, const std::string& body = "") {
    return host_.Call(method, path, body);
  }
  Json Status() {
    Json j;
    json::Parse(Send("GET", "/operator/status").body, &j);
    return j;
  }

  // Members are destroyed in reverse order: the host first, then the environment, the model server
  // and last the directory that holds the database.
  testing::TempDir dir_;
  test_support::ModelServer model_;
  test_support::ScopedEnv env_;  // put back once the host has stopped
  test_support::CapabilityHost host_{{MakeOperatorCapability(), settings::MakeSettingsCapability()}, {.chat = true}};
};

TEST_F(ServerTest, ChatDrivesTheBrowserThroughTheOperatorTools) {
  // Start-up makes the provider in the background.
  ASSERT_TRUE(testing::WaitFor([&] { return Status().value("provider_ready", false); }));
  EXPECT_EQ(Status(), (Json{{"browser_provider", "cdp"},
                            {"display_height", 768},
                            {"display_width", 1024},
                            {"enabled", true},
                            {"provider_name", "cdp"},
                            {"provider_ready", true}}));

  std::string page = testing::DataURL(
      "<script>window.clicks=[];addEventListener('mousedown',e=>clicks.push(e.clientX+','+e.clientY))</script>");
  // Each push scripts one model turn. Three tool calls and a closing text mean four requests to
  // the model for this chat.
  model_.Push(Call("call_1", "create_operator_session", Json{{"url", page}}));
  model_.Push(Call("call_2", "browser", Json{{"action", "left_click"}, {"coordinate", {30, 40}}}));
  // Navigating does not wait for the page to load: the click is handed out
  // once the page's listener is there, so that it lands on the page.
  auto requests = std::make_shared<std::atomic<int>>(0);
  model_.OnRequest([requests](const test_support::ModelRequest&) {
    // The counter gives the value before adding, so 0 is the first request and 1 the second. Only
    // the second waits, the one answered with the click; all later requests pass straight through.
    if (requests->fetch_add(1) != 1) return;
    testing::WaitFor([] { return testing::Eval("e2e-agent", "Array.isArray(window.clicks)") == Json(true); }, 60000);
  });
  model_.Push(Call("call_3", "list_operator_sessions", Json{{"status", "all"}}));
  model_.Push(Say("done"));
  auto reply = Send("POST", "/chat", R"({"message":"open the page and click","stream":false})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json j;
  ASSERT_TRUE(json::Parse(reply.body, &j));
  EXPECT_EQ(j["success"], true) << reply.body;

  auto reqs = model_.Bodies();
  // Request 0 carries the prompt, and each later one carries the result of the call before it: the
  // result of call_1 is in reqs[1], that of call_2 in reqs[2].
  ASSERT_EQ(reqs.size(), 4u);
  std::vector<std::string> offered;
  for (auto& t : reqs[0]["tools"]) offered.push_back(t["function"]["name"]);
  for (const char* name : {"create_operator_session", "connect_operator_session", "list_operator_sessions",
                           "close_operator_session", "browser"}) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;
  }
  Json created;
  ASSERT_TRUE(json::Parse(ToolResult(reqs[1], "call_1"), &created)) << reqs[1].dump();
  EXPECT_EQ(created["success"], true);
  std::string id = created["session_id"];
  ASSERT_FALSE(id.empty());
  EXPECT_NE(ToolResult(reqs[2], "call_2").find("\"success\":true"), std::string::npos) << reqs[2].dump();
  // A provider that cannot list sessions fails only that tool call; the model gets the error as
  // the result and the chat goes on to its end.
  EXPECT_NE(
      ToolResult(reqs[3], "call_3").find("Could not list sessions: provider cdp does not support session listing"),
      std::string::npos)
      << reqs[3].dump();
  // The page recorded one click at exactly the requested point, so tool coordinates are the page's
  // own viewport coordinates.
  EXPECT_EQ(testing::Eval("e2e-agent", "clicks.join(' ')"), "30,40");

  Json st = Status();
  EXPECT_EQ(st["active_session"], (Json{{"id", id}, {"provider", "cdp"}, {"has_cdp", true}, {"cdp_connected", true}}));

  // A screenshot through the engine reaches the model as an image.
  model_.Push(Call("call_4", "browser", Json{{"action", "screenshot"}}));
  model_.Push(Call("call_5", "close_operator_session", Json{{"session_id", id}}));
  model_.Push(Say("closed"));
  reply = Send("POST", "/chat", R"({"message":"look and close","stream":false})");
  ASSERT_EQ(reply.status, 200);
  reqs = model_.Bodies();
  // Bodies keeps adding up over chats: 4 from the first and 3 from this one. The screenshot, asked
  // for in answer to reqs[4], is therefore in reqs[5].
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_NE(reqs[5].dump().find("data:image/png;base64,"), std::string::npos);
  EXPECT_NE(ToolResult(reqs[6], "call_5").find("Session " + id + " has been closed"), std::string::npos)
      << reqs[6].dump();
  EXPECT_FALSE(Status().contains("active_session"));

  // Under Quillmont: find a finished session, attach to it (resumed), drive
  // it through the service's command API and close it.
  testing::QuillmontFake quill(testing::SharedChromium());
  auto changed = Send("POST", "/config",
                      R"({"operator":{"browser_provider":"quillmont","quillmont":{"api_key":"qm-secret","base_url":")" +
                          quill.url() + R"("}}})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  // The new provider is in place as soon as the POST has answered, so no waiting is needed here,
  // unlike after start-up.
  EXPECT_EQ(Status()["provider_name"], "quillmont");
  model_.Push(Call("call_6", "list_operator_sessions", Json{{"status", "closed"}}));
  model_.Push(Call("call_7", "connect_operator_session", Json{{"session_id", "qm-0"}}));
  model_.Push(Call("call_8", "browser", Json{{"action", "key"}, {"text", "space"}}));
  model_.Push(Call("call_9", "close_operator_session", Json{{"session_id", "qm-0"}}));
  model_.Push(Say("all done"));
  reply = Send("POST", "/chat", R"({"message":"take over the old session","stream":false})");
  ASSERT_EQ(reply.status, 200);
  reqs = model_.Bodies();
  // Five more turns make 7 + 5 = 12. This chat starts at reqs[7], so the result of call_6 is in
  // reqs[8].
  ASSERT_EQ(reqs.size(), 12u);
  Json listed;
  ASSERT_TRUE(json::Parse(ToolResult(reqs[8], "call_6"), &listed));
  EXPECT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["sessions"][0]["id"], "qm-0");
  EXPECT_NE(ToolResult(reqs[9], "call_7").find("Connected to existing session qm-0"), std::string::npos)
      << reqs[9].dump();
  EXPECT_NE(ToolResult(reqs[10], "call_8").find("\"success\":true"), std::string::npos) << reqs[10].dump();
  // The command API takes the key's own value, so "space" is sent as a single blank.
  EXPECT_EQ(quill.Commands().back(), (Json{{"type", "key"}, {"params", {{"key", " "}}}}));
  EXPECT_NE(ToolResult(reqs[11], "call_9").find("Session qm-0 has been closed"), std::string::npos);

  // The change hook re-initialises the provider.
  changed = Send("POST", "/config", R"({"operator":{"browser_provider":"steel","steel":{"api_key":"k"}}})");
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(Status()["provider_name"], "steel");
  // Only the enabled flag is sent; the rest of the operator settings stay as they were.
  changed = Send("POST", "/config", R"({"operator":{"enabled":false}})");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(Status()["enabled"], false);
  EXPECT_EQ(Status()["provider_ready"], true);  // turning off keeps the provider
}

// Turning the operator off closes its browser sessions: their tabs are gone
// from the browser and none is reported active.
TEST_F(ServerTest, TurningTheOperatorOffClosesItsSessions) {
  ASSERT_TRUE(testing::WaitFor([&] { return Status().value("provider_ready", false); }));
  auto& chrome = testing::SharedChromium();
  // Asks the browser itself for its pages, so a tab left open shows up even if the operator has
  // forgotten the session.
  auto has_tab = [&](const std::string& id) {
    for (auto& p : chrome.Pages())
      if (json::GetString(p, "id") == id) return true;
    return false;
  };
  // Made directly and not through a chat, but under the configured agent's id, so that the status
  // reports it as the active session.
  auto made = CreateSessionWithData("e2e-agent", testing::DataURL("<title>left open?</title>"), false, "");
  ASSERT_TRUE(made.ok()) << made.error().message();
  // Under this provider the session id is the id of the browser's tab, which lets the test look it
  // up there.
  ASSERT_TRUE(has_tab(made->id));
  ASSERT_TRUE(Status().contains("active_session"));

  auto changed = Send("POST", "/config", R"({"operator":{"enabled":false}})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The tab may leave the browser's list a little after the POST has answered, so this check
  // polls, while the operator's own state is checked at once.
  EXPECT_TRUE(testing::WaitFor([&] { return !has_tab(made->id); })) << made->id;
  EXPECT_FALSE(Status().contains("active_session"));
  EXPECT_FALSE(getSession("e2e-agent"));
}

}  // namespace
}  // namespace tolvex::operator_
