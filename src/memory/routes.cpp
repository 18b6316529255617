/*
 * Serves the memory list and its deletion over HTTP, as JSON on success. Both handlers fetch the
 * manager anew for each request and must cope with getting none. Failed deletions go first to the
 * shared refused-write object, and a plain 500 follows only if that did not answer.
 */
#include "memory/routes.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "memory/section/section.h"
#include "platform/refused_write.h"

namespace tolvex::memory {

using json::OrderedJson;

namespace {

// Reads the setting itself, apart from whether a manager exists; a missing section counts as
// disabled.
bool ConfigEnabled() {
  auto cfg = config::GetConfig().Snapshot();
  return cfg->section<memory::MemoryConfig>() && cfg->section<memory::MemoryConfig>()->enabled;
}

}  // namespace

void HandleMemories(http::ResponseWriter& w, http::Request& r, const memory::ManagerGetter& getter,
                    db::RefusedRequests& refused) {
  auto mgr = getter ? getter() : nullptr;
  if (r.method == "GET") {
    bool cfg_enabled = ConfigEnabled();
    // Keys in byte order, as a map is written.
    OrderedJson body = OrderedJson::object();
    // Without a manager, GET still answers 200 with an empty list, so a client can tell "switched
    // off" from "switched on but not running" by config_enabled and error. DELETE answers 400
    // instead.
    if (!mgr) {
      body["config_enabled"] = cfg_enabled;
      body["count"] = 0;
      body["enabled"] = false;
      if (cfg_enabled) body["error"] = "Memory system failed to initialize (check OPENAI_API_KEY)";
      body["memories"] = OrderedJson::array();
      json::SendJSON(w, 200, body);
      return;
    }
    auto list = mgr->GetAllMemories(r.Query("thread_id"));
    if (!list.ok()) {
      http::Error(w, "Failed to retrieve memories", 500);
      return;
    }
    OrderedJson arr = OrderedJson::array();
    for (const auto& m : *list) arr.push_back(memory::ToJson(m));
    body["config_enabled"] = cfg_enabled;
    body["count"] = list->size();
    body["enabled"] = true;
    body["memories"] = std::move(arr);
    json::SendJSON(w, 200, body);
    return;
  }
  if (r.method == "DELETE") {
    if (!mgr) {
      http::Error(w, "Memory system not enabled", 400);
      return;
    }
    if (Error err = mgr->ClearAllMemories()) {
      // Answer returns true once it has written the response, so the generic error must stay
      // behind this test or two responses would be sent.
      if (!refused.Answer(w, err)) http::Error(w, "Failed to clear memories", 500);
      return;
    }
    OrderedJson body = OrderedJson::object();
    body["message"] = "All memories cleared successfully";
    json::SendJSON(w, 200, body);
    return;
  }
  http::Error(w, "Method not allowed", 405);
}

// The checks run in order: manager, id, method. A GET without an id therefore gets 400, not 405.
void HandleMemoryOperations(http::ResponseWriter& w, http::Request& r, const memory::ManagerGetter& getter,
                            db::RefusedRequests& refused) {
  auto mgr = getter ? getter() : nullptr;
  if (!mgr) {
    http::Error(w, "Memory system not enabled", 400);
    return;
  }
  // The prefix has 10 characters, and the id ends at the next slash if there is one:
  // "/memories/ab12/x" gives "ab12".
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
  if (Error err = mgr->DeleteMemory(id)) {
    if (!refused.Answer(w, err)) http::Error(w, "Failed to delete memory", 500);
    return;
  }
  OrderedJson body = OrderedJson::object();
  body["id"] = id;
  body["message"] = "Memory deleted successfully";
  json::SendJSON(w, 200, body);
}

void RegisterRoutes(http::Router& router, memory::ManagerGetter getter, db::RefusedRequests& refused) {
  // The handlers keep this pointer, so the object must outlive the router; the getter is copied
  // into each of them.
  db::RefusedRequests* said = &refused;
  router.Handle("/memories",
                [getter, said](http::ResponseWriter& w, http::Request& r) { HandleMemories(w, r, getter, *said); });
  router.Handle("/memories/", [getter, said](http::ResponseWriter& w, http::Request& r) {
    HandleMemoryOperations(w, r, getter, *said);
  });
}

}  // namespace tolvex::memory
