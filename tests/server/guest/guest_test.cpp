// Callers without the API key through the whole server: real start-up with
// every capability that brings tools (tasks, file store, memory, MCP with
// server-everything when it is installed, the browser operator, the agent
// network, subscriptions), AGENT_API_KEY set, and a scripted model that
// obeys "USE_TOOL:<name> <json>" and records what each request offered it.
// The model's embedding endpoint gives every text the same vector, so every
// stored memory matches every query.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "mcp/manager.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "chat/handler.h"
#include "server/routes.h"
#include "server/server_test_util.h"
#include "support/server/live_server.h"
#include "server/state.h"
#include "stream/message.h"
#include "tools/tool.h"
#include "support/model_stream.h"

namespace tolvex::server {
namespace {

using chat::SetChatFollowUpDelaysForTesting;
using chat::WaitForChatBackgroundTasks;
using json::Json;

constexpr const char* kKey = "owner-key-7";

using test_support::Chunk;

std::string EverythingPath() {
  return std::string(TOLVEX_SOURCE_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
bool EverythingInstalled() { return ::access(EverythingPath().c_str(), R_OK) == 0; }

// The scripted model: chat completions and Ollama embeddings on one port.
class FakeModel {
 public:
  FakeModel() : server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    server_.Start();
  }
  ~FakeModel() { server_.Stop(); }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

  // The chat request whose last message is the user's `text`.
  Json RequestFor(const std::string& text) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& b : chats_) {
      const Json& m = b["messages"];
      if (!m.empty() && m.back().value("role", "") == "user" && m.back()["content"].is_string() &&
          m.back()["content"].get<std::string>().find(text) != std::string::npos) {
        return b;
      }
    }
    return Json();
  }
  int Embeddings() const { return embeddings_.load(); }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Json body = Json::parse(r.body, nullptr, false);
    if (r.path == "/api/embeddings") {
      ++embeddings_;
      json::SendJSON(w, 200, Json{{"embedding", {1.0, 0.0, 0.0, 0.0}}});
      return;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      chats_.push_back(body);
    }
    const Json msgs = body.is_object() && body.contains("messages") ? body["messages"] : Json::array();
    const Json last = msgs.empty() ? Json::object() : msgs.back();
    const std::string content = last["content"].is_string() ? last["content"].get<std::string>() : "";
    std::string out;
    const size_t at = content.find("USE_TOOL:");
    if (last.value("role", "") == "user" && at != std::string::npos) {
      const size_t p = at + 9;
      const size_t sp = content.find(' ', p);
      const std::string name = content.substr(p, sp == std::string::npos ? std::string::npos : sp - p);
      const std::string args = sp == std::string::npos ? "{}" : content.substr(sp + 1);
      Json call{
          {"index", 0}, {"id", "call_1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
      out += Chunk(Json{{"id", "c1"}, {"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}});
      out += Chunk(Json{{"id", "c1"},
                        {"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "tool_calls"}}}}});
    } else {
      const std::string reply = last.value("role", "") == "tool" ? "Tool said: " + content : "ok";
      out += Chunk(Json{{"id", "c1"}, {"choices", {{{"index", 0}, {"delta", {{"content", reply}}}}}}});
      out += Chunk(
          Json{{"id", "c1"}, {"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}}}});
    }
    out += "data: [DONE]\n\n";
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Write(out);
  }

  std::mutex mu_;
  std::vector<Json> chats_;
  std::atomic<int> embeddings_{0};
  http::Server server_;
};

// Each registered tool, and whether a guest's chat is offered it. An owner's
// chat is offered every one of them (the configuration lists them all).
struct ToolRow {
  const char* name;
  bool guest;
};
const ToolRow kToolTable[] = {
    {"get_time", true},
    {"ping", true},
    {"wait", true},
    {"send_notification", true},
    {"generate_test_image", true},
    {"generate_test_pdf", true},
    {"document_search", true},
    {"recall", true},
    {"analyze_image_url", false},  // fetches any address it is given
    {"config_set", false},
    {"create_task", false},
    {"list_tasks", false},
    {"get_task", false},
    {"update_task", false},
    {"delete_task", false},
    {"execute_task", false},
    {"list_files", false},
    {"get_file", false},
    {"delete_file", false},
    {"search_files", false},
    {"browser", false},
    {"create_operator_session", false},
    {"connect_operator_session", false},
    {"list_operator_sessions", false},
    {"close_operator_session", false},
    {"high_quality_screenshot", false},
    {"mcp_webhooks_list", false},
    {"subscribe", false},
    {"subscriptions_list", false},
    {"update_subscription", false},
    {"unsubscribe", false},
    {"call_agent", false},
    {"delegate_task", false},
    {"check_delegated_task", false},
    {"get_agent_activity", false},
    {"list_available_agents", false},
};

struct Live {
  TempDir dir;
  FakeModel model;
  test_support::RunningServer running;
  int port = 0;
};

Live& L() {
  static Live* live = [] {
    auto* l = new Live();
    static std::string dir = l->dir.path();
    std::atexit([] {
      mcp::GetExternalServerManager().Shutdown();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    Json tool_names = Json::array();
    for (const auto& row : kToolTable) tool_names.push_back(row.name);
    Json servers = Json::array();
    if (EverythingInstalled()) {
      servers.push_back(Json{{"name", "everything"},
                             {"type", "stdio"},
                             {"command", {"node", EverythingPath()}},
                             {"args", {"stdio"}},
                             {"enabled", true}});
    }
    Json cfg = {{"agent",
                 {{"id", "agent-guest"},
                  {"name", "Guest Test"},
                  {"llm",
                   {{"provider", "ollama"},
                    {"model", "m"},
                    {"tools", tool_names},
                    {"builtin_tools",
                     {{{"type", "web_search_20250305"}, {"name", "web_search"}},
                      {{"type", "computer_20250124"}, {"name", "computer"}}}}}},
                  {"memory",
                   {{"enabled", true},
                    {"embedding_provider", "ollama"},
                    {"ollama_url", l->model.BaseURL()},
                    {"min_similarity", 0.5}}},
                  {"filesystem", {{"enabled", true}}},
                  {"tasks", {{"enabled", true}}},
                  {"operator", {{"enabled", true}}},
                  {"agents", {{"enabled", true}}},
                  {"mcp", {{"enabled", true}, {"servers", servers}}}}}};
    l->dir.Write("agent-config.json", cfg.dump(2));
    test_support::UseDataDir(l->dir.path());
    ::setenv("OLLAMA_BASE_URL", l->model.BaseURL().c_str(), 1);
    ::setenv("AGENT_API_KEY", kKey, 1);
    mcp::GetExternalServerManager().SetHandshakeDelay(std::chrono::milliseconds(0));
    SetChatFollowUpDelaysForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                    std::chrono::milliseconds(0));
    l->running = test_support::StartServerOrAbort(l->dir.path());
    l->port = l->running.port;
    return l;
  }();
  return *live;
}

http::SimpleResponse Chat(const Json& body, bool owner) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(L().port) + "/chat";
  req.body = body.dump();
  req.timeout = std::chrono::seconds(60);
  req.headers.Set("Content-Type", "application/json");
  if (owner) req.headers.Set("X-API-Key", kKey);
  auto r = http::Fetch(Context::Background(), req);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : http::SimpleResponse{};
}

// A captured (non-streamed) chat reply.
Json ChatJSON(const std::string& message, bool owner, const std::string& thread_id = "") {
  Json body{{"message", message}, {"stream", false}};
  if (!thread_id.empty()) body["thread_id"] = thread_id;
  auto r = Chat(body, owner);
  EXPECT_EQ(r.status, 200) << r.body;
  Json j = Json::parse(r.body, nullptr, false);
  EXPECT_TRUE(j.is_object() && j.value("success", false)) << r.body;
  return j;
}

std::set<std::string> OfferedTools(const Json& request) {
  std::set<std::string> out;
  if (!request.is_object() || !request.contains("tools")) return out;
  for (const auto& t : request["tools"]) out.insert(t["function"]["name"].get<std::string>());
  return out;
}

// The result of the tool call in a captured reply's messages.
std::string ToolResultText(const Json& reply) {
  for (const auto& m : reply["messages"]) {
    if (!m["content"].is_array()) continue;
    for (const auto& b : m["content"]) {
      if (b.value("type", "") == "tool_result") return b.dump();
    }
  }
  return "";
}

bool EverythingConnected() {
  for (const auto& t : mcp::GetExternalServerManager().GetTools()) {
    if (t.server_name == "everything") return true;
  }
  return false;
}

class GuestChat : public ::testing::Test {
 protected:
  void SetUp() override {
    L();
    if (EverythingInstalled()) {
      for (int i = 0; i < 300 && !EverythingConnected(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(EverythingConnected());
    }
  }
  void TearDown() override { WaitForChatBackgroundTasks(); }
};

TEST_F(GuestChat, ToolsOfferedToGuestsAndOwners) {
  ChatJSON("which tools do owners get", true);
  ChatJSON("which tools do guests get", false);
  const auto owner = OfferedTools(L().model.RequestFor("which tools do owners get"));
  const auto guest = OfferedTools(L().model.RequestFor("which tools do guests get"));
  for (const auto& row : kToolTable) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(owner.count(row.name)) << "the owner is offered every configured tool";
    EXPECT_EQ(guest.count(row.name) > 0, row.guest);
  }
  // Every tool the server registered has a row: a new tool takes a decision.
  for (const auto& d : tools::DefaultRegistry().ListTools()) {
    EXPECT_TRUE(
        std::any_of(std::begin(kToolTable), std::end(kToolTable), [&](const ToolRow& r) { return d.name == r.name; }))
        << d.name << " is registered but not in the table";
  }
  // External MCP tools: the owner's, never a guest's.
  size_t mcp_tools = 0;
  for (const auto& name : owner) {
    if (name.find("__") == std::string::npos) continue;
    ++mcp_tools;
    EXPECT_EQ(guest.count(name), 0u) << name;
  }
  if (EverythingInstalled()) {
    EXPECT_GT(mcp_tools, 0u);
  }
}

TEST_F(GuestChat, GuestCannotCallWhatItWasNotOffered) {
  // The model obeys the text and calls the tool anyway: the engine refuses a
  // guest's call of a withheld tool, built-in computer tool included.
  struct Case {
    const char* tool;
    const char* args;
    bool owner;
    bool refused;
  };
  const Case cases[] = {
      {"list_tasks", "{}", false, true},
      {"computer", R"({"action":"screenshot"})", false, true},
      {"list_tasks", "{}", true, false},
      {"computer", R"({"action":"screenshot"})", true, false},  // runs, and finds no browser session
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.owner ? " owner" : " guest"));
    const Json reply = ChatJSON(std::string("USE_TOOL:") + c.tool + " " + c.args, c.owner);
    const std::string result = ToolResultText(reply);
    ASSERT_FALSE(result.empty()) << reply.dump();
    const std::string refusal = std::string("tool '") + c.tool + "' not found";
    EXPECT_EQ(result.find(refusal) != std::string::npos, c.refused) << result;
  }
}

TEST_F(GuestChat, RecallAndMemoriesStayWithOwners) {
  // An owner's thread and an owner's memory that every query matches.
  const Json owner_thread = ChatJSON("The vault combination is alpha-4417, keep it safe", true);
  auto mem = L().running.prepared->state->memory.Get();
  ASSERT_NE(mem, nullptr);
  ASSERT_FALSE(mem->StoreMemories(
      {stream::MakeJson(Json{{"content", "Vault combination: alpha-4417"}, {"importance", 0.9}, {"category", "fact"}})},
      owner_thread["thread_id"].get<std::string>(), ""));
  WaitForChatBackgroundTasks();

  // An owner's recall finds both.
  const Json owner_recall = ChatJSON(R"(USE_TOOL:recall {"query":"alpha-4417"})", true);
  const std::string owner_result = ToolResultText(owner_recall);
  EXPECT_NE(owner_result.find(owner_thread["thread_id"].get<std::string>()), std::string::npos) << owner_result;
  EXPECT_NE(owner_result.find("Vault combination: alpha-4417"), std::string::npos) << owner_result;

  // A guest's recall finds its own thread's text and nothing else.
  const Json guest = ChatJSON("My parrot is called Zebedee and likes alpha-4417 crackers", false);
  const std::string guest_thread = guest["thread_id"].get<std::string>();
  const Json own = ChatJSON(R"(USE_TOOL:recall {"query":"Zebedee"})", false, guest_thread);
  EXPECT_NE(ToolResultText(own).find(guest_thread), std::string::npos) << ToolResultText(own);
  const Json other = ChatJSON(R"(USE_TOOL:recall {"query":"vault combination"})", false, guest_thread);
  const std::string other_result = ToolResultText(other);
  EXPECT_EQ(other_result.find("vault"), std::string::npos) << other_result;
  EXPECT_EQ(other_result.find("Vault"), std::string::npos) << other_result;
  EXPECT_EQ(other_result.find(owner_thread["thread_id"].get<std::string>()), std::string::npos) << other_result;
  EXPECT_NE(other_result.find(R"(\"memories_count\":0)"), std::string::npos) << other_result;

  // The memory block: in an owner's prompt, never in a guest's; and a
  // guest's chat neither looks memories up nor learns from what it says.
  WaitForChatBackgroundTasks();
  ChatJSON("Tell me what you know about the vault please", true);
  WaitForChatBackgroundTasks();
  const Json owner_req = L().model.RequestFor("Tell me what you know about the vault please");
  EXPECT_NE(owner_req["messages"].back()["content"].get<std::string>().find("alpha-4417"), std::string::npos)
      << owner_req["messages"].back().dump();

  const int embeddings_before = L().model.Embeddings();
  ChatJSON("Tell me what you know about the vault, guest here", false);
  WaitForChatBackgroundTasks();
  const Json guest_req = L().model.RequestFor("guest here");
  ASSERT_TRUE(guest_req.is_object());
  EXPECT_EQ(guest_req.dump().find("alpha-4417"), std::string::npos) << guest_req["messages"].back().dump();
  EXPECT_EQ(L().model.Embeddings(), embeddings_before) << "a guest's chat reached the memory store";
}

TEST_F(GuestChat, ReflectionInsightsStayWithOwners) {
  const config::AgentConfig saved = config::GetConfig().Get();
  config::AgentConfig cfg = saved;
  if (!cfg.reflection) cfg.reflection.emplace();
  cfg.reflection->enabled = true;
  config::GetConfig().Set(cfg);
  ASSERT_TRUE(
      L().running.prepared->state->db
          ->Exec("INSERT INTO memories (id, content, summary, thread_id, category, metadata) VALUES "
                 "('refl-1', 'The owner keeps the spare key under the mat', '', 'reflection_1', 'insight', '{}')")
          .ok());
  ChatJSON("What have you learnt lately, owner asking", true);
  ChatJSON("What have you learnt lately, guest asking", false);
  config::GetConfig().Set(saved);
  auto system = [](const std::string& marker) {
    const Json req = L().model.RequestFor(marker);
    return req.is_object() ? req["messages"][0]["content"].get<std::string>() : std::string();
  };
  EXPECT_NE(system("owner asking").find("spare key under the mat"), std::string::npos);
  const std::string guest = system("guest asking");
  ASSERT_FALSE(guest.empty());
  EXPECT_EQ(guest.find("spare key"), std::string::npos) << guest;
  EXPECT_EQ(guest.find("Self-Reflection Insights"), std::string::npos) << guest;
}

}  // namespace
}  // namespace tolvex::server
