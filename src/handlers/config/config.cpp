/*
 * Answers GET /config with the current configuration and POST /config with a merged and saved one.
 * A POST overlays its body on a copy of the current configuration, saves the result and then
 * notifies the running services through the hooks in Services. The configuration from before the
 * merge is kept, because several hooks are called only when old and new values differ, while
 * others go by which keys the body contains. Once the save has succeeded, a failing hook is only
 * logged and the answer is still 200.
 */
#include "handlers/config/config.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "config/config.h"
#include "platform/log.h"
#include "services/services.h"
#include "skills/skills.h"

namespace tolvex::handlers::config {

namespace cfgpkg = ::tolvex::config;

namespace {

std::string BoolText(bool b) { return b ? "true" : "false"; }

// Held from reading the current configuration until the save. Without it two posts could start
// from the same state, and the later save would undo the earlier one's change.
std::mutex g_config_post_mu;

void HandleConfigPost(services::Services& s, http::ResponseWriter& w, http::Request& r) {
  json::Json body;
  // A body of `null` passes and is treated below as an empty object, so nothing is overlaid; an
  // array, a string or a number gets a 400.
  if (!json::Parse(r.body, &body) || !(body.is_object() || body.is_null())) {
    http::Error(w, "Invalid JSON", 400);
    return;
  }
  if (body.is_null()) body = json::Json::object();

  std::unique_lock<std::mutex> lk(g_config_post_mu);
  const services::ConfigHooks& hooks = s.hooks;
  cfgpkg::AgentConfig before = cfgpkg::GetConfig().Get();
  // The merge starts from a full copy, so settings the body does not mention keep their values.
  // `before` stays untouched for the comparisons further down.
  cfgpkg::AgentConfig merged = before;
  // Messages from the merge are logged and do not stop the update.
  for (const auto& msg : cfgpkg::ApplyJson(body, &merged)) log::Printf("⚠️  Config change: {}", msg);

  auto section = [&](const char* name) -> const json::Json* {
    const json::Json* s = json::Find(body, name);
    return (s && s->is_object()) ? s : nullptr;
  };
  // Asks whether the body holds a boolean under the key, not whether the value changed: posting
  // `enabled: true` again calls the hook again. A value such as "true" in quotes does not count.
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

  // Unlike the other hooks, this one runs before the save and with the lock held, so it must not
  // wait for another configuration post.
  if (given_bool("tasks", "enabled") && hooks.tasks) {
    if (auto err = hooks.tasks(merged.tasks && merged.tasks->enabled)) {
      log::Printf("Warning: Failed to update tasks: {}", err.message());
    }
  }
  // When the save fails the request ends here with a 500, and none of the hooks below are called.
  if (auto err = cfgpkg::GetConfig().Update(merged)) {
    log::Printf("⚠️  Failed to save config: {}", err.message());
    http::Error(w, "Failed to save config: " + err.message(), 500);
    return;
  }
  // Released before the remaining hooks, so a slow service restart does not hold up other posts.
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
  // An absent section counts as off, so going from no telemetry section to a disabled one calls
  // nothing.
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
  if (const json::Json* op = section("operator")) {
    for (const char* sub : {"quillmont", "browserbase", "steel", "cdp"}) {
      // The contents of these sub-sections are not compared; naming one in the body is enough to
      // re-initialize, even with the values it already had.
      if (op->contains(sub)) op_changed = true;
    }
  }
  if (op_changed && hooks.operator_) {
    if (auto err = hooks.operator_()) log::Printf("⚠️  Failed to re-initialize operator: {}", err.message());
  }
  // Depends only on the merged configuration having a skills section, so the skills are
  // initialized again even by a post that concerns something else.
  if (merged.skills) {
    ::tolvex::skills::GetManager().Initialize(merged.skills);
    log::Printf("🎯 Skills manager reinitialized: {} skills", ::tolvex::skills::GetManager().Count());
  }
  // An absent section is compared as a default AgentsConfig, so adding one with default values is
  // no change.
  cfgpkg::AgentsConfig ab = before.agents ? *before.agents : cfgpkg::AgentsConfig{};
  cfgpkg::AgentsConfig aa = merged.agents ? *merged.agents : cfgpkg::AgentsConfig{};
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
    // Reached when the agents settings did not change but call for discovery with a group. Posting
    // the same settings again thus starts a discovery service that is down; without a
    // `discovery_running` hook it is taken to be down.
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

  // The ordered type keeps the keys in insertion order: config, message, success.
  json::OrderedJson full = json::OrderedJson::object();
  full["config"] = cfgpkg::ToJson(merged);
  full["message"] = "Configuration updated successfully";
  full["success"] = true;
  json::SendJSON(w, 200, full);
}

}  // namespace

// The handler keeps a plain pointer to the services, which must outlive the router's use of it.
http::Handler MakeConfigHandler(services::Services& s) {
  services::Services* sp = &s;
  return [sp](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET") {
      json::SendJSON(w, 200, cfgpkg::ToJson(cfgpkg::GetConfig().Get()));
      return;
    }
    if (r.method == "POST") {
      HandleConfigPost(*sp, w, r);
      return;
    }
    http::Error(w, "Method not allowed", 405);
  };
}

namespace {
class ConfigCapability : public services::Capability {
 public:
  std::string Name() const override { return "config"; }
  void RegisterRoutes(http::Router& router, services::Services& s) override {
    router.Handle("/config", MakeConfigHandler(s));
  }
};
}  // namespace

std::shared_ptr<services::Capability> MakeConfigCapability() { return std::make_shared<ConfigCapability>(); }

}  // namespace tolvex::handlers::config
