// Choosing a provider client and parser by the configured name.
#include "providers/registry.h"

#include <gtest/gtest.h>

#include "providers/anthropic/client.h"
#include "providers/openai_compat/client.h"
#include "providers/responses/client.h"
#include "providers/openai_compat/parser.h"

namespace tolvex::providers {
namespace {

config::LLMConfig LLM(std::string provider, std::string model = "m") {
  config::LLMConfig llm;
  llm.provider = std::move(provider);
  llm.model = std::move(model);
  return llm;
}

TEST(ProviderRegistry, RefusalsByName) {
  ProviderRegistry r;
  AddAnthropic(r, NewAnthropicProvider(""));
  AddCompatible(r, "groq", MakeCompatProvider<GroqProvider>("", "", "GROQ_API_KEY"), "GROQ_API_KEY");
  struct Case {
    const char* provider;
    int status;
    const char* error;
  } cases[] = {
      {"nosuch", 400, "Unsupported provider: nosuch"},
      {"", 400, "Unsupported provider: "},
      {"anthropic", 500, "ANTHROPIC_API_KEY not set"},  // registered, no key
      {"groq", 500, "GROQ_API_KEY not set"},
      {"gemini", 500, "GEMINI_API_KEY not set"},  // a known name with nothing registered
      {"ollama", 500, "OLLAMA_BASE_URL not set"},
  };
  for (const auto& c : cases) {
    auto choice = r.Choose(LLM(c.provider));
    EXPECT_EQ(choice.client, nullptr) << c.provider;
    EXPECT_EQ(choice.status, c.status) << c.provider;
    EXPECT_EQ(choice.error, c.error) << c.provider;
  }
}

TEST(ProviderRegistry, ConfiguredClientsComeWithAFreshParser) {
  ProviderRegistry r;
  auto ollama = MakeCompatProvider<OllamaProvider>("", "http://127.0.0.1:1/v1", "OLLAMA_BASE_URL");
  AddCompatible(r, "ollama", ollama, "OLLAMA_BASE_URL");
  auto a = r.Choose(LLM("ollama"));
  auto b = r.Choose(LLM("ollama"));
  ASSERT_EQ(a.client, ollama.get());
  EXPECT_EQ(a.status, 0);
  ASSERT_TRUE(a.parser && b.parser);
  EXPECT_NE(a.parser.get(), b.parser.get());
  EXPECT_NE(dynamic_cast<stream::OpenAIProcessor*>(a.parser.get()), nullptr);
  EXPECT_EQ(r.Client("ollama"), ollama);
  EXPECT_EQ(r.Client("groq"), nullptr);

  // A base URL in the settings points the Ollama client at it.
  auto llm = LLM("ollama");
  llm.base_url = "http://127.0.0.1:2";
  (void)r.Choose(llm);
  EXPECT_EQ(ollama->BaseURL(), "http://127.0.0.1:2/v1");
}

TEST(ProviderRegistry, DefaultRegistryHasTheFourteen) {
  auto r = BuildDefaultRegistry();
  EXPECT_EQ(r.Names(),
            (std::vector<std::string>{"anthropic", "cerebras", "fireworks", "gemini", "groq", "mistral", "moonshot",
                                      "novita", "ollama", "openai", "together", "venice", "xai", "zai"}));
}

}  // namespace
}  // namespace tolvex::providers
