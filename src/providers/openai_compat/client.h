// The OpenAI chat-completions client shared by ten hosted vendors and a local
// Ollama server, with the rules that depend on the vendor, the base URL and
// the model name.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>

#include "providers/common/common.h"
#include "stream/contracts.h"

namespace tolvex::providers {

// Tool names go out in the form the chat-completions API accepts
// (kOpenAIToolNames); the loop maps the model's calls back through
// MapToolNames.
class OpenAICompatibleProvider : public stream::Provider,
                                 public stream::CachedTokensProvider,
                                 public stream::ToolNameMapper {
 public:
  // `key_env_var` names the key's variable and the provider in logs and
  // error texts ("GROQ_API_KEY API error: 401 - ...").
  OpenAICompatibleProvider(std::string api_key, std::string base_url, std::string key_env_var,
                           std::string auth_header = "Authorization", std::string auth_prefix = "Bearer ");

  // True when a key or a base URL is set.
  bool IsConfigured() const;
  bool HasAPIKey() const { return !api_key_.empty(); }
  std::string BaseURL() const;
  const std::string& KeyEnvVar() const { return key_env_var_; }
  // Replaces the base URL for every later call.
  void SetBaseURL(std::string url);
  int64_t GetLastCachedTokens() const override { return last_cached_tokens_.load(); }
  stream::ToolNameMap MapToolNames(const stream::ToolDefinitions& tools) const override {
    return MapToolNamesFor(tools, kOpenAIToolNames);
  }

  Result<stream::RawStream> GetRawStream(const Context& ctx, std::vector<stream::Message>& messages,
                                         const stream::ToolDefinitions& tools,
                                         const stream::BuiltinTools& builtins) override;

  // The request GetRawStream would send, for the given base URL (nothing sent).
  Result<PreparedRequest> BuildRequest(const std::string& base_url, const std::vector<stream::Message>& messages,
                                       const stream::ToolDefinitions& tools,
                                       const stream::BuiltinTools& builtins) const;

 private:
  // The function tools, then the built-in ones the vendor runs itself.
  OrderedJson ToolList(const std::string& base_url, const stream::ToolDefinitions& tools,
                       const stream::BuiltinTools& builtins, const stream::ToolNameMap& names) const;
  // The "messages" array appended to `body`; earlier calls go by their
  // names on the wire.
  void AppendMessages(const std::string& base_url, const std::string& model,
                      const std::vector<stream::Message>& messages, const stream::ToolNameMap& names,
                      std::string* body) const;

  std::string api_key_;
  mutable std::shared_mutex base_mu_;
  std::string base_url_;
  std::string auth_header_;
  std::string auth_prefix_;
  std::string key_env_var_;
  std::atomic<int64_t> last_cached_tokens_{0};
};

// Vendor types: each is the shared client filled with its endpoint and key.
class CerebrasProvider : public OpenAICompatibleProvider {
  using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
class FireworksProvider : public OpenAICompatibleProvider {
  using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
class GroqProvider : public OpenAICompatibleProvider {
  using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
class MistralProvider : public OpenAICompatibleProvider {
  using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
class MoonshotProvider : public OpenAICompatibleProvider {
  using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
class NovitaProvider : public OpenAICompatibleProvider {
  using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
class OllamaProvider : public OpenAICompatibleProvider {
  using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
class OpenAIProvider : public OpenAICompatibleProvider {
  using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
class TogetherProvider : public OpenAICompatibleProvider {
  using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
class XAIProvider : public OpenAICompatibleProvider {
  using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
class ZAIProvider : public OpenAICompatibleProvider {
  using OpenAICompatibleProvider::OpenAICompatibleProvider;
};
// Venice strips tools for models that cannot call them.
class VeniceProvider : public OpenAICompatibleProvider {
 public:
  using OpenAICompatibleProvider::OpenAICompatibleProvider;
  Result<stream::RawStream> GetRawStream(const Context& ctx, std::vector<stream::Message>& messages,
                                         const stream::ToolDefinitions& tools,
                                         const stream::BuiltinTools& builtins) override;
};

// The client of a chat-completions provider as its row of the provider
// facts describes it, the key (or the Ollama base URL) read now.
std::shared_ptr<OpenAICompatibleProvider> NewChatCompletionsProvider(const ProviderFacts& facts);

// Constructors: read the key variable now (Ollama: OLLAMA_BASE_URL) and keep it.
std::shared_ptr<CerebrasProvider> NewCerebrasProvider();
std::shared_ptr<FireworksProvider> NewFireworksProvider();
std::shared_ptr<GroqProvider> NewGroqProvider();
std::shared_ptr<MistralProvider> NewMistralProvider();
std::shared_ptr<MoonshotProvider> NewMoonshotProvider();
std::shared_ptr<NovitaProvider> NewNovitaProvider();
std::shared_ptr<OllamaProvider> NewOllamaProvider();
std::shared_ptr<OpenAIProvider> NewOpenAIProvider();
std::shared_ptr<TogetherProvider> NewTogetherProvider();
std::shared_ptr<VeniceProvider> NewVeniceProvider();
std::shared_ptr<XAIProvider> NewXAIProvider();
std::shared_ptr<ZAIProvider> NewZAIProvider();

// The same clients with an explicit key and base URL (tests, local servers).
template <class T>
std::shared_ptr<T> MakeCompatProvider(std::string api_key, std::string base_url, std::string key_env_var) {
  return std::make_shared<T>(std::move(api_key), std::move(base_url), std::move(key_env_var));
}

// Model-name and base-URL rules (model names compared lower-cased).
bool NeedsFixedTemperature(std::string_view model);
bool NeedsMaxCompletionTokens(std::string_view model);
bool IsThinkingModel(std::string_view model);
std::string GetReasoningHistoryForModel(std::string_view model);
bool NeedsThinkTagsInContent(std::string_view base_url, std::string_view model);
bool ShouldStripReasoningBetweenTurns(std::string_view base_url, std::string_view model);
bool VeniceModelSupportsTools(std::string_view model);

// Parts of a tool result's content list for the chat-completions format.
OrderedJson ConvertToOpenAIMultimodal(const Json& items);

}  // namespace tolvex::providers
