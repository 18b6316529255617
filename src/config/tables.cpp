// The per-provider lookups of the configuration, read from the table of
// provider facts: small models, embedding models, API-key variables, chat
// endpoints, decision providers and context windows.
#include <algorithm>
#include <cstdlib>

#include "config/config.h"
#include "config/provider_facts.h"

namespace tolvex::config {

namespace {
using Table = std::map<std::string, std::string, std::less<>>;

std::string Lookup(const Table& t, std::string_view key) {
  auto it = t.find(key);
  return it == t.end() ? std::string() : it->second;
}

bool EnvSet(const std::string& var) {
  if (var.empty()) return false;
  const char* v = std::getenv(var.c_str());
  return v != nullptr && *v != '\0';
}

// name -> value(row) for every row whose value is not empty.
template <class F>
Table Column(F value) {
  Table t;
  for (const ProviderFacts& f : AllProviderFacts()) {
    std::string v = value(f);
    if (!v.empty()) t.emplace(std::string(f.name), std::move(v));
  }
  return t;
}
}  // namespace

// The tables are built on first use and never destroyed: background work
// (summaries, memory decisions) reads them from its own threads, which may
// still run while the process exits.
const Table& SmallModels() {
  static const Table& t = *new Table(Column([](const ProviderFacts& f) { return std::string(f.small_model); }));
  return t;
}

const Table& DefaultEmbeddingModels() {
  static const Table& t =
      *new Table(Column([](const ProviderFacts& f) { return std::string(f.embedding.default_model); }));
  return t;
}

const Table& APIKeyEnvVars() {
  static const Table& t = *new Table(Column([](const ProviderFacts& f) { return std::string(f.key_var); }));
  return t;
}

const Table& ProviderChatEndpoints() {
  static const Table& t = *new Table(Column([](const ProviderFacts& f) {
    return f.chat_path.empty() ? std::string() : std::string(f.base_url) + std::string(f.chat_path);
  }));
  return t;
}

const std::vector<std::string>& DecisionProviders() {
  static const std::vector<std::string>& v = *new std::vector<std::string>([] {
    std::vector<const ProviderFacts*> rows;
    for (const ProviderFacts& f : AllProviderFacts()) {
      if (f.decision_rank > 0) rows.push_back(&f);
    }
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->decision_rank < b->decision_rank; });
    std::vector<std::string> names;
    for (const ProviderFacts* f : rows) names.emplace_back(f->name);
    return names;
  }());
  return v;
}

std::string APIKeyEnvVar(std::string_view provider) { return Lookup(APIKeyEnvVars(), provider); }

std::string ProviderAPIKey(std::string_view provider) {
  std::string var = APIKeyEnvVar(provider);
  if (var.empty()) return "";
  const char* v = std::getenv(var.c_str());
  return v ? std::string(v) : std::string();
}

std::string GetSmallModel(std::string_view provider) {
  if (std::string m = Lookup(SmallModels(), provider); !m.empty()) return m;
  {
    auto cfg = GetConfig().Stored();
    if (cfg->llm.provider == provider && !cfg->llm.model.empty()) return cfg->llm.model;
  }
  if (EnvSet(APIKeyEnvVar("openai"))) return Lookup(SmallModels(), "openai");
  return "";
}

std::string GetAvailableDecisionProvider(std::string_view preferred) {
  const auto& list = DecisionProviders();
  for (const auto& p : list) {
    if (p == preferred) {
      if (EnvSet(APIKeyEnvVar(p))) return p;
      break;
    }
  }
  for (const auto& p : list) {
    if (EnvSet(APIKeyEnvVar(p))) return p;
  }
  return "";
}

int64_t GetModelContextWindow(std::string_view provider, std::string_view model_in) {
  return ContextWindow(provider, model_in);
}

}  // namespace tolvex::config
