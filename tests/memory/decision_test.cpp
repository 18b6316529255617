// The remember decision: differential novelty and the decision by a model.
#include <gtest/gtest.h>

#include "memory/memory.h"
#include "memory/section/section.h"
#include "support/model_server.h"
#include "testutil.h"

namespace tolvex::memory {
namespace {

using namespace testing;
using nlohmann::json;

// Takes its embedder ready made, so the tests need no embedding service. The check is an EXPECT
// because ASSERT macros work only in functions that return void.
std::shared_ptr<MemoryManager> Make(std::shared_ptr<db::Database> db, memory::MemoryConfig c = Cfg()) {
  auto m = MemoryManager::NewWithProvider(std::move(db), c, nullptr, std::make_shared<HashEmbedder>());
  EXPECT_TRUE(m.ok());
  return *m;
}

json User(const std::string& s) { return {{"role", "user"}, {"content", s}}; }

TEST(Decision, SentenceSplitting) {
  // The rows fix where a cut falls: a dot inside a number makes none, nor does a question mark,
  // while a semicolon and an exclamation mark do, even before a small letter. A line end becomes a
  // full stop, a blank line adds no empty sentence, and the last line keeps its own ending.
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"Version 3.14 is out now.", {"Version 3.14 is out now."}},
      {"Line one is here\nLine two is here", {"Line one is here.", "Line two is here"}},
      {"Is it raining? I love rain.", {"Is it raining? I love rain."}},
      {"First; second! third.", {"First;", "second!", "third."}},
      {"a\n\nb", {"a.", "b"}},
      {"I like green tea my dog is called Rex.", {"I like green tea my dog is called Rex."}},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryManager::ExtractSentences(c.in), c.out) << c.in;
}

TEST(Decision, CategoriesAndImportance) {
  EXPECT_EQ(MemoryManager::InferCategory("I prefer green tea."), "preference");
  EXPECT_EQ(MemoryManager::InferCategory("Please always answer in French."), "instruction");
  EXPECT_EQ(MemoryManager::InferCategory("I always say never again."), "preference");  // first row wins
  EXPECT_EQ(MemoryManager::InferCategory("You must reply briefly."), "instruction");
  EXPECT_EQ(MemoryManager::InferCategory("I'm working on a compiler."), "context");
  EXPECT_EQ(MemoryManager::InferCategory("Paris is in France."), "fact");
  auto db = NewDB();
  auto m = Make(db);
  EXPECT_DOUBLE_EQ(m->CalculateImportance("My password must be changed soon.", 0), 0.9);
  EXPECT_NEAR(m->CalculateImportance("Paris is in France.", 0.5), 0.6, 1e-12);
  auto c = Cfg();
  c.min_importance = 0.95;
  // min_importance works as a floor, but the ceiling of 0.9 wins over it. A floor of 0.95
  // therefore gives 0.9, while one of 0.65 lifts the 0.6 seen above to 0.65.
  EXPECT_DOUBLE_EQ(Make(db, c)->CalculateImportance("Paris is in France.", 0.5), 0.9);
  c.min_importance = 0.65;
  EXPECT_DOUBLE_EQ(Make(db, c)->CalculateImportance("Paris is in France.", 0.5), 0.65);
}

TEST(Decision, DifferentialPicksNovelUserStatements) {
  auto db = NewDB();
  auto m = Make(db);
  LogCapture logs;
  // Only the last message gets through. Besides the short one, the others fail on the assistant's
  // role, on content that is an array of parts instead of a string, and on being a question
  // although it ends in a full stop.
  std::vector<json> msgs = {
      User("I prefer tea."),  // three words: skipped
      {{"role", "assistant"}, {"content", "I prefer coffee every single day."}},
      {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "I hate rain a lot."}}})}},
      User("What I like is tea."),
      User("I prefer green tea every morning.")};
  auto r = m->ShouldRemember(msgs, "t");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].content, "I prefer green tea every morning.");
  EXPECT_EQ((*r)[0].category, "preference");
  EXPECT_DOUBLE_EQ((*r)[0].importance, 0.7);
  EXPECT_TRUE(logs.Contains("[Memory] Skipping short sentence (3 words): I prefer tea."));
  EXPECT_TRUE(logs.Contains("[Memory] Skipping question: What I like is tea."));
  // Once stored, the same sentence is no longer novel.
  m->StoreMemories(*r, "t", "");
  // Equal text gets an equal vector, so the stored sentence compares at 1.000, over the limit of
  // 0.800. The call to StoreMemories has to come first, since novelty is judged against what is
  // stored.
  auto again = m->ShouldRemember(msgs, "t");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  EXPECT_TRUE(logs.Contains("[Memory] Not novel (similarity=1.000 >= 0.800): I prefer green tea every morning."));
}

struct ModelMode : ::testing::Test {
  void SetUp() override {
    // Never written: no folder can be made under a device.
    env_.Set("CONFIG_PATH", "/dev/null/agent-config.json");
    // Keys set on the machine that runs the tests would change which provider is chosen, so they
    // are removed here and each test sets just the one it needs.
    for (const auto& [p, var] : config::APIKeyEnvVars()) env_.Set(var.c_str(), std::nullopt);
    auto cfg = config::DefaultAgentConfig();
    cfg.llm.provider = "groq";
    config::GetConfig().Set(cfg);
  }
  // A member and not a local of SetUp, so that the settings last through the test body.
  ScopedEnv env_;
};

TEST_F(ModelMode, ChatCompletionsFormAndBracketFallback) {
  ScopedEnv key("GROQ_API_KEY", "gq-key");
  std::string answer;
  // The handler holds answer by reference, so assigning to it later changes the next reply. answer
  // is declared before the server and thus outlives it.
  test_support::ModelServer peer([&](const test_support::ModelRequest&) { return test_support::Reply::Say(answer); });
  auto db = NewDB();
  auto c = Cfg();
  c.decision_mode = "Differential";  // not exactly "differential": the model decides
  auto m = Make(db, c);
  m->SetDecisionEndpointsForTesting({.chat = {{"groq", peer.URL() + "/openai/v1/chat/completions"}}});
  answer =
      "Sure:\n```json\n[{\"content\":\"User likes tea\",\"importance\":0.5,\"category\":\"preference\"},"
      "{\"content\":\"weak\",\"importance\":0.2,\"category\":\"fact\"},{\"content\":\"no importance\"},"
      "{\"content\":\"edge\",\"importance\":0.3,\"category\":\"fact\"}]\n```";
  LogCapture logs;
  auto r = m->ShouldRemember({User("I like tea"), {{"role", "assistant"}, {"content", "ok"}}}, "t");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // 0.5 and 0.3 stay, while 0.2 and the item without an importance are dropped. The limit lets 0.3
  // itself pass.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].content, "User likes tea");
  EXPECT_EQ((*r)[1].content, "edge");
  EXPECT_TRUE(logs.Contains("[Memory] Using groq/" + config::GetSmallModel("groq") + " for memory decision"));
  auto req = peer.Requests().at(0);
  EXPECT_EQ(req.path, "/openai/v1/chat/completions");
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer gq-key");
  // Checked on the raw bytes, because a parsed nlohmann object is sorted by key and no longer
  // shows that model was sent first.
  EXPECT_EQ(req.raw.substr(0, 9), "{\"model\":");
  auto body = req.body;
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_FALSE(body.contains("reasoning_effort"));
  EXPECT_EQ(body["messages"][0]["content"], "You are a memory extraction assistant. Return only valid JSON.");
  std::string prompt = body["messages"][1]["content"];
  EXPECT_EQ(prompt.rfind("Analyze this conversation and identify NEW, specific information worth remembering.", 0), 0u);
  EXPECT_NE(prompt.find("Conversation:\n[{\"content\":\"I like "
                        "tea\",\"role\":\"user\"},{\"content\":\"ok\",\"role\":\"assistant\"}]\n\nReturn JSON array:"),
            std::string::npos);

  // A reply without an array counts as nothing to remember: the result is an empty list and a log
  // line, not an error.
  answer = "nothing to remember";
  auto none = m->ShouldRemember({User("x")}, "t");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(logs.Contains("[Memory] No JSON array found in response"));
}

TEST_F(ModelMode, AnthropicFormAndFailures) {
  auto db = NewDB();
  auto c = Cfg();
  c.decision_mode = "model";
  // This names none of the providers tried, so the choice falls to the first of anthropic, openai
  // and gemini that has a key.
  c.decision_provider = "custom";
  c.decision_model = "my-model";
  auto m = Make(db, c);
  // No key anywhere.
  auto none = m->ShouldRemember({User("x")}, "t");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no API key available for memory decisions (tried: anthropic, openai, gemini)");

  // Set after the manager was made and after its first call failed, so this also shows that keys
  // are looked up at the time of the decision and not kept from creation.
  ScopedEnv key("ANTHROPIC_API_KEY", "an-key");
  int status = 200;
  // status is held by reference, so the later change to 529 turns the same server into a failing
  // one.
  test_support::ModelServer peer([&](const test_support::ModelRequest&) {
    if (status != 200) return test_support::Reply::Raw(status, "overloaded");
    return test_support::Reply::Say(R"([{"content":"Works at Acme","importance":0.6,"category":"context"}])");
  });
  m->SetDecisionEndpointsForTesting({.anthropic = peer.URL() + "/v1/messages", .chat = {}});
  auto r = m->ShouldRemember({User("I work at Acme")}, "t");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].category, "context");
  auto req = peer.Requests().at(0);
  EXPECT_EQ(req.headers.Get("x-api-key"), "an-key");
  EXPECT_EQ(req.headers.Get("anthropic-version"), "2023-06-01");
  // The configured model name is sent unchanged, even though the provider was found by the search
  // for a key.
  EXPECT_EQ(req.body["model"], "my-model");
  EXPECT_EQ(req.body["max_tokens"], 1024);
  status = 529;
  auto bad = m->ShouldRemember({User("x")}, "t");
  // Unlike a reply without an array, a bad status is an error, and its message carries both the
  // status and the body.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Anthropic API error (status 529): overloaded");
}

TEST_F(ModelMode, GeminiKeyTravelsInAHeader) {
  ScopedEnv key("GEMINI_API_KEY", "gm-secret");
  // Replaces the groq setting made by SetUp, and does so before the manager is made.
  auto cfg = config::DefaultAgentConfig();
  cfg.llm.provider = "gemini";
  config::GetConfig().Set(cfg);
  test_support::ModelServer peer([](const test_support::ModelRequest&) { return test_support::Reply::Say("[]"); });
  auto db = NewDB();
  auto c = Cfg();
  c.decision_mode = "model";
  auto m = Make(db, c);
  m->SetDecisionEndpointsForTesting({.gemini_base = peer.URL(), .chat = {}});
  auto r = m->ShouldRemember({User("I work at Acme")}, "t");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->empty());
  auto req = peer.Requests().at(0);
  EXPECT_EQ(req.path, "/v1beta/models/" + config::GetSmallModel("gemini") + ":generateContent");
  // An empty query shows that the key is not part of the URL, where it could end up in logs.
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.headers.Get("x-goog-api-key"), "gm-secret");
  auto body = req.body;
  EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 1024);
  std::string text = body["contents"][0]["parts"][0]["text"];
  // The chat form sends the instruction as a message of its own. Here it is joined to the prompt
  // in one text part, with a blank line between.
  EXPECT_EQ(
      text.rfind("You are a memory extraction assistant. Return only valid JSON.\n\nAnalyze this conversation", 0), 0u);
}

}  // namespace
}  // namespace tolvex::memory
