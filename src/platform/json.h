// JSON writing the way the rest of the world reads our wire formats: Go's
// encoding rules (sorted map keys or declared order, "<", ">", "&" escaped,
// numbers as Go prints them, invalid UTF-8 replaced by U+FFFD) and Go's "%v"
// text form of values. Only the forward declarations of nlohmann::json here.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace tolvex::http {
class ResponseWriter;
}

namespace tolvex::json {

using Json = nlohmann::json;                 // objects with sorted keys (Go maps)
using OrderedJson = nlohmann::ordered_json;  // objects in declared order (Go structs)

struct MarshalOptions {
  bool escape_html = true;  // "<", ">", "&" as \u003c, \u003e, \u0026
  std::string indent;       // "" for compact; "  " for two-space indent
  std::string prefix;
};

// Go's json.Marshal / MarshalIndent. Integers print exactly, floats in Go's
// shortest form (450, 0.5, 1e+21, 1e-07).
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

// Parses text; false (and *err set) when it is not one valid JSON value.
bool Parse(std::string_view text, Json* out, std::string* err = nullptr);
bool Parse(std::string_view text, OrderedJson* out, std::string* err = nullptr);

// Go's float formatting for JSON ('f' or 'e' by exponent, shortest digits).
std::string FormatFloat(double v);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string ToValidUTF8(std::string_view s);

// The sendJSON of the handler packages: Content-Type application/json, the
// status, then Marshal(body) and one line feed.
void SendJSON(http::ResponseWriter& w, int status, const Json& body);
void SendJSON(http::ResponseWriter& w, int status, const OrderedJson& body);

// Go's "%v" of a decoded JSON value: "map[a:1 b:2]", "[a b]", "<nil>", "true",
// numbers as %v prints float64 (1e+06 for a million).
std::string FormatV(const Json& j);
std::string FormatV(const OrderedJson& j);

// Typed reads that treat a value of the wrong kind as absent.
const Json* Find(const Json& obj, std::string_view key);
std::string GetString(const Json& obj, std::string_view key, std::string def = "");
double GetNumber(const Json& obj, std::string_view key, double def = 0);
bool GetBool(const Json& obj, std::string_view key, bool def = false);

}  // namespace tolvex::json
