// Small helpers shared by the built-in tools: typed reads of a tool's input in
// which a value of the wrong kind counts as absent, and time stamps.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tolvex::tools::args {

using Json = nlohmann::json;

// The value under key when inputs is an object and holds it, else nullptr.
inline const Json* Find(const Json& inputs, std::string_view key) {
  if (!inputs.is_object()) return nullptr;
  auto it = inputs.find(key);
  return it == inputs.end() ? nullptr : &*it;
}
inline std::optional<std::string> String(const Json& inputs, std::string_view key) {
  const Json* v = Find(inputs, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
inline std::optional<double> Number(const Json& inputs, std::string_view key) {
  const Json* v = Find(inputs, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}
inline std::optional<bool> Bool(const Json& inputs, std::string_view key) {
  const Json* v = Find(inputs, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}
inline const Json* Object(const Json& inputs, std::string_view key) {
  const Json* v = Find(inputs, key);
  return v && v->is_object() ? v : nullptr;
}
inline const Json* Array(const Json& inputs, std::string_view key) {
  const Json* v = Find(inputs, key);
  return v && v->is_array() ? v : nullptr;
}

// RFC 3339 to the second, in the server's local zone.
std::string NowStamp();

// A JSON-schema property {"type": type, "description": description}.
inline Json Prop(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}

}  // namespace tolvex::tools::args
