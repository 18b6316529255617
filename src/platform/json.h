// JSON writing the way the peers of our wire formats read it: sorted map keys
// or declared order, "<", ">", "&" escaped, integers exact and floats in their
// shortest form, invalid UTF-8 replaced by U+FFFD; and the plain text form of
// values that our log lines and error texts print ("map[a:1]", "[a b]",
// "<nil>"). Only the forward declarations of nlohmann::json here.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

namespace tolvex::http {
class ResponseWriter;
}

namespace tolvex::json {

using Json = nlohmann::json;                 // objects with sorted keys (maps)
using OrderedJson = nlohmann::ordered_json;  // objects in declared order (records)

struct MarshalOptions {
  bool escape_html = true;  // "<", ">", "&" as \u003c, \u003e, \u0026
  std::string indent;       // "" for compact; "  " for two-space indent
  std::string prefix;
};

// Compact or indented JSON text. Integers print exactly, floats in their
// shortest form (450, 0.5, 1e+21, 1e-7); NaN and infinities as null.
std::string Marshal(const Json& j, const MarshalOptions& opts = {});
std::string Marshal(const OrderedJson& j, const MarshalOptions& opts = {});
inline std::string MarshalIndent(const Json& j, std::string indent = "  ") {
  MarshalOptions o;
  o.indent = std::move(indent);
  return Marshal(j, o);
}
inline std::string MarshalIndent(const OrderedJson& j, std::string indent = "  ") {
  MarshalOptions o;
  o.indent = std::move(indent);
  return Marshal(j, o);
}

// Parses text; false (and *err set) when it is not one valid JSON value or
// nests deeper than 200 levels ("exceeded max depth": nlohmann copies and
// compares values recursively, and connection threads have small stacks).
// Invalid UTF-8 and unpaired surrogate escapes inside strings are read as
// U+FFFD. Never throws.
bool Parse(std::string_view text, Json* out, std::string* err = nullptr);
bool Parse(std::string_view text, OrderedJson* out, std::string* err = nullptr);

// The keys that an object of the text holds more than once, as paths from
// the top ("agent.llm.model", "agent.mcp.servers[1].url"), in the order the
// repeats stand; a key repeated three times is named twice. Parse reads the
// last of them. Empty for text that does not parse.
std::vector<std::string> DuplicateKeys(std::string_view text);

// What a parse does with text that is not UTF-8 (a stray, overlong or
// surrogate byte sequence) and with escapes of unpaired surrogates inside
// strings: reads them as U+FFFD, or refuses the text.
enum class BadText { kMend, kRefuse };

// Parses a request body: as Parse, except that text that is not UTF-8 or
// escapes an unpaired surrogate fails (*err says what and at which byte), so
// what a client sent is never kept changed.
bool ParseStrict(std::string_view text, Json* out, std::string* err = nullptr);
bool ParseStrict(std::string_view text, OrderedJson* out, std::string* err = nullptr);

// A float as Marshal writes it: the shortest digits that read back the same,
// in exponent form below 1e-6 and from 1e21 (1e-7, 1e+21), else plain (zero as 0 or -0).
std::string FormatFloat(double v);
// A float in the plain text form ('g' with the shortest digits: 1e+06,
// 123456, 0.5).
std::string FormatVFloat(double v);

// One string as a JSON string literal, escaped as Marshal escapes it.
std::string Quote(std::string_view s, bool escape_html = true);

// Replaces each run of invalid UTF-8 bytes with one U+FFFD.
std::string ToValidUTF8(std::string_view s);

// The sendJSON of the handler packages: Content-Type application/json, the
// status, then Marshal(body) and one line feed.
void SendJSON(http::ResponseWriter& w, int status, const Json& body);
void SendJSON(http::ResponseWriter& w, int status, const OrderedJson& body);

// The plain text form of a list of texts: "[a b c]".
std::string FormatListV(const std::vector<std::string>& items);

// The plain text form of a decoded JSON value: "map[a:1 b:2]" (keys sorted),
// "[a b]", "<nil>", "true", strings raw; every number, integer ones
// included, as the float it reads as (1e+06 for a million).
std::string FormatV(const Json& j);
std::string FormatV(const OrderedJson& j);

// Typed reads that treat a value of the wrong kind as absent.
const Json* Find(const Json& obj, std::string_view key);
std::string GetString(const Json& obj, std::string_view key, std::string def = "");
double GetNumber(const Json& obj, std::string_view key, double def = 0);
bool GetBool(const Json& obj, std::string_view key, bool def = false);
const OrderedJson* Find(const OrderedJson& obj, std::string_view key);
std::string GetString(const OrderedJson& obj, std::string_view key, std::string def = "");
double GetNumber(const OrderedJson& obj, std::string_view key, double def = 0);
bool GetBool(const OrderedJson& obj, std::string_view key, bool def = false);
// A number read as an integer (fractions cut toward zero).
int64_t GetInt(const Json& obj, std::string_view key, int64_t def = 0);

// Sorted-key JSON to declared-order JSON with the same content.
OrderedJson ToOrdered(const Json& j);

}  // namespace tolvex::json
