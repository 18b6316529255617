
/*
 * Defines how the mcp section of the configuration is stored, updated and turned into tools and
 * features. The TOLVEX_RECORD tables tie struct fields to their JSON keys and flags. MergeMCP
 * applies a request body to the stored section through config::BodyRules, and for each server it
 * calls CheckServerFileKeys before building the new entry from the stored one. Section() joins
 * these with NormaliseServers, which prepares the section as read from the file, in a single
 * declaration.
 */
#include <initializer_list>
#include <string>

#include "config/section_decl.h"
#include "mcp/section/entries.h"
#include "mcp/section/section.h"

namespace tolvex::mcp {

using config::kIdentity;
using config::kOmit;
using config::kSecret;
using Json = json::Json;

TOLVEX_RECORD(MCPCredential) {
  v("credential_id", r.credential_id, kSecret);
  v("provider", r.provider);
  v("name", r.name);
}

// MergeMCP skips a server without a name and counts on the kIdentity mark here for its refusal, so
// the two must change together.
TOLVEX_RECORD(ExternalMCPServer) {
  v("name", r.name, kIdentity);
  v("type", r.type, kOmit);
  v("url", r.url, kOmit);
  v("headers", r.headers, kOmit | kSecret);
  v("command", r.command, kOmit);
  v("args", r.args, kOmit);
  v("env", r.env, kOmit | kSecret);
  v("enabled", r.enabled);
}

TOLVEX_RECORD(MCPConfig) {
  v("enabled", r.enabled);
  v("base_url", r.base_url, kOmit);
  v("api_key", r.api_key, kOmit | kSecret);
  v("test_mode", r.test_mode, kOmit);
  v("tools", r.tools, kOmit);
  v("credentials", r.credentials, kOmit);
  v("webhooks", r.webhooks, kOmit);
  v("servers", r.servers, kOmit);
}

namespace {

// Compares the keys that only the configuration file may set with the stored server and passes
// each verdict to FileOnly. A new server has no stored record (old is null) and is compared with
// an empty one, so a non-empty command, args or env in the body counts as a change.
void CheckServerFileKeys(config::BodyRules& r, const Json& e, const ExternalMCPServer* old) {
  static const ExternalMCPServer kNone;
  const ExternalMCPServer& was = old ? *old : kNone;
  // An absent key counts as unchanged, and null does so only when nothing is stored. Order and
  // length matter: ["npx", "-y"] differs from a stored ["npx"].
  auto list_same = [&](const char* k, const std::vector<std::string>& stored) {
    const Json* v = r.Key(e, k);
    if (!v || v->is_null()) return !v || stored.empty();
    if (!v->is_array()) return false;
    std::vector<std::string> got;
    for (const auto& x : *v) {
      if (!x.is_string()) return false;
      got.push_back(x.get<std::string>());
    }
    return got == stored;
  };
  // A server without a command is an HTTP server whatever its stored type
  // says; naming that type changes nothing.
  const Json* type = r.Key(e, "type");
  const std::string t = type && type->is_string() ? type->get<std::string>() : std::string();
  // With no stored command and an empty stored type, a body may say "http" or "streamable-http".
  // With a stored command, a string passes only if it equals the stored type.
  const bool http =
      was.command.empty() && (was.type.empty() || was.type == "http") && (t == "http" || t == "streamable-http");
  // A type that is not a string leaves t empty, which would equal an empty stored type, so
  // is_string is tested again here.
  r.FileOnly(e, "type",
             !type || (type->is_string() && (t == was.type || http)) || (type->is_null() && was.type.empty()));
  r.FileOnly(e, "command", list_same("command", was.command));
  r.FileOnly(e, "args", list_same("args", was.args));
  bool env_same = true;
  if (const Json* env = r.Key(e, "env"); env && !env->is_null()) {
    // Equal sizes, together with each body entry matching a stored one, prove the maps equal.
    // Without the size test, a body that leaves out a stored variable would pass.
    env_same = env->is_object() && env->size() == was.env.size();
    // Starts at the end when the shape or size already differs, so nothing is iterated then.
    for (auto it = env_same ? env->begin() : env->end(); it != env->end(); ++it) {
      auto stored = was.env.find(it.key());
      if (stored == was.env.end() || !it.value().is_string() ||
          it.value().get_ref<const std::string&>() != stored->second) {
        env_same = false;
      }
    }
  } else if (env && env->is_null()) {
    env_same = was.env.empty();
  }
  r.FileOnly(e, "env", env_same);
}

// Credentials merge by name, while servers are replaced as a list. With credentials a and b
// stored, {"a": null, "c": {}} leaves b and c; a stored server that the body's list does not
// mention is dropped.
void MergeMCP(const Json& s, MCPConfig& m, config::AgentConfig&, config::BodyRules& r) {
  r.Bool(s, "enabled", m.enabled);
  for (auto [key, field] : {std::pair<const char*, std::string*>{"base_url", &m.base_url}, {"api_key", &m.api_key}}) {
    const Json* v = r.Key(s, key);
    if (!v) continue;
    r.Text(s, key, *field);
  }
  r.StrList(s, "tools", m.tools);
  r.OptBool(s, "test_mode", m.test_mode);
  r.StrList(s, "webhooks", m.webhooks);
  if (r.Removed(s, "credentials")) m.credentials.clear();
  if (const Json* creds = r.Section(s, "credentials")) {
    for (const auto& [name, v] : creds->items()) {
      if (v.is_null()) {
        m.credentials.erase(name);
        continue;
      }
      if (!v.is_object()) {
        r.Want(*creds, name, "an object", v);
        continue;
      }
      r.Member(*creds, name, v);
      auto stored = m.credentials.find(name);
      MCPCredential c;
      if (stored != m.credentials.end()) {
        // Starting from the stored credential keeps the fields that the body does not mention.
        c = stored->second;
      } else {
        c.provider = name;
      }
      if (const Json* id = r.Key(v, "credential_id")) {
        if (id->is_string()) {
          c.credential_id = id->get<std::string>();
        } else if (id->is_number()) {
          // Written without exponent or decimals, so 2.5e3 becomes "2500". The value passes
          // through a double, which is exact for whole numbers up to 2^53.
          c.credential_id = fmt::format("{:.0f}", id->get<double>());
        } else if (id->is_null()) {
          c.credential_id.clear();
        } else {
          r.Want(v, "credential_id", "a string or a number", *id);
        }
      }
      r.Str(v, "provider", c.provider);
      if (r.Removed(v, "provider")) c.provider = name;  // as a credential without one has it
      r.Str(v, "name", c.name);
      m.credentials[name] = std::move(c);
    }
  }
  if (r.Removed(s, "servers")) m.servers.clear();
  if (const Json* list = r.List(s, "servers", "a list of objects")) {
    // Collected apart from m.servers because each entry still looks up its stored version there,
    // and old points into it. The stored list is replaced only after the loop.
    std::vector<ExternalMCPServer> out;
    for (const Json* ep : r.Objects(s, "servers", *list)) {
      const Json& e = *ep;
      std::string name;
      r.Str(e, "name", name);
      const ExternalMCPServer* old = nullptr;
      for (const auto& o : m.servers) {
        if (o.name == name) old = &o;
      }
      CheckServerFileKeys(r, e, old);
      // What a server runs is never set through this API, and stays: its
      // type, command and arguments, and its environment, which decides what
      // the child loads (LD_PRELOAD, NODE_OPTIONS). GET shows env masked.
      ExternalMCPServer srv = old ? *old : ExternalMCPServer{};
      srv.name = name;
      r.Str(e, "url", srv.url);
      r.Bool(e, "enabled", srv.enabled);
      if (r.Removed(e, "headers")) srv.headers.clear();
      if (const Json* h = r.Section(e, "headers")) r.StrMap(e, "headers", *h, srv.headers);
      // A stdio server has a command and no URL. One that could not be
      // connected is refused, not dropped.
      if (srv.name.empty()) continue;  // refused by the identity its field table marks
      // srv already holds the stored command, so a known stdio server passes without a url. A new
      // entry has no command here and needs one.
      if (srv.url.empty() && srv.command.empty()) {
        // A command of its own is refused above already.
        if (!r.Key(e, "command")) {
          r.Refuse(e, "has no url: a server is reached at its url (a command is set in the configuration file " +
                          config::ConfigPath() + " only)");
        }
        continue;
      }
      out.push_back(std::move(srv));
    }
    m.servers = std::move(out);
    r.Log("🔌 MCP External servers updated: {} servers", m.servers.size());
  }
}

// Shared by the derived tools and the "webhooks" feature flag, so the two cannot disagree.
bool WebhooksOn(const MCPConfig& m) { return m.enabled && !m.webhooks.empty(); }

constexpr std::initializer_list<const char*> kSubscriptionTools = {
    "mcp_webhooks_list", "subscribe", "subscriptions_list", "unsubscribe", "update_subscription"};

}  // namespace

// The declaration is made on the first call, and later calls return the same object.
const config::SectionDecl& MCPConfig::Section() {
  static const config::SectionDecl& decl = config::DeclareSection<MCPConfig>({
      .key = "mcp",
      .file_place = 10,
      .merge_place = 10,
      .defaults =
          [] {
            // A plain MCPConfig starts disabled; the section's default value is switched on
            // explicitly.
            MCPConfig m;
            m.enabled = true;
            return std::optional<MCPConfig>(std::move(m));
          },
      .merge = MergeMCP,
      .normalise_file = NormaliseServers,
      .derive_place = 40,
      .llm_derive_place = 40,
      .derived_names = {kSubscriptionTools.begin(), kSubscriptionTools.end()},
      .derive =
          [](const MCPConfig& m, const config::AgentConfig&, config::DerivedTools& out) {
            // derived_names lists the subscription tools unconditionally, while this appends them
            // only when the section is enabled and has at least one webhook.
            if (WebhooksOn(m)) out.Append(kSubscriptionTools);
          },
      .features =
          [](const std::optional<MCPConfig>& m, const config::AgentConfig&, std::map<std::string, bool>& f) {
            // A configuration without the section reports both features as false.
            f["mcp"] = m && m->enabled;
            f["webhooks"] = m && WebhooksOn(*m);
          },
  });
  return decl;
}
TOLVEX_REGISTER_SECTION(MCPConfig)

}  // namespace tolvex::mcp

TOLVEX_RECORD_JSON(tolvex::mcp::MCPCredential)
TOLVEX_RECORD_JSON(tolvex::mcp::ExternalMCPServer)
TOLVEX_RECORD_JSON(tolvex::mcp::MCPConfig)
