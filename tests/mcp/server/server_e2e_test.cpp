// The whole server with real MCP peers: start-up connects the configured
// servers (our fixture over stdio, server-everything over stdio, our
// fixture over HTTP), the MCP routes list them, and a chat whose scripted
// model asks for "USE_TOOL:<name> <json>" runs the tool through the engine.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mcp/manager.h"
#include "mcp/mcp_test_util.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "server/routes.h"
#include "server/startup.h"
#include "support/model_server.h"
#include "support/server/live_server.h"

namespace tolvex::mcp {
namespace {

// What the one shared server needs for the whole run. The object is created once and never
// deleted, so its destructors do not run; the exit handler in Server() stops the peers and removes
// the directory instead.
struct Live {
  std::string dir;
  // A user message "USE_TOOL:<name> <json>" gets that tool call.
  test_support::ModelServer model{test_support::UseToolRule};
  std::unique_ptr<testing::HTTPPeer> web;
  test_support::ScopedEnv env;  // what the server was started with (it runs to the end)
  test_support::RunningServer running;
  int port = 0;
};

// Starts things in order of dependency: the HTTP fixture first, because its port goes into the
// config, then the config file, the environment and the manager's timings, and the server last.
// Returns null when the fixture or the server fails to start.
Live* StartLive() {
  auto* l = new Live();
  l->web = testing::StartFixtureHTTP();
  if (!l->web) return nullptr;
  // mkdtemp replaces the X's in place, so it needs a writable buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-mcp-e2e-XXXXXX").string();
  l->dir = ::mkdtemp(tmpl.data());
  // Three servers are enabled and "off" is not, which is where the expected count of 3 in the
  // tests comes from. The two stdio entries differ in shape: "fx" has no type and passes its
  // script in args, while "everything" names the type and carries the script inside command.
  Json cfg = {
      {"agent",
       {{"id", "agent-e2e"},
        {"name", "E2E"},
        {"llm", {{"provider", "ollama"}, {"model", "m"}, {"tools", Json::array()}}},
        {"mcp",
         {{"enabled", true},
          {"servers", Json::array({Json{{"name", "fx"},
                                        {"command", {"node"}},
                                        {"args", {testing::FixturePath(), "stdio"}},
                                        {"enabled", true}},
                                   Json{{"name", "everything"},
                                        {"type", "stdio"},
                                        {"command", {"node", testing::EverythingPath()}},
                                        {"args", {"stdio"}},
                                        {"enabled", true}},
                                   Json{{"name", "web"}, {"type", "http"}, {"url", l->web->URL()}, {"enabled", true}},
                                   Json{{"name", "off"}, {"url", "http://127.0.0.1:1/mcp"}, {"enabled", false}}})}}}}}};
  std::ofstream(l->dir + "/agent-config.json") << cfg.dump(2);
  test_support::UseDataDir(l->env, l->dir);
  l->env.Set("OLLAMA_BASE_URL", l->model.URL());
  l->env.Set("AGENT_API_KEY", std::nullopt);
  GetExternalServerManager().SetHandshakeDelay(std::chrono::milliseconds(0));
  GetExternalServerManager().SetStartTimeout(std::chrono::minutes(10));  // node starts slowly under load
  // A short interval, since the test that kills "fx" waits for it to come back.
  GetExternalServerManager().SetRetryInterval(std::chrono::milliseconds(200));
  auto running = test_support::StartServer(l->dir);
  if (!running.ok()) return nullptr;
  l->running = std::move(*running);
  l->port = l->running.port;
  return l;
}

// The static initialiser runs once, so the first caller starts the server and later tests share
// it, along with any state earlier tests left behind.
Live& Server() {
  static Live* live = [] {
    // Static because the function given to atexit cannot capture; it can reach this pointer only
    // through static storage. It may be null after a failed start, hence the checks in the
    // handler.
    static Live* l = StartLive();
    // Children go with the test process.
    std::atexit([] {
      GetExternalServerManager().Shutdown();
      if (l && l->web) l->web->Kill();
      // With an error code, a failed removal does not throw out of the exit handler.
      std::error_code ec;
      if (l && !l->dir.empty()) std::filesystem::remove_all(l->dir, ec);
    });
    return l;
  }();
  if (!live) {
    ADD_FAILURE() << "server did not start";
    // A recorded failure alone would let the code go on to dereference null.
    std::abort();
  }
  return *live;
}

// Sends one request to the shared server, starting it if needed. A transport failure is recorded
// as a test failure and yields a default response, so the caller carries on; an HTTP error status
// is returned like any other.
http::SimpleResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                          std::chrono::seconds timeout = std::chrono::seconds(60)) {
  http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(Server().port) + target;
  req.body = body;
  req.timeout = timeout;
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  auto r = http::Fetch(Context::Background(), req);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : http::SimpleResponse{};
}

std::vector<std::string> Names(const Json& list, const char* key) {
  std::vector<std::string> out;
  if (list.is_array()) {
    for (const auto& t : list) out.push_back(t.value(key, ""));
  }
  return out;
}

// Used as a polling condition, so a body that does not parse counts as "not yet" instead of
// throwing.
bool AllConnected() {
  auto r = Call("GET", "/mcp/external/servers");
  Json j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.value("count", 0) == 3;
}

// The chat events of a streamed reply.
std::vector<Json> Events(const std::string& body) {
  // Takes the text between "data: " and the end of its line: for a line `data: {"type":"x"}` at 0
  // the newline is at 18, so 12 characters are parsed from offset 6. The search resumes at the
  // newline, so a "data: " inside a payload is not taken for an event. A last line without a
  // newline is read to the end of the body and ends the loop. Payloads that are not JSON objects
  // are dropped.
  std::vector<Json> out;
  size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    size_t end = body.find('\n', pos);
    Json j = Json::parse(body.substr(pos + 6, end - pos - 6), nullptr, false);
    if (j.is_object()) out.push_back(j);
    pos = end;
  }
  return out;
}

std::vector<Json> OfType(const std::vector<Json>& events, const std::string& type) {
  std::vector<Json> out;
  for (const auto& e : events) {
    if (e.value("type", "") == type) out.push_back(e);
  }
  return out;
}

class MCPServerE2E : public ::testing::Test {
 protected:
  // The skip returns from here, so nothing is started without the node peers. The wait is repeated
  // before each test because an earlier one may have taken a server down; time spent in the
  // requests comes on top of the 30 s of sleeps.
  void SetUp() override {
    SKIP_WITHOUT_PEERS();
    Server();
    ASSERT_TRUE(testing::Eventually(AllConnected, 30000));
  }
};

TEST_F(MCPServerE2E, RoutesListServersAndTools) {
  Json servers = Json::parse(Call("GET", "/mcp/external/servers").body);
  // The comparison is sensitive to order: the expected list is the enabled servers in the reverse
  // of their config order.
  EXPECT_EQ(servers["servers"], Json::parse(R"(["web","everything","fx"])"));
  EXPECT_EQ(servers["success"], true);

  Json tools = Json::parse(Call("GET", "/mcp/tools").body);
  auto names = Names(tools["tools"], "name");
  ASSERT_EQ(tools["count"].get<size_t>(), names.size());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const auto& n : names) {
    // Every full name is the server's name, two underscores and the tool's own name; the disabled
    // "off" must add none.
    EXPECT_TRUE(n.rfind("fx__", 0) == 0 || n.rfind("web__", 0) == 0 || n.rfind("everything__", 0) == 0) << n;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "everything__echo"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "web__progress"), names.end());
  // The record's display_name is the tool's own name, not its title.
  for (const auto& t : tools["tools"]) {
    if (t["name"] == "fx__echo") {
      EXPECT_EQ(t["display_name"], "echo");
    }
  }

  // The filter leaves the HTTP fixture's tools, so this number has to follow the fixture's tool
  // list.
  Json only = Json::parse(Call("GET", "/mcp/tools?server=web").body);
  EXPECT_EQ(only["count"], 14);
  // An unknown server is no error: the reply is a success with a null list, not an empty array.
  Json none = Json::parse(Call("GET", "/mcp/tools?server=nobody").body);
  EXPECT_EQ(none, Json::parse(R"({"count":0,"success":true,"tools":null})"));

  Json ext = Json::parse(Call("GET", "/mcp/external/tools").body);
  EXPECT_EQ(ext["count"].get<size_t>(), names.size());
  EXPECT_EQ(ext["tools"][0].value("full_name", ""), names[0]);

  Json status = Json::parse(Call("GET", "/mcp/status").body);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["tools_count"].get<size_t>(), names.size());
  EXPECT_EQ(status["external_servers"]["count"], 3);

  for (const char* path : {"/mcp/tools", "/mcp/status", "/mcp/external/servers", "/mcp/external/tools"}) {
    auto r = Call("POST", path);
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.body, "Method not allowed\n") << path;
  }
}

TEST_F(MCPServerE2E, ChatRunsToolsOverStdioAndHTTPWithProgress) {
  // HTTP server with progress.
  auto r = Call("POST", "/chat", Json{{"message", R"(USE_TOOL:web__progress {"steps":2})"}, {"stream", true}}.dump());
  ASSERT_EQ(r.status, 200);
  auto events = Events(r.body);
  auto progress = OfType(events, "tool_stream");
  ASSERT_GE(progress.size(), 2u) << r.body;
  // With two steps, "step 1" is the report from halfway, so finding it shows that progress is
  // passed on and not just the final result.
  bool saw_half = false;
  for (const auto& p : progress)
    saw_half = saw_half || (p.value("event", "") == "progress" && p.value("content", "") == "step 1");
  EXPECT_TRUE(saw_half) << r.body;
  auto results = OfType(events, "tool_result");
  ASSERT_EQ(results.size(), 1u) << r.body;
  // The engine writes the tool's value as JSON text.
  EXPECT_EQ(results[0].value("content", ""), "\"progress done\"");

  // server-everything over stdio.
  r = Call("POST", "/chat",
           Json{{"message", R"(USE_TOOL:everything__echo {"message":"hello peers"})"}, {"stream", true}}.dump());
  results = OfType(Events(r.body), "tool_result");
  ASSERT_EQ(results.size(), 1u) << r.body;
  EXPECT_NE(results[0].value("content", "").find("hello peers"), std::string::npos) << r.body;

  // Our fixture over stdio: a JSON text comes back as its value; isError is
  // an error result.
  r = Call("POST", "/chat", Json{{"message", R"(USE_TOOL:fx__add {"a":2,"b":40})"}, {"stream", false}}.dump());
  Json reply = Json::parse(r.body);
  EXPECT_EQ(reply["success"], true) << r.body;
  // The message holds only 2 and 40, so "42" must come from the tool's answer.
  EXPECT_NE(reply.value("response", "").find("42"), std::string::npos) << r.body;
  r = Call("POST", "/chat", Json{{"message", "USE_TOOL:fx__fail {}"}, {"stream", true}}.dump());
  results = OfType(Events(r.body), "tool_result");
  ASSERT_EQ(results.size(), 1u) << r.body;
  EXPECT_EQ(results[0].value("content", ""), "Error: boom happened");
  EXPECT_EQ(results[0].value("is_error", false), true);
}

TEST_F(MCPServerE2E, ADeadServerLeavesAndComesBack) {
  // The child's process id tells a restarted server from one that never went away.
  int before = GetExternalServerManager().StdioPid("fx");
  ASSERT_GT(before, 0);
  auto r = Call("POST", "/chat", Json{{"message", "USE_TOOL:fx__die {}"}, {"stream", false}}.dump());
  EXPECT_EQ(r.status, 200);
  // Back under a new child, and its tools work again.
  EXPECT_TRUE(testing::Eventually(
      [before] {
        int now = GetExternalServerManager().StdioPid("fx");
        // The pid must be positive and new, the tool registered again and all three servers
        // connected; any one of these alone could hold while the restart is still under way.
        return now > 0 && now != before && GetExternalServerManager().GetTool("fx__echo") && AllConnected();
      },
      30000));
  r = Call("POST", "/chat", Json{{"message", R"(USE_TOOL:fx__echo {"text":"again"})"}, {"stream", true}}.dump());
  auto results = OfType(Events(r.body), "tool_result");
  ASSERT_EQ(results.size(), 1u) << r.body;
  EXPECT_EQ(results[0].value("content", ""), "\"Echo: again\"");
}

}  // namespace
}  // namespace tolvex::mcp

namespace tolvex::mcp {
namespace {

// The same request is sent twice with the test header, which Call cannot set: a tool treated as a
// write gets a simulated result, and one treated as a read gives its real one.
TEST_F(MCPServerE2E, TestModeSimulatesWritesAndRunsReads) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(Server().port) + "/chat";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("X-Test-Mode", "true");
  req.timeout = std::chrono::seconds(60);
  req.body = Json{{"message", R"(USE_TOOL:fx__echo {"text":"w"})"}, {"stream", true}}.dump();
  auto r = http::Fetch(Context::Background(), req);
  ASSERT_TRUE(r.ok());
  auto results = OfType(Events(r->body), "tool_result");
  ASSERT_EQ(results.size(), 1u) << r->body;
  EXPECT_NE(results[0].value("content", "").find("[TEST] MCP tool 'fx__echo' write blocked in test mode (simulated)"),
            std::string::npos)
      << r->body;
  // Only the body changes; the header stays, so the real "info" result was produced in test mode.
  req.body = Json{{"message", "USE_TOOL:fx__get_info {}"}, {"stream", true}}.dump();
  r = http::Fetch(Context::Background(), req);
  ASSERT_TRUE(r.ok());
  results = OfType(Events(r->body), "tool_result");
  ASSERT_EQ(results.size(), 1u) << r->body;
  EXPECT_EQ(results[0].value("content", ""), "\"info\"");
}

TEST_F(MCPServerE2E, CancellingAChatCancelsItsMCPCall) {
  // Asks the fixture directly through the manager, so its counters can be read while the chat is
  // still streaming. A failed or empty answer becomes "?", which matches no expected count and
  // lets a poll try again.
  auto ask = [](const char* tool) {
    auto n = GetExternalServerManager().CallTool(Context::Background(), tool, Json::object());
    return n.ok() && n->content.is_array() && !n->content.empty() ? n->content[0].value("text", "") : "?";
  };
  auto count = [&] { return ask("fx__cancelled_count"); };
  // The count is compared with its earlier value, not with a fixed number: "0" before means "1" is
  // expected after the cancel.
  std::string before = count();
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(Server().port) + "/chat";
  req.headers.Set("Content-Type", "application/json");
  req.timeout = std::chrono::seconds(60);
  req.body = Json{{"message", R"(USE_TOOL:fx__slow {"ms":30000})"}, {"stream", true}}.dump();
  // The response is read line by line here, because the request id and the first events are needed
  // while the tool is still running.
  auto resp = http::Do(Context::Background(), req);
  ASSERT_TRUE(resp.ok());
  std::string id = resp->headers.Get("X-Request-ID");
  ASSERT_FALSE(id.empty());
  // Wait until the tool runs on the server, then cancel the request.
  std::string line, body;
  // Lines are kept as they are read, so that the events can be parsed later from the whole reply.
  while (resp->body->ReadLine(&line)) {
    body += line + "\n";
    if (line.find("\"type\":\"tool_use\"") != std::string::npos) break;
  }
  // The tool_use event alone does not show that the call has reached the fixture, so the cancel
  // waits until the fixture itself reports one running call. The 30 s asked of the tool keep it
  // busy meanwhile.
  ASSERT_TRUE(testing::Eventually([&] { return ask("fx__running_count") == "1"; }, 30000));
  auto c = Call("POST", "/requests/" + id + "/cancel");
  EXPECT_EQ(c.status, 200) << c.body;
  while (resp->body->ReadLine(&line)) body += line + "\n";
  // The stream was read to its end after the cancel: the cancelled call must still close with
  // exactly one result.
  auto results = OfType(Events(body), "tool_result");
  ASSERT_EQ(results.size(), 1u) << body;
  EXPECT_NE(results[0].value("content", "").find("cancelled"), std::string::npos) << body;
  // The server was told and the same child goes on serving.
  EXPECT_TRUE(testing::Eventually([&] { return count() == std::to_string(std::stoi(before) + 1); }));
}

}  // namespace
}  // namespace tolvex::mcp
