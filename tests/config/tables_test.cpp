// Per-provider tables, context windows and the small helpers over sections.
#include <gtest/gtest.h>

#include "a2a/section/section.h"
#include "agents/section/section.h"
#include "config/config.h"
#include "mcp/section/section.h"
#include "memory/section/section.h"
#include "test_util.h"

namespace tolvex::config {
namespace {

using testing::ScopedEnv;

// Pins which rule wins when several could apply. Changing the order of the checks in
// GetModelContextWindow can change these results even if no number is edited.
TEST(ProviderTables, ContextWindowRules) {
  struct Case {
    const char* provider;
    const char* model;
    int64_t want;
  };
  // Model names match by the parts they contain, in any case: "GLM-4.6" gives 200000.
  // "mistral-large-codestral" gets 128000, not the 256000 of "codestral-latest", and
  // "glm-5-glm-4.7" stays at 128000. Provider names are matched exactly, so "Anthropic" falls to
  // 128000 where "anthropic" has 200000.
  const Case cases[] = {
      {"xai", "anything", 131072},
      {"zai", "glm-5-glm-4.7", 128000},
      {"zai", "GLM-4.6", 200000},
      {"zai", "glm-4.5", 128000},
      {"groq", "mixtral-8x7b-32768", 32768},
      {"groq", "llama", 128000},
      {"gemini", "x", 1000000},
      {"venice", "glm-4.7-flash", 200000},
      {"mistral", "mistral-large-codestral", 128000},
      {"mistral", "magistral-medium", 40000},
      {"mistral", "codestral-latest", 256000},
      {"moonshot", "moonshot-v1-128k", 128000},
      {"moonshot", "KIMI-K2-instruct", 128000},
      {"moonshot", "moonshot-v1-32k", 32000},
      {"moonshot", "moonshot-v1-8k", 8000},
      {"moonshot", "other", 128000},
      {"anthropic", "claude", 200000},
      {"Anthropic", "claude", 128000},
      {"fireworks", "accounts/x/kimi-k2", 128000},
      {"fireworks", "mixtral-8x22b", 32000},
      {"ollama", "llama3", 128000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetModelContextWindow(c.provider, c.model), c.want) << c.provider << " " << c.model;
  }
}

// The sizes are fixed on purpose to the tables as they stand: adding a provider to one of them
// fails here until its count is updated too. There are more key variables than chat endpoints,
// since a provider such as jina can have a key without being a decision provider.
TEST(ProviderTables, Lookups) {
  EXPECT_EQ(APIKeyEnvVars().size(), 18u);
  EXPECT_EQ(APIKeyEnvVar("huggingface"), "HUGGINGFACE_API_KEY");
  EXPECT_EQ(APIKeyEnvVar("ollama"), "");
  EXPECT_EQ(SmallModels().size(), 14u);
  EXPECT_FALSE(SmallModels().count("ollama"));
  EXPECT_EQ(DefaultEmbeddingModels().at("ollama"), "nomic-embed-text");
  EXPECT_EQ(ProviderChatEndpoints().size(), 14u);
  for (const auto& [name, url] : ProviderChatEndpoints()) {
    // rfind with position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(url.rfind("https://", 0), 0u) << name;
  }
  // The gemini address still contains %s in the model's place, so it has to be filled in before
  // use.
  EXPECT_NE(ProviderChatEndpoints().at("gemini").find("/v1beta/models/%s:generateContent"), std::string::npos);
  EXPECT_NE(ProviderChatEndpoints().at("zai").find("/api/paas/v4/chat/completions"), std::string::npos);
  EXPECT_EQ(DecisionProviders().size(), 14u);
}

// Which provider is chosen depends on the key variables in the environment, so keys set on the
// machine running the tests would change the results. Each test starts with all of them cleared.
class DecisionProviderTest : public ::testing::Test {
 protected:
  // No key variable is set; each is put back afterwards.
  void SetUp() override { Keys({}); }
  // Clears every known key before setting the named ones, so a call replaces the previous set
  // instead of adding to it. The names come from APIKeyEnvVars, which covers providers added to
  // that table later.
  void Keys(std::initializer_list<const char*> vars) {
    for (const auto& [name, var] : APIKeyEnvVars()) env_.Set(var.c_str(), std::nullopt);
    for (const char* v : vars) env_.Set(v, "key");
  }
  ScopedEnv env_;
};

// A preferred provider is used if it has a key; otherwise the first one with a key in the fallback
// order is taken. With both keys present, "auto" gives mistral ahead of cerebras.
TEST_F(DecisionProviderTest, PreferenceAndFallback) {
  Keys({"GROQ_API_KEY", "ANTHROPIC_API_KEY"});
  EXPECT_EQ(GetAvailableDecisionProvider("groq"), "groq");
  Keys({"ANTHROPIC_API_KEY"});
  EXPECT_EQ(GetAvailableDecisionProvider("groq"), "anthropic");
  Keys({"MISTRAL_API_KEY", "CEREBRAS_API_KEY"});
  EXPECT_EQ(GetAvailableDecisionProvider("auto"), "mistral");
  Keys({"JINA_API_KEY"});  // not a decision provider
  EXPECT_EQ(GetAvailableDecisionProvider("jina"), "");
  Keys({});
  env_.Set("OPENAI_API_KEY", "");  // empty counts as unset
  EXPECT_EQ(GetAvailableDecisionProvider("openai"), "");
}

TEST_F(DecisionProviderTest, SmallModel) {
  testing::TempDir dir;
  ScopedEnv env{{"CONFIG_PATH", dir.File("c.json")}};
  AgentConfig c = *GetConfig().Stored();
  // The store is shared by the whole process, so the record is kept here and put back at the end.
  // The checks between are EXPECTs, which do not leave the test early, so the restore is reached
  // even if one fails.
  const AgentConfig before = c;
  c.llm.provider = "ollama";
  c.llm.model = "llama3.2";
  GetConfig().Set(c);
  // No key is set at this point: a provider in the small model table gets its entry without one.
  EXPECT_EQ(GetSmallModel("anthropic"), "claude-haiku-4-5");
  // ollama has no entry in that table, so the configured model is used, but only while ollama is
  // also the configured provider.
  EXPECT_EQ(GetSmallModel("ollama"), "llama3.2");
  c.llm.provider = "anthropic";
  GetConfig().Set(c);
  Keys({"OPENAI_API_KEY"});
  // The configured provider is now anthropic, so the ollama model no longer applies and the
  // provider that has a key, openai, supplies its small model. With no key left the answer is
  // empty.
  EXPECT_EQ(GetSmallModel("ollama"), "gpt-4.1-mini");
  Keys({});
  EXPECT_EQ(GetSmallModel("ollama"), "");
  GetConfig().Set(before);
}

// A section that is absent counts as off for these flags, the same as one that is present but not
// enabled.
TEST(SectionHelpers, FlagsAndFeatures) {
  memory::MemoryConfig memory_on;
  memory_on.enabled = true;
  memory::MemoryConfig memory_ingesting = memory_on;
  memory_ingesting.auto_ingest_files = true;
  agents::AgentsConfig agents_on;
  agents_on.enabled = true;
  agents::AgentsConfig agents_not_injected = agents_on;
  agents_not_injected.inject_into_prompt = false;
  agents::AgentsConfig worker;
  worker.mode = "worker";
  agents::AgentsConfig capital_worker;
  // The mode is compared with exact case: "worker" may not call agents, while "Worker" is not
  // recognised as that mode and may.
  capital_worker.mode = "Worker";
  EXPECT_FALSE(memory::IsAutoExtractMemoriesEnabled(std::nullopt));
  EXPECT_TRUE(memory::IsAutoExtractMemoriesEnabled(memory_on));
  EXPECT_FALSE(memory::IsAutoExtractMemoriesEnabled(memory::MemoryConfig{}));
  EXPECT_FALSE(agents::IsAgentInjectionEnabled(std::nullopt));
  EXPECT_TRUE(agents::IsAgentInjectionEnabled(agents_on));
  EXPECT_FALSE(agents::IsAgentInjectionEnabled(agents_not_injected));
  EXPECT_TRUE(memory::IsMemoryAutoIngestEnabled(memory_ingesting));
  EXPECT_FALSE(memory::IsMemoryAutoIngestEnabled(memory_on));
  EXPECT_FALSE(agents::CanCallAgents(worker));
  EXPECT_TRUE(agents::CanCallAgents(capital_worker));

  AgentConfig c = DefaultAgentConfig();
  auto f = BuildFeatures(c);
  EXPECT_EQ(f.size(), 11u);
  EXPECT_TRUE(f["mcp"]);
  EXPECT_FALSE(f["webhooks"]);
  EXPECT_FALSE(f["agents"]);
  c.section<mcp::MCPConfig>()->webhooks = {"x"};
  c.section<a2a::A2AConfig>() = a2a::A2AConfig{.enabled = true};
  // The features were computed from the record as it was before, so they must be built again to
  // see the webhook and the A2A section.
  f = BuildFeatures(c);
  EXPECT_TRUE(f["webhooks"]);
  EXPECT_TRUE(f["a2a"]);
}

// The model is matched by a part of its name, in exact case: the suffix "-x" or a missing
// "claude-" does no harm, but the upper-case opus name falls back to the older version. The tool
// type and the beta flag carry the same date and must change together.
TEST(SectionHelpers, ComputerToolVersion) {
  EXPECT_EQ(ComputerToolVersion("claude-opus-4-5"), "computer_20251124");
  EXPECT_EQ(ComputerToolVersion("claude-sonnet-4-6-x"), "computer_20251124");
  EXPECT_EQ(ComputerToolVersion("CLAUDE-OPUS-4-5"), "computer_20250124");
  EXPECT_EQ(ComputerToolVersion("claude-sonnet-4-5"), "computer_20250124");
  EXPECT_EQ(ComputerUseBetaFlag("opus-4-6"), "computer-use-2025-11-24");
  EXPECT_EQ(ComputerUseBetaFlag("sonnet-4"), "computer-use-2025-01-24");
}

TEST(Version, Fallbacks) {
  SetVersion("2.0.0");
  EXPECT_EQ(GetVersion(), "2.0.0");
  EXPECT_EQ(DefaultAgentConfig().version, "2.0.0");
  // An empty string clears the version set above; while one is set, the fallbacks are not reached.
  SetVersion("");
  // Without a set version: ./VERSION trimmed, else "1.0.0".
  testing::TempDir dir;
  auto old = std::filesystem::current_path();
  // VERSION is looked up relative to the working directory, so the test moves to an empty one to
  // see the last fallback first.
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(GetVersion(), "1.0.0");
  EXPECT_EQ(GetProgramVersion(), "1.0.0");
  testing::WriteFile("VERSION", "  3.1.4\n");
  // The answer changes from "1.0.0" as soon as the file exists, so the earlier result must not be
  // cached.
  EXPECT_EQ(GetVersion(), "3.1.4");
  EXPECT_EQ(GetProgramVersion(), "3.1.4");
  // Moves back before the temporary directory goes out of scope, and so that later tests find
  // their relative paths.
  std::filesystem::current_path(old);
}

TEST(Version, ConfigPath) {
  {
    // An empty value counts as unset and gives the default name. The block ends this setting
    // before the next one is made.
    ScopedEnv env{{"CONFIG_PATH", ""}};
    EXPECT_EQ(ConfigPath(), "agent-config.json");
  }
  ScopedEnv env{{"CONFIG_PATH", "/x/y.json"}};
  EXPECT_EQ(ConfigPath(), "/x/y.json");
}

}  // namespace
}  // namespace tolvex::config
