// Small operations around every tool call: routing to MCP, display names,
// screenshot results, values shrunk for events, and the retry test of
// provider failures.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::stream {

// Whether the name is that of an external MCP tool.
bool IsMCPToolName(const std::string& name);
// Display name of a tool whose input is not known yet.
std::string GetToolDisplayName(const std::string& name);
// Display name once the call's input is known.
std::string GetDynamicToolDisplayName(const std::string& name, const json::Json& input);
// "get_time" -> "Get Time" (separators become blanks, word starts upper-cased).
std::string ReadableToolName(std::string_view name);

// Image type of a base64 text by its first characters ("image/png" default).
std::string DetectImageMediaType(std::string_view b64);
// Content blocks (generic maps) for the result of a screenshot action. May
// fix the media type of a block-shaped result in place.
json::Json FormatScreenshotResult(json::Json& result);
// A copy fit for an event: long texts cut, base64 replaced by a marker.
json::Json SanitizeValue(const json::Json& v, int depth = 0);
// Whether a failed provider call is worth another attempt.
bool IsTransientError(const Error& err);

// A failed provider call in the provider's own words, for the person at the
// other end of the chat: "<provider> answered <status>: <message>" when the
// provider refused the request (the message taken from its error body, e.g.
// {"error":{"message":…}}, else the body itself, cut), "<provider> could not
// be reached: <error>" when the connection failed, "<provider>: <error>"
// otherwise.
std::string DescribeProviderError(const Error& err, std::string_view provider);

// First n bytes of s (byte cut, as the wire formats count).
inline std::string_view FirstBytes(std::string_view s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

}  // namespace tolvex::stream
