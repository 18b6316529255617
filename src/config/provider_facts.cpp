/*
 * Keeps one table of facts about chat, side-call and embedding services, and answers lookups from
 * it. The table is built on first use and only read afterwards, so the pointers and references
 * handed out stay valid until the process ends. Rows are found by exact name, and a row may serve
 * chat, embeddings or both. The context window of a model comes from the first matching rule in
 * its provider's row, else from the row's own window; a provider without a row gets a fixed
 * fallback.
 */
#include "config/provider_facts.h"

namespace tolvex::config {

namespace {

using M = CatalogueModel;

// The table itself, one block per row. Long on purpose: only data.
std::vector<ProviderFacts> BuildTable() {
  std::vector<ProviderFacts> t;
  // Fills in what OpenAI-style services share, adds the row at once and returns a reference to it,
  // so the caller's later assignments change the row in the table. That reference holds only until
  // the next push_back, which may move the rows; this is why each block takes its own f and
  // finishes with it before the next row is added.
  auto chat = [&t](std::string_view name, std::string_view key_var, std::string_view base_url) -> ProviderFacts& {
    ProviderFacts f;
    f.name = name;
    f.family = Family::kChatCompletions;
    f.key_var = key_var;
    f.base_url = base_url;
    f.chat_path = "/chat/completions";
    f.model_list = ModelList::kOpenAIStyle;
    f.models_path = "/models";
    t.push_back(std::move(f));
    return t.back();
  };

  // The LLM catalogue, in its order.
  {
    // Built by hand because family, paths and model list differ from what chat fills in. Such a
    // block works on a local value and must end with its own push_back, or the row is lost.
    ProviderFacts f;
    f.name = "anthropic";
    f.family = Family::kAnthropic;
    f.key_var = "ANTHROPIC_API_KEY";
    f.base_url = "https://api.anthropic.com";
    f.chat_path = "/v1/messages";
    f.model_list = ModelList::kAnthropic;
    f.models_path = "/v1/models";
    f.small_model = "claude-haiku-4-5";
    // Ranks do not follow row order: the ranked rows hold 1 to 14 once each, from this one to
    // cerebras, with openrouter at 5 though it stands near the end. The ollama row and the
    // embedding services set none.
    f.decision_rank = 1;
    // With no context_rules in this row, ContextWindow gives this number for whatever model name
    // is asked.
    f.context_window = 200000;
    f.display_name = "Anthropic (Claude)";
    f.default_models = {M{"claude-opus-4-6", "Claude Opus 4.6 (Most Capable)"},
                        M{"claude-sonnet-4-6", "Claude Sonnet 4.6 (Balanced)"},
                        M{"claude-sonnet-4-5", "Claude Sonnet 4.5"}, M{"claude-haiku-4-5", "Claude Haiku 4.5 (Fast)"}};
    t.push_back(std::move(f));
  }
  {
    // The paths equal those chat would fill in, but the family is another one, so this row is also
    // built by hand.
    ProviderFacts f;
    f.name = "openai";
    f.family = Family::kOpenAIResponses;
    f.key_var = "OPENAI_API_KEY";
    f.base_url = "https://api.openai.com/v1";
    f.chat_path = "/chat/completions";
    f.model_list = ModelList::kOpenAIStyle;
    f.models_path = "/models";
    f.chat_models_only = true;
    f.small_model = "gpt-4.1-mini";
    f.decision_rank = 2;
    f.display_name = "OpenAI (GPT)";
    f.default_models = {M{"gpt-5.4", "GPT-5.4 (Latest)"},
                        M{"gpt-5.2"},
                        M{"gpt-5"},
                        M{"gpt-5-mini", "GPT-5 Mini (Fast & Cheap)"},
                        M{"gpt-5-nano"},
                        M{"gpt-4o"},
                        M{"gpt-4o-mini"},
                        M{"gpt-4-turbo"},
                        M{"gpt-3.5-turbo"}};
    // The second value numbers the embedding entries across the whole table, 1 to 7: openai,
    // gemini, then the four embedding services, and ollama last.
    f.embedding = {"text-embedding-3-small", 1, "OpenAI", "text-embedding-3-small", 1536};
    t.push_back(std::move(f));
  }
  {
    auto& f = chat("groq", "GROQ_API_KEY", "https://api.groq.com/openai/v1");
    f.small_model = "llama-3.1-8b-instant";
    f.decision_rank = 7;
    // Covers one model of this row; the others match no rule and get the row's context_window,
    // left here at its default.
    f.context_rules = {{{"mixtral-8x7b-32768"}, 32768}};
    f.display_name = "Groq (Ultra-fast)";
    f.default_models = {M{"openai/gpt-oss-20b", "GPT-OSS-20B (Recommended)"}, M{"llama-3.3-70b-versatile"},
                        M{"llama-3.1-8b-instant"}, M{"mixtral-8x7b-32768"}, M{"gemma2-9b-it"}};
  }
  {
    ProviderFacts f;
    f.name = "gemini";
    f.family = Family::kGemini;
    f.key_var = "GEMINI_API_KEY";
    f.base_url = "https://generativelanguage.googleapis.com";
    // The only chat path here with a placeholder: the model name has to be put in before the path
    // can be used, unlike the fixed paths of the other rows.
    f.chat_path = "/v1beta/models/%s:generateContent";  // %s: the model
    f.model_list = ModelList::kGemini;
    f.models_path = "/v1beta/models";
    f.small_model = "gemini-2.5-flash-lite";
    f.decision_rank = 3;
    f.context_window = 1000000;
    f.display_name = "Google (Gemini)";
    f.default_models = {M{"gemini-3.1-pro-preview", "Gemini 3.1 Pro Preview (Latest)"},
                        M{"gemini-3.1-flash-lite-preview"},
                        M{"gemini-3-pro-preview"},
                        M{"gemini-3-flash-preview"},
                        M{"gemini-2.5-flash"},
                        M{"gemini-2.5-pro"},
                        M{"gemini-1.5-flash"},
                        M{"gemini-1.5-pro"}};
    f.embedding = {"gemini-embedding-2-preview", 2, "Google Gemini", "text-embedding-004", 768};
    t.push_back(std::move(f));
  }
  {
    auto& f = chat("fireworks", "FIREWORKS_API_KEY", "https://api.fireworks.ai/inference/v1");
    f.small_model = "accounts/fireworks/models/qwen3-8b";
    f.decision_rank = 6;
    // Parts within one rule are alternatives, and each is looked for anywhere in the name:
    // "accounts/fireworks/models/kimi-k2p5" holds "kimi-k2" and gives 128000, while
    // "accounts/fireworks/models/mixtral-8x22b-instruct" falls to the second rule and gives 32000.
    f.context_rules = {{{"glm-5", "kimi-k2"}, 128000}, {{"mixtral"}, 32000}};
    f.display_name = "Fireworks AI";
    f.default_models = {M{"accounts/fireworks/models/glm-5", "GLM 5 (745B MoE, Agentic)"},
                        M{"accounts/fireworks/models/minimax-m2p5"},
                        M{"accounts/fireworks/models/kimi-k2-thinking"},
                        M{"accounts/fireworks/models/kimi-k2p5"},
                        M{"accounts/fireworks/models/qwen3-vl-235b-a22b-thinking"},
                        M{"accounts/fireworks/models/kimi-k2-instruct-0905"},
                        M{"accounts/fireworks/models/qwen3-8b"},
                        M{"accounts/fireworks/models/glm-4p7"},
                        M{"accounts/fireworks/models/llama-v3p3-70b-instruct"},
                        M{"accounts/fireworks/models/llama-v3p1-405b-instruct"},
                        M{"accounts/fireworks/models/llama-v3p1-70b-instruct"},
                        M{"accounts/fireworks/models/llama-v3p1-8b-instruct"},
                        M{"accounts/fireworks/models/deepseek-v3"},
                        M{"accounts/fireworks/models/qwen2p5-72b-instruct"},
                        M{"accounts/fireworks/models/mixtral-8x22b-instruct"}};
  }
  {
    auto& f = chat("xai", "XAI_API_KEY", "https://api.x.ai/v1");
    f.small_model = "grok-4-1-fast-non-reasoning";
    f.decision_rank = 8;
    f.context_window = 131072;
    f.display_name = "xAI (Grok)";
    f.default_models = {M{"grok-4-1-fast-reasoning", "Grok 4.1 Fast Reasoning"}, M{"grok-4-1-fast-non-reasoning"},
                        M{"grok-2-latest"}, M{"grok-2-1212"}, M{"grok-beta"}};
  }
  {
    auto& f = chat("zai", "ZAI_API_KEY", "https://api.z.ai/api/paas/v4");
    f.small_model = "llama-3.1-8b-instruct";
    f.decision_rank = 9;
    // "glm-4.5" and its variants hold none of these parts, so they get the row's default window.
    f.context_rules = {{{"glm-5"}, 128000}, {{"glm-4.7", "glm-4.6"}, 200000}};
    f.display_name = "Z.ai (GLM)";
    f.default_models = {M{"glm-5", "GLM 5 (745B MoE, Agentic)"},
                        M{"glm-4.7"},
                        M{"glm-4.6"},
                        M{"glm-4.5"},
                        M{"glm-4.5v"},
                        M{"glm-4.5-air"},
                        M{"glm-4.5-flash", "GLM 4.5 Flash (Free)"}};
  }
  {
    auto& f = chat("moonshot", "MOONSHOT_API_KEY", "https://api.moonshot.ai/v1");
    f.small_model = "moonshot-v1-8k";
    f.decision_rank = 11;
    // "128k" before "8k": a name ending in 128k holds both.
    f.context_rules = {{{"kimi-k2", "128k"}, 128000}, {{"32k"}, 32000}, {{"8k"}, 8000}};
    f.display_name = "Moonshot AI (Kimi)";
    f.default_models = {
        M{"kimi-k2-turbo-preview", "Kimi K2 Turbo Preview (Latest)"}, M{"kimi-k2.5"},       M{"kimi-k2-0711-preview"},
        M{"moonshot-v1-128k", "Moonshot V1 128K (Large Context)"},    M{"moonshot-v1-32k"}, M{"moonshot-v1-8k"}};
  }
  {
    auto& f = chat("venice", "VENICE_API_KEY", "https://api.venice.ai/api/v1");
    f.small_model = "qwen3-4b";
    f.decision_rank = 4;
    // The part is matched inside the longer catalogue name: "zai-org-glm-4.7" gives 200000, and
    // "venice-uncensored" gets the row's default.
    f.context_rules = {{{"glm-4.7"}, 200000}};
    f.display_name = "Venice AI (Uncensored)";
    f.default_models = {M{"zai-org-glm-4.7", "GLM 4.7 Private (203K context)"},
                        M{"venice-uncensored", "Venice Uncensored"}};
    f.no_recommended = true;
  }
  {
    auto& f = chat("novita", "NOVITA_API_KEY", "https://api.novita.ai/v3/openai");
    f.small_model = "meta-llama/llama-3.1-8b-instruct";
    f.decision_rank = 10;
    f.display_name = "Novita AI";
    f.default_models = {M{"deepseek/deepseek-v3.2", "DeepSeek V3.2"}, M{"openai/gpt-oss-120b"}, M{"openai/gpt-oss-20b"},
                        M{"qwen/qwen3-coder-480b-a35b-instruct"},     M{"zai-org/glm-5"},       M{"zai-org/glm-4.7"}};
  }
  {
    auto& f = chat("mistral", "MISTRAL_API_KEY", "https://api.mistral.ai/v1");
    f.small_model = "ministral-3-8b-25-12";
    f.decision_rank = 13;
    // The parts are close in spelling but do not overlap: "magistral-small-2509" does not hold
    // "mistral-large" and gives 40000. The mistral-medium, mistral-small, devstral and ministral
    // names match no rule.
    f.context_rules = {{{"mistral-large"}, 128000}, {{"magistral"}, 40000}, {{"codestral"}, 256000}};
    f.display_name = "Mistral AI";
    f.default_models = {M{"mistral-large-3-25-12", "Mistral Large 3 (Flagship, Open-Weight)"},
                        M{"mistral-medium-3-1-25-08"},
                        M{"mistral-small-3-2-25-06"},
                        M{"magistral-medium-2509", "Magistral Medium (Reasoning, 40K)"},
                        M{"magistral-small-2509"},
                        M{"devstral-2-25-12"},
                        M{"codestral-2508"},
                        M{"ministral-3-14b-25-12"},
                        M{"ministral-3-8b-25-12"},
                        M{"ministral-3-3b-25-12"}};
  }
  {
    // A local server: no key, its address from OLLAMA_BASE_URL (the chat
    // client adds "/v1"), no live list here (the catalogue asks the server
    // itself on its own route) and no side calls.
    auto& f = chat("ollama", "", "http://localhost:11434");
    // As key_var is empty, this is the name ClientEnvVar returns for the row.
    f.base_url_var = "OLLAMA_BASE_URL";
    f.api_root_path = "/v1";
    // chat has already filled in the path and model list of a hosted service, so they have to be
    // cleared or replaced explicitly; leaving these assignments out would bring those values back.
    f.chat_path = "";
    f.model_list = ModelList::kNone;
    f.models_path = "";
    f.display_name = "Ollama (Local)";
    f.default_models = {M{"llama3.1:latest", "Llama 3.1 (8B)"},
                        M{"llama3.1:70b"},
                        M{"qwen3:latest"},
                        M{"qwen3:32b"},
                        M{"gemma3:latest"},
                        M{"deepseek-r1:latest"},
                        M{"mistral:latest"},
                        M{"phi4:latest"},
                        M{"command-r:latest"}};
    f.custom_url = true;
    f.embedding = {"nomic-embed-text", 7, "Ollama (Local)", "nomic-embed-text", 768};
  }
  {
    auto& f = chat("cerebras", "CEREBRAS_API_KEY", "https://api.cerebras.ai/v1");
    f.small_model = "llama3.1-8b";
    f.decision_rank = 14;
    f.display_name = "Cerebras (Ultra-fast)";
    f.default_models = {M{"gpt-oss-120b", "GPT-OSS 120B (OpenAI Open-Weight, 128K)"},
                        M{"llama-4-scout-17b-16e-instruct"}, M{"llama3.3-70b"}, M{"llama3.1-8b"}};
  }
  {
    auto& f = chat("together", "TOGETHER_API_KEY", "https://api.together.xyz/v1");
    f.chat_models_only = true;
    f.small_model = "meta-llama/Llama-3.1-8B-Instruct-Turbo";
    f.decision_rank = 12;
    f.display_name = "Together AI";
    f.default_models = {M{"moonshotai/Kimi-K2-Thinking", "Kimi K2 Thinking (Reasoning)"},
                        M{"moonshotai/Kimi-K2.5"},
                        M{"moonshotai/Kimi-K2-Instruct"},
                        M{"deepseek-ai/DeepSeek-R1"},
                        M{"deepseek-ai/DeepSeek-V3"},
                        M{"meta-llama/Llama-3.3-70B-Instruct-Turbo"},
                        M{"meta-llama/Meta-Llama-3.1-405B-Instruct-Turbo"},
                        M{"meta-llama/Meta-Llama-3.1-70B-Instruct-Turbo"},
                        M{"meta-llama/Meta-Llama-3.1-8B-Instruct-Turbo"},
                        M{"Qwen/Qwen2.5-72B-Instruct-Turbo"}};
  }

  // Side calls only: no chat client, not in the catalogue.
  {
    // Not made with chat, which would mark it as a chat-completions provider. Family, model list
    // and display name are left at their defaults.
    ProviderFacts f;
    f.name = "openrouter";
    f.key_var = "OPENROUTER_API_KEY";
    f.base_url = "https://openrouter.ai/api/v1";
    f.chat_path = "/chat/completions";
    f.small_model = "meta-llama/llama-3.3-70b-instruct:free";
    f.decision_rank = 5;
    t.push_back(std::move(f));
  }

  // Embedding services.
  auto embedding = [&t](std::string_view name, std::string_view key_var, EmbeddingFacts e) {
    // These rows carry only a name, a key variable and the embedding facts; the address and the
    // chat fields stay at their defaults. Nothing is returned, since no caller changes the row
    // afterwards.
    ProviderFacts f;
    f.name = name;
    f.key_var = key_var;
    f.embedding = e;
    t.push_back(std::move(f));
  };
  embedding("jina", "JINA_API_KEY", {"jina-embeddings-v3", 3, "Jina AI", "jina-embeddings-v3", 1024});
  embedding("voyage", "VOYAGE_API_KEY", {"voyage-3.5-lite", 4, "Voyage AI", "voyage-3.5-lite", 1024});
  embedding("cohere", "COHERE_API_KEY", {"embed-english-v3.0", 5, "Cohere", "embed-english-v3.0", 1024});
  embedding("huggingface", "HUGGINGFACE_API_KEY",
            {"BAAI/bge-small-en-v1.5", 6, "HuggingFace", "BAAI/bge-small-en-v1.5", 384});
  return t;
}

// The comparison is case-sensitive, so the parts must be written in lower case to match the
// lowered name that ContextWindow passes. An empty list gives false, while an empty string among
// the parts would match any model.
bool ContainsAny(const std::string& model, const std::vector<std::string_view>& parts) {
  for (std::string_view p : parts) {
    if (model.find(p) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Never destroyed: read from background threads until the process ends.
const std::vector<ProviderFacts>& AllProviderFacts() {
  // The first call builds the table, and C++ makes threads arriving meanwhile wait for it. Nothing
  // changes it later, so readers need no lock.
  static const std::vector<ProviderFacts>& table = *new std::vector<ProviderFacts>(BuildTable());
  return table;
}

// The name must match exactly, case included: "OpenAI" finds nothing. Callers have to handle the
// null result; a found pointer can be kept, as the table does not change.
const ProviderFacts* FindProviderFacts(std::string_view name) {
  for (const auto& f : AllProviderFacts()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The variable that configures the service: its key where it has one, else its address. For
// "openai" that is OPENAI_API_KEY, for "ollama" OLLAMA_BASE_URL.
std::string_view ClientEnvVar(const ProviderFacts& f) { return f.key_var.empty() ? f.base_url_var : f.key_var; }

int64_t ContextWindow(std::string_view provider, std::string_view model_in) {
  const ProviderFacts* f = FindProviderFacts(provider);
  // Applies only to a provider without a row; a known provider whose rules do not match gets its
  // row's window instead.
  if (!f) return 128000;
  std::string model(model_in);
  // Only ASCII letters are lowered, on a copy, so "GLM-5" meets the rule part "glm-5".
  for (char& ch : model) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // The first match wins, so narrower parts must stand before broader ones: "moonshot-v1-128k"
  // stops at the "128k" rule with 128000 and never reaches "8k". A rule with an empty list matches
  // any model, so rules placed after it would not be reached.
  for (const auto& rule : f->context_rules) {
    if (rule.model_contains.empty() || ContainsAny(model, rule.model_contains)) return rule.window;
  }
  return f->context_window;
}

}  // namespace tolvex::config
