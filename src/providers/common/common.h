// Pieces shared by the provider clients: the streaming POST with the
// clients' error texts, and small helpers over the configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/provider_facts.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "stream/contracts.h"

namespace tolvex::providers {

using json::Json;
using json::OrderedJson;

// The provider facts, as the clients name them.
using config::AllProviderFacts;
using config::ClientEnvVar;
using config::Family;
using config::FindProviderFacts;
using config::ProviderFacts;

// A request ready to send: URL, headers and body.
struct PreparedRequest {
  std::string url;
  http::Headers headers;
  std::string body;
};

// The published API root of a provider (its row of the provider facts), ""
// for an unknown name.
std::string PublishedBaseURL(std::string_view provider);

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
Result<stream::RawStream> PostStreaming(
    const Context& ctx, const std::string& url, http::Headers headers, std::string body, const ErrorNames& names,
    const std::function<void(const http::ClientResponse&)>& on_ok = nullptr,
    const std::function<void(int status, const std::string& body)>& on_error_body = nullptr);

// Display size of a computer tool: the entry's own value when set, else the
// operator section's (when present and at least 1), else the default.
int64_t ComputerDisplayWidth(const std::optional<int64_t>& entry_value);
int64_t ComputerDisplayHeight(const std::optional<int64_t>& entry_value);

// The tool names a provider's API accepts: ASCII letters, digits, "_" and
// "-", the bytes of `extra`, at most `max_bytes` bytes; when
// `letter_or_underscore_first`, the first byte is a letter or "_".
struct ToolNameRule {
  std::string_view extra;
  size_t max_bytes = 64;
  bool letter_or_underscore_first = false;
};

// Anthropic Messages: ^[a-zA-Z0-9_-]{1,128}$.
inline constexpr ToolNameRule kAnthropicToolNames{"", 128, false};
// OpenAI chat completions and Responses: ^[a-zA-Z0-9_-]{1,64}$.
inline constexpr ToolNameRule kOpenAIToolNames{"", 64, false};
// Gemini: letters, digits, "_", ".", ":" and "-", starting with a letter or
// "_", at most 64.
inline constexpr ToolNameRule kGeminiToolNames{".:", 64, true};

// Whether the rule accepts the name as it is.
bool FitsToolNameRule(std::string_view name, const ToolNameRule& rule);
// The name in the rule's form: every byte it does not allow becomes "_",
// a name that may not start as it does gets "_" in front, and the whole is
// cut to the rule's length ("unnamed_tool" for an empty name). A name the
// rule accepts comes back unchanged.
std::string FitToolName(std::string_view name, const ToolNameRule& rule);

// The names of the given tools as a provider with the given rule sends
// them, and back: a name already in that form keeps it; any other is
// fitted (FitToolName), and when that name is taken by another tool it gets
// the first free suffix "_2", "_3", ... (logged), cut so that it stays
// within the rule's length; every tool stays callable.
stream::ToolNameMap MapToolNamesFor(const stream::ToolDefinitions& tools, const ToolNameRule& rule);

// The name an earlier call of the conversation goes by in a request: the
// name its tool is offered under now, else (a tool no longer offered) its
// fitted name. Names of the vendors' own built-in functions ("$web_search")
// and an empty name pass unchanged.
std::string WireNameOfCall(const stream::ToolNameMap& names, const std::string& name, const ToolNameRule& rule);

// MapToolNamesFor with the Anthropic rule.
stream::ToolNameMap MapSanitisedToolNames(const stream::ToolDefinitions& tools);

// Environment variable, "" when unset.
std::string Getenv(const char* name);
// The value of a provider's key variable (its row of the provider facts),
// "" when unset or when the provider has none.
std::string ProviderKey(std::string_view provider);

// ASCII lower-casing (model names).
std::string Lower(std::string_view s);
inline bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// "%d B" below 1024, else "%.1f %cB" with K, M, G, T, P, E.
std::string FormatBytes(int64_t n);

}  // namespace tolvex::providers
