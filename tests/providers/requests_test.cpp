// What each client sends: path, headers and body, to a local server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "env.h"
#include "fake_server.h"
#include "operator/section/section.h"
#include "platform/log.h"
#include "providers/anthropic/client.h"
#include "providers/gemini/client.h"
#include "providers/openai_compat/client.h"
#include "providers/responses/client.h"

namespace tolvex::providers {
namespace {

using testing::Captured;
using testing::Conversation;
using testing::FakeServer;
using testing::SetLLM;
using testing::TimeTool;
using J = nlohmann::json;

// Sends through `provider` and returns what the server received; the body is
// read to its end and closed.
Captured Send(FakeServer& srv, stream::Provider& provider, std::vector<stream::Message> msgs,
              const stream::ToolDefinitions& tools = {}, const stream::BuiltinTools& builtins = {},
              std::vector<std::string>* log_lines = nullptr) {
  log::SetSinkForTesting([log_lines](std::string_view line) {
    if (log_lines) log_lines->emplace_back(line);
  });
  auto body = provider.GetRawStream(Context::Background(), msgs, tools, builtins);
  log::SetSinkForTesting(nullptr);
  EXPECT_TRUE(body.ok()) << body.error().message();
  if (body.ok()) {
    std::string line;
    while ((*body)->ReadLine(&line)) {
    }
    (*body)->Close();
  }
  return srv.Last();
}

const std::string kSchema = R"({"properties":{"zone":{"type":"string"}},"type":"object"})";

TEST(Requests, Anthropic) {
  FakeServer srv;
  SetLLM("claude-sonnet-4-5", 100, 0.5);
  AnthropicProvider p("sk-ant-secret", srv.URL());
  std::vector<std::string> logs;
  Captured c = Send(srv, p, Conversation(), TimeTool(), {}, &logs);
  EXPECT_EQ(c.method, "POST");
  EXPECT_EQ(c.target, "/v1/messages");
  EXPECT_EQ(c.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(c.headers.Get("X-API-Key"), "sk-ant-secret");
  EXPECT_EQ(c.headers.Get("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(c.headers.Has("anthropic-beta"));
  EXPECT_EQ(
      c.body,
      R"({"model":"claude-sonnet-4-5","max_tokens":100,"messages":[{"role":"user","content":"What time is it?"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"Checking."},{"type":"tool_use","id":"call_1","name":"get_time","input":{"zone":"UTC"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"12:00"}]}],)"
      R"("system":"Be brief.\n\n)" +
          std::string(kParallelToolsPrompt) +
          R"(","stream":true,"temperature":0.5,"tools":[{"name":"get_time","description":"Current time","input_schema":)" +
          kSchema + R"(}],"cache_control":{"type":"ephemeral"}})");
  for (const auto& l : logs) EXPECT_EQ(l.find("sk-ant-secret"), std::string::npos) << l;
}

TEST(Requests, AnthropicSystemToolsAndBuiltins) {
  FakeServer srv;
  AnthropicProvider p("k", srv.URL());
  using config::BuiltinToolConfig;

  // No tools: no "tools", no paragraph, no beta header; no temperature when absent.
  SetLLM("claude-opus-4-5", 4000, -1);
  std::vector<stream::Message> two_systems = {{"system", stream::MessageContent("first"), "", nullptr},
                                              {"user", stream::MessageContent("hi"), "", nullptr},
                                              {"system", stream::MessageContent("second"), "", nullptr}};
  Captured c = Send(srv, p, two_systems);
  EXPECT_EQ(
      c.body,
      R"({"model":"claude-opus-4-5","max_tokens":4000,"messages":[{"role":"user","content":"hi"}],"system":"second","stream":true,"cache_control":{"type":"ephemeral"}})");
  EXPECT_FALSE(c.headers.Has("anthropic-beta"));

  // Built-ins only: the paragraph alone; web search without user_location; fetch beta flag.
  BuiltinToolConfig search;
  search.type = "web_search_20250305";
  search.name = "web_search";
  search.max_uses = 5;
  search.user_location = config::UserLocationConfig{"approximate", "Paris", "", "FR", ""};
  BuiltinToolConfig fetch;
  fetch.type = "web_fetch_20250910";
  fetch.name = "web_fetch";
  fetch.citations = config::CitationsConfig{true};
  fetch.max_content_tokens = 0;
  fetch.allowed_domains = {"a.example"};
  c = Send(srv, p, {{"user", stream::MessageContent("hi"), "", nullptr}}, {}, {search, fetch});
  EXPECT_EQ(
      c.body,
      R"({"model":"claude-opus-4-5","max_tokens":4000,"messages":[{"role":"user","content":"hi"}],"system":")" +
          std::string(kParallelToolsPrompt) +
          R"(","stream":true,"tools":[{"max_uses":5,"name":"web_search","type":"web_search_20250305"},)"
          R"({"allowed_domains":["a.example"],"citations":{"enabled":true},"max_content_tokens":0,"name":"web_fetch","type":"web_fetch_20250910"}],"cache_control":{"type":"ephemeral"}})");
  EXPECT_EQ(c.headers.Get("anthropic-beta"), "web-fetch-2025-09-10");

  // A computer entry anywhere decides the beta flag; sizes from the entry, the operator, the defaults.
  testing::EditConfig([](config::AgentConfig& cfg) {
    cfg.llm.parallel_tools = config::ParallelToolsConfig{false, 10};
    if (!cfg.section<operator_::OperatorConfig>())
      cfg.section<operator_::OperatorConfig>() = operator_::OperatorConfig{};
    cfg.section<operator_::OperatorConfig>()->display_width = 1600;
    cfg.section<operator_::OperatorConfig>()->display_height = 0;
  });
  BuiltinToolConfig computer;
  computer.type = "computer_20251124";
  computer.name = "computer";
  computer.display_width_px = 1280;
  BuiltinToolConfig computer2;
  computer2.type = "computer";
  computer2.name = "computer";
  computer2.display_number = 2;
  c = Send(srv, p, {{"user", stream::MessageContent("hi"), "", nullptr}}, {}, {fetch, computer, computer2});
  EXPECT_EQ(c.headers.Get("anthropic-beta"), "computer-use-2025-11-24");
  J body = J::parse(c.body);
  EXPECT_FALSE(body.contains("system")) << "parallel tools disabled";
  EXPECT_EQ(
      body["tools"][1].dump(),
      R"({"display_height_px":768,"display_number":1,"display_width_px":1280,"name":"computer","type":"computer_20251124"})");
  EXPECT_EQ(
      body["tools"][2].dump(),
      R"({"display_height_px":768,"display_number":2,"display_width_px":1600,"name":"computer","type":"computer"})");
  testing::EditConfig([](config::AgentConfig& cfg) { cfg.section<operator_::OperatorConfig>().reset(); });
  c = Send(srv, p, {{"user", stream::MessageContent("hi"), "", nullptr}}, {}, {computer2});
  EXPECT_EQ(
      J::parse(c.body)["tools"][0].dump(),
      R"({"display_height_px":768,"display_number":2,"display_width_px":1024,"name":"computer","type":"computer"})");
  EXPECT_EQ(c.headers.Get("anthropic-beta"), "computer-use-2025-11-24");
  SetLLM("claude-sonnet-4-5", 10, -1);
  c = Send(srv, p, {{"user", stream::MessageContent("hi"), "", nullptr}}, {}, {computer2});
  EXPECT_EQ(c.headers.Get("anthropic-beta"), "computer-use-2025-01-24");
}

TEST(Requests, AnthropicRepairsToolUseWithoutInputAndSanitisesTools) {
  FakeServer srv;
  SetLLM("claude-sonnet-4-5", 10, -1);
  AnthropicProvider p("k", srv.URL());
  stream::ContentBlock call;
  call.type = "tool_use";
  call.id = "t1";
  call.name = "ping";
  std::vector<stream::Message> msgs = {
      {"assistant", stream::MessageContent(std::vector<stream::ContentBlock>{call}), "", nullptr},
      {"assistant", stream::MessageContent::Generic(J::array({J{{"type", "tool_use"}, {"id", "t2"}, {"name", "n"}}})),
       "", nullptr}};
  auto tools = std::vector<tools::ToolDefinition>{tools::ToolDefinition::Make(
      "my.tool/v2", "", "d",
      J{{"oneOf", J::array({J{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}}})}})};
  log::SetSinkForTesting([](std::string_view) {});
  auto body = p.GetRawStream(Context::Background(), msgs, tools, {});
  log::SetSinkForTesting(nullptr);
  ASSERT_TRUE(body.ok()) << body.error().message();
  (*body)->Close();
  J sent = J::parse(srv.Last().body);
  EXPECT_EQ(sent["messages"][0]["content"][0]["input"], J::object());
  EXPECT_EQ(sent["messages"][1]["content"][0]["input"], J::object());
  ASSERT_TRUE(msgs[0].content.Blocks()[0].input) << "the caller's block keeps the repair";
  EXPECT_EQ(sent["tools"][0]["name"], "my_tool_v2");
  EXPECT_EQ(sent["tools"][0]["input_schema"].dump(), R"({"properties":{"a":{"type":"string"}},"type":"object"})");
}

TEST(Requests, OpenAIResponsesFirstAndChainedTurns) {
  FakeServer srv;
  SetLLM("gpt-5", 100, 0.5);
  OpenAIResponsesProvider p("sk-openai", srv.URL() + "/v1");
  Captured c = Send(srv, p, Conversation(), TimeTool());
  EXPECT_EQ(c.target, "/v1/responses");
  EXPECT_EQ(c.headers.Get("Authorization"), "Bearer sk-openai");
  EXPECT_EQ(c.headers.Get("Content-Type"), "application/json");
  const std::string tools =
      R"("tools":[{"description":"Current time","name":"get_time","parameters":)" + kSchema + R"(,"type":"function"}])";
  EXPECT_EQ(
      c.body,
      R"({"model":"gpt-5","input":[{"content":"What time is it?","role":"user","type":"message"},)"
      R"({"content":"Checking.","role":"assistant","type":"message"},)"
      R"({"arguments":"{\"zone\":\"UTC\"}","call_id":"call_1","id":"call_1","name":"get_time","type":"function_call"},)"
      R"({"call_id":"call_1","output":"12:00","type":"function_call_output"}],)" +
          tools + R"(,"stream":true,"instructions":"Be brief.","reasoning":{"effort":"medium"}})");

  p.SetPreviousResponseID("resp_1");
  c = Send(srv, p, Conversation(), TimeTool());
  EXPECT_EQ(
      c.body,
      R"({"model":"gpt-5","input":[{"call_id":"call_1","output":"12:00","type":"function_call_output"}],)" + tools +
          R"(,"previous_response_id":"resp_1","stream":true,"instructions":"Be brief.","reasoning":{"effort":"medium"}})");

  // A chain id but no tool output: the full input without previous_response_id.
  c = Send(srv, p, {{"user", stream::MessageContent("hi"), "", nullptr}});
  EXPECT_EQ(
      c.body,
      R"({"model":"gpt-5","input":[{"content":"hi","role":"user","type":"message"}],"stream":true,"reasoning":{"effort":"medium"}})");

  // A per-request copy starts without a chain.
  auto copy = p.NewRequestCopy();
  EXPECT_EQ(copy->GetPreviousResponseID(), "");
  EXPECT_EQ(copy->BaseURL(), p.BaseURL());
}

TEST(Requests, OpenAIResponsesItems) {
  SetLLM("gpt-5", 100, -1);
  testing::EditConfig([](config::AgentConfig& cfg) { cfg.section<operator_::OperatorConfig>().reset(); });
  OpenAIResponsesProvider p("k", "http://unused");
  using stream::ContentBlock;
  ContentBlock text{"text", "see", std::nullopt, "", "", nullptr, "", "", nullptr, false};
  ContentBlock img_url{
      "image", "",   stream::ContentSource{"url", "image/png", "", "http://i", ""}, "", "", nullptr, "", "",
      nullptr, false};
  ContentBlock img_b64{
      "image", "",   stream::ContentSource{"base64", "image/png", "QUJD", "", ""}, "", "", nullptr, "", "",
      nullptr, false};
  ContentBlock result{"tool_result", "", std::nullopt, "", "", nullptr, "", "c9", nullptr, false};
  result.content = stream::MakeJson(J::array(
      {J{{"type", "text"}, {"text", "shot"}},
       J{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "SU1H"}}}}}));
  ContentBlock computer{"tool_use", "", std::nullopt, "cu1", "computer", nullptr, "", "", nullptr, false};
  computer.input = stream::MakeJson(J{{"action", "scroll"}, {"coordinate", {5, 6}}, {"scroll_direction", "up"}});
  ContentBlock key{"tool_use", "", std::nullopt, "cu2", "computer", nullptr, "", "", nullptr, false};
  key.input = stream::MakeJson(J{{"action", "key"}, {"text", "ctrl + shift+a"}});
  ContentBlock click{"tool_use", "", std::nullopt, "cu3", "computer", nullptr, "", "", nullptr, false};
  click.input = stream::MakeJson(J{{"action", "left_click"}});
  std::vector<stream::Message> msgs = {
      {"user", stream::MessageContent(std::vector<ContentBlock>{img_url}), "", nullptr},
      {"user", stream::MessageContent(std::vector<ContentBlock>{result, text, img_b64}), "", nullptr},
      {"assistant", stream::MessageContent(std::vector<ContentBlock>{text, computer, key, click}), "r", nullptr},
      {"user", stream::MessageContent(""), "", nullptr},
  };
  config::BuiltinToolConfig comp;
  comp.type = "computer";
  comp.name = "computer";
  comp.display_height_px = 900;
  config::BuiltinToolConfig other;
  other.type = "computer_20250124";
  other.name = "computer";
  auto req = p.BuildRequest(msgs, {}, {comp, other});
  ASSERT_TRUE(req.ok());
  J body = J::parse(req->body);
  EXPECT_EQ(body["tools"].dump(),
            R"([{"display_height":900,"display_width":1024,"environment":"browser","type":"computer"}])");
  EXPECT_EQ(
      body["input"].dump(),
      R"([{"call_id":"c9","output":{"image_url":"data:image/png;base64,SU1H","type":"computer_screenshot"},"type":"computer_call_output"},)"
      R"({"content":[{"text":"see","type":"input_text"},{"detail":"auto","image_url":"data:image/png;base64,QUJD","type":"input_image"}],"role":"user","type":"message"},)"
      R"({"content":"see","role":"assistant","type":"message"},)"
      R"({"actions":[{"scroll_x":0,"scroll_y":-100,"type":"scroll","x":5,"y":6}],"call_id":"cu1","status":"completed","type":"computer_call"},)"
      R"({"actions":[{"keys":["ctrl","shift","a"],"type":"keypress"}],"call_id":"cu2","status":"completed","type":"computer_call"},)"
      R"({"actions":[{"button":"left","type":"click"}],"call_id":"cu3","status":"completed","type":"computer_call"}])");
}

TEST(Requests, GeminiBodyPathAndKeyHeader) {
  FakeServer srv;
  SetLLM("gemini-2.5-flash", 100, 0.5);
  GeminiProvider p("AIza-secret", srv.URL());
  std::vector<std::string> logs;
  Captured c = Send(srv, p, Conversation(), TimeTool(), {config::BuiltinToolConfig{}}, &logs);
  EXPECT_EQ(c.target, "/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
  EXPECT_EQ(c.headers.Get("x-goog-api-key"), "AIza-secret");
  EXPECT_EQ(
      c.body,
      R"({"contents":[{"role":"user","parts":[{"text":"What time is it?"}]},)"
      R"({"role":"model","parts":[{"text":"Checking."},{"functionCall":{"name":"get_time","args":{"zone":"UTC"}}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"get_time","response":{"result":"12:00"}}}]}],)"
      R"("system_instruction":{"role":"","parts":[{"text":"Be brief."}]},)"
      R"("generationConfig":{"temperature":0.5,"maxOutputTokens":100},)"
      R"("tools":[{"functionDeclarations":[{"name":"get_time","description":"Current time","parameters":)" +
          kSchema + "}]}]}");
  for (const auto& l : logs) EXPECT_EQ(l.find("AIza-secret"), std::string::npos) << l;

  // No tools, no length, no temperature; an empty block list is skipped.
  SetLLM("gemini-2.5-flash", 0, -1);
  c = Send(srv, p,
           {{"user", stream::MessageContent(std::vector<stream::ContentBlock>{}), "", nullptr},
            {"user", stream::MessageContent("x"), "", nullptr}});
  EXPECT_EQ(c.body, R"({"contents":[{"role":"user","parts":[{"text":"x"}]}],"generationConfig":{}})");

  // The model name cannot change the path.
  SetLLM("../../x?y=1", 0, -1);
  c = Send(srv, p, {{"user", stream::MessageContent("x"), "", nullptr}});
  EXPECT_EQ(c.target.rfind("/v1beta/models/", 0), 0u) << c.target;
  EXPECT_EQ(c.target.find("?y=1"), std::string::npos) << c.target;
}

TEST(Requests, GeminiSchemaCleaning) {
  J schema = J::parse(R"({"$schema":"x","type":"object","properties":{"examples":{"type":"string"},
     "a":{"type":"string","examples":["e"]},"b":{"anyOf":[{"type":"object","examples":[1]},"plain",[{"examples":1}]]}}})");
  J clean = CleanSchemaForGemini(schema);
  EXPECT_EQ(
      clean.dump(),
      R"({"properties":{"a":{"type":"string"},"b":{"anyOf":[{"type":"object"},"plain",[{"examples":1}]]}},"type":"object"})");
  EXPECT_TRUE(schema.contains("$schema")) << "the tool's own schema is untouched";
  EXPECT_EQ(CleanSchemaForGemini(J()).dump(), "{}");
}

// ---------------------------------------------------------------------------
// Chat completions: one row per vendor sent over the wire.

struct VendorRow {
  const char* provider;
  std::shared_ptr<OpenAICompatibleProvider> (*make)(const std::string& base);
  const char* path_prefix;
};

template <class T>
std::shared_ptr<OpenAICompatibleProvider> Make(const std::string& base, const char* var, const char* key) {
  return MakeCompatProvider<T>(key, base, var);
}

TEST(Requests, ChatCompletionsPerVendor) {
  FakeServer srv;
  SetLLM("llama-3.3-70b", 100, 0.5);
  const std::string expected =
      R"({"model":"llama-3.3-70b","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"What time is it?"},)"
      R"({"role":"assistant","content":"Checking.","tool_calls":[{"function":{"arguments":"{\"zone\":\"UTC\"}","name":"get_time"},"id":"call_1","type":"function"}]},)"
      R"({"role":"tool","content":"12:00","tool_call_id":"call_1"}],"max_tokens":100,"temperature":0.5,"stream":true,"stream_options":{"include_usage":true},)"
      R"("tools":[{"type":"function","function":{"name":"get_time","description":"Current time","parameters":)" +
      kSchema + "}}]}";
  struct Row {
    const char* name;
    std::shared_ptr<OpenAICompatibleProvider> p;
    const char* path;
    const char* auth;
  };
  const std::string b = srv.URL();
  const Row rows[] = {
      {"cerebras", Make<CerebrasProvider>(b + "/v1", "CEREBRAS_API_KEY", "k1"), "/v1/chat/completions", "Bearer k1"},
      {"fireworks", Make<FireworksProvider>(b + "/inference/v1", "FIREWORKS_API_KEY", "k2"),
       "/inference/v1/chat/completions", "Bearer k2"},
      {"groq", Make<GroqProvider>(b + "/openai/v1", "GROQ_API_KEY", "k3"), "/openai/v1/chat/completions", "Bearer k3"},
      {"mistral", Make<MistralProvider>(b + "/v1", "MISTRAL_API_KEY", "k4"), "/v1/chat/completions", "Bearer k4"},
      {"moonshot", Make<MoonshotProvider>(b + "/v1", "MOONSHOT_API_KEY", "k5"), "/v1/chat/completions", "Bearer k5"},
      {"novita", Make<NovitaProvider>(b + "/v3/openai", "NOVITA_API_KEY", "k6"), "/v3/openai/chat/completions",
       "Bearer k6"},
      {"ollama", Make<OllamaProvider>(b + "/v1", "OLLAMA_BASE_URL", ""), "/v1/chat/completions", ""},
      {"together", Make<TogetherProvider>(b + "/v1", "TOGETHER_API_KEY", "k7"), "/v1/chat/completions", "Bearer k7"},
      {"venice", Make<VeniceProvider>(b + "/api/v1", "VENICE_API_KEY", "k8"), "/api/v1/chat/completions", "Bearer k8"},
      {"xai", Make<XAIProvider>(b + "/v1", "XAI_API_KEY", "k9"), "/v1/chat/completions", "Bearer k9"},
      {"zai", Make<ZAIProvider>(b + "/api/paas/v4", "ZAI_API_KEY", ""), "/api/paas/v4/chat/completions", ""},
  };
  for (const Row& r : rows) {
    Captured c = Send(srv, *r.p, Conversation(), TimeTool());
    EXPECT_EQ(c.target, r.path) << r.name;
    EXPECT_EQ(c.headers.Get("Authorization"), r.auth) << r.name;
    EXPECT_EQ(c.headers.Has("Authorization"), std::string(r.auth) != "") << r.name;
    EXPECT_EQ(c.body, expected) << r.name;
  }
}

TEST(Requests, VeniceStripsToolsForUncensoredModel) {
  FakeServer srv;
  SetLLM("Venice-Uncensored", 100, -1);
  auto p = MakeCompatProvider<VeniceProvider>("k", srv.URL() + "/api/v1", "VENICE_API_KEY");
  config::BuiltinToolConfig search;
  search.type = "web_search";
  search.name = "web_search";
  Captured c = Send(srv, *p, {{"user", stream::MessageContent("hi"), "", nullptr}}, TimeTool(), {search});
  EXPECT_FALSE(J::parse(c.body).contains("tools")) << c.body;
}

TEST(Requests, ErrorsCarryStatusAndBodyAndNeverTheKey) {
  FakeServer srv;
  SetLLM("m", 10, -1);
  struct Row {
    std::shared_ptr<stream::Provider> p;
    int status;
    std::string want;
  };
  const std::string body = R"({"error":{"type":"overloaded_error"}})";
  std::vector<Row> rows = {
      {std::make_shared<AnthropicProvider>("sekrit", srv.URL()), 529, "Anthropic API error: 529 - " + body},
      {std::make_shared<OpenAIResponsesProvider>("sekrit", srv.URL()), 429,
       "OpenAI Responses API error: 429 - " + body},
      {std::make_shared<GeminiProvider>("sekrit", srv.URL()), 400, "Gemini API error: 400 - " + body},
      {MakeCompatProvider<GroqProvider>("sekrit", srv.URL(), "GROQ_API_KEY"), 401,
       "GROQ_API_KEY API error: 401 - " + body},
  };
  for (auto& r : rows) {
    srv.Reply(r.status, body);
    std::vector<stream::Message> msgs = {{"user", stream::MessageContent("hi"), "", nullptr}};
    std::vector<std::string> logs;
    log::SetSinkForTesting([&](std::string_view l) { logs.emplace_back(l); });
    auto res = r.p->GetRawStream(Context::Background(), msgs, {}, {});
    log::SetSinkForTesting(nullptr);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), r.want);
    for (const auto& l : logs) EXPECT_EQ(l.find("sekrit"), std::string::npos) << l;
  }

  // Without a key nothing is sent.
  size_t before = srv.Requests().size();
  std::vector<stream::Message> msgs;
  EXPECT_EQ(AnthropicProvider("", srv.URL()).GetRawStream(Context::Background(), msgs, {}, {}).error().message(),
            "ANTHROPIC_API_KEY not set");
  EXPECT_EQ(GeminiProvider("", srv.URL()).GetRawStream(Context::Background(), msgs, {}, {}).error().message(),
            "GEMINI_API_KEY not set");
  log::SetSinkForTesting([](std::string_view) {});
  EXPECT_EQ(OpenAIResponsesProvider("", srv.URL()).GetRawStream(Context::Background(), msgs, {}, {}).error().message(),
            "OPENAI_API_KEY not set");
  EXPECT_EQ(MakeCompatProvider<GroqProvider>("", "", "GROQ_API_KEY")
                ->GetRawStream(Context::Background(), msgs, {}, {})
                .error()
                .message(),
            "GROQ_API_KEY not set");
  log::SetSinkForTesting(nullptr);
  EXPECT_EQ(srv.Requests().size(), before);

  // Transport failure and a malformed base URL.
  log::SetSinkForTesting([](std::string_view) {});
  auto refused = AnthropicProvider("k", "http://127.0.0.1:1").GetRawStream(Context::Background(), msgs, {}, {});
  EXPECT_EQ(refused.error().message().rfind("error calling Anthropic API: ", 0), 0u) << refused.error().message();
  auto bad = MakeCompatProvider<GroqProvider>("k", "not a url", "GROQ_API_KEY")
                 ->GetRawStream(Context::Background(), msgs, {}, {});
  EXPECT_EQ(bad.error().message().rfind("error creating request: ", 0), 0u) << bad.error().message();
  log::SetSinkForTesting(nullptr);
}

TEST(Requests, BodyIsStreamedAndCancelledThroughTheContext) {
  FakeServer srv;
  SetLLM("m", 10, -1);
  srv.ReplyAndHang("data: {\"type\":\"message_start\"}\n\n");
  AnthropicProvider p("k", srv.URL());
  std::vector<stream::Message> msgs = {{"user", stream::MessageContent("hi"), "", nullptr}};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  log::SetSinkForTesting([](std::string_view) {});
  auto body = p.GetRawStream(ctx, msgs, {}, {});
  log::SetSinkForTesting(nullptr);
  ASSERT_TRUE(body.ok()) << body.error().message();
  std::string line;
  ASSERT_TRUE((*body)->ReadLine(&line));
  EXPECT_EQ(line, "data: {\"type\":\"message_start\"}");
  cancel();
  while ((*body)->ReadLine(&line)) {
  }
  EXPECT_TRUE(srv.WaitClientGone(std::chrono::seconds(10)));
}

TEST(Requests, FireworksCachedTokensHeader) {
  FakeServer srv;
  SetLLM("m", 10, -1);
  auto p = MakeCompatProvider<FireworksProvider>("k", srv.URL(), "FIREWORKS_API_KEY");
  std::vector<stream::Message> msgs = {{"user", stream::MessageContent("hi"), "", nullptr}};
  srv.Reply(200, "data: [DONE]\n\n", {{"fireworks-cached-prompt-tokens", "1200"}});
  Send(srv, *p, msgs);
  EXPECT_EQ(p->GetLastCachedTokens(), 1200);
  srv.Reply(200, "data: [DONE]\n\n", {{"fireworks-cached-prompt-tokens", "0"}});
  Send(srv, *p, msgs);
  srv.Reply(200, "data: [DONE]\n\n", {{"fireworks-cached-prompt-tokens", "12x"}});
  Send(srv, *p, msgs);
  srv.Reply(200, "data: [DONE]\n\n");
  Send(srv, *p, msgs);
  EXPECT_EQ(p->GetLastCachedTokens(), 1200);
}

}  // namespace
}  // namespace tolvex::providers
