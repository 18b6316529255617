#include <nlohmann/json.hpp>

#include <array>
#include <chrono>

#include "config/config.h"
#include "events/bus.h"
#include "platform/log.h"
#include "server/routes.h"

namespace tolvex::server {

void HandleReset(ServerState& st, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  auto db = st.db;
  struct Table {
    const char* name;
    bool fatal;
  };
  static const std::array<Table, 7> kTables = {{{"memories", false},
                                                {"tasks", true},
                                                {"messages", true},
                                                {"threads", true},
                                                {"events", false},
                                                {"spans", false},
                                                {"traces", false}}};
  std::array<int64_t, 7> counts{};
  for (size_t i = 0; i < kTables.size(); ++i) {
    const auto& t = kTables[i];
    std::string query = std::string("DELETE FROM ") + t.name;
    auto start = std::chrono::steady_clock::now();
    Result<db::ExecResult> res = db ? db->Exec(query) : Result<db::ExecResult>(Error::New("database not open"));
    if (!res.ok()) {
      log::Printf("Error deleting {}: {}", t.name, res.error().message());
      if (t.fatal) {
        http::Error(w, std::string("Failed to clear ") + t.name, 500);
        return;
      }
      // A table that could not be emptied counts 0 and announces nothing.
      continue;
    }
    counts[i] = res->rows_affected;
    auto ev = events::NewEvent("DATABASE", "db_delete", "info");
    ev.data["table"] = t.name;
    ev.data["operation"] = "DELETE";
    ev.data["rows_affected"] = res->rows_affected;
    ev.data["query"] = query;
    ev.WithDuration(start);
    (void)events::GetEventBus().Publish(std::move(ev));
  }

  services::AfterReset(st);

  log::Printf(
      "Database reset completed - cleared {} memories, {} tasks, {} messages, {} threads, {} events, {} spans, {} "
      "traces",
      counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], counts[6]);
  json::OrderedJson reply = json::OrderedJson::object();
  reply["message"] = fmt::format(
      "Database cleared successfully - removed {} memories, {} tasks, {} messages, {} threads, {} events, {} spans, "
      "{} traces",
      counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], counts[6]);
  reply["status"] = "completed";
  json::SendJSON(w, 200, reply);
}

}  // namespace tolvex::server
