// What the rest of the program knows about each model provider and
// embedding service, by name: where its API lives, which variable holds its
// key, which client and stream parser serve it in chats, how its model list
// is read, its small model and context windows, and its place in the
// catalogue. One row per name; a new provider is one more row (plus a client
// family when it speaks a wire format of its own).
//
// The configuration's per-provider lookups, the clients and the catalogue
// all read it; it reads nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::config {

// The client and stream parser that serve a name in chats.
enum class Family {
  kNone,             // not a chat provider (embedding services, side calls only)
  kAnthropic,        // Anthropic Messages API
  kOpenAIResponses,  // OpenAI Responses API
  kGemini,           // Gemini streamGenerateContent
  kChatCompletions,  // OpenAI chat completions (hosted vendors and Ollama)
};

// How the catalogue reads a provider's live model list.
enum class ModelList {
  kNone,
  kAnthropic,    // {"data":[{"id","display_name"}]}, x-api-key
  kGemini,       // {"models":[…]}, key in the query
  kOpenAIStyle,  // {"data":[…]} or a bare array, bearer key
};

// A context window for the models whose lower-cased name contains any of
// `model_contains`.
struct ContextWindowRule {
  std::vector<std::string_view> model_contains;
  int64_t window = 0;
};

// One default model of the catalogue; an empty label is made from the id.
struct CatalogueModel {
  std::string_view value;
  std::string_view label = {};
};

struct EmbeddingFacts {
  std::string_view default_model;    // memory's model when none is configured ("": none)
  int catalogue_rank = 0;            // place in the embedding catalogue (1 = first; 0 = not listed)
  std::string_view display_name;     // catalogue
  std::string_view catalogue_model;  // the catalogue's default model (not always memory's)
  int64_t dimensions = 0;            // vector length of catalogue_model
};

struct ProviderFacts {
  std::string_view name;
  Family family = Family::kNone;
  std::string_view key_var;        // the API key's variable ("": the service needs none)
  std::string_view base_url_var;   // a variable that replaces base_url (Ollama)
  std::string_view base_url;       // the published API root, no trailing slash
  std::string_view api_root_path;  // appended to base_url (or its variable's value) for the chat client (Ollama: "/v1")
  std::string_view chat_path;      // below base_url: the endpoint of one-off side calls ("": none)
  ModelList model_list = ModelList::kNone;
  std::string_view models_path;   // below base_url (or the catalogue's host): the live model list
  bool chat_models_only = false;  // the live list drops embedding, audio, image and moderation models
  std::string_view small_model;   // for side tasks ("": none)
  int decision_rank = 0;          // preference among side-call providers (1 = first; 0 = never)
  int64_t context_window = 128000;
  std::vector<ContextWindowRule> context_rules;  // tried in order before context_window
  // LLM catalogue: listed when display_name is set, in table order.
  std::string_view display_name;
  std::vector<CatalogueModel> default_models;  // the first is recommended unless no_recommended
  bool no_recommended = false;
  bool custom_url = false;  // takes a user-given base URL (and needs no key)
  EmbeddingFacts embedding;
};

// Every row, LLM catalogue order first.
const std::vector<ProviderFacts>& AllProviderFacts();
// The row of a name (exact, case-sensitive), or null.
const ProviderFacts* FindProviderFacts(std::string_view name);

// The variable a chat client reads at start-up and names in its errors
// ("GROQ_API_KEY not set"): the key's, else the base URL's.
std::string_view ClientEnvVar(const ProviderFacts& f);

// The window of a model: the first matching rule of the provider's row, else
// the row's window; 128000 for a name without a row. The model name is
// lower-cased first.
int64_t ContextWindow(std::string_view provider, std::string_view model);

}  // namespace tolvex::config
