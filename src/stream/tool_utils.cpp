/*
 * Turns tool names into labels, screenshot results into message blocks and large values into short
 * ones, and judges and words failed model calls. RefusalStatus is the shared base of the error
 * half: IsTransientError uses its status to decide on another attempt, DescribeProviderError its
 * status and body to write a message. Labels go from the most specific source to the plainest,
 * ending in ReadableToolName. No state is kept here, though FormatScreenshotResult may change its
 * argument.
 */
#include "stream/tool_utils.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "platform/log.h"

namespace tolvex::stream {

using json::Json;

// Turns each separator into one space, so "web_search-fast" gives "Web Search Fast". A digit also
// uses up the word start: "3d_view" gives "3d View".
std::string ReadableToolName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool word_start = true;
  for (char c : name) {
    if (c == '-' || c == '_') {
      out.push_back(' ');
      word_start = true;
      continue;
    }
    if (word_start && c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      out.push_back(c);
    }
    word_start = false;
  }
  return out;
}

// Compares the first characters of the base64 text with a fixed prefix per format, so no decoding
// is needed. Unknown, short or empty input counts as PNG.
std::string DetectImageMediaType(std::string_view b64) {
  auto starts = [&](std::string_view p) { return b64.substr(0, p.size()) == p; };
  if (starts("iVBORw0KGgo")) return "image/png";
  if (starts("/9j/")) return "image/jpeg";
  if (starts("R0lGOD")) return "image/gif";
  if (starts("UklGR")) return "image/webp";
  return "image/png";
}

// Accepts an image block or an older shape with a data URL at data.result.screenshot_url, and
// returns an array of blocks even when neither fits. The detected media type wins over the
// declared one; in the block shape it is also written back into the caller's `result`.
Json FormatScreenshotResult(Json& result) {
  auto text_block = [](const char* text) { return Json{{"type", "text"}, {"text", text}}; };
  if (result.is_object()) {
    // Block shape.
    auto t = result.find("type");
    auto src = result.find("source");
    if (t != result.end() && t->is_string() && *t == "image" && src != result.end() && src->is_object()) {
      auto d = src->find("data");
      if (d != src->end() && d->is_string()) {
        const std::string detected = DetectImageMediaType(d->get_ref<const std::string&>());
        std::string declared;
        if (auto m = src->find("media_type"); m != src->end() && m->is_string()) declared = m->get<std::string>();
        // A missing media_type leaves `declared` empty, which differs from every detected type, so
        // the field gets filled in too.
        if (declared != detected) {
          log::Printf("⚠️  Fixing media type mismatch: declared={}, actual={}", declared, detected);
          (*src)["media_type"] = detected;
        }
        log::Printf("✅ Screenshot result already in Anthropic format (media_type={})", detected);
        return Json::array({text_block("Screenshot captured"), result});
      }
    }
    // Legacy shape.
    std::string b64;
    std::string declared;
    auto data = result.find("data");
    if (data != result.end() && data->is_object()) {
      auto res = data->find("result");
      if (res != data->end() && res->is_object()) {
        auto url = res->find("screenshot_url");
        if (url != res->end() && url->is_string()) {
          const std::string& u = url->get_ref<const std::string&>();
          if (u.rfind("data:", 0) == 0) {
            auto comma = u.find(',');
            if (comma != std::string::npos) {
              b64 = u.substr(comma + 1);
              // For "data:image/jpeg;base64,AAAA", `first` is "data:image/jpeg;base64", `declared`
              // becomes "image/jpeg" and `b64` is "AAAA".
              std::string first = u.substr(0, comma);
              if (first.find("image/") != std::string::npos) {
                auto semi = first.find(';');
                declared = semi == std::string::npos ? first : first.substr(0, semi);
                if (declared.rfind("data:", 0) == 0) declared.erase(0, 5);
              }
            }
          }
        }
      }
    }
    if (!b64.empty()) {
      const std::string detected = DetectImageMediaType(b64);
      // The declared type serves just this check and its log line; the block below is built with
      // the detected one.
      if (!declared.empty() && declared != detected) {
        log::Printf("⚠️  Fixing legacy media type mismatch: declared={}, actual={}", declared, detected);
      }
      return Json::array(
          {text_block("Screenshot captured"),
           Json{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", detected}, {"data", b64}}}}});
    }
  }
  log::Printf("⚠️  Failed to extract screenshot base64 data from result: {}",
              std::string(FirstBytes(json::FormatV(result), 2000)));
  return Json::array({text_block("Screenshot captured but failed to extract image data")});
}

Json SanitizeValue(const Json& v, int depth) {
  // The limit bounds the recursion; past it even a plain number is replaced by the marker.
  if (depth > 10) return "[max depth reached]";
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = SanitizeValue(it.value(), depth + 1);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(SanitizeValue(e, depth + 1));
    return out;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.size() <= 1000) return v;
    // Strings that get here exceed 1000 bytes, so the sample is a full 100 bytes, and at least 91
    // of them must be base64 characters for the short marker. Other text keeps its first 500
    // bytes.
    int alpha = 0;
    for (size_t i = 0; i < 100 && i < s.size(); ++i) {
      const char c = s[i];
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '=')
        ++alpha;
    }
    if (alpha > 90) return fmt::format("[base64 data truncated, {} bytes]", s.size());
    return s.substr(0, 500) + fmt::format("... [truncated, {} bytes total]", s.size());
  }
  return v;
}

namespace {

// The clients' refusal: "... API error: <status> - <whole body>".
constexpr std::string_view kRefusalMark = "API error: ";

// The status of a refusal in the clients' form, with the position of the
// body that follows it; nullopt for any other error text.
std::optional<std::pair<int, size_t>> RefusalStatus(std::string_view m) {
  const size_t at = m.find(kRefusalMark);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t i = at + kRefusalMark.size();
  size_t digits = i;
  while (digits < m.size() && m[digits] >= '0' && m[digits] <= '9') ++digits;
  // One to three digits followed by " - " are required, which also keeps the sum below well within
  // an int.
  if (digits == i || digits - i > 3 || m.compare(digits, 3, " - ") != 0) return std::nullopt;
  int status = 0;
  for (size_t k = i; k < digits; ++k) status = status * 10 + (m[k] - '0');
  // In "API error: 429 - busy" the digits sit at positions 11 to 13, so the body starts at 17.
  return std::make_pair(status, digits + 3);
}

}  // namespace

bool IsTransientError(const Error& err) {
  if (!err) return false;
  const std::string& m = err.message();
  // A refusal is judged by its status alone: its body is the provider's
  // words about the request ("invalid value for request_timeout"), not
  // about the connection. Time-outs (408, and 504 from a gateway),
  // conflicts, rate limits and an overloaded or unavailable service are
  // worth another attempt.
  if (auto refusal = RefusalStatus(m)) {
    switch (refusal->first) {
      case 408:
      case 409:
      case 429:
      case 503:
      case 504:
      case 529:
        return true;
      default:
        return false;
    }
  }
  // Other error texts may carry the status after a colon; the space on both sides keeps ": 4290"
  // from matching.
  if (m.find(": 429 ") != std::string::npos || m.find(": 503 ") != std::string::npos ||
      m.find(": 529 ") != std::string::npos)
    return true;
  // No status: a connection that failed or broke off.
  std::string low = m;
  // Lowercases a copy so that "EOF" and "Timeout" match too.
  for (auto& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return low.find("connection refused") != std::string::npos || low.find("connection reset") != std::string::npos ||
         low.find("eof") != std::string::npos || low.find("timeout") != std::string::npos;
}

std::string DescribeProviderError(const Error& err, std::string_view provider) {
  const std::string& m = err.message();
  const std::string who = provider.empty() ? std::string("the model provider") : std::string(provider);
  // Tested before the "error calling " prefix, so a text holding both is reported as an answer,
  // not as an unreachable provider.
  if (auto refusal = RefusalStatus(m)) {
    const std::string status = std::to_string(refusal->first);
    const std::string said = http::ReplyReason(std::string_view(m).substr(refusal->second));
    return said.empty() ? who + " answered " + status : who + " answered " + status + ": " + said;
  }
  if (m.rfind("error calling ", 0) == 0) return who + " could not be reached: " + m;
  return who + ": " + m;
}

}  // namespace tolvex::stream

// ---- names (registry and MCP client) ----------------------------------------

#include "stream/mcp_iface.h"
#include "tools/tool.h"

namespace tolvex::stream {

bool IsMCPToolName(const std::string& name) { return MCPIsTool(name); }

std::string GetToolDisplayName(const std::string& name) {
  std::string reg = tools::GetDisplayName(name);
  // A registry answer equal to the name counts as no label, so the MCP client and then
  // ReadableToolName get their turn.
  if (!reg.empty() && reg != name) return reg;
  std::string mcp = MCPToolDisplayName(name);
  if (!mcp.empty()) return mcp;
  return ReadableToolName(name);
}

// The label that depends on the input comes first; an empty one falls back to the label by name.
std::string GetDynamicToolDisplayName(const std::string& name, const json::Json& input) {
  std::string dyn = tools::GetDynamicDisplayName(name, input);
  if (!dyn.empty()) return dyn;
  return GetToolDisplayName(name);
}

}  // namespace tolvex::stream
