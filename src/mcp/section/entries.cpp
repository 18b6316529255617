// MCP server entries in the common shape, brought into our list form before
// the configuration's mcp section is read.
//
// Other MCP clients write a server as {"command": "npx", "args": [...],
// "env": {...}} (or {"url": ..., "headers": ...}), keyed by name under
// "mcpServers", with no "enabled" flag (or a "disabled" one). Such entries
// are brought into the list form before the section is read: they may stand
// in `mcp.servers` (as list entries or as an object keyed by name) or in
// `mcp.mcpServers`. An entry the server cannot use is left out, named by its
// place in the file, with why.
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

#include <fmt/core.h>

#include "config/json_fields.h"
#include "config/record_json.h"
#include "mcp/section/entries.h"

namespace tolvex::mcp {

using config::detail::AsciiEqualFold;
using config::detail::FindField;
using config::detail::FindFieldMut;
using json::Json;

namespace {

bool IsStringList(const Json& j) {
  if (!j.is_array()) return false;
  for (const auto& e : j) {
    if (!e.is_string()) return false;
  }
  return true;
}

// The first key whose value is not a string (nothing when all are).
std::optional<std::string> NonStringMember(const Json& obj) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!it.value().is_string()) return it.key();
  }
  return std::nullopt;
}

std::string LowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Brings one entry into the list form. `keyed`: it came from an object keyed
// by name (the common shape, whose entries are on unless "disabled").
// Returns why the server cannot use it, as it follows the entry's path
// ("has no command"), or nothing. An entry without a name is left to the
// check of the list (it is named there once).
std::optional<std::string> NormaliseMCPServer(Json& e, bool keyed) {
  const bool common = keyed || (FindField(e, "command") && FindField(e, "command")->is_string());
  if (Json* cmd = FindFieldMut(e, "command"); cmd && cmd->is_string()) *cmd = Json::array({*cmd});
  const Json* enabled = FindField(e, "enabled");
  if (!enabled || enabled->is_null()) {
    const Json* disabled = FindField(e, "disabled");
    if (disabled && disabled->is_boolean()) {
      e["enabled"] = !disabled->get<bool>();
      // Read into "enabled", the form the file is written in.
      for (auto n = e.begin(); n != e.end();) {
        n = AsciiEqualFold(n.key(), "disabled") ? e.erase(n) : std::next(n);
      }
    } else if (common) {
      e["enabled"] = true;
    }
  }
  if (Json* type = FindFieldMut(e, "type"); type && type->is_string()) {
    std::string t = LowerASCII(type->get<std::string>());
    if (t == "streamable-http" || t == "streamable_http" || t == "streamablehttp" || t == "http") {
      *type = "http";
    } else if (t == "stdio") {
      *type = "stdio";
    }
  }

  // Every entry, switched on or off, is one the server could run and one a
  // POST /config takes back as GET /config shows it.
  const Json* name = FindField(e, "name");
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
  std::string type;
  if (const Json* t = FindField(e, "type"); t && !t->is_null()) {
    if (!t->is_string()) return "has a \"type\" that is not a string";
    type = t->get<std::string>();
  }
  const Json* cmd = FindField(e, "command");
  const bool has_cmd = cmd && cmd->is_array() && !cmd->empty();
  if (cmd && !cmd->is_null() && !IsStringList(*cmd))
    return "has a \"command\" that is neither a string nor a list of strings";
  if (const Json* args = FindField(e, "args"); args && !args->is_null() && !IsStringList(*args)) {
    return "has \"args\" that are not a list of strings";
  }
  for (const char* map_key : {"env", "headers"}) {
    const Json* m = FindField(e, map_key);
    if (!m || m->is_null()) continue;
    if (!m->is_object()) return fmt::format("has \"{}\" that is not an object", map_key);
    if (auto bad = NonStringMember(*m))
      return fmt::format("has a value in {} (\"{}\") that is not a string", map_key, *bad);
  }
  if (type.empty()) type = has_cmd ? "stdio" : "http";
  if (type == "sse") {
    return "uses the SSE transport, which is not supported: give its streamable HTTP address with type \"http\"";
  }
  if (type == "stdio") {
    if (!has_cmd || (*cmd)[0].get_ref<const std::string&>().empty()) return "has the type \"stdio\" and no command";
    return std::nullopt;
  }
  if (type == "http") {
    const Json* url = FindField(e, "url");
    if (!url || !url->is_string() || url->get_ref<const std::string&>().empty()) {
      return has_cmd ? "has a command and the type \"http\" but no url" : "has neither a command nor a url";
    }
    const std::string u = LowerASCII(url->get<std::string>());
    if (u.rfind("http://", 0) != 0 && u.rfind("https://", 0) != 0) return "has a url that is not an http(s) address";
    return std::nullopt;
  }
  return fmt::format("has the type \"{}\", which is unknown (\"stdio\" or \"http\")", type);
}

}  // namespace

void NormaliseServers(Json& mcp, const std::string& path, std::vector<std::string>& notes,
                      config::record::FilePlaces& places) {
  if (!mcp.is_object()) return;
  std::string servers_key = "servers";
  std::string keyed_key = "mcpServers";
  for (auto it = mcp.begin(); it != mcp.end(); ++it) {
    if (AsciiEqualFold(it.key(), "servers")) servers_key = it.key();
    if (AsciiEqualFold(it.key(), "mcpServers")) keyed_key = it.key();
  }
  Json* servers = FindFieldMut(mcp, "servers");
  Json* keyed = FindFieldMut(mcp, "mcpServers");
  const bool servers_list = servers && servers->is_array();
  const bool servers_keyed = servers && servers->is_object();
  const bool other_keyed = keyed && keyed->is_object();
  if (!servers_list && !servers_keyed && !other_keyed) return;

  struct Entry {
    Json e;
    bool keyed;      // came from an object keyed by name
    std::string at;  // where it stands in the file
  };
  std::vector<Entry> entries;
  auto take_keyed = [&](const Json& obj, const std::string& where) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string at = where + "." + it.key();
      Json e = it.value();
      if (!e.is_object()) {
        notes.push_back(at + " is not an object (a server is an object): left out");
        continue;
      }
      for (auto n = e.begin(); n != e.end();) {
        n = AsciiEqualFold(n.key(), "name") ? e.erase(n) : std::next(n);
      }
      e["name"] = it.key();
      entries.push_back(Entry{std::move(e), true, at});
    }
  };
  if (servers_list) {
    for (size_t i = 0; i < servers->size(); ++i) {
      entries.push_back(Entry{(*servers)[i], false, path + "." + servers_key + "[" + std::to_string(i) + "]"});
    }
  } else if (servers_keyed) {
    take_keyed(*servers, path + "." + servers_key);
  }
  if (other_keyed) take_keyed(*keyed, path + "." + keyed_key);

  Json out = Json::array();
  std::vector<std::string>& at = places[path + ".servers"];
  at.clear();
  for (auto& entry : entries) {
    if (entry.e.is_object()) {
      if (auto why = NormaliseMCPServer(entry.e, entry.keyed)) {
        notes.push_back(entry.at + " " + *why + ": left out");
        continue;
      }
    }
    // Anything else is the list reader's to name.
    out.push_back(std::move(entry.e));
    at.push_back(entry.at);
  }
  if (keyed) {
    for (auto it = mcp.begin(); it != mcp.end();) {
      it = AsciiEqualFold(it.key(), "mcpServers") ? mcp.erase(it) : std::next(it);
    }
  }
  mcp[servers_key] = std::move(out);
}

}  // namespace tolvex::mcp
