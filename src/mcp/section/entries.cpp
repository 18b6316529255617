// MCP server entries in the common shape, brought into our list form before
// the configuration's mcp section is read.
//
// Other MCP clients write a server as {"command": "npx", "args": [...],
// "env": {...}} (or {"url": ..., "headers": ...}), keyed by name under
// "mcpServers", with no "enabled" flag (or a "disabled" one). Such entries
// are brought into the list form before the section is read: they may stand
// in `mcp.servers` (as list entries or as an object keyed by name) or in
// `mcp.mcpServers`. An enabled entry the server cannot use is left out, with
// a log line naming it and why.
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

#include <fmt/core.h>

#include "config/json_fields.h"
#include "mcp/section/entries.h"
#include "platform/log.h"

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
// Returns why the server cannot use it, or nothing.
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
  const Json* on = FindField(e, "enabled");
  if (on && on->is_boolean() && !on->get<bool>()) return std::nullopt;  // kept, not used
  if (!on || !on->is_boolean()) return std::nullopt;                    // off by default (list form)

  const Json* name = FindField(e, "name");
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) return "it has no name";
  std::string type;
  if (const Json* t = FindField(e, "type"); t && !t->is_null()) {
    if (!t->is_string()) return "\"type\" is not a string";
    type = t->get<std::string>();
  }
  const Json* cmd = FindField(e, "command");
  const bool has_cmd = cmd && cmd->is_array() && !cmd->empty();
  if (cmd && !cmd->is_null() && !IsStringList(*cmd)) return "\"command\" is neither a string nor a list of strings";
  if (const Json* args = FindField(e, "args"); args && !args->is_null() && !IsStringList(*args)) {
    return "\"args\" is not a list of strings";
  }
  for (const char* map_key : {"env", "headers"}) {
    const Json* m = FindField(e, map_key);
    if (!m || m->is_null()) continue;
    if (!m->is_object()) return fmt::format("\"{}\" is not an object", map_key);
    if (auto bad = NonStringMember(*m)) return fmt::format("the value of {} \"{}\" is not a string", map_key, *bad);
  }
  if (type.empty()) type = has_cmd ? "stdio" : "http";
  if (type == "sse") {
    return "the SSE transport is not supported: give its streamable HTTP address with type \"http\"";
  }
  if (type == "stdio") {
    if (!has_cmd || (*cmd)[0].get_ref<const std::string&>().empty()) return "it has no command";
    return std::nullopt;
  }
  if (type == "http") {
    const Json* url = FindField(e, "url");
    if (!url || !url->is_string() || url->get_ref<const std::string&>().empty()) {
      return "it has neither a command nor a url";
    }
    const std::string u = LowerASCII(url->get<std::string>());
    if (u.rfind("http://", 0) != 0 && u.rfind("https://", 0) != 0) return "its url is not an http(s) address";
    return std::nullopt;
  }
  return fmt::format("its type \"{}\" is unknown (\"stdio\" or \"http\")", type);
}

}  // namespace

bool NormaliseServers(Json& mcp) {
  if (!mcp.is_object()) return false;
  std::string servers_key = "servers";
  for (auto it = mcp.begin(); it != mcp.end(); ++it) {
    if (AsciiEqualFold(it.key(), "servers")) servers_key = it.key();
  }
  Json* servers = FindFieldMut(mcp, "servers");
  Json* keyed = FindFieldMut(mcp, "mcpServers");
  const bool servers_list = servers && servers->is_array();
  const bool servers_keyed = servers && servers->is_object();
  const bool other_keyed = keyed && keyed->is_object();
  if (!servers_list && !servers_keyed && !other_keyed) return false;

  bool left_out = false;
  // (entry, came from an object keyed by name)
  std::vector<std::pair<Json, bool>> entries;
  auto take_keyed = [&](const Json& obj) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      Json e = it.value();
      if (!e.is_object()) {
        log::Printf("⚠️  MCP server \"{}\" refused: its entry is not an object", log::Escape(it.key()));
        left_out = true;
        continue;
      }
      for (auto n = e.begin(); n != e.end();) {
        n = AsciiEqualFold(n.key(), "name") ? e.erase(n) : std::next(n);
      }
      e["name"] = it.key();
      entries.emplace_back(std::move(e), true);
    }
  };
  if (servers_list) {
    for (const auto& e : *servers) entries.emplace_back(e, false);
  } else if (servers_keyed) {
    take_keyed(*servers);
  }
  if (other_keyed) take_keyed(*keyed);

  Json out = Json::array();
  std::set<std::string> names;
  size_t index = 0;
  for (auto& [e, from_keyed] : entries) {
    ++index;
    if (!e.is_object()) {
      // The list reader reports it as it always did.
      out.push_back(std::move(e));
      continue;
    }
    auto why = NormaliseMCPServer(e, from_keyed);
    const Json* name = FindField(e, "name");
    const std::string label = name && name->is_string() && !name->get_ref<const std::string&>().empty()
                                  ? "\"" + log::Escape(name->get<std::string>()) + "\""
                                  : std::string("#").append(std::to_string(index));
    const Json* on = FindField(e, "enabled");
    if (!why && on && on->is_boolean() && on->get<bool>() && !names.insert(name->get<std::string>()).second) {
      why = "another entry already uses this name";
    }
    if (why) {
      log::Printf("⚠️  MCP server {} refused: {}", label, *why);
      left_out = true;
      continue;
    }
    out.push_back(std::move(e));
  }
  if (keyed) {
    for (auto it = mcp.begin(); it != mcp.end();) {
      it = AsciiEqualFold(it.key(), "mcpServers") ? mcp.erase(it) : std::next(it);
    }
  }
  mcp[servers_key] = std::move(out);
  return left_out;
}

}  // namespace tolvex::mcp
