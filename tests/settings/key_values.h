// The values at a key path of the configuration, as the field tables write
// one ("mcp.servers[].headers", "mcp.credentials{}.credential_id"), in the
// record's JSON form.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace tolvex::settings::testing {

// Each value at `key_path` in `j` (a json, const or not), with its path as a
// POST /config problem names it ("mcp.servers[0].headers",
// "mcp.credentials.gh.credential_id"): every entry of a list ("[]") and
// every member of a map ("{}") is gone into.
template <class J>
std::vector<std::pair<std::string, J*>> ValuesAt(J& j, const std::string& key_path) {
  std::vector<std::string> keys(1);
  for (char c : key_path) {
    if (c == '.') {
      keys.emplace_back();
    } else {
      keys.back() += c;
    }
  }
  std::vector<std::pair<std::string, J*>> out;
  auto walk = [&](auto& self, J& at, size_t i, const std::string& path) -> void {
    if (i == keys.size()) {
      out.emplace_back(path, &at);
      return;
    }
    std::string key = keys[i];
    const bool list = key.ends_with("[]"), map = key.ends_with("{}");
    if (list || map) key.resize(key.size() - 2);
    if (!at.is_object() || !at.contains(key)) return;
    J& v = at[key];
    const std::string here = path.empty() ? key : path + "." + key;
    if (list && v.is_array()) {
      for (size_t n = 0; n < v.size(); ++n) self(self, v[n], i + 1, here + "[" + std::to_string(n) + "]");
    } else if (map && v.is_object()) {
      for (auto& [k, e] : v.items()) self(self, e, i + 1, here + "." + k);
    } else if (!list && !map) {
      self(self, v, i + 1, here);
    }
  };
  walk(walk, j, 0, "");
  return out;
}

}  // namespace tolvex::settings::testing
