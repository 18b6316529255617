// The provider and model catalogue: the fourteen model providers with their
// default model lists (replaced by the provider's live list when its key is
// set), the seven embedding providers, and the models of an Ollama server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/json.h"

namespace tolvex::services {
class Background;
}

namespace tolvex::settings {

struct ProviderModel {
  std::string value;
  std::string label;
  bool recommended = false;
  std::string description;
  int64_t context_size = 0;
  std::vector<std::string> capabilities;
  std::vector<std::string> tags;
};

struct ProviderInfo {
  std::string id;
  std::string name;
  std::vector<ProviderModel> models;
  bool custom_url = false;
  std::string default_url;
  bool no_api_key = false;
};

struct EmbeddingProviderInfo {
  std::string id, name, default_model;
  int64_t dimensions = 0;
  bool has_api_key = false;
  std::string env_var;
};

json::OrderedJson ToJson(const ProviderModel& m);
json::OrderedJson ToJson(const ProviderInfo& p);
json::OrderedJson ToJson(const EmbeddingProviderInfo& e);

// "claude-sonnet-4-5" -> "Claude Sonnet 4 5".
std::string ModelIDToLabel(const std::string& id);
// Chat models of OpenAI-style lists (no embedding, audio, image or
// moderation models).
bool FilterChatModels(const std::string& id);

// Where the model lists are fetched from (by default the API roots of the
// provider facts).
struct CatalogueHosts {
  std::string anthropic;                      // base URL, "/v1/models" appended
  std::string gemini;                         // base URL, "/v1beta/models" appended
  std::map<std::string, std::string> compat;  // provider -> base URL of its OpenAI-style API
  std::string ollama;                         // the local Ollama server
  static CatalogueHosts Defaults();
};

class ModelCatalogue {
 public:
  using Env = std::function<std::string(const std::string&)>;
  explicit ModelCatalogue(CatalogueHosts hosts = CatalogueHosts::Defaults(), Env env = nullptr);
  ~ModelCatalogue();

  std::vector<ProviderInfo> GetProviders() const;
  std::vector<EmbeddingProviderInfo> GetEmbeddingProviders() const;
  // Live lists where a key is set: fresh cache entries as they are; expired
  // ones are served while a refresh runs in the background; missing ones are
  // fetched in parallel (one request in flight per provider).
  std::vector<ProviderInfo> GetProvidersWithLiveModels();
  // The live list (cached for an hour), or none.
  std::optional<std::vector<ProviderModel>> FetchModelsForProvider(const std::string& provider);
  void InvalidateModelCache(const std::string& provider);
  // Starts the fetches of every keyed provider in the background.
  void WarmModelCache();
  // Waits for background fetches (tests).
  void Wait();
  // The orderly stop: cuts short the fetches under way, which log nothing
  // then (a fetch the stop ended failed no one), and waits for the
  // background ones to end. Fetches after it find no list.
  void Stop();

  http::Handler HandleProviders();
  http::Handler HandleProviderModels();
  http::Handler HandleOllamaModels();

  // Tests: the age after which a cache entry is not served.
  void SetTTL(std::chrono::milliseconds ttl);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvex::settings
