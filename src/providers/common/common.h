// Pieces shared by the provider clients: the published API hosts, the
// streaming POST with the clients' error texts, and small helpers over the
// configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "stream/contracts.h"

namespace tolvex::providers {

using json::Json;
using json::OrderedJson;

// Published API bases (scheme, host and version path; no trailing slash).
inline constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kGeminiBaseURL = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kCerebrasBaseURL = "https://api.cerebras.ai/v1";
inline constexpr std::string_view kFireworksBaseURL = "https://api.fireworks.ai/inference/v1";
inline constexpr std::string_view kGroqBaseURL = "https://api.groq.com/openai/v1";
inline constexpr std::string_view kMistralBaseURL = "https://api.mistral.ai/v1";
inline constexpr std::string_view kMoonshotBaseURL = "https://api.moonshot.ai/v1";
inline constexpr std::string_view kNovitaBaseURL = "https://api.novita.ai/v3/openai";
inline constexpr std::string_view kOllamaDefaultURL = "http://localhost:11434";
inline constexpr std::string_view kTogetherBaseURL = "https://api.together.xyz/v1";
inline constexpr std::string_view kVeniceBaseURL = "https://api.venice.ai/api/v1";
inline constexpr std::string_view kXAIBaseURL = "https://api.x.ai/v1";
inline constexpr std::string_view kZAIBaseURL = "https://api.z.ai/api/paas/v4";

// Base-URL markers of the vendor rules (plain substring tests).
inline constexpr std::string_view kOpenAIAPIHost = "api.openai.com";
inline constexpr std::string_view kMoonshotAPIHost = "api.moonshot.ai";
inline constexpr std::string_view kMoonshotDomain = "moonshot.ai";
inline constexpr std::string_view kFireworksDomain = "fireworks.ai";
inline constexpr std::string_view kTogetherDomain = "together.xyz";
inline constexpr std::string_view kDeepSeekDomain = "deepseek.com";
inline constexpr std::string_view kMiniMaxMarker = "minimax";

// How a client names itself in its error texts.
struct ErrorNames {
  std::string calling;  // "error calling Anthropic API"
  std::string api;      // "Anthropic API error"
};

// POSTs `body` to `url` with no time-out of its own (ctx cancels it) and
// returns the open body on status 200 (after `on_ok` saw the response).
// Errors: "error creating request: %w" (malformed URL), "<calling>: %w"
// (transport), "<api>: <status> - <whole body>" (any other status; the body
// is read whole and closed, and passed to `on_error_body` for logging).
Result<stream::RawStream> PostStreaming(const Context& ctx, const std::string& url, http::Headers headers,
                                       std::string body, const ErrorNames& names,
                                       const std::function<void(const http::ClientResponse&)>& on_ok = nullptr,
                                       const std::function<void(int status, const std::string& body)>& on_error_body = nullptr);

// Display size of a computer tool: the entry's own value when set, else the
// operator section's (when present and at least 1), else the default.
int64_t ComputerDisplayWidth(const std::optional<int64_t>& entry_value);
int64_t ComputerDisplayHeight(const std::optional<int64_t>& entry_value);

// The names of the given tools as a provider that allows only
// [A-Za-z0-9_-] (at most 128 bytes) sends them, and back: a name already in
// that form keeps it; any other is sanitised (tools::SanitizeToolName), and
// when that name is taken by another tool it gets the first free suffix
// "_2", "_3", ... (logged), so every tool stays callable.
stream::ToolNameMap MapSanitisedToolNames(const stream::ToolDefinitions& tools);

// Environment variable, "" when unset.
std::string Getenv(const char* name);

// ASCII lower-casing (model names).
std::string Lower(std::string_view s);
inline bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// "%d B" below 1024, else "%.1f %cB" with K, M, G, T, P, E.
std::string FormatBytes(int64_t n);

}  // namespace tolvex::providers
