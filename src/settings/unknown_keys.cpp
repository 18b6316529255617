/*
 * Builds the sentences that refuse a configuration key or a provider name and point to where the
 * setting is made. A dotted path is cut into its first and last key, and these, with the providers
 * in force, pick the hint. The checks run from the exact to the general: whole path, section with
 * last key, key name, then a plain denial. Nothing is kept between calls; provider facts and the
 * configuration path come from the config code.
 */
#include "settings/unknown_keys.h"

#include <array>
#include <utility>

#include "config/provider_facts.h"

namespace tolvex::settings {

namespace cfg = ::tolvex::config;

namespace {

// The last key of a path, without list positions.
std::string_view LastKey(std::string_view path) {
  // The dot is cut first and the list position after it: "mcp.servers[0].token" gives "token",
  // "a.tags[2]" gives "tags". The result is a view into the caller's text and must not outlive it.
  if (auto dot = path.rfind('.'); dot != std::string_view::npos) path = path.substr(dot + 1);
  if (auto br = path.find('['); br != std::string_view::npos) path = path.substr(0, br);
  return path;
}

std::string_view FirstKey(std::string_view path) {
  auto end = path.find_first_of(".[");
  return end == std::string_view::npos ? path : path.substr(0, end);
}

bool IsKeyName(std::string_view k) {
  // The size must exceed 8, so "openai_api_key" counts as a key name and a bare "_api_key" does
  // not.
  return k == "api_key" || k == "apikey" || k == "apiKey" || k == "key" || k == "token" ||
         (k.size() > 8 && k.substr(k.size() - 8) == "_api_key");
}

std::string ProviderKeyText(std::string_view provider) {
  const cfg::ProviderFacts* f = cfg::FindProviderFacts(provider);
  // A key variable wins over a base URL variable; a provider with neither, or an unknown name,
  // gets the general list at the end.
  if (f && !f->key_var.empty()) {
    return "the key of \"" + std::string(provider) + "\" is read from the environment variable " +
           std::string(f->key_var) + " at start (or a .env file)";
  }
  if (f && f->key_var.empty() && !f->base_url_var.empty()) {
    return "\"" + std::string(provider) + "\" needs no key; its address is llm.base_url or the environment variable " +
           std::string(f->base_url_var);
  }
  return "model provider keys are read from environment variables at start (ANTHROPIC_API_KEY, OPENAI_API_KEY, "
         "GEMINI_API_KEY, ...; see the README's Environment table)";
}

}  // namespace

bool IsChatProvider(std::string_view provider) {
  const cfg::ProviderFacts* f = cfg::FindProviderFacts(provider);
  return f && f->family != cfg::Family::kNone;
}

std::string UnknownProviderProblem(std::string_view provider) {
  std::string names;
  for (const auto& f : cfg::AllProviderFacts()) {
    // The same condition as in IsChatProvider; change both together, or the list will offer names
    // that the check refuses.
    if (f.family == cfg::Family::kNone) continue;
    if (!names.empty()) names += ", ";
    names += f.name;
  }
  return "llm.provider \"" + std::string(provider) + "\" is not a model provider: it is one of " + names;
}

std::string UnknownKeyProblem(std::string_view path, std::string_view provider, std::string_view embedding) {
  const std::string head = std::string(path) + " is not a configuration key: ";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kEnvironment = {{
      {"port", "PORT"},
      {"api_key", "AGENT_API_KEY"},
      {"agent_api_key", "AGENT_API_KEY"},
      {"data_dir", "DATA_DIR"},
      {"config_path", "CONFIG_PATH"},
      {"agent_url", "AGENT_URL"},
      {"agent_ip", "AGENT_IP"},
      {"webhook_callback_url", "WEBHOOK_CALLBACK_URL"},
      {"ollama_base_url", "OLLAMA_BASE_URL"},
  }};
  // The whole path must match: a top-level "api_key" leads to AGENT_API_KEY, while "llm.api_key"
  // passes on to the provider hint below.
  for (const auto& [key, var] : kEnvironment) {
    if (path == key) return head + "it is set in the environment variable " + std::string(var) + " at start";
  }
  const std::string_view section = FirstKey(path);
  const std::string_view last = LastKey(path);
  if (section == "mcp" && last == "mcpServers") {
    return head +
           "servers keyed by name (and every server that runs a command) are written in the configuration "
           "file " +
           cfg::ConfigPath() + "; a request adds HTTP servers through mcp.servers";
  }
  // A key name in a section other than these three falls through to the plain denial.
  if (IsKeyName(last)) {
    if (section == "llm") return head + ProviderKeyText(provider);
    if (section == "memory") {
      return head +
             (embedding.empty() || embedding == "ollama" ? ProviderKeyText("openai") : ProviderKeyText(embedding));
    }
    if (section == "realtime") {
      return head +
             "voice keys are read from the environment variables OPENAI_API_KEY (openai), GEMINI_API_KEY "
             "(gemini) and ELEVENLABS_API_KEY (standard) at start";
    }
  }
  return head + "no such setting (GET /config shows the keys there are)";
}

}  // namespace tolvex::settings
