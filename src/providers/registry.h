// Provider name → client and stream parser. Start-up registers one client per
// provider; the chat handler asks by the configured name for each request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "stream/contracts.h"

namespace tolvex::providers {

// What one request talks to: a client and a fresh parser, or a refusal.
struct ProviderChoice {
  stream::Provider* client = nullptr;
  std::shared_ptr<stream::Provider> keep;  // keeps client alive (a per-request copy or the shared one)
  std::unique_ptr<stream::StreamProcessor> parser;
  int status = 0;  // the refusal when no client: 400 unknown provider, 500 not configured
  std::string error;
};

using ProviderChooser = std::function<ProviderChoice(const config::LLMConfig&)>;

class ProviderRegistry {
 public:
  // Registers (or replaces) a provider by name.
  void Add(const std::string& name, std::shared_ptr<stream::Provider> client, ProviderChooser choose);
  // The client registered under the name (null when none).
  std::shared_ptr<stream::Provider> Client(const std::string& name) const;
  std::vector<std::string> Names() const;
  // The client and parser for llm.provider: "Unsupported provider: <name>"
  // (400) for an unknown name, "<KEY> not set" (500) when not configured.
  ProviderChoice Choose(const config::LLMConfig& llm) const;

 private:
  struct Entry {
    std::shared_ptr<stream::Provider> client;
    ProviderChooser choose;
  };
  std::map<std::string, Entry> entries_;
};

class AnthropicProvider;
class OpenAIResponsesProvider;
class GeminiProvider;
class OpenAICompatibleProvider;

// Registrations of each client family under a name.
void AddAnthropic(ProviderRegistry& r, std::shared_ptr<AnthropicProvider> p);
void AddOpenAIResponses(ProviderRegistry& r, std::shared_ptr<OpenAIResponsesProvider> p);
void AddGemini(ProviderRegistry& r, std::shared_ptr<GeminiProvider> p);
// An OpenAI-compatible client under `name`; `key_env` is named when it is
// not configured.
void AddCompatible(ProviderRegistry& r, const std::string& name, std::shared_ptr<OpenAICompatibleProvider> p,
                   const std::string& key_env);

// Every chat provider of the provider facts, its key read from the
// environment now.
ProviderRegistry BuildDefaultRegistry();

// Whether a guest's chat keeps a configured provider-run tool: web search
// does (it runs at the model provider and reaches nothing of ours); every
// other one does not, and a computer tool never does, whatever it is named
// (it drives our browser operator).
bool BuiltinToolOfferedToGuests(const config::BuiltinToolConfig& tool);

}  // namespace tolvex::providers
