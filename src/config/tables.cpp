// Fixed per-provider facts: small models, embedding models, API-key
// variables, chat endpoints and context windows.
#include <cstdlib>

#include "config/config.h"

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

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}
}  // namespace

const Table& SmallModels() {
  static const Table t = {
      {"anthropic", "claude-haiku-4-5"},
      {"openai", "gpt-4.1-mini"},
      {"gemini", "gemini-2.5-flash-lite"},
      {"venice", "qwen3-4b"},
      {"groq", "llama-3.1-8b-instant"},
      {"xai", "grok-4-1-fast-non-reasoning"},
      {"openrouter", "meta-llama/llama-3.3-70b-instruct:free"},
      {"fireworks", "accounts/fireworks/models/qwen3-8b"},
      {"together", "meta-llama/Llama-3.1-8B-Instruct-Turbo"},
      {"novita", "meta-llama/llama-3.1-8b-instruct"},
      {"moonshot", "moonshot-v1-8k"},
      {"zai", "llama-3.1-8b-instruct"},
      {"mistral", "ministral-3-8b-25-12"},
      {"cerebras", "llama3.1-8b"},
  };
  return t;
}

const Table& DefaultEmbeddingModels() {
  static const Table t = {
      {"openai", "text-embedding-3-small"},
      {"gemini", "gemini-embedding-2-preview"},
      {"jina", "jina-embeddings-v3"},
      {"voyage", "voyage-3.5-lite"},
      {"cohere", "embed-english-v3.0"},
      {"huggingface", "BAAI/bge-small-en-v1.5"},
      {"ollama", "nomic-embed-text"},
  };
  return t;
}

const Table& APIKeyEnvVars() {
  static const Table t = {
      {"anthropic", "ANTHROPIC_API_KEY"},
      {"openai", "OPENAI_API_KEY"},
      {"gemini", "GEMINI_API_KEY"},
      {"venice", "VENICE_API_KEY"},
      {"jina", "JINA_API_KEY"},
      {"voyage", "VOYAGE_API_KEY"},
      {"cohere", "COHERE_API_KEY"},
      {"huggingface", "HUGGINGFACE_API_KEY"},
      {"openrouter", "OPENROUTER_API_KEY"},
      {"zai", "ZAI_API_KEY"},
      {"novita", "NOVITA_API_KEY"},
      {"fireworks", "FIREWORKS_API_KEY"},
      {"groq", "GROQ_API_KEY"},
      {"xai", "XAI_API_KEY"},
      {"moonshot", "MOONSHOT_API_KEY"},
      {"together", "TOGETHER_API_KEY"},
      {"mistral", "MISTRAL_API_KEY"},
      {"cerebras", "CEREBRAS_API_KEY"},
  };
  return t;
}

const Table& ProviderChatEndpoints() {
  static const Table t = {
      {"anthropic", "https://api.anthropic.com/v1/messages"},
      {"openai", "https://api.openai.com/v1/chat/completions"},
      {"gemini",
       "https://generativelanguage.googleapis.com/v1beta/models/%s:generateContent"},
      {"venice", "https://api.venice.ai/api/v1/chat/completions"},
      {"openrouter", "https://openrouter.ai/api/v1/chat/completions"},
      {"fireworks", "https://api.fireworks.ai/inference/v1/chat/completions"},
      {"groq", "https://api.groq.com/openai/v1/chat/completions"},
      {"xai", "https://api.x.ai/v1/chat/completions"},
      {"zai", "https://api.z.ai/api/paas/v4/chat/completions"},
      {"novita", "https://api.novita.ai/v3/openai/chat/completions"},
      {"moonshot", "https://api.moonshot.ai/v1/chat/completions"},
      {"together", "https://api.together.xyz/v1/chat/completions"},
      {"mistral", "https://api.mistral.ai/v1/chat/completions"},
      {"cerebras", "https://api.cerebras.ai/v1/chat/completions"},
  };
  return t;
}

const std::vector<std::string>& DecisionProviders() {
  static const std::vector<std::string> v = {
      "anthropic", "openai", "gemini", "venice",   "openrouter", "fireworks", "groq",
      "xai",       "zai",    "novita", "moonshot", "together",   "mistral",   "cerebras"};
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
  if (EnvSet("OPENAI_API_KEY")) return Lookup(SmallModels(), "openai");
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
  std::string model(model_in);
  for (char& ch : model) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  auto has = [&](std::string_view part) { return Contains(model, part); };
  if (provider == "xai") return 131072;
  if (provider == "zai") {
    if (has("glm-5")) return 128000;
    if (has("glm-4.7") || has("glm-4.6")) return 200000;
  }
  if (provider == "groq" && has("mixtral-8x7b-32768")) return 32768;
  if (provider == "gemini") return 1000000;
  if (provider == "venice" && has("glm-4.7")) return 200000;
  if (provider == "mistral") {
    if (has("mistral-large")) return 128000;
    if (has("magistral")) return 40000;
    if (has("codestral")) return 256000;
  }
  if (provider == "moonshot") {
    if (has("kimi-k2") || has("128k")) return 128000;
    if (has("32k")) return 32000;
    if (has("8k")) return 8000;
  }
  if (provider == "anthropic") return 200000;
  if (provider == "fireworks") {
    if (has("glm-5") || has("kimi-k2")) return 128000;
    if (has("mixtral")) return 32000;
  }
  return 128000;
}

}  // namespace tolvex::config
