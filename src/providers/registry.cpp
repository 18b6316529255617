/*
 * Binds each provider name to a shared client and a chooser, and turns a request's settings into a
 * client with a parser, or into a refusal. BuildDefaultRegistry walks the provider facts and calls
 * the Add function of each family, which stores a lambda that Choose runs later, once per request.
 * The key check sits in that lambda, so a provider without a key is still registered and answers
 * 500 when chosen. Parsers hold the state of one stream, so every successful choice builds a new
 * one.
 */
#include "providers/registry.h"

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

// Leaves client, keep and parser null, so a refusal can be told from a choice by its null client.
ProviderChoice Refuse(int status, std::string text) {
  ProviderChoice c;
  c.status = status;
  c.error = std::move(text);
  return c;
}

// The cast to unsigned char is needed: std::tolower is undefined for negative values, which the
// bytes of non-ASCII text have where char is signed.
std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void ProviderRegistry::Add(const std::string& name, std::shared_ptr<stream::Provider> client, ProviderChooser choose) {
  entries_[name] = Entry{std::move(client), std::move(choose)};
}

std::shared_ptr<stream::Provider> ProviderRegistry::Client(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.client;
}

// Names come out in sorted order, that of the map, not in order of registration.
std::vector<std::string> ProviderRegistry::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, e] : entries_) out.push_back(name);
  return out;
}

ProviderChoice ProviderRegistry::Choose(const config::LLMConfig& llm) const {
  auto it = entries_.find(llm.provider);
  // An entry added with an empty chooser falls through to the refusals below instead of throwing
  // on the call.
  if (it != entries_.end() && it->second.choose) return it->second.choose(llm);
  // A known chat provider counts as not configured when nothing is
  // registered under its name.
  if (const ProviderFacts* f = FindProviderFacts(llm.provider); f && f->family != Family::kNone) {
    return Refuse(500, std::string(ClientEnvVar(*f)) + " not set");
  }
  return Refuse(400, "Unsupported provider: " + llm.provider);
}

void AddAnthropic(ProviderRegistry& r, std::shared_ptr<AnthropicProvider> p) {
  // The lambda holds its own shared pointer, so the client outlives a replaced registry entry. A
  // null client is answered like one without a key.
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
    // The raw pointer must be taken before the move on the next line; afterwards copy is null.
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
    // The model name is lowercased first, so "K2.5" and "k2-5" both match. With think mode on, the
    // parser counts the reply as reasoning from its first byte, without waiting for an opening
    // tag.
    if (name == "together" && (has("k2.5") || has("k2-5"))) {
      log::Printf("🧠 Together AI: Starting in think mode for model {}", llm.model);
      parser->SetStartInThinkMode(true);
    }
    if (name == "fireworks" && (has("minimax") || has("thinking") || has("reasoning"))) {
      log::Printf("🧠 Fireworks: thinking model detected: {} (reasoning_history will be set)", llm.model);
    }
    // A local server takes its address from the settings when they name one.
    const ProviderFacts* facts = FindProviderFacts(name);
    // The two parts are joined as they are, so the slash between them has to come from one of
    // them.
    if (facts && facts->custom_url && !llm.base_url.empty()) {
      p->SetBaseURL(llm.base_url + std::string(facts->api_root_path));
    }
    ProviderChoice c;
    c.client = p.get();
    c.keep = p;
    c.parser = std::move(parser);
    return c;
  });
}

ProviderRegistry BuildDefaultRegistry() {
  ProviderRegistry r;
  for (const ProviderFacts& f : AllProviderFacts()) {
    // The first three client families register under fixed names, so a second entry of the same
    // family would replace the first. Chat-completions providers register under their own names
    // and can be many.
    switch (f.family) {
      case Family::kNone:
        break;
      case Family::kAnthropic:
        AddAnthropic(r, NewAnthropicProvider(ProviderKey(f.name)));
        break;
      case Family::kOpenAIResponses:
        AddOpenAIResponses(r, NewOpenAIResponsesProvider());
        break;
      case Family::kGemini:
        AddGemini(r, NewGeminiProvider(ProviderKey(f.name)));
        break;
      case Family::kChatCompletions:
        AddCompatible(r, std::string(f.name), NewChatCompletionsProvider(f), std::string(ClientEnvVar(f)));
        break;
    }
  }
  return r;
}

// The type is tested before the name, so a tool of type "computer_x" named "web_search" is still
// refused.
bool BuiltinToolOfferedToGuests(const config::BuiltinToolConfig& tool) {
  if (tool.type.find("computer") != std::string::npos) return false;
  return tool.name == "web_search";
}

}  // namespace tolvex::providers
