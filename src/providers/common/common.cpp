/*
 * Sends the providers' streaming requests and translates tool names between the program and the
 * wire. MapToolNamesFor builds a two-way map from the offered tools, using FitsToolNameRule to
 * find names that may stay and FitToolName to reshape the others; WireNameOfCall then looks up
 * names of earlier calls in that map. The remaining functions look up provider facts, environment
 * variables and display sizes, or format text.
 */
#include "providers/common/common.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>

#include "config/config.h"
#include "operator/section/section.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "tools/tool.h"

namespace tolvex::providers {

// Success means status 200 exactly; any other status, 2xx ones included, becomes an error. On
// success the body is returned unread and the caller owns it, while on other statuses it is read
// and closed here.
Result<stream::RawStream> PostStreaming(const Context& ctx, const std::string& url, http::Headers headers,
                                        std::string body, const ErrorNames& names,
                                        const std::function<void(const http::ClientResponse&)>& on_ok,
                                        const std::function<void(int status, const std::string& body)>& on_error_body) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    return Error::Wrap("error creating request", Error::New("unsupported protocol scheme in URL"));
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = std::chrono::milliseconds(0);  // a streamed answer may run for minutes

  auto resp = http::Do(ctx, std::move(req));
  if (!resp.ok()) return Error::Wrap(names.calling, resp.error());

  if (resp->status != 200) {
    std::string text;
    if (resp->body) {
      auto all = resp->ReadAll();
      if (all.ok()) text = std::move(*all);
      resp->body->Close();
    }
    // Runs before the error is built and gets an empty text when there was no body or reading it
    // failed.
    if (on_error_body) on_error_body(resp->status, text);
    return Error::New(fmt::format("{}: {} - {}", names.api, resp->status, text));
  }
  if (on_ok) on_ok(*resp);
  return std::move(resp->body);
}

namespace {

int64_t OperatorDimension(bool width) {
  auto snap = config::GetConfig().Snapshot();
  if (snap && snap->section<operator_::OperatorConfig>()) {
    int64_t v = width ? snap->section<operator_::OperatorConfig>()->display_width
                      : snap->section<operator_::OperatorConfig>()->display_height;
    // A configured size below 1 is ignored, and width and height fall back separately, so one may
    // come from the configuration and the other from the default.
    if (v >= 1) return v;
  }
  return width ? 1024 : 768;
}

}  // namespace

int64_t ComputerDisplayWidth(const std::optional<int64_t>& entry_value) {
  return entry_value ? *entry_value : OperatorDimension(true);
}

int64_t ComputerDisplayHeight(const std::optional<int64_t>& entry_value) {
  return entry_value ? *entry_value : OperatorDimension(false);
}

namespace {

bool IsPlainNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool AllowedByte(unsigned char c, const ToolNameRule& rule) {
  // A NUL byte is refused before extra is searched, so it can never count as one of the extra
  // bytes.
  return IsPlainNameByte(c) || (c != 0 && rule.extra.find(static_cast<char>(c)) != std::string_view::npos);
}

bool AllowedFirst(unsigned char c, const ToolNameRule& rule) {
  if (!rule.letter_or_underscore_first) return true;
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

bool FitsToolNameRule(std::string_view name, const ToolNameRule& rule) {
  if (name.empty() || name.size() > rule.max_bytes) return false;
  if (!AllowedFirst(static_cast<unsigned char>(name[0]), rule)) return false;
  // Works on bytes, not characters: each byte of a multi-byte UTF-8 letter lies outside the ASCII
  // ranges and is refused unless extra lists it.
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return AllowedByte(static_cast<unsigned char>(c), rule); });
}

std::string FitToolName(std::string_view name, const ToolNameRule& rule) {
  if (FitsToolNameRule(name, rule)) return std::string(name);
  if (name.empty()) return "unnamed_tool";
  std::string out;
  out.reserve(std::min(name.size() + 1, rule.max_bytes));
  // The underscore is added in front and the first byte is still handled by the loop. Under the
  // Gemini rule "1x" becomes "_1x", and "$a" becomes "__a" because "$" is replaced as well. The
  // added byte counts towards max_bytes, so a name of full length loses its last byte.
  if (!AllowedFirst(static_cast<unsigned char>(name[0]), rule)) out.push_back('_');
  for (size_t i = 0; i < name.size() && out.size() < rule.max_bytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    out.push_back(AllowedByte(c, rule) ? static_cast<char>(c) : '_');
  }
  return out;
}

// Two passes over the tools: the first reserves the names that already fit, the second fits the
// rest around them. With "a.b" listed before "a_b" under the Anthropic rule, "a_b" keeps its name
// and "a.b" is sent as "a_b_2". In a single pass "a.b" would take the name first.
stream::ToolNameMap MapToolNamesFor(const stream::ToolDefinitions& tools, const ToolNameRule& rule) {
  stream::ToolNameMap m;
  auto add = [&m](const std::string& name, const std::string& wire) {
    m.to_wire[name] = wire;
    m.from_wire[wire] = name;
  };
  // Names that need no change keep it, whatever comes before them.
  for (const auto& d : tools) {
    if (!m.to_wire.count(d.name) && FitsToolNameRule(d.name, rule)) add(d.name, d.name);
  }
  for (const auto& d : tools) {
    // Skips names settled in the first pass as well as repeated definitions, so a name listed
    // twice gets one entry.
    if (m.to_wire.count(d.name)) continue;
    const std::string base = FitToolName(d.name, rule);
    std::string wire = base;
    for (int n = 2; m.from_wire.count(wire); ++n) {
      const std::string suffix = "_" + std::to_string(n);
      // The base is shortened to make room for the suffix: with a limit of 64, a 64-byte base
      // keeps 62 bytes in front of "_2". It is cut from base each time, so suffixes do not pile
      // up.
      wire = base.substr(0, std::min(base.size(), rule.max_bytes - suffix.size())) + suffix;
    }
    if (wire != base) {
      // wire differs from base only when base was already taken, so this lookup finds an existing
      // entry and does not insert an empty one.
      log::Printf("⚠️  Tool names {} and {} are both sent as {}: {} is offered as {}", m.from_wire[base], d.name,
                  base, d.name, wire);
    }
    add(d.name, wire);
  }
  return m;
}

std::string WireNameOfCall(const stream::ToolNameMap& names, const std::string& name, const ToolNameRule& rule) {
  // The map comes first because it may hold a suffixed name, which fitting the name again would
  // not reproduce.
  if (names.to_wire.count(name)) return names.Wire(name);
  if (name.empty() || name[0] == '$') return name;
  return FitToolName(name, rule);
}

stream::ToolNameMap MapSanitisedToolNames(const stream::ToolDefinitions& tools) {
  return MapToolNamesFor(tools, kAnthropicToolNames);
}

std::string PublishedBaseURL(std::string_view provider) {
  const ProviderFacts* f = FindProviderFacts(provider);
  return f ? std::string(f->base_url) : std::string();
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string ProviderKey(std::string_view provider) {
  const ProviderFacts* f = FindProviderFacts(provider);
  if (!f || f->key_var.empty()) return std::string();
  // The copy gives getenv a NUL-terminated name.
  return Getenv(std::string(f->key_var).c_str());
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string FormatBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int64_t div = 1024;
  int exp = 0;
  // Each round moves up one unit: 5242880 starts at q = 5120, goes round once and prints "5.0 MB".
  // exp stops at 5, the last letter of "KMGTPE".
  for (int64_t q = n / 1024; q >= 1024 && exp < 5; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

}  // namespace tolvex::providers
