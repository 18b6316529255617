/*
 * Serves the HTTP side of the reflection cycle: one route reports status, the other starts a
 * manual reflection. After the method check each handler asks `current` for the scheduler anew, so
 * it follows whichever instance exists at that moment. A null instance gets a "disabled" status
 * from the first route and a 503 from the second.
 */
#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/refused_write.h"
#include "reflection/reflection.h"

namespace tolvex::reflection {

void RegisterRoutes(http::Router& router, std::function<std::shared_ptr<ReflectionScheduler>()> current,
                    db::RefusedRequests& refused) {
  // The handlers run long after this function returns, so they capture a pointer; `refused` must
  // outlive the router's use of them.
  db::RefusedRequests* said = &refused;
  router.Handle("/reflection/status", [current](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") return http::Error(w, "Method not allowed", 405);
    auto s = current();
    if (!s) {
      json::OrderedJson j = json::OrderedJson::object();
      j["enabled"] = false;
      j["running"] = false;
      j["conversation_count"] = 0;
      j["config"] = nullptr;
      json::SendJSON(w, 200, j);
      return;
    }
    json::SendJSON(w, 200, s->GetStatus());
  });
  router.Handle("/reflection/trigger", [current, said](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") return http::Error(w, "Method not allowed", 405);
    auto s = current();
    if (!s) return http::Error(w, "Reflection not initialized", 503);
    if (auto err = s->TriggerReflection()) {
      // When AnswerJSON returns true it has dealt with the error itself, and a 400 on top would be
      // a second reply.
      if (said->AnswerJSON(w, err)) return;
      json::SendJSON(w, 400, json::Json{{"error", err.message()}});
      return;
    }
    json::Json j = json::Json::object();
    j["success"] = true;
    j["message"] = "Reflection triggered";
    j["trigger_type"] = "manual";
    json::SendJSON(w, 200, j);
  });
}

}  // namespace tolvex::reflection
