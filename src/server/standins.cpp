/*
 * Answers routes for parts of the server this build leaves out, beside a few that do real work:
 * reading and changing the configuration, the agent card, and file deletion. Many handlers check
 * the method first, so a wrong one gets 405 rather than the 503 or the fixed empty reply. What
 * they report beyond fixed values comes from the process-wide configuration and from the memory
 * and file managers held in State(). A configuration POST merges and saves under a mutex, and then
 * lets most management hooks and the skills manager follow the result.
 */
#include "server/standins.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <mutex>

#include "config/config.h"
#include "platform/log.h"
#include "server/env.h"
#include "server/hooks.h"
#include "server/state.h"
#include "skills/skills.h"

namespace tolvex::server::standins {
namespace {

// False means the 405 is already sent, so the caller must return without writing again. The match
// is exact: HEAD does not pass for GET.
bool RequireMethod(http::ResponseWriter& w, http::Request& r, const char* method) {
  if (r.method == method) return true;
  http::Error(w, "Method not allowed", 405);
  return false;
}

// `what` begins the sentence the client reads: "tasks" gives 503 with {"error":"tasks not
// available in this build"}.
void NotAvailable(http::ResponseWriter& w, const std::string& what) {
  json::SendJSON(w, 503, json::Json{{"error", what + " not available in this build"}});
}

std::string BoolText(bool b) { return b ? "true" : "false"; }

// Held from reading the current configuration until the merged one is saved. Without it two posts
// could start from the same copy, and the later save would drop the earlier change.
std::mutex g_config_post_mu;

// Merges the posted fields into a copy of the configuration, saves it, and brings the running
// services into line, either by comparing `before` with `merged` or by looking at which keys the
// body held. Once the body is accepted, only a failed save becomes an error reply; a hook that
// reports an error is logged and the client still gets 200.
void HandleConfigPost(http::ResponseWriter& w, http::Request& r) {
  json::Json body;
  if (!json::Parse(r.body, &body) || !(body.is_object() || body.is_null())) {
    http::Error(w, "Invalid JSON", 400);
    return;
  }
  // A null body counts as no changes, but it still goes through the save and the skills and
  // discovery steps below.
  if (body.is_null()) body = json::Json::object();
  auto hooks = GetManagementHooks();

  std::unique_lock<std::mutex> lk(g_config_post_mu);
  config::AgentConfig before = config::GetConfig().Get();
  config::AgentConfig merged = before;
  for (const auto& msg : config::ApplyJson(body, &merged)) log::Printf("⚠️  Config change: {}", msg);

  // Null for a section that is missing or not an object, so the checks below never look for keys
  // inside something like "memory": true.
  auto section = [&](const char* name) -> const json::Json* {
    const json::Json* s = json::Find(body, name);
    return (s && s->is_object()) ? s : nullptr;
  };
  // True only if the body itself holds the key as a boolean; the value passed on is then read from
  // `merged`. So {"memory":{}} calls no hook, while posting the value already in force calls it
  // again.
  auto given_bool = [&](const char* sec, const char* key) {
    const json::Json* s = section(sec);
    if (!s) return false;
    const json::Json* v = json::Find(*s, key);
    return v && v->is_boolean();
  };
  if (body.contains("setup_mode") && body["setup_mode"].is_boolean()) {
    log::Printf("🔧 Setup mode: {}", BoolText(merged.setup_mode));
  }
  if (body.contains("test_mode") && body["test_mode"].is_boolean()) {
    log::Printf("🧪 Test mode: {}", BoolText(merged.test_mode));
  }

  // Called before the save and with the mutex held, unlike the hooks further down. This hook must
  // not come back into HandleConfigPost on the same thread, since std::mutex is not recursive.
  if (given_bool("tasks", "enabled") && hooks.tasks) {
    if (auto err = hooks.tasks(merged.tasks && merged.tasks->enabled)) {
      log::Printf("Warning: Failed to update tasks: {}", err.message());
    }
  }
  // On failure the reply is 500 and none of the steps below run; the lock is released by its
  // destructor.
  if (auto err = config::GetConfig().Update(merged)) {
    log::Printf("⚠️  Failed to save config: {}", err.message());
    http::Error(w, "Failed to save config: " + err.message(), 500);
    return;
  }
  // From here on another post may run at the same time. The steps below work with this request's
  // own copies, `before` and `merged`.
  lk.unlock();

  if (given_bool("memory", "enabled") && hooks.memory) {
    if (auto err = hooks.memory(merged.memory && merged.memory->enabled)) {
      log::Printf("⚠️  Failed to update memory manager: {}", err.message());
    }
  }
  if (given_bool("filesystem", "enabled") && hooks.filesystem) {
    if (auto err = hooks.filesystem(merged.filesystem && merged.filesystem->enabled)) {
      log::Printf("⚠️  Failed to update filesystem: {}", err.message());
    }
  }
  // Telemetry follows a change of value, not the presence of the key: posting true over true calls
  // nothing. A missing section counts as off.
  bool tel_before = before.telemetry && before.telemetry->enabled;
  bool tel_after = merged.telemetry && merged.telemetry->enabled;
  if (tel_before != tel_after && hooks.telemetry) {
    if (auto err = hooks.telemetry(tel_after)) log::Printf("⚠️  Failed to update telemetry: {}", err.message());
  }
  bool op_before = before.operator_ && before.operator_->enabled;
  bool op_after = merged.operator_ && merged.operator_->enabled;
  std::string prov_before = before.operator_ ? before.operator_->browser_provider : "";
  std::string prov_after = merged.operator_ ? merged.operator_->browser_provider : "";
  bool op_changed = op_before != op_after || prov_before != prov_after;
  // The contents of these sub-sections are not compared, so naming one in the body is enough to
  // re-initialize the operator, even with the values it already had.
  if (const json::Json* op = section("operator")) {
    for (const char* sub : {"quillmont", "browserbase", "steel", "cdp"}) {
      if (op->contains(sub)) op_changed = true;
    }
  }
  if (op_changed && hooks.operator_) {
    if (auto err = hooks.operator_()) log::Printf("⚠️  Failed to re-initialize operator: {}", err.message());
  }
  // Depends on the merged configuration, not on the body: while a skills section exists, a post
  // about anything else reinitializes the manager too.
  if (merged.skills) {
    skills::GetManager().Initialize(merged.skills);
    log::Printf("🎯 Skills manager reinitialized: {} skills", skills::GetManager().Count());
  }
  // A missing section compares as a default AgentsConfig, so adding one that holds only defaults
  // is no change.
  config::AgentsConfig ab = before.agents ? *before.agents : config::AgentsConfig{};
  config::AgentsConfig aa = merged.agents ? *merged.agents : config::AgentsConfig{};
  // A new mode alone is enough to call the discovery hook, which is given only enabled and group.
  bool agents_changed = ab.enabled != aa.enabled || ab.mode != aa.mode || ab.group != aa.group;
  if (agents_changed) {
    log::Printf("🔄 Agents config changed: enabled={}, group={}", BoolText(aa.enabled), aa.group);
    if (!hooks.discovery) {
      log::Print("⚠️  No discovery callback registered");
    } else {
      log::Print("🔄 Calling discovery callback...");
      if (auto err = hooks.discovery(aa.enabled, aa.group)) {
        log::Printf("⚠️  Failed to update discovery service: {}", err.message());
      } else {
        log::Print("✅ Discovery service updated successfully");
      }
    }
  } else if (merged.agents && aa.enabled && !aa.group.empty()) {
    // Nothing changed, but discovery is wanted: posting the same settings again starts it if it
    // has stopped. Without a discovery_running hook it counts as not running.
    bool running = hooks.discovery_running && hooks.discovery_running();
    if (!running) {
      log::Printf("🔄 Discovery should be running but isn't, starting it (enabled={}, group={})",
                  BoolText(aa.enabled), aa.group);
      if (hooks.discovery) {
        if (auto err = hooks.discovery(aa.enabled, aa.group)) {
          log::Printf("⚠️  Failed to start discovery service: {}", err.message());
        } else {
          log::Print("✅ Discovery service started successfully");
        }
      }
    }
  }

  json::OrderedJson full = json::OrderedJson::object();
  full["config"] = config::ToJson(merged);
  full["message"] = "Configuration updated successfully";
  full["success"] = true;
  json::SendJSON(w, 200, full);
}

// Keeps ASCII letters (lower-cased), digits and hyphens, turns each space into a hyphen and drops
// everything else: "Code Review (v2)" becomes "code-review-v2", "my_tool" becomes "mytool". Two
// spaces give two hyphens, different names can share a slug, and a name with nothing to keep gives
// an empty one.
std::string Slugify(const std::string& s) {
  std::string out;
  // Read as unsigned char because std::tolower is undefined for negative values other than EOF,
  // which bytes of non-ASCII text would be where char is signed.
  for (unsigned char c : s) {
    char l = static_cast<char>(std::tolower(c));
    if (l == ' ') l = '-';
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-') out.push_back(l);
  }
  return out;
}

// Raises the first character only: "file server" becomes "File server". An empty name stays empty.
std::string TitleCase(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

json::OrderedJson Skill(const std::string& id, const std::string& name, const std::string& desc,
                        const std::vector<std::string>& tags) {
  json::OrderedJson s = json::OrderedJson::object();
  s["id"] = id;
  s["name"] = name;
  s["description"] = desc;
  // Without tags the key is left out, rather than sent as an empty array.
  if (!tags.empty()) s["tags"] = tags;
  return s;
}

}  // namespace

void HandleConfig(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    json::SendJSON(w, 200, config::ToJson(config::GetConfig().Get()));
    return;
  }
  if (r.method == "POST") {
    HandleConfigPost(w, r);
    return;
  }
  http::Error(w, "Method not allowed", 405);
}

void HandleProviders(http::ResponseWriter& w, http::Request& r) {
  if (RequireMethod(w, r, "GET")) NotAvailable(w, "provider catalogue");
}
void HandleOllamaModels(http::ResponseWriter& w, http::Request& r) {
  if (RequireMethod(w, r, "GET")) NotAvailable(w, "provider catalogue");
}
void HandleProviderModels(http::ResponseWriter& w, http::Request& r) {
  if (RequireMethod(w, r, "GET")) NotAvailable(w, "provider catalogue");
}

// Builds the card from one copy of the configuration, so its parts agree even if a post changes
// the settings meanwhile. The "general" skill is always listed; the others appear only while their
// section exists and is enabled.
void HandleAgentCard(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  auto cfg = config::GetConfig().Get();
  std::string base = cfg.public_url;
  // Without a public_url the address is the host of this request, with http as the scheme.
  // Trailing slashes are cut next, so that adding "/a2a" does not double them.
  if (base.empty()) base = "http://" + r.host;
  while (!base.empty() && base.back() == '/') base.pop_back();

  json::OrderedJson card = json::OrderedJson::object();
  card["name"] = cfg.name;
  card["description"] = cfg.description;
  card["url"] = base + "/a2a";
  card["version"] = GetVersion();
  json::OrderedJson caps = json::OrderedJson::object();
  caps["streaming"] = true;
  caps["pushNotifications"] = cfg.a2a ? cfg.a2a->push_notifications : false;
  caps["stateTransitionHistory"] = true;
  card["capabilities"] = caps;
  json::OrderedJson skills = json::OrderedJson::array();
  skills.push_back(Skill("general", cfg.name, cfg.description, {"general", "assistant"}));
  if (cfg.skills && cfg.skills->enabled) {
    for (const auto& s : cfg.skills->definitions) {
      if (s.enabled) skills.push_back(Skill(Slugify(s.name), s.name, s.description, s.tags));
    }
  }
  if (cfg.tasks && cfg.tasks->enabled) {
    skills.push_back(Skill("task-management", "Task Management",
                           "Create, schedule, and manage tasks with recurrence support", {"tasks", "scheduling"}));
  }
  if (cfg.operator_ && cfg.operator_->enabled) {
    skills.push_back(Skill("browser-automation", "Browser Automation",
                           "Control a web browser to interact with web pages", {"browser", "automation", "operator"}));
  }
  if (cfg.memory && cfg.memory->enabled) {
    skills.push_back(Skill("memory", "Long-term Memory", "Store and recall information across conversations",
                           {"memory", "knowledge"}));
  }
  if (cfg.filesystem && cfg.filesystem->enabled) {
    skills.push_back(
        Skill("filesystem", "File Management", "Read, write, and manage files", {"files", "filesystem"}));
  }
  if (cfg.mcp && cfg.mcp->enabled) {
    for (const auto& s : cfg.mcp->servers) {
      if (!s.enabled) continue;
      // A server named "my files" is listed with the id "my-files-integration" and the name "My
      // files Integration"; its tags keep the name as configured.
      skills.push_back(Skill(Slugify(s.name) + "-integration", TitleCase(s.name) + " Integration",
                             "Access and interact with " + s.name, {"mcp", s.name, "integration"}));
    }
  }
  card["skills"] = skills;
  std::vector<std::string> in_modes = {"text/plain", "application/json"};
  // Vision widens only what the agent accepts; the output modes stay text and JSON.
  if (cfg.llm.vision && cfg.llm.vision->enabled) in_modes.push_back("image/*");
  card["defaultInputModes"] = in_modes;
  card["defaultOutputModes"] = std::vector<std::string>{"text/plain", "application/json"};
  json::OrderedJson scheme = json::OrderedJson::object();
  scheme["type"] = "apiKey";
  scheme["in"] = "header";
  scheme["name"] = "X-API-Key";
  scheme["description"] = "API key for authentication";
  // nlohmann::json turns a brace list of pairs that start with a string into an object, here
  // {"apiKey":{...}}. The "security" value has to be a list, so it is built with array() and comes
  // out as [{"apiKey":[]}].
  card["securitySchemes"] = json::OrderedJson{{"apiKey", scheme}};
  card["security"] = json::OrderedJson::array({json::OrderedJson{{"apiKey", json::OrderedJson::array()}}});
  json::SendJSON(w, 200, card);
}

void HandleJSONRPC(http::ResponseWriter& w, http::Request& r) {
  if (RequireMethod(w, r, "POST")) NotAvailable(w, "A2A server");
}

// Checks no method and does no upgrade: a WebSocket handshake gets a plain 501 reply too.
void HandleVoiceWebSocket(http::ResponseWriter& w, http::Request& r) {
  json::SendJSON(w, 501, json::Json{{"error", "realtime voice not available in this build"}});
}

void HandleRealtimeSessions(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  // No voice server: no live sessions.
  json::SendJSON(w, 200, json::Json::array());
}

// Status answers 200 with fixed values of a scheduler that is not running, so a client can poll it
// without meeting an error. The trigger, start, stop and jobs handlers below answer 503 instead.
void HandleSchedulerStatus(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  json::OrderedJson j = json::OrderedJson::object();
  j["running"] = false;
  j["uptime"] = "0s";
  j["tick_count"] = 0;
  j["last_tick"] = "0001-01-01T00:00:00Z";
  j["start_time"] = "0001-01-01T00:00:00Z";
  json::SendJSON(w, 200, j);
}
void HandleSchedulerTrigger(http::ResponseWriter& w, http::Request& r) {
  if (RequireMethod(w, r, "POST")) http::Error(w, "Scheduler not initialized", 503);
}
void HandleSchedulerStart(http::ResponseWriter& w, http::Request& r) {
  if (RequireMethod(w, r, "POST")) http::Error(w, "Scheduler not initialized", 503);
}
void HandleSchedulerStop(http::ResponseWriter& w, http::Request& r) {
  if (RequireMethod(w, r, "POST")) http::Error(w, "Scheduler not initialized", 503);
}
void HandleSchedulerJobs(http::ResponseWriter& w, http::Request& r) {
  if (RequireMethod(w, r, "GET")) http::Error(w, "Scheduler not initialized", 503);
}
// Split like the scheduler: the status is a 200 that says disabled, and only the trigger is
// refused with 503.
void HandleReflectionStatus(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  json::OrderedJson j = json::OrderedJson::object();
  j["enabled"] = false;
  j["running"] = false;
  j["conversation_count"] = 0;
  j["config"] = nullptr;
  json::SendJSON(w, 200, j);
}
void HandleReflectionTrigger(http::ResponseWriter& w, http::Request& r) {
  if (RequireMethod(w, r, "POST")) http::Error(w, "Reflection not initialized", 503);
}

void HandleTasks(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  NotAvailable(w, "tasks");
}
// The method check keeps the two refusals apart: PATCH gets 405, while the four methods accepted
// here get 503.
void HandleTaskOperations(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "POST" && r.method != "PUT" && r.method != "DELETE") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  NotAvailable(w, "tasks");
}
void HandleAvailableTools(http::ResponseWriter& w, http::Request& r) {
  if (RequireMethod(w, r, "GET")) NotAvailable(w, "tasks");
}

void HandleMCPTools(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  // No MCP server manager: nothing is connected.
  json::Json j = json::Json::object();
  j["success"] = true;
  // Null here, while HandleMCPExternalTools sends an empty array under the same key; a client of
  // both must accept either.
  j["tools"] = nullptr;
  j["count"] = 0;
  json::SendJSON(w, 200, j);
}
void HandleMCPStatus(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  auto cfg = config::GetConfig().Snapshot();
  json::Json j = json::Json::object();
  j["enabled"] = false;
  j["tools_count"] = 0;
  // Without an mcp section the reply is only enabled false and tools_count 0. With one, "enabled"
  // repeats the setting and says nothing of a connection: the counts stay 0 either way.
  if (cfg->mcp) {
    j["enabled"] = cfg->mcp->enabled;
    if (cfg->mcp->enabled) j["enabled_tools"] = nullptr;
    j["external_servers"] = json::Json{{"count", 0}, {"server_names", json::Json::array()}, {"tools_count", 0}};
  }
  json::SendJSON(w, 200, j);
}
void HandleMCPExternalServers(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  json::SendJSON(w, 200, json::Json{{"success", true}, {"servers", json::Json::array()}, {"count", 0}});
}
void HandleMCPExternalTools(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  json::SendJSON(w, 200, json::Json{{"success", true}, {"tools", json::Json::array()}, {"count", 0}});
}

// Keeps two things apart: `mm` tells whether there is a memory manager, `setting` whether the
// configuration asks for one. Without a manager, GET still answers 200 with an empty list and
// DELETE gets 400; with one, both get 503.
void HandleMemories(http::ResponseWriter& w, http::Request& r) {
  auto mm = State().memory.Get();
  auto cfg = config::GetConfig().Snapshot();
  bool setting = cfg->memory && cfg->memory->enabled;
  if (r.method == "GET") {
    if (mm) {
      NotAvailable(w, "memory listing");
      return;
    }
    json::Json j = json::Json::object();
    j["memories"] = json::Json::array();
    j["enabled"] = false;
    j["config_enabled"] = setting;
    j["count"] = 0;
    // Added only when memory is switched on but no manager exists, so that a client can tell a
    // failed start from a feature that is off.
    if (setting) j["error"] = "Memory system failed to initialize (check OPENAI_API_KEY)";
    json::SendJSON(w, 200, j);
    return;
  }
  if (r.method == "DELETE") {
    if (!mm) {
      http::Error(w, "Memory system not enabled", 400);
      return;
    }
    NotAvailable(w, "memory store");
    return;
  }
  http::Error(w, "Method not allowed", 405);
}

// The checks run in the order manager, id, method, so a PUT without a manager gets 400 and not
// 405.
void HandleMemoryOperations(http::ResponseWriter& w, http::Request& r) {
  auto mm = State().memory.Get();
  if (!mm) {
    http::Error(w, "Memory system not enabled", 400);
    return;
  }
  // "/memories/" has ten characters. For "/memories/42/x" `rest` is "42/x" and the id "42";
  // without a further slash find() returns npos and substr takes all of `rest`. A bare
  // "/memories/" leaves the id empty, which is a 400.
  std::string rest = r.path.size() > 10 ? r.path.substr(10) : "";  // after "/memories/"
  std::string id = rest.substr(0, rest.find('/'));
  if (id.empty()) {
    http::Error(w, "Memory ID required", 400);
    return;
  }
  if (r.method != "DELETE") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  NotAvailable(w, "memory store");
}

http::Handler ObservabilityStandIn(const char* method) {
  // Copied into a string the handler owns, so the caller's pointer need not stay valid after this
  // returns. It must not be null.
  std::string m = method;
  return [m](http::ResponseWriter& w, http::Request& r) {
    if (r.method != m) {
      http::Error(w, "Method not allowed", 405);
      return;
    }
    NotAvailable(w, "observability queries");
  };
}

namespace {
// May be null. The shared_ptr keeps the store alive for as long as the caller holds it, even if
// State() lets go of it meanwhile; handlers therefore fetch it once and test that same pointer.
std::shared_ptr<FileStore> CurrentFiles() { return State().file_manager.Get(); }
void FilesDisabled(http::ResponseWriter& w) {
  json::SendJSON(w, 400, json::Json{{"success", false}, {"error", "Filesystem is disabled"}});
}
// A disabled store (or none) answers as disabled; an enabled one is not in
// this build yet.
void AnswerFileStoreStandIn(http::ResponseWriter& w) {
  auto fm = CurrentFiles();
  if (!fm || !fm->IsEnabled()) {
    FilesDisabled(w);
    return;
  }
  NotAvailable(w, "file store");
}
}  // namespace

void HandleFilesCreateOrList(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  AnswerFileStoreStandIn(w);
}
void HandleFilesStats(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "GET")) return;
  AnswerFileStoreStandIn(w);
}
void HandleFilesCleanup(http::ResponseWriter& w, http::Request& r) {
  if (!RequireMethod(w, r, "POST")) return;
  AnswerFileStoreStandIn(w);
}

// The path's ending is looked at before the method: anything ending in "/download" takes GET only,
// so a DELETE there is a 405. Of the other requests only DELETE asks the store to do something; a
// GET or a download with an enabled store and an id ends in 404.
void HandleFilesDispatch(http::ResponseWriter& w, http::Request& r) {
  // r.path here is "/files/..." as routed; the remaining path follows "/files".
  std::string rest = r.path.size() >= 6 ? r.path.substr(6) : "";
  auto fm = CurrentFiles();
  const std::string kDownload = "/download";
  // The length is compared first, because the unsigned subtraction would wrap for a `rest` shorter
  // than the suffix.
  if (rest.size() >= kDownload.size() && rest.compare(rest.size() - kDownload.size(), kDownload.size(), kDownload) == 0) {
    if (r.method != "GET") {
      http::Error(w, "Method not allowed", 405);
      return;
    }
    if (!fm || !fm->IsEnabled()) {
      http::Error(w, "Filesystem is disabled", 400);
      return;
    }
    // Takes what lies between the leading slash and the suffix: "/abc/download" has 13 characters,
    // and 13 - 9 - 1 = 3 of them give "abc". "//download" gives an empty id.
    std::string id = rest.substr(1, rest.size() - kDownload.size() - 1);
    if (id.empty()) {
      http::Error(w, "File ID required", 400);
      return;
    }
    http::Error(w, "File not found", 404);
    return;
  }
  if (r.method == "DELETE") {
    if (!fm || !fm->IsEnabled()) {
      FilesDisabled(w);
      return;
    }
    // Everything after the first slash is the id, further slashes included: "/a/b" gives "a/b".
    std::string id = rest.empty() ? "" : rest.substr(1);
    if (id.empty()) {
      http::Error(w, "File ID required", 400);
      return;
    }
    // A missing file is recognised by the error's text alone, so the store's message must keep
    // containing "not found" for the client to get 404. Any other error is logged in full, and the
    // client gets a 500 without its details.
    if (auto err = fm->Delete(r.ctx, id)) {
      if (err.message().find("not found") != std::string::npos) {
        json::SendJSON(w, 404, json::Json{{"success", false}, {"error", "File not found"}});
        return;
      }
      log::Printf("Failed to delete file: {}", err.message());
      json::SendJSON(w, 500, json::Json{{"success", false}, {"error", "Failed to delete file"}});
      return;
    }
    json::SendJSON(w, 200, json::Json{{"success", true}, {"message", "File deleted successfully"}});
    return;
  }
  if (r.method == "GET") {
    if (!fm || !fm->IsEnabled()) {
      FilesDisabled(w);
      return;
    }
    std::string id = rest.empty() ? "" : rest.substr(1);
    if (id.empty()) {
      http::Error(w, "File ID required", 400);
      return;
    }
    json::SendJSON(w, 404, json::Json{{"success", false}, {"error", "File not found"}});
    return;
  }
  http::Error(w, "Method not allowed", 405);
}

}  // namespace tolvex::server::standins
