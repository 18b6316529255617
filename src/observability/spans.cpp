/*
 * Answers the routes for spans and events straight from the database. The list handlers build a
 * SELECT and its bound values side by side, run it through QueryList, which replies itself on
 * failure, and wrap the rows with their count. The single-item and per-trace handlers take their
 * id from the path with Segment.
 */
#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <optional>

#include "events/tracing.h"
#include "observability/activity.h"
#include "observability/common.h"
#include "observability/capability.h"
#include "platform/db.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timefmt.h"

namespace tolvex::observability {

namespace {

using json::Json;

// A LIMIT from the request: a whole number of 0 or more, else the default.
int64_t LimitOr(const std::string& s, int64_t def) {
  auto v = WholeNumber(s);
  // Zero is accepted and yields an empty list, while "-5" and "ten" both fall back to def.
  return v && *v >= 0 ? *v : def;
}

// The segment of the path at index i when split at "/" ("" when none).
std::string Segment(const std::string& path, size_t i) {
  // The leading slash makes segment 0 empty. For "/spans/abc" and index 2, start moves from 0 to 1
  // and then to 7, and the rest of the path, "abc", is the result.
  size_t start = 0;
  for (size_t k = 0; k < i; ++k) {
    start = path.find('/', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  size_t end = path.find('/', start);
  return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// " AND <key> = ?" for each of the keys the request's query gives a value.
void AddEqualFilters(const http::Request& r, std::initializer_list<const char*> keys, std::string* sql,
                     std::vector<db::Value>* args) {
  // The key goes into the SQL text as it is, so it must be a fixed column name from the caller and
  // not request input. The value is bound, and pushed in the same step to keep placeholders and
  // arguments in the same order.
  for (const char* key : keys) {
    std::string v = r.Query(key);
    if (v.empty()) continue;
    *sql += std::string(" AND ") + key + " = ?";
    args->push_back(db::V(v));
  }
}

// The rows of a query as a list, one `item` each. A failing query is logged
// ("Error querying <what>") and answered with 500; then there is no list.
std::optional<Json> QueryList(http::ResponseWriter& w, db::Database& db, const std::string& sql,
                              const std::vector<db::Value>& args, const char* what,
                              const std::function<Json(const db::Row&)>& item) {
  // The caller must return without replying when it gets no list, because the 500 has been written
  // by then. Rows gathered before the failure are discarded with it.
  Json list = Json::array();
  auto err = db.Query(sql, args, [&](const db::Row& row) {
    list.push_back(item(row));
    return true;
  });
  if (err) {
    log::Printf("Error querying {}: {}", what, err.message());
    http::Error(w, "Database error", 500);
    return std::nullopt;
  }
  return list;
}

}  // namespace

http::Handler HandleSpans(std::shared_ptr<db::Database> db) {
  return [db](http::ResponseWriter& w, http::Request& r) {
    if (!MethodGet(w, r)) return;
    // The always-true condition lets each filter be appended with a leading AND, whether or not
    // another one came before.
    std::string sql =
        "SELECT id, trace_id, parent_span_id, name, kind, start_time, end_time, duration_ms, status FROM spans "
        "WHERE 1=1";
    std::vector<db::Value> args;
    AddEqualFilters(r, {"trace_id", "kind", "status"}, &sql, &args);
    sql += " ORDER BY start_time DESC LIMIT ?";
    // Bound last, since the LIMIT placeholder follows those of the filters.
    args.push_back(db::V(LimitOr(r.Query("limit"), 100)));
    auto list = QueryList(w, *db, sql, args, "spans", [](const db::Row& row) {
      Json s = Json::object();
      s["id"] = row.Text(0);
      s["trace_id"] = row.Text(1);
      s["parent_span_id"] = row.Text(2);
      s["name"] = row.Text(3);
      s["kind"] = row.Text(4);
      s["start_time"] = TimeJson(row.Text(5));
      // A span without a stored end or duration goes out without that key, not with a zero.
      if (!row.IsNull(6)) s["end_time"] = TimeJson(row.Text(6));
      if (!row.IsNull(7)) s["duration_ms"] = row.Int(7);
      s["status"] = row.Text(8);
      return s;
    });
    if (!list) return;
    Json reply = Json::object();
    // The size has to be read before the list is moved into the reply. It counts the rows
    // returned, so it is not larger than the limit.
    reply["total"] = list->size();
    reply["spans"] = std::move(*list);
    json::SendJSON(w, 200, reply);
  };
}

http::Handler HandleSpan(std::shared_ptr<db::Database> db) {
  return [db](http::ResponseWriter& w, http::Request& r) {
    if (!MethodGet(w, r)) return;
    auto span = events::GetSpan(*db, Segment(r.path, 2));
    if (!span.ok()) {
      http::Error(w, "Span not found", 404);
      return;
    }
    json::SendJSON(w, 200, events::SpanToJSON(*span));
  };
}

http::Handler HandleEventsQuery(std::shared_ptr<db::Database> db) {
  return [db](http::ResponseWriter& w, http::Request& r) {
    if (!MethodGet(w, r)) return;
    std::string sql = std::string("SELECT ") + kEventColumns + " FROM events WHERE 1=1";
    std::vector<db::Value> args;
    AddEqualFilters(r, {"category", "level", "trace_id", "span_id"}, &sql, &args);
    // Only the events of a recent period, when one is asked for.
    if (const std::string since = r.Query("since"); !since.empty()) {
      const auto span = SincePeriod(w, since);
      // SincePeriod was given the response writer, so nothing more is written here when it yields
      // no period.
      if (!span) return;
      sql += " AND timestamp >= ?";
      // The bound is written in the stored form because the condition compares it with stored time
      // texts.
      args.push_back(db::V(FormatStoredTime(Time::Now().Add(-*span))));
    }
    sql += " ORDER BY timestamp DESC LIMIT ?";
    args.push_back(db::V(LimitOr(r.Query("limit"), 200)));
    auto list =
        QueryList(w, *db, sql, args, "events", [](const db::Row& row) { return EventItem(row, EventView::kQuery); });
    if (!list) return;
    Json reply = Json::object();
    reply["total"] = list->size();
    reply["events"] = std::move(*list);
    json::SendJSON(w, 200, reply);
  };
}

http::Handler HandleEventsForTrace(std::shared_ptr<db::Database> db) {
  return [db](http::ResponseWriter& w, http::Request& r) {
    if (!MethodGet(w, r)) return;
    const std::string id = Segment(r.path, 3);
    // This view has no LIMIT and runs oldest first, so it gives the whole course of the trace,
    // while the query view above starts from the newest event.
    const std::string sql =
        std::string("SELECT ") + kEventColumns + " FROM events WHERE trace_id = ? ORDER BY timestamp ASC";
    auto list = QueryList(w, *db, sql, {db::V(id)}, "events",
                          [](const db::Row& row) { return EventItem(row, EventView::kOfTrace); });
    if (!list) return;
    Json reply = Json::object();
    reply["trace_id"] = id;
    reply["total"] = list->size();
    reply["events"] = std::move(*list);
    json::SendJSON(w, 200, reply);
  };
}

}  // namespace tolvex::observability
