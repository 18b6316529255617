/*
 * Exposes the scheduler over HTTP: status, manual tick, start, stop and the job list. Each handler
 * checks the method, then asks `current` for the scheduler, so the routes can be registered before
 * one exists. Without one, the status route answers with zero values and the others with 503. The
 * trigger, start and stop routes put a fresh GetStatus into their reply.
 */
#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/refused_write.h"
#include "scheduler/scheduler.h"

namespace tolvex::scheduler {
namespace {

using Current = std::function<std::shared_ptr<Scheduler>()>;

// On a mismatch the 405 has already been sent when this returns false, so the caller must return
// without writing anything more.
bool Method(http::ResponseWriter& w, http::Request& r, const char* m) {
  if (r.method == m) return true;
  http::Error(w, "Method not allowed", 405);
  return false;
}

}  // namespace

void RegisterRoutes(http::Router& router, Current current, db::RefusedRequests& refused) {
  // Captured as a pointer because the handlers outlive this call; `refused` must live as long as
  // they can run.
  db::RefusedRequests* said = &refused;
  router.Handle("/scheduler/status", [current](http::ResponseWriter& w, http::Request& r) {
    if (!Method(w, r, "GET")) return;
    auto s = current();
    if (!s) {
      json::OrderedJson j = json::OrderedJson::object();
      j["running"] = false;
      j["uptime"] = "0s";
      j["tick_count"] = 0;
      // The same text GetStatus gives for a time that was never set, so clients see one form of
      // "no time".
      j["last_tick"] = "0001-01-01T00:00:00Z";
      j["start_time"] = "0001-01-01T00:00:00Z";
      json::SendJSON(w, 200, j);
      return;
    }
    json::SendJSON(w, 200, s->GetStatus());
  });
  router.Handle("/scheduler/trigger", [current, said](http::ResponseWriter& w, http::Request& r) {
    if (!Method(w, r, "POST")) return;
    auto s = current();
    if (!s) return http::Error(w, "Scheduler not initialized", 503);
    // No error means the tick was accepted, not that a conversation took place: CallOwnChat may
    // still skip it, and a dispatch it starts goes on after this reply.
    if (auto err = s->TriggerTick()) {
      if (said->AnswerJSON(w, err)) return;
      json::SendJSON(w, 400, json::Json{{"error", err.message()}});
      return;
    }
    json::OrderedJson j = json::OrderedJson::object();
    j["message"] = "Scheduler tick triggered successfully";
    // Read after the tick, so tick_count already includes it.
    j["status"] = s->GetStatus();
    json::SendJSON(w, 200, j);
  });
  router.Handle("/scheduler/start", [current](http::ResponseWriter& w, http::Request& r) {
    if (!Method(w, r, "POST")) return;
    auto s = current();
    if (!s) return http::Error(w, "Scheduler not initialized", 503);
    (void)s->Start();
    json::OrderedJson j = json::OrderedJson::object();
    j["message"] = "Scheduler started successfully";
    j["status"] = s->GetStatus();
    json::SendJSON(w, 200, j);
  });
  router.Handle("/scheduler/stop", [current](http::ResponseWriter& w, http::Request& r) {
    if (!Method(w, r, "POST")) return;
    auto s = current();
    if (!s) return http::Error(w, "Scheduler not initialized", 503);
    // Stop waits for the loop thread, so the request lasts until a tick in progress has ended.
    s->Stop();
    json::OrderedJson j = json::OrderedJson::object();
    j["message"] = "Scheduler stopped successfully";
    j["status"] = s->GetStatus();
    json::SendJSON(w, 200, j);
  });
  router.Handle("/scheduler/jobs", [current](http::ResponseWriter& w, http::Request& r) {
    if (!Method(w, r, "GET")) return;
    auto s = current();
    if (!s) return http::Error(w, "Scheduler not initialized", 503);
    // A missing database and a failed query both end in the 500 below; having no jobs is a success
    // with an empty array.
    auto jobs = s->GetJobs();
    if (!jobs.ok()) {
      // A read that met a damaged file names no file (db::ReplyText).
      json::SendJSON(w, 500, json::Json{{"error", db::ReplyText(jobs.error())}});
      return;
    }
    json::OrderedJson j = json::OrderedJson::object();
    j["jobs"] = std::move(*jobs);
    json::SendJSON(w, 200, j);
  });
}

}  // namespace tolvex::scheduler
