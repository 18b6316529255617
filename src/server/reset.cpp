#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "events/bus.h"
#include "platform/log.h"
#include "platform/refused_write.h"
#include "server/routes.h"

namespace tolvex::server {

void HandleReset(services::Services& st, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  auto db = st.db;
  // "<count> <table>" for every table, in reset order.
  std::string cleared;
  for (const auto& cap : services::InOrder(st.capabilities, &services::Places::reset)) {
    for (const auto& t : cap->ResetTables()) {
      std::string query = "DELETE FROM " + t.name;
      auto start = std::chrono::steady_clock::now();
      Result<db::ExecResult> res = db ? db->Exec(query) : Result<db::ExecResult>(Error::New("database not open"));
      int64_t count = 0;
      if (!res.ok()) {
        // A database that refuses writes empties no table after this one:
        // the reset stops here and says why, whichever table it was.
        if (st.refused_requests.Answer(w, res.error())) return;
        log::Printf("Error deleting {}: {}", t.name, res.error().message());
        if (t.required) {
          http::Error(w, "Failed to clear " + t.name, 500);
          return;
        }
        // A table that could not be emptied counts 0 and announces nothing.
      } else {
        count = res->rows_affected;
        auto ev = events::NewEvent("DATABASE", "db_delete", "info");
        ev.data["table"] = t.name;
        ev.data["operation"] = "DELETE";
        ev.data["rows_affected"] = res->rows_affected;
        ev.data["query"] = query;
        ev.WithDuration(start);
        (void)events::GetEventBus().Publish(std::move(ev));
      }
      if (!cleared.empty()) cleared += ", ";
      cleared += fmt::format("{} {}", count, t.name);
    }
  }

  services::AfterReset(st);

  log::Printf("Database reset completed - cleared {}", cleared);
  json::OrderedJson reply = json::OrderedJson::object();
  reply["message"] = "Database cleared successfully - removed " + cleared;
  reply["status"] = "completed";
  json::SendJSON(w, 200, reply);
}

}  // namespace tolvex::server
