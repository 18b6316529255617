// Vendor, base-URL and model-name rules of the chat-completions client, and
// the vendor table of the constructors.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "env.h"
#include "platform/log.h"
#include "providers/openai_compat/client.h"
#include "providers/common/translators.h"
#include "support/scoped_env.h"

namespace tolvex::providers {
namespace {

using J = nlohmann::json;
using stream::ContentBlock;
using stream::Message;
using stream::MessageContent;

// These checks call the name rules directly, with no request built. Spellings such as
// Kimi-K2-Instruct, GPT-4o-mini and VENICE-UNCENSORED show that the rules must match without
// regard to case.
TEST(CompatRules, ModelNames) {
  EXPECT_TRUE(NeedsFixedTemperature("Kimi-K2-Instruct"));
  EXPECT_TRUE(NeedsFixedTemperature("kimi-thinking"));
  // The family name alone does not fix the temperature; the two names above also carry k2 or
  // thinking.
  EXPECT_FALSE(NeedsFixedTemperature("kimi-latest"));
  EXPECT_TRUE(NeedsMaxCompletionTokens("GPT-4o-mini"));
  EXPECT_TRUE(NeedsMaxCompletionTokens("o3-pro"));
  // The text gpt-4o occurs inside this name but not at its start, so a plain substring search
  // would wrongly say yes.
  EXPECT_FALSE(NeedsMaxCompletionTokens("chatgpt-4o"));
  // A version may be written with a dot or with a p, as in k2.5 and k2p5, and both must count. The
  // name x-thinking shows that the suffix is enough without a known vendor.
  for (const char* m : {"kimi-k2.5", "kimi-k2p5", "glm-4.6-thinking", "glm-heretic", "deepseek-r1", "MiniMax-M2",
                        "qwen3-thinking", "x-thinking", "grok-4-reasoning"}) {
    EXPECT_TRUE(IsThinkingModel(m)) << m;
  }
  // Near misses of the list above: kimi-k2 lacks the .5, and glm-4.6 and qwen3 lack the thinking
  // suffix.
  for (const char* m : {"kimi-k2", "glm-4.6", "deepseek-v3", "qwen3", "llama"}) EXPECT_FALSE(IsThinkingModel(m)) << m;
  EXPECT_EQ(GetReasoningHistoryForModel("kimi-k2-thinking"), "preserved");
  EXPECT_EQ(GetReasoningHistoryForModel("glm-4p7"), "preserved");
  // Both a minimax and a glm part occur in this name. The glm name above gives preserved, so the
  // answer here pins that minimax wins when the two meet.
  EXPECT_EQ(GetReasoningHistoryForModel("minimax-glm-4.7"), "interleaved");
  EXPECT_EQ(GetReasoningHistoryForModel("deepseek-r1"), "interleaved");
  // The next two lines differ in the host alone: the same thinking model needs tags on Novita and
  // none on Moonshot.
  EXPECT_FALSE(NeedsThinkTagsInContent("https://api.moonshot.ai/v1", "kimi-k2.5"));
  EXPECT_TRUE(NeedsThinkTagsInContent("https://api.novita.ai/v3/openai", "kimi-k2.5"));
  EXPECT_FALSE(VeniceModelSupportsTools("VENICE-UNCENSORED"));
}

// A history with reasoning on an assistant text reply and on a tool call.
std::vector<Message> ReasoningHistory() {
  // The call gets no input, which is why PastReasoning expects its arguments to be the string
  // "null".
  ContentBlock call;
  call.type = "tool_use";
  call.id = "c1";
  call.name = "ping";
  ContentBlock result;
  result.type = "tool_result";
  result.tool_use_id = "c1";
  result.content = stream::MakeJson(J("pong"));
  // PastReasoning picks messages by position: 1 is the text reply with r1 and its details, 3 the
  // tool call with r2 and no details, 4 the tool result. An entry added in front would shift those
  // indexes.
  return {
      {"user", MessageContent("q1"), "", nullptr},
      {"assistant", MessageContent("a1"), "r1",
       stream::MakeJson(J::array({J{{"type", "reasoning.text"}, {"text", "r1"}}}))},
      {"user", MessageContent("q2"), "", nullptr},
      {"assistant", MessageContent(std::vector<ContentBlock>{call}), "r2", nullptr},
      {"user", MessageContent(std::vector<ContentBlock>{result}), "", nullptr},
  };
}

// Builds one request and hands back its parsed body, without sending it. The limit of 100 and the
// temperature of 0.3 set here are the values that the expected bodies below repeat.
J Body(const std::string& base, const std::string& model, std::vector<Message> msgs = ReasoningHistory(),
       const stream::BuiltinTools& builtins = {}) {
  testing::SetLLM(model, 100, 0.3);
  OpenAICompatibleProvider p("k", base, "TEST_API_KEY");
  // The sink is set for the whole process rather than for this provider, so it has to be put back
  // once the request is built.
  log::SetSinkForTesting([](std::string_view) {});
  auto req = p.BuildRequest(base, msgs, {}, builtins);
  log::SetSinkForTesting(nullptr);
  // A fatal ASSERT cannot be used here, because it returns void and this function returns a value.
  EXPECT_TRUE(req.ok());
  // This JSON type sorts object keys, so the dumps compared below are in alphabetical order,
  // whatever order the client wrote.
  return J::parse(req->body);
}

// The body is encoded message by message; it must be byte for byte what
// encoding the whole request as one document gives.
TEST(CompatRules, BodyEncodedMessageByMessageEqualsTheDocument) {
  // Quotes, angle brackets, an ampersand and a byte that is not valid UTF-8 are the places where
  // two ways of encoding a string are most likely to differ.
  ContentBlock text;
  text.type = "text";
  text.text = "a <b> & \"c\" \xff";
  ContentBlock image;
  image.type = "image";
  image.source = stream::ContentSource{"base64", "image/png", "iVBO", "", ""};
  // With the image this makes 501 blocks in one message, a long array beside the short and empty
  // ones.
  std::vector<ContentBlock> many(500, text);
  many.push_back(image);
  // The rows cover the shapes content can take: plain string, typed blocks, an empty block list, a
  // generic array holding a bare 3, a generic object and default content. The assistant rows vary
  // the reasoning: text with details, an empty details array, and none.
  const std::vector<Message> table = {
      {"system", MessageContent("be brief <ok>"), "", nullptr},
      {"user", MessageContent(many), "", nullptr},
      {"user", MessageContent(std::vector<ContentBlock>{}), "", nullptr},
      {"user", MessageContent::Generic(J::array({J{{"type", "text"}, {"text", "g"}}, J(3)})), "", nullptr},
      {"user", MessageContent::Generic(J{{"b", 2}}), "", nullptr},
      {"user", MessageContent(), "", nullptr},
      {"assistant", MessageContent("a1"), "r <1>",
       stream::MakeJson(J::array({J{{"type", "reasoning.text"}, {"text", "r1"}}}))},
      {"assistant", MessageContent(std::vector<ContentBlock>{text}), "", stream::MakeJson(J::array())},
      {"assistant", MessageContent("a2"), "", nullptr},
  };
  OpenAITranslator t;
  // The last name holds a quote and an angle bracket, so text outside the messages needs escaping
  // too.
  for (const char* model : {"llama", "gpt-4o", "m\"odel<"}) {
    for (const char* base : {"https://api.openai.com/v1", "http://127.0.0.1:1/v1"}) {
      testing::SetLLM(model, 100, 0.3);
      OpenAICompatibleProvider p("k", base, "TEST_API_KEY");
      log::SetSinkForTesting([](std::string_view) {});
      auto req = p.BuildRequest(base, table, {}, {});
      log::SetSinkForTesting(nullptr);
      ASSERT_TRUE(req.ok());
      // The expected messages are rebuilt as one ordered document. Keys keep the order of
      // insertion, so role, content, reasoning_content and reasoning_details must be added in the
      // order the client writes them.
      OrderedJson msgs = OrderedJson::array();
      for (const Message& m : table) {
        OrderedJson om = OrderedJson::object();
        om["role"] = m.role;
        om["content"] = t.TranslateMessage(m);
        // Reasoning stays in its own field here and is not folded into the text. The models and
        // hosts of the loops must therefore be ones that take it this way.
        if (m.role == "assistant" && !m.reasoning_content.empty()) om["reasoning_content"] = m.reasoning_content;
        if (m.role == "assistant" && m.HasReasoningDetails())
          om["reasoning_details"] = OrderedJson(*m.reasoning_details);
        msgs.push_back(std::move(om));
      }
      // All fields but the messages are taken from the client's own body, so the comparison tests
      // the messages' content and the encoding of the whole.
      OrderedJson whole = OrderedJson::parse(req->body);
      // Replacing the value of an existing key keeps its place, while a new key would go to the
      // end. These two checks make sure that messages is there, right after model.
      ASSERT_EQ(whole.begin().key(), "model");
      ASSERT_EQ(std::next(whole.begin()).key(), "messages");
      whole["messages"] = std::move(msgs);
      // Strings are compared instead of parsed values, so a different escape or key order fails as
      // well.
      EXPECT_EQ(req->body, json::Marshal(whole)) << model << " at " << base;
    }
  }
}

TEST(CompatRules, RequestFieldsByVendorAndModel) {
  struct Row {
    const char* name;
    const char* base;
    const char* model;
    const char* want;  // the body without "messages" and "stream_options"
  };
  // Neighbouring rows show what decides a field. On the OpenAI host gpt-4o gets
  // max_completion_tokens and reasoning_effort and loses its temperature; on another host the same
  // name gets max_tokens and keeps 0.3. On Fireworks, reasoning_history appears for the two
  // thinking models and is absent for llama-v3.
  const Row rows[] = {
      {"gpt-4o on the OpenAI host", "https://api.openai.com/v1", "gpt-4o",
       R"({"max_completion_tokens":100,"model":"gpt-4o","reasoning_effort":"medium","stream":true})"},
      {"gpt-4o elsewhere", "https://api.groq.com/openai/v1", "gpt-4o",
       R"({"max_tokens":100,"model":"gpt-4o","stream":true,"temperature":0.3})"},
      {"kimi k2.5 on moonshot: fixed temperature", "https://api.moonshot.ai/v1", "kimi-k2.5",
       R"({"max_tokens":100,"model":"kimi-k2.5","stream":true})"},
      {"fireworks thinking kimi", "https://api.fireworks.ai/inference/v1", "accounts/f/models/kimi-k2-thinking",
       R"({"max_tokens":100,"model":"accounts/f/models/kimi-k2-thinking","reasoning_history":"preserved","stream":true})"},
      {"fireworks deepseek r1", "https://api.fireworks.ai/inference/v1", "deepseek-r1",
       R"({"max_tokens":100,"model":"deepseek-r1","reasoning_history":"interleaved","stream":true,"temperature":0.3})"},
      {"fireworks plain model", "https://api.fireworks.ai/inference/v1", "llama-v3",
       R"({"max_tokens":100,"model":"llama-v3","stream":true,"temperature":0.3})"},
      {"minimax direct", "https://api.minimax.io/v1", "MiniMax-M2",
       R"({"max_tokens":100,"model":"MiniMax-M2","reasoning_split":true,"stream":true,"temperature":0.3})"},
  };
  for (const Row& r : rows) {
    J body = Body(r.base, r.model);
    // Messages have their own tests. What remains is compared as a whole, so an extra field fails
    // a row just as a lost one does.
    body.erase("messages");
    // If the key were absent, this lookup would insert null, and the dump would fail to match
    // instead of stopping the test.
    EXPECT_EQ(body["stream_options"].dump(), R"({"include_usage":true})") << r.name;
    body.erase("stream_options");
    EXPECT_EQ(body.dump(), r.want) << r.name;
  }
}

// Reasoning from earlier turns goes to one of three places depending on the host: separate fields,
// a think block in the text, or nowhere.
TEST(CompatRules, PastReasoning) {
  // Moonshot: thinking model, but tags off: reasoning travels in reasoning_content.
  J m = Body("https://api.moonshot.ai/v1", "kimi-k2.5")["messages"];
  EXPECT_EQ(
      m[1].dump(),
      R"({"content":"a1","reasoning_content":"r1","reasoning_details":[{"text":"r1","type":"reasoning.text"}],"role":"assistant"})");
  // A call without text still sends content, as an empty string. This message had no reasoning
  // details, so that key is absent.
  EXPECT_EQ(
      m[3].dump(),
      R"({"content":"","reasoning_content":"r2","role":"assistant","tool_calls":[{"function":{"arguments":"null","name":"ping"},"id":"c1","type":"function"}]})");
  // The user message holding the result becomes a message of role tool, and the string result is
  // sent without JSON quotes.
  EXPECT_EQ(m[4].dump(), R"({"content":"pong","role":"tool","tool_call_id":"c1"})");

  // Novita: the same model gets the think block in front of the text.
  m = Body("https://api.novita.ai/v3/openai", "kimi-k2.5")["messages"];
  EXPECT_EQ(m[1]["content"], "<think>\nr1\n</think>\na1");
  // Once the reasoning is in the text it must not be sent a second time in its own field.
  EXPECT_FALSE(m[1].contains("reasoning_content"));
  // With no text to follow, the think block and its closing newline are the whole content.
  EXPECT_EQ(m[3]["content"], "<think>\nr2\n</think>\n");

  // DeepSeek: reasoning removed before a user turn, kept before tool results
  // given as generic objects.
  auto hist = ReasoningHistory();
  // The same result as before, held as a generic list, so that the form of the content is the one
  // thing that differs between the two DeepSeek requests.
  hist[4].content =
      MessageContent::Generic(J::array({J{{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", "pong"}}}));
  m = Body("https://api.deepseek.com/v1", "deepseek-reasoner", hist)["messages"];
  // Message 2 is a user turn with text, so r1 and its details are both removed from the reply
  // before it.
  EXPECT_FALSE(m[1].contains("reasoning_content"));
  EXPECT_FALSE(m[1].contains("reasoning_details"));
  EXPECT_EQ(m[3]["reasoning_content"], "r2");
  // ... and removed when the following tool results are typed blocks.
  m = Body("https://api.deepseek.com/v1", "deepseek-reasoner")["messages"];
  EXPECT_FALSE(m[3].contains("reasoning_content"));
}

// One user message with two results around a text must become two tool messages, in the order of
// the results.
TEST(CompatRules, ToolResultsAndBuiltins) {
  ContentBlock r1, r2, text;
  r1.type = r2.type = "tool_result";
  r1.tool_use_id = "a";
  r2.tool_use_id = "b";
  // The parts take three routes: text passes through, the image becomes a data URL built from its
  // media type and data (data:image/png;base64,QQ==), and the document is replaced by a text note
  // naming application/pdf.
  r1.content = stream::MakeJson(
      J::array({J{{"type", "text"}, {"text", "see image"}},
                J{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "QQ=="}}}},
                J{{"type", "document"}, {"source", {{"media_type", "application/pdf"}}}}}));
  // An object result is sent as a string holding its JSON, {"ok":true}, since it is neither a
  // string nor a list of parts.
  r2.content = stream::MakeJson(J{{"ok", true}});
  text.type = "text";
  // This text shares its message with tool results, and the expected messages below have no trace
  // of it.
  text.text = "dropped";
  std::vector<Message> msgs = {{"user", MessageContent(std::vector<ContentBlock>{r1, text, r2}), "", nullptr}};
  config::BuiltinToolConfig search, fetch;
  search.type = "web_search_20250305";
  search.name = "web_search";
  fetch.type = "web_fetch";
  fetch.name = "web_fetch";

  J body = Body("https://api.moonshot.ai/v1", "moonshot-v1", msgs, {search, fetch});
  EXPECT_EQ(
      body["messages"].dump(),
      R"([{"content":[{"text":"see image","type":"text"},{"image_url":{"url":"data:image/png;base64,QQ=="},"type":"image_url"},)"
      R"({"text":"[application/pdf document provided - this provider does not support native document processing]","type":"text"}],"role":"tool","tool_call_id":"a"},)"
      R"({"content":"{\"ok\":true}","role":"tool","tool_call_id":"b"}])");
  // Moonshot's form of the search tool has a dollar sign in front of the name and its own type.
  // The fetch tool given beside it is left out.
  EXPECT_EQ(body["tools"].dump(), R"([{"function":{"name":"$web_search"},"type":"builtin_function"}])");

  body = Body("https://api.groq.com/openai/v1", "llama", msgs, {search});
  // When no builtin can be offered the key itself is absent, not an empty array.
  EXPECT_FALSE(body.contains("tools"));
}

TEST(CompatRules, ConstructorsReadTheirVariables) {
  // The variables must be in place before the table below calls the constructors. A nullopt entry
  // means unset: OLLAMA_BASE_URL has to be absent for the default address to show.
  test_support::ScopedEnv env{{"GROQ_API_KEY", "gk"}, {"XAI_API_KEY", std::nullopt}, {"OLLAMA_BASE_URL", std::nullopt}};
  struct Row {
    std::shared_ptr<OpenAICompatibleProvider> p;
    const char* var;
    const char* base;
  };
  // The checks after the loop use positions in this table: 2 is Groq, 6 Ollama and 10 xAI. A row
  // inserted above them shifts these.
  const Row rows[] = {
      {NewCerebrasProvider(), "CEREBRAS_API_KEY", "https://api.cerebras.ai/v1"},
      {NewFireworksProvider(), "FIREWORKS_API_KEY", "https://api.fireworks.ai/inference/v1"},
      {NewGroqProvider(), "GROQ_API_KEY", "https://api.groq.com/openai/v1"},
      {NewMistralProvider(), "MISTRAL_API_KEY", "https://api.mistral.ai/v1"},
      {NewMoonshotProvider(), "MOONSHOT_API_KEY", "https://api.moonshot.ai/v1"},
      {NewNovitaProvider(), "NOVITA_API_KEY", "https://api.novita.ai/v3/openai"},
      {NewOllamaProvider(), "OLLAMA_BASE_URL", "http://localhost:11434/v1"},
      {NewOpenAIProvider(), "OPENAI_API_KEY", "https://api.openai.com/v1"},
      {NewTogetherProvider(), "TOGETHER_API_KEY", "https://api.together.xyz/v1"},
      {NewVeniceProvider(), "VENICE_API_KEY", "https://api.venice.ai/api/v1"},
      {NewXAIProvider(), "XAI_API_KEY", "https://api.x.ai/v1"},
      {NewZAIProvider(), "ZAI_API_KEY", "https://api.z.ai/api/paas/v4"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.p->KeyEnvVar(), r.var);
    EXPECT_EQ(r.p->BaseURL(), r.base) << r.var;
    // Being configured is not the same as having a key: xAI passes here with its variable unset
    // and has no key below.
    EXPECT_TRUE(r.p->IsConfigured()) << r.var;
  }
  EXPECT_TRUE(rows[2].p->HasAPIKey());
  EXPECT_FALSE(rows[10].p->HasAPIKey());
  EXPECT_FALSE(rows[6].p->HasAPIKey()) << "Ollama reads no key";

  // The value has no /v1, and the constructor adds it.
  env.Set("OLLAMA_BASE_URL", "http://gpu-box:11434");
  auto ollama = NewOllamaProvider();
  EXPECT_EQ(ollama->BaseURL(), "http://gpu-box:11434/v1");
  // An address set directly is kept as given, with no second /v1 added.
  ollama->SetBaseURL("http://other:1/v1");
  EXPECT_EQ(ollama->BaseURL(), "http://other:1/v1");
}

}  // namespace
}  // namespace tolvex::providers
