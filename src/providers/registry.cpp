#include "providers/registry.h"

#include <cstdlib>

#include "platform/log.h"
#include "providers/anthropic/client.h"
#include "providers/gemini/client.h"
#include "providers/openai_compat/client.h"
#include "providers/responses/client.h"
#include "providers/anthropic/parser.h"
#include "providers/gemini/parser.h"
#include "providers/openai_compat/parser.h"
#include "providers/responses/parser.h"

namespace tolvex::providers {

namespace {

ProviderChoice Refuse(int status, std::string text) {
  ProviderChoice c;
  c.status = status;
  c.error = std::move(text);
  return c;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void ProviderRegistry::Add(const std::string& name, std::shared_ptr<stream::Provider> client,
                           ProviderChooser choose) {
  entries_[name] = Entry{std::move(client), std::move(choose)};
}

std::shared_ptr<stream::Provider> ProviderRegistry::Client(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.client;
}

std::vector<std::string> ProviderRegistry::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, e] : entries_) out.push_back(name);
  return out;
}

ProviderChoice ProviderRegistry::Choose(const config::LLMConfig& llm) const {
  // The fourteen known names count as not configured when nothing is
  // registered under them.
  static const std::map<std::string, std::string> kKeys = {
      {"anthropic", "ANTHROPIC_API_KEY"}, {"openai", "OPENAI_API_KEY"},     {"gemini", "GEMINI_API_KEY"},
      {"xai", "XAI_API_KEY"},             {"zai", "ZAI_API_KEY"},           {"groq", "GROQ_API_KEY"},
      {"venice", "VENICE_API_KEY"},       {"novita", "NOVITA_API_KEY"},     {"mistral", "MISTRAL_API_KEY"},
      {"cerebras", "CEREBRAS_API_KEY"},   {"moonshot", "MOONSHOT_API_KEY"}, {"together", "TOGETHER_API_KEY"},
      {"fireworks", "FIREWORKS_API_KEY"}, {"ollama", "OLLAMA_BASE_URL"},
  };
  auto it = entries_.find(llm.provider);
  if (it != entries_.end() && it->second.choose) return it->second.choose(llm);
  if (auto k = kKeys.find(llm.provider); k != kKeys.end()) return Refuse(500, k->second + " not set");
  return Refuse(400, "Unsupported provider: " + llm.provider);
}

void AddAnthropic(ProviderRegistry& r, std::shared_ptr<AnthropicProvider> p) {
  r.Add("anthropic", p, [p](const config::LLMConfig&) {
    if (!p || !p->IsConfigured()) return Refuse(500, "ANTHROPIC_API_KEY not set");
    ProviderChoice c;
    c.client = p.get();
    c.keep = p;
    c.parser = std::make_unique<stream::AnthropicProcessor>();
    return c;
  });
}

void AddOpenAIResponses(ProviderRegistry& r, std::shared_ptr<OpenAIResponsesProvider> p) {
  r.Add("openai", p, [p](const config::LLMConfig&) {
    if (!p || !p->IsConfigured()) {
      log::Print("🔴 OpenAI provider NOT configured — OPENAI_API_KEY missing at init time");
      return Refuse(500, "OPENAI_API_KEY not set");
    }
    ProviderChoice c;
    // Each request keeps its own response chain.
    std::shared_ptr<stream::Provider> copy = p->NewRequestCopy();
    c.client = copy.get();
    c.keep = std::move(copy);
    c.parser = std::make_unique<stream::OpenAIResponsesProcessor>();
    return c;
  });
}

void AddGemini(ProviderRegistry& r, std::shared_ptr<GeminiProvider> p) {
  r.Add("gemini", p, [p](const config::LLMConfig&) {
    if (!p || !p->IsConfigured()) return Refuse(500, "GEMINI_API_KEY not set");
    ProviderChoice c;
    c.client = p.get();
    c.keep = p;
    c.parser = std::make_unique<stream::GeminiStreamProcessor>();
    return c;
  });
}

void AddCompatible(ProviderRegistry& r, const std::string& name, std::shared_ptr<OpenAICompatibleProvider> p,
                   const std::string& key_env) {
  r.Add(name, p, [p, name, key_env](const config::LLMConfig& llm) {
    if (!p || !p->IsConfigured()) return Refuse(500, key_env + " not set");
    auto parser = std::make_unique<stream::OpenAIProcessor>();
    const std::string model = LowerASCII(llm.model);
    auto has = [&](std::string_view part) { return model.find(part) != std::string::npos; };
    if (name == "together" && (has("k2.5") || has("k2-5"))) {
      log::Printf("🧠 Together AI: Starting in think mode for model {}", llm.model);
      parser->SetStartInThinkMode(true);
    }
    if (name == "fireworks" && (has("minimax") || has("thinking") || has("reasoning"))) {
      log::Printf("🧠 Fireworks: thinking model detected: {} (reasoning_history will be set)", llm.model);
    }
    if (name == "ollama" && !llm.base_url.empty()) p->SetBaseURL(llm.base_url + "/v1");
    ProviderChoice c;
    c.client = p.get();
    c.keep = p;
    c.parser = std::move(parser);
    return c;
  });
}

ProviderRegistry BuildDefaultRegistry() {
  ProviderRegistry r;
  AddAnthropic(r, NewAnthropicProvider(Env("ANTHROPIC_API_KEY")));
  AddOpenAIResponses(r, NewOpenAIResponsesProvider());
  AddGemini(r, NewGeminiProvider(Env("GEMINI_API_KEY")));
  AddCompatible(r, "groq", NewGroqProvider(), "GROQ_API_KEY");
  AddCompatible(r, "fireworks", NewFireworksProvider(), "FIREWORKS_API_KEY");
  AddCompatible(r, "xai", NewXAIProvider(), "XAI_API_KEY");
  AddCompatible(r, "zai", NewZAIProvider(), "ZAI_API_KEY");
  AddCompatible(r, "novita", NewNovitaProvider(), "NOVITA_API_KEY");
  AddCompatible(r, "venice", NewVeniceProvider(), "VENICE_API_KEY");
  AddCompatible(r, "moonshot", NewMoonshotProvider(), "MOONSHOT_API_KEY");
  AddCompatible(r, "together", NewTogetherProvider(), "TOGETHER_API_KEY");
  AddCompatible(r, "mistral", NewMistralProvider(), "MISTRAL_API_KEY");
  AddCompatible(r, "ollama", NewOllamaProvider(), "OLLAMA_BASE_URL");
  AddCompatible(r, "cerebras", NewCerebrasProvider(), "CEREBRAS_API_KEY");
  return r;
}

}  // namespace tolvex::providers
