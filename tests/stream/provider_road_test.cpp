// The road between the model providers and the client: real provider clients
// against a scripted server on loopback, the real parsers and the loop, as
// the client's event stream and the next request show it.
#include "stream/loop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "engine_test_util.h"
#include "mcp/executor.h"
#include "mcp/manager.h"
#include "mcp/route.h"
#include "mcp/section/section.h"
#include "providers/anthropic/client.h"
#include "providers/anthropic/parser.h"
#include "providers/gemini/client.h"
#include "providers/gemini/parser.h"
#include "providers/openai_compat/client.h"
#include "providers/openai_compat/parser.h"
#include "providers/responses/client.h"
#include "providers/responses/parser.h"
#include "stream/convert.h"
#include "stream/mcp_iface.h"
#include "stream/tool_route.h"

namespace tolvex::stream::testing {
namespace {

using V = std::vector<std::string>;

// {"key": k} -> {"key": k, "seen": true}
class LookupTool : public tools::Tool {
 public:
  std::string Name() const override { return "road_lookup"; }
  std::string DisplayName() const override { return "Lookup"; }
  std::string Description() const override { return "Looks a key up."; }
  Json InputSchema() const override { return Json{{"type", "object"}}; }
  Error Execute(const Context&, const Json& in, Json& result) override {
    result = Json{{"key", json::GetString(in, "key")}, {"seen", true}};
    return Error();
  }
};

V Blank(const V& datas) {
  V out;
  for (const auto& d : datas) {
    out.push_back("data: " + d);
    out.push_back("");
  }
  return out;
}

std::vector<Json> OfType(const std::string& body, const std::string& type) {
  std::vector<Json> out;
  for (const auto& e : Events(body)) {
    Json j;
    if (json::Parse(e, &j) && json::GetString(j, "type") == type) out.push_back(j);
  }
  return out;
}

class ProviderRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureTestConfig();
    static std::once_flag once;
    std::call_once(once, [] { tools::RegisterTool(std::make_shared<LookupTool>()); });
    SetRetryDelayUnitForTesting(std::chrono::milliseconds(1));
    auto cfg = *config::GetConfig().Stored();
    cfg.llm.max_turns = 0;
    cfg.llm.max_tokens = 100;
    cfg.llm.parallel_tools.reset();
    cfg.test_mode = false;
    config::GetConfig().Set(cfg);
    thread_ = store_.NewThread();
  }

  // The server's root address (the provider clients add their own paths).
  std::string Root() const {
    std::string u = server_.URL();
    return u.substr(0, u.find("/v1/stream"));
  }

  struct Run {
    Error err;
    std::string body;
  };
  Run Converse(Provider& provider, StreamProcessor& parser, const ToolDefinitions& defs,
               std::vector<Message> messages = {Message{"user", MessageContent("hi"), "", nullptr}}) {
    http::RecordingWriter w;
    const std::string model = "test-model";
    Run r;
    // The routes the request's capabilities would add.
    const Context ctx = routes_.empty() ? Context::Background() : WithToolRoutes(Context::Background(), routes_);
    r.err = UnifiedToolConversationWithContext({.ctx = ctx,
                                                .out = &w,
                                                .provider = &provider,
                                                .parser = &parser,
                                                .model = &model,
                                                .messages = std::move(messages),
                                                .tool_defs = &defs,
                                                .saver = store_.saver.get(),
                                                .thread_id = thread_,
                                                .request_id = "req_1"});
    r.body = w.body();
    return r;
  }

  QuietLog quiet_;
  ToolRouteList routes_;
  FakeModelServer server_;
  TestStore store_;
  std::string thread_;
};

std::string GeminiCalls(const std::vector<std::pair<std::string, std::string>>& calls) {
  std::string parts = "[";
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i) parts += ",";
    parts += R"({"functionCall":{"name":")" + calls[i].first + R"(","args":)" + calls[i].second + "}}";
  }
  return R"({"candidates":[{"content":{"parts":)" + parts +
         R"(],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":3,"totalTokenCount":8}})";
}

TEST_F(ProviderRoadTest, GeminiGetsTheAnswersToParallelCallsInOneEntry) {
  // Three calls in one model turn: Gemini refuses a next request whose
  // function responses are spread over several entries.
  server_.Push({200, Blank({GeminiCalls({{"road_lookup", R"({"key":"a"})"},
                                         {"road_lookup", R"({"key":"b"})"},
                                         {"road_lookup", R"({"key":"c"})"}})})});
  server_.Push(
      {200,
       Blank(
           {R"({"candidates":[{"content":{"parts":[{"text":"All three."}],"role":"model"},"finishReason":"STOP","index":0}]})"})});
  providers::GeminiProvider provider("gm-key", Root());
  GeminiStreamProcessor parser;
  Run r = Converse(provider, parser, tools::GetToolsForNames({"road_lookup"}));
  ASSERT_TRUE(r.err.ok()) << r.err.message();

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& contents = reqs[1]["contents"];
  ASSERT_EQ(contents.size(), 3u) << contents.dump();
  EXPECT_EQ(contents[0]["role"], "user");
  EXPECT_EQ(contents[1]["role"], "model");
  ASSERT_EQ(contents[1]["parts"].size(), 3u);
  EXPECT_EQ(contents[2]["role"], "user");
  const Json& answers = contents[2]["parts"];
  ASSERT_EQ(answers.size(), 3u) << contents.dump();
  V keys;
  for (const auto& p : answers) {
    EXPECT_EQ(p["functionResponse"]["name"], "road_lookup");
    keys.push_back(p["functionResponse"]["response"].value("key", ""));
  }
  EXPECT_EQ(keys, V({"a", "b", "c"})) << "in call order";
}

V GeminiTextReply(const std::string& text);

TEST_F(ProviderRoadTest, GeminiTextInFrontOfACallStaysInFrontOfIt) {
  // A chunk of text, then a chunk with the call and the finish reason: the
  // text and the call are one model turn, saved as one message in that
  // order, and sent back so in the loop's next request and in a later
  // request of the thread.
  server_.Push(
      {200,
       Blank(
           {R"({"candidates":[{"content":{"parts":[{"text":"Let me look."}],"role":"model"},"index":0}]})",
            R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"road_lookup","args":{"key":"k"}}}],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":3,"totalTokenCount":8}})"})});
  server_.Push(
      {200,
       Blank(
           {R"({"candidates":[{"content":{"parts":[{"text":"Found it."}],"role":"model"},"finishReason":"STOP","index":0}]})"})});
  providers::GeminiProvider provider("gm-key", Root());
  GeminiStreamProcessor parser;
  const ToolDefinitions defs = tools::GetToolsForNames({"road_lookup"});
  Run r = Converse(provider, parser, defs);
  ASSERT_TRUE(r.err.ok()) << r.err.message();

  auto rows = store_.Rows(thread_);
  ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
  EXPECT_EQ(rows[0].rfind(R"(assistant: [{"text":"Let me look.","type":"text"},{"display_name":)", 0), 0u) << rows[0];
  EXPECT_NE(rows[0].find(R"("name":"road_lookup")"), std::string::npos) << rows[0];
  EXPECT_EQ(rows[1].rfind(R"(user: [{"content":"{\"key\":\"k\",\"seen\":true}")", 0), 0u) << rows[1];
  EXPECT_EQ(rows[2], "assistant: Found it.");

  // The model turn as Gemini must see it: text then call, then the answer.
  auto model_turns = [](const Json& req) {
    V out;
    for (const auto& c : req["contents"]) {
      std::string parts;
      for (const auto& p : c["parts"]) {
        if (!parts.empty()) parts += ",";
        if (p.contains("text")) parts += "text:" + p["text"].get<std::string>();
        if (p.contains("functionCall")) parts += "call:" + p["functionCall"]["name"].get<std::string>();
        if (p.contains("functionResponse")) parts += "answer:" + p["functionResponse"]["name"].get<std::string>();
      }
      out.push_back(c["role"].get<std::string>() + " " + parts);
    }
    return out;
  };
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(model_turns(reqs[1]),
            (V{"user text:hi", "model text:Let me look.,call:road_lookup", "user answer:road_lookup"}));

  // The thread continued later: its stored messages make the same turns.
  auto stored = store_.saver->GetThreadMessages(thread_);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  std::vector<Message> history{Message{"user", MessageContent("hi"), "", nullptr}};
  for (const auto& m : *stored) {
    Message out;
    ASSERT_FALSE(ConvertDatabaseMessageToStreamMessageWithMetadata(m.role, *m.content, &*m.metadata, &out));
    history.push_back(std::move(out));
  }
  history.push_back(Message{"user", MessageContent("and now?"), "", nullptr});
  server_.Push({200, GeminiTextReply("Still k.")});
  GeminiStreamProcessor again;
  r = Converse(provider, again, defs, std::move(history));
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(model_turns(reqs[2]), (V{"user text:hi", "model text:Let me look.,call:road_lookup",
                                     "user answer:road_lookup", "model text:Found it.", "user text:and now?"}));
}

std::string ChatChunk(const std::string& delta, const std::string& finish = "null") {
  return R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta +
         R"(,"finish_reason":)" + finish + "}]}";
}

TEST_F(ProviderRoadTest, ChatCompletionsToolTurnKeepsItsUsage) {
  // The usage chunk (stream_options.include_usage) follows the finish chunk
  // of a tool-calling turn; the turn reads on to [DONE] to get it.
  V first = Blank(
      {ChatChunk(R"({"role":"assistant","content":""})"),
       ChatChunk(
           R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"road_lookup","arguments":"{\"key\":\"k\"}"}}]})"),
       ChatChunk("{}", "\"tool_calls\""),
       R"({"id":"c1","choices":[],"usage":{"prompt_tokens":33,"completion_tokens":4,"total_tokens":37}})"});
  first.push_back("data: [DONE]");
  V second =
      Blank({ChatChunk(R"({"role":"assistant","content":"Found it."})"), ChatChunk("{}", "\"stop\""),
             R"({"id":"c2","choices":[],"usage":{"prompt_tokens":50,"completion_tokens":3,"total_tokens":53}})"});
  second.push_back("data: [DONE]");
  server_.Push({200, first});
  server_.Push({200, second});
  FakeProvider provider(server_.URL());
  OpenAIProcessor parser;
  Run r = Converse(provider, parser, tools::GetToolsForNames({"road_lookup"}));
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  auto usage = OfType(r.body, "usage");
  ASSERT_EQ(usage.size(), 2u) << r.body;
  EXPECT_EQ(json::GetInt(usage[0], "input_tokens"), 33);
  EXPECT_EQ(json::GetInt(usage[0], "total_tokens"), 37);
  EXPECT_EQ(json::GetInt(usage[1], "input_tokens"), 50);
  // The tool still ran once, after the reply ended, and the second turn came.
  auto results = OfType(r.body, "tool_result");
  ASSERT_EQ(results.size(), 1u) << r.body;
  EXPECT_EQ(json::GetString(results[0], "content"), R"({"key":"k","seen":true})");
  EXPECT_EQ(server_.Calls(), 2);
  EXPECT_EQ(Types(r.body).back(), "done");
}

TEST_F(ProviderRoadTest, LineOverTheCapEndsTheTurnWithAnErrorEvent) {
  V lines = Blank({R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":1}}})",
                   R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                   R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Part"}})"});
  lines.push_back("data: " + std::string(3u << 20, 'x'));  // a line that never ends within the cap
  lines.push_back(R"(data: {"type":"message_stop"})");
  server_.Push({200, lines});
  FakeProvider provider(server_.URL());
  AnthropicProcessor parser;
  Run r = Converse(provider, parser, {});
  EXPECT_EQ(r.err.message(), "error reading stream: bufio.Scanner: token too long");
  auto errors = OfType(r.body, "error");
  ASSERT_EQ(errors.size(), 1u) << r.body.substr(0, 2000);
  EXPECT_EQ(json::GetString(errors[0], "content"), "error reading stream: bufio.Scanner: token too long");
  EXPECT_EQ(Types(r.body).back(), "error");
  EXPECT_TRUE(store_.Rows(thread_).empty());
}

// ---------------------------------------------------------------------------
// Tool names the Anthropic API cannot take.

std::string Q(const std::string& s) { return json::Marshal(Json(s)); }

V AnthropicCalls(const std::vector<std::pair<std::string, std::string>>& calls) {
  V d = {R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":9,"output_tokens":1}}})"};
  int i = 0;
  for (const auto& [name, args] : calls) {
    const std::string idx = std::to_string(i);
    d.push_back(R"({"type":"content_block_start","index":)" + idx +
                R"(,"content_block":{"type":"tool_use","id":"toolu_)" + idx + R"(","name":)" + Q(name) +
                R"(,"input":{}}})");
    d.push_back(R"({"type":"content_block_delta","index":)" + idx +
                R"(,"delta":{"type":"input_json_delta","partial_json":)" + Q(args) + "}}");
    d.push_back(R"({"type":"content_block_stop","index":)" + idx + "}");
    ++i;
  }
  d.push_back(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})");
  d.push_back(R"({"type":"message_stop"})");
  return Blank(d);
}

V AnthropicText(const std::string& text) {
  return Blank({R"({"type":"message_start","message":{"id":"msg_2","usage":{"input_tokens":9,"output_tokens":1}}})",
                R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + Q(text) + "}}",
                R"({"type":"content_block_stop","index":0})",
                R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})",
                R"({"type":"message_stop"})"});
}

bool NodeAvailable() { return std::system("node --version > /dev/null 2>&1") == 0; }

TEST_F(ProviderRoadTest, MCPToolsWithDottedNamesRunUnderTheirSanitisedNames) {
  if (!NodeAvailable()) GTEST_SKIP() << "node is not installed";
  // An MCP server whose tools are "read.file", "list.dir" and "list_dir":
  // the full names fs__read.file and fs__list.dir are not valid Anthropic
  // tool names, and fs__list.dir sanitises to the name fs__list_dir has.
  auto cfg = *config::GetConfig().Stored();
  cfg.section<mcp::MCPConfig>() = mcp::MCPConfig{};
  cfg.section<mcp::MCPConfig>()->enabled = true;
  config::GetConfig().Set(cfg);
  auto& manager = mcp::GetExternalServerManager();
  manager.SetHandshakeDelay(std::chrono::milliseconds(0));
  manager.SetStartTimeout(std::chrono::minutes(10));  // node starts slowly on a loaded machine
  const std::string script = std::string(TOLVEX_SOURCE_DIR) + "/tests/stream/named_tools_server.mjs";
  ASSERT_FALSE(manager.AddStdioServer("fs", {"node", script, "read.file", "list.dir", "list_dir"}, {}, true));
  struct Cleanup {
    ~Cleanup() {
      mcp::GetExternalServerManager().RemoveServer("fs");
      auto c = *config::GetConfig().Stored();
      c.section<mcp::MCPConfig>().reset();
      config::GetConfig().Set(c);
    }
  } cleanup;
  // The MCP capability's client, as the process's and in the request's route.
  auto client = mcp::MakeEngineClient();
  SetMCPClient(client);
  struct Unset {
    ~Unset() { SetMCPClient(nullptr); }
  } unset;
  routes_.Add(mcp::MakeMCPRoute(client));
  const ToolDefinitions defs = mcp::ConvertMCPToolsToToolDefinitions(mcp::GetEnabledMCPTools());
  ASSERT_EQ(defs.size(), 3u);

  // The model calls each tool by the name it was offered.
  server_.Push({200, AnthropicCalls({{"fs__read_file", R"({"path":"a.txt"})"},
                                     {"fs__list_dir", R"({"at":"plain"})"},
                                     {"fs__list_dir_2", R"({"at":"dotted"})"}})});
  server_.Push({200, AnthropicText("Done.")});
  providers::AnthropicProvider provider("sk-ant-test", Root());
  AnthropicProcessor parser;
  Run r = Converse(provider, parser, defs);
  ASSERT_TRUE(r.err.ok()) << r.err.message();

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  V offered;
  for (const auto& t : reqs[0]["tools"]) offered.push_back(t["name"]);
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, V({"fs__list_dir", "fs__list_dir_2", "fs__read_file"}));

  // Each call ran the tool it stands for, and the client sees the tools' names.
  auto results = OfType(r.body, "tool_result");
  ASSERT_EQ(results.size(), 3u) << r.body;
  // (an MCP text result is shown as its JSON text)
  EXPECT_EQ(json::GetString(results[0], "content"), R"("ran read.file with {\"path\":\"a.txt\"}")");
  EXPECT_EQ(json::GetString(results[1], "content"), R"("ran list_dir with {\"at\":\"plain\"}")");
  EXPECT_EQ(json::GetString(results[2], "content"), R"("ran list.dir with {\"at\":\"dotted\"}")");
  V used;
  for (const auto& u : OfType(r.body, "tool_use")) used.push_back(json::GetString(u, "tool_name"));
  EXPECT_EQ(used, V({"fs__read.file", "fs__list_dir", "fs__list.dir"}));

  // The next request names the earlier calls as they were offered.
  const Json& msgs = reqs[1]["messages"];
  ASSERT_GE(msgs.size(), 2u);
  V called;
  for (const auto& b : msgs[1]["content"])
    if (b["type"] == "tool_use") called.push_back(b["name"]);
  EXPECT_EQ(called, V({"fs__read_file", "fs__list_dir", "fs__list_dir_2"}));
  // The thread keeps the tools' own names.
  auto rows = store_.Rows(thread_);
  ASSERT_FALSE(rows.empty());
  EXPECT_NE(rows[0].find(R"("name":"fs__read.file")"), std::string::npos) << rows[0];
}

// ---------------------------------------------------------------------------
// Tool names outside a family's pattern, through each family's real client.

// {"key": k} -> {"key": k, "tool": <its own name>}
class NamedTool : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string DisplayName() const override { return "Named"; }
  std::string Description() const override { return "Answers with its name."; }
  Json InputSchema() const override { return Json{{"type", "object"}}; }
  Error Execute(const Context&, const Json& in, Json& result) override {
    result = Json{{"key", json::GetString(in, "key")}, {"tool", name_}};
    return Error();
  }

 private:
  std::string name_;
};

const std::string kHundred = "road_" + std::string(95, 'n');  // 100 bytes

using Calls = std::vector<std::pair<std::string, std::string>>;  // (name on the wire, arguments)

struct WireFamily {
  std::string name;
  std::function<std::unique_ptr<Provider>(const std::string& root)> provider;
  std::function<std::unique_ptr<StreamProcessor>()> parser;
  std::function<V(const Calls&)> calls;
  std::function<V(const std::string&)> text;
  std::function<V(const Json& request)> offered;
  std::map<std::string, std::string> wire;  // tool -> the name it is offered under
};

V ChatCallsReply(const Calls& calls) {
  std::string tc = "[";
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i) tc += ",";
    tc += R"({"index":)" + std::to_string(i) + R"(,"id":"call_)" + std::to_string(i) +
          R"(","type":"function","function":{"name":)" + Q(calls[i].first) + R"(,"arguments":)" + Q(calls[i].second) +
          "}}";
  }
  tc += "]";
  V out = Blank({ChatChunk(R"({"role":"assistant","content":null})"), ChatChunk(R"({"tool_calls":)" + tc + "}"),
                 ChatChunk("{}", "\"tool_calls\""),
                 R"({"id":"c1","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13}})"});
  out.push_back("data: [DONE]");
  return out;
}

V ChatTextReply(const std::string& text) {
  V out = Blank({ChatChunk(R"({"role":"assistant","content":)" + Q(text) + "}"), ChatChunk("{}", "\"stop\"")});
  out.push_back("data: [DONE]");
  return out;
}

V RespEvent(const std::string& type, const std::string& data) { return {"event: " + type, "data: " + data, ""}; }

V ResponsesCallsReply(const Calls& calls) {
  V out = RespEvent("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})");
  int n = 0;
  for (const auto& [name, args] : calls) {
    const std::string item = Q("fc_" + std::to_string(n));
    const std::string call = Q("call_" + std::to_string(n++));
    for (const char* kind : {"response.output_item.added", "response.output_item.done"}) {
      V ev =
          RespEvent(kind, R"({"type":")" + std::string(kind) + R"(","item":{"type":"function_call","id":)" + item +
                              R"(,"call_id":)" + call + R"(,"name":)" + Q(name) + R"(,"arguments":)" + Q(args) + "}}");
      out.insert(out.end(), ev.begin(), ev.end());
    }
  }
  V end = RespEvent("response.completed", R"({"type":"response.completed","response":{"id":"resp_1"}})");
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

V ResponsesTextReply(const std::string& text) {
  V out = RespEvent("response.created", R"({"type":"response.created","response":{"id":"resp_2"}})");
  for (const V& ev :
       {RespEvent("response.output_text.delta", R"({"type":"response.output_text.delta","delta":)" + Q(text) + "}"),
        RespEvent("response.completed", R"({"type":"response.completed","response":{"id":"resp_2"}})")})
    out.insert(out.end(), ev.begin(), ev.end());
  return out;
}

V GeminiTextReply(const std::string& text) {
  return Blank({R"({"candidates":[{"content":{"parts":[{"text":)" + Q(text) +
                R"(}],"role":"model"},"finishReason":"STOP","index":0}]})"});
}

std::vector<WireFamily> WireFamilies() {
  const std::string h64 = kHundred.substr(0, 64);
  std::vector<WireFamily> out;
  out.push_back({"anthropic",
                 [](const std::string& root) { return std::make_unique<providers::AnthropicProvider>("sk-ant", root); },
                 [] { return std::make_unique<AnthropicProcessor>(); },
                 AnthropicCalls,
                 AnthropicText,
                 [](const Json& req) {
                   V n;
                   for (const auto& t : req["tools"]) n.push_back(t["name"]);
                   return n;
                 },
                 {{"read.file", "read_file"}, {"a/b", "a_b"}, {kHundred, kHundred}}});
  out.push_back({"chat_completions",
                 [](const std::string& root) -> std::unique_ptr<Provider> {
                   return std::make_unique<providers::OpenAIProvider>("sk", root + "/v1", "OPENAI_API_KEY");
                 },
                 [] { return std::make_unique<OpenAIProcessor>(); },
                 ChatCallsReply,
                 ChatTextReply,
                 [](const Json& req) {
                   V n;
                   for (const auto& t : req["tools"]) n.push_back(t["function"]["name"]);
                   return n;
                 },
                 {{"read.file", "read_file"}, {"a/b", "a_b"}, {kHundred, h64}}});
  out.push_back(
      {"responses",
       [](const std::string& root) { return std::make_unique<providers::OpenAIResponsesProvider>("sk", root + "/v1"); },
       [] { return std::make_unique<OpenAIResponsesProcessor>(); },
       ResponsesCallsReply,
       ResponsesTextReply,
       [](const Json& req) {
         V n;
         for (const auto& t : req["tools"]) n.push_back(t["name"]);
         return n;
       },
       {{"read.file", "read_file"}, {"a/b", "a_b"}, {kHundred, h64}}});
  out.push_back({"gemini",
                 [](const std::string& root) { return std::make_unique<providers::GeminiProvider>("gm", root); },
                 [] { return std::make_unique<GeminiStreamProcessor>(); },
                 [](const Calls& calls) { return Blank({GeminiCalls(calls)}); },
                 GeminiTextReply,
                 [](const Json& req) {
                   V n;
                   for (const auto& t : req["tools"][0]["functionDeclarations"]) n.push_back(t["name"]);
                   return n;
                 },
                 {{"read.file", "read.file"}, {"a/b", "a_b"}, {kHundred, h64}}});
  return out;
}

TEST_F(ProviderRoadTest, ResponsesCallCutByTheTokenLimitIsAnsweredAsNotRun) {
  // Two calls, the second cut by max_output_tokens inside its arguments: the
  // first runs, the second is answered as not run (the client sees its end),
  // and the chained request answers both.
  V first = ResponsesCallsReply({{"road_lookup", R"({"key":"k"})"}});
  first.resize(first.size() - 3);  // without its response.completed
  for (
      const V& ev :
      {RespEvent(
           "response.output_item.added",
           R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"road_lookup","arguments":"","status":"in_progress"}})"),
       RespEvent("response.function_call_arguments.delta",
                 R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{\"ke"})"),
       RespEvent(
           "response.incomplete",
           R"({"type":"response.incomplete","response":{"id":"resp_1","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})")})
    first.insert(first.end(), ev.begin(), ev.end());
  server_.Push({200, first});
  server_.Push({200, ResponsesTextReply("ok")});
  providers::OpenAIResponsesProvider provider("sk", Root() + "/v1");
  OpenAIResponsesProcessor parser;
  Run r = Converse(provider, parser, tools::GetToolsForNames({"road_lookup"}));
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  const std::string not_run =
      "Error: not run: the reply was cut off (max_output_tokens) before the arguments of this call were complete";
  std::map<std::string, std::string> shown;
  for (const auto& e : OfType(r.body, "tool_result"))
    shown[json::GetString(e, "tool_id")] = json::GetString(e, "content");
  EXPECT_EQ(shown, (std::map<std::string, std::string>{{"call_0", R"({"key":"k","seen":true})"}, {"call_1", not_run}}));

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["previous_response_id"], "resp_1");
  const Json& input = reqs[1]["input"];
  ASSERT_EQ(input.size(), 2u) << input.dump();
  EXPECT_EQ(input[0]["call_id"], "call_0");
  EXPECT_EQ(input[1]["type"], "function_call_output");
  EXPECT_EQ(input[1]["call_id"], "call_1");
  EXPECT_EQ(input[1]["output"], not_run);
  auto rows = store_.Rows(thread_);
  ASSERT_EQ(rows.size(), 4u) << ::testing::PrintToString(rows);
  EXPECT_NE(rows[2].find(not_run), std::string::npos) << rows[2];
}

TEST_F(ProviderRoadTest, ToolNamesOutsideAFamilysPatternWorkInEveryFamily) {
  // The request offers "read.file", "a/b" and a name of 100 bytes (as an
  // MCP server may name its tools). Each family offers them under names its
  // API accepts, the model calls them by those names, and the tools run;
  // the client and the thread see the tools' own names.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const std::string& n : {std::string("read.file"), std::string("a/b"), kHundred})
      tools::RegisterTool(std::make_shared<NamedTool>(n));
  });
  const V names = {"read.file", "a/b", kHundred};
  const ToolDefinitions defs = tools::GetToolsForNames(names);
  ASSERT_EQ(defs.size(), 3u);
  for (const WireFamily& f : WireFamilies()) {
    SCOPED_TRACE(f.name);
    thread_ = store_.NewThread();
    const int before = server_.Calls();
    server_.Push({200, f.calls({{f.wire.at("read.file"), R"({"key":"r"})"},
                                {f.wire.at("a/b"), R"({"key":"s"})"},
                                {f.wire.at(kHundred), R"({"key":"h"})"}})});
    server_.Push({200, f.text("Done.")});
    auto provider = f.provider(Root());
    auto parser = f.parser();
    Run r = Converse(*provider, *parser, defs);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(Types(r.body).back(), "done") << r.body;

    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), static_cast<size_t>(before + 2));
    V offered = f.offered(reqs[before]);
    V want;
    for (const auto& n : names) want.push_back(f.wire.at(n));
    EXPECT_EQ(offered, want);

    // Each call ran its own tool; the client sees the tools' names.
    V used, ran;
    for (const auto& u : OfType(r.body, "tool_use")) used.push_back(json::GetString(u, "tool_name"));
    EXPECT_EQ(used, names);
    for (const auto& res : OfType(r.body, "tool_result")) ran.push_back(json::GetString(res, "content"));
    EXPECT_EQ(ran, V({R"({"key":"r","tool":"read.file"})", R"({"key":"s","tool":"a/b"})",
                      R"({"key":"h","tool":")" + kHundred + R"("})"}));
    // The thread keeps the tools' own names.
    auto rows = store_.Rows(thread_);
    ASSERT_FALSE(rows.empty());
    for (const auto& n : names) EXPECT_NE(rows[0].find(R"("name":")" + n + "\""), std::string::npos) << rows[0];
    EXPECT_EQ(rows.back(), "assistant: Done.");
    // The next request names the earlier calls as they were offered.
    const std::string next = reqs[before + 1].dump();
    if (f.name != "responses") {  // (that one continues the earlier response and sends only the outputs)
      for (const auto& n : names) EXPECT_NE(next.find(Q(f.wire.at(n))), std::string::npos) << next;
    }
  }
}

}  // namespace
}  // namespace tolvex::stream::testing
