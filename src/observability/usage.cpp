/*
 * Builds the HTTP handler that reports the token usage of model calls, as one summary or grouped
 * by day, thread or task. The handler turns the query parameters into a Filter, UsageSource turns
 * that into a derived table with its bound values, and Grouped or SummaryReply sums over the table
 * and writes the JSON. Whole minutes come from the span_usage_minutes rollup, and the minutes that
 * a time bound cuts come from spans. Column order is what ties the SQL to CountsAt, so the two
 * must change together.
 */
#include <nlohmann/json.hpp>

#include <optional>

#include "observability/common.h"
#include "observability/capability.h"
#include "platform/db.h"
#include "platform/json.h"
#include "platform/log.h"

namespace tolvex::observability {

namespace {

using json::OrderedJson;

struct Counts {
  int64_t input = 0, output = 0, total = 0, cache_creation = 0, cache_read = 0, reasoning = 0, calls = 0;
};

// The seven measures over the rows of UsageSource.
constexpr const char* kMeasures =
    "COALESCE(SUM(i), 0), COALESCE(SUM(o), 0), COALESCE(SUM(t), 0), COALESCE(SUM(cc), 0), COALESCE(SUM(cr), 0), "
    "COALESCE(SUM(r), 0), COALESCE(SUM(n), 0)";

// Reads seven neighbouring columns from position i on. They must stand in the order of kMeasures,
// since only the position links a column to its field.
Counts CountsAt(const db::Row& r, size_t i) {
  return Counts{r.Int(i), r.Int(i + 1), r.Int(i + 2), r.Int(i + 3), r.Int(i + 4), r.Int(i + 5), r.Int(i + 6)};
}

// The seven counts of a grouped row, in their order.
void PutCounts(OrderedJson& j, const Counts& c) {
  j["input_tokens"] = c.input;
  j["output_tokens"] = c.output;
  j["total_tokens"] = c.total;
  // Cache and reasoning counts are left out when zero; the other four keys are written even at 0.
  if (c.cache_creation) j["cache_creation_tokens"] = c.cache_creation;
  if (c.cache_read) j["cache_read_tokens"] = c.cache_read;
  if (c.reasoning) j["reasoning_tokens"] = c.reasoning;
  j["call_count"] = c.calls;
}

OrderedJson Summary(const Counts& c, const std::string& start, const std::string& end) {
  OrderedJson j = OrderedJson::object();
  j["total_input_tokens"] = c.input;
  j["total_output_tokens"] = c.output;
  j["total_tokens"] = c.total;
  if (c.cache_creation) j["total_cache_creation_tokens"] = c.cache_creation;
  if (c.cache_read) j["total_cache_read_tokens"] = c.cache_read;
  if (c.reasoning) j["total_reasoning_tokens"] = c.reasoning;
  j["call_count"] = c.calls;
  if (!start.empty()) j["start_time"] = start;
  if (!end.empty()) j["end_time"] = end;
  return j;
}

// An unset bound or an empty id means no condition. Both bounds are inclusive.
struct Filter {
  std::optional<Time> start, end;
  std::string thread_id, task_id;
  std::string StartText() const { return start ? FormatRFC3339(*start) : ""; }
  std::string EndText() const { return end ? FormatRFC3339(*end) : ""; }
};

// The selected model calls as a derived table (day, thread_id, task_id, i,
// o, t, cc, cr, r, n), one row per call or per rollup group of calls, with
// the thread and task conditions applied; `extra` narrows it further.
struct Source {
  std::string sql;
  // The values for the placeholders in sql, in the order in which they occur there.
  std::vector<db::Value> args;
};

// Splits the time range so that no call is counted twice. With a start of 10:05:30 and an end of
// 10:08:10, the rollup gives the minutes 10:06 and 10:07, while spans gives 10:05:30 to the end of
// that minute and 10:08:00 to 10:08:10. Without bounds only the rollup is read.
Source UsageSource(const Filter& f, const std::string& extra) {
  Source src;
  // Whole minutes inside the bounds from the rollup.
  std::string sql =
      "SELECT NULLIF(day, '') AS day, CASE WHEN has_thread THEN thread_id END AS thread_id, "
      "CASE WHEN has_task THEN task_id END AS task_id, input AS i, output AS o, total AS t, cache_creation AS cc, "
      "cache_read AS cr, reasoning AS r, calls AS n FROM span_usage_minutes WHERE kind = 'llm' AND has_input = 1";
  std::optional<std::string> lo, hi;
  if (f.start) lo = FormatStoredTime(f.start->Local());
  if (f.end) hi = FormatStoredTime(f.end->Local());
  // The comma keeps the condition and its value under the same if, so placeholders and values stay
  // in step. The comparison is strict because the bound's own minute is read from spans.
  if (lo) sql += " AND minute > ?", src.args.push_back(db::V(MinuteOfBound(*lo).minute));
  if (hi) sql += " AND minute < ?", src.args.push_back(db::V(MinuteOfBound(*hi).minute));
  // The minutes that a bound cuts, from spans by start time (the kind index
  // would make the planner walk every model call).
  auto cut = [&](const std::string& from, const std::string& before) {
    // UNION ALL matches columns by position, so this list must follow the rollup's select list.
    // Each span is one call, hence the final 1 for n.
    sql +=
        " UNION ALL SELECT DATE(start_time), thread_id, task_id, token_usage_input, token_usage_output, "
        "token_usage_input + token_usage_output, cache_creation_tokens, cache_read_tokens, reasoning_tokens, 1 "
        "FROM spans WHERE +kind = 'llm' AND token_usage_input IS NOT NULL AND start_time >= ? AND start_time < ?";
    src.args.push_back(db::V(from));
    src.args.push_back(db::V(before));
    // Both bounds apply to each cut minute, so a range that lies within one minute is trimmed at
    // both ends by a single cut.
    if (lo) sql += " AND start_time >= ?", src.args.push_back(db::V(*lo));
    if (hi) sql += " AND start_time <= ?", src.args.push_back(db::V(*hi));
  };
  if (lo) cut(*lo, MinuteOfBound(*lo).past);
  // When both bounds fall in the same minute, the first cut already covers it; a second one would
  // add the same calls again.
  if (hi && (!lo || MinuteOfBound(*hi).minute != MinuteOfBound(*lo).minute)) {
    cut(MinuteOfBound(*hi).minute, MinuteOfBound(*hi).past);
  }
  // The 1=1 lets `extra` and the conditions below each start with AND. `extra` must hold no
  // placeholders, as no values are passed with it.
  src.sql = "(" + sql + ") WHERE 1=1" + extra;
  if (!f.thread_id.empty()) src.sql += " AND thread_id = ?", src.args.push_back(db::V(f.thread_id));
  if (!f.task_id.empty()) src.sql += " AND task_id = ?", src.args.push_back(db::V(f.task_id));
  return src;
}

void Grouped(http::ResponseWriter& w, db::Database& db, const Filter& f, const std::string& mode) {
  std::string sql;
  Source src;
  if (mode == "thread") {
    // Usage is summed per thread before the join, and the LEFT JOIN keeps threads that have no row
    // in threads; their title comes back empty and is left out of the reply.
    src = UsageSource(f, " AND thread_id IS NOT NULL");
    sql =
        "SELECT u.thread_id, COALESCE(th.title, ''), u.i, u.o, u.t, u.cc, u.cr, u.r, u.n FROM (SELECT thread_id, "
        "COALESCE(SUM(i), 0) AS i, COALESCE(SUM(o), 0) AS o, COALESCE(SUM(t), 0) AS t, COALESCE(SUM(cc), 0) AS cc, "
        "COALESCE(SUM(cr), 0) AS cr, COALESCE(SUM(r), 0) AS r, COALESCE(SUM(n), 0) AS n FROM " +
        src.sql + " GROUP BY thread_id) u LEFT JOIN threads th ON th.id = u.thread_id ORDER BY u.t DESC";
  } else if (mode == "task") {
    src = UsageSource(f, " AND task_id IS NOT NULL AND task_id != ''");
    // Column 4 is the total: task_id is 1, input 2, output 3.
    sql = "SELECT task_id, " + std::string(kMeasures) + " FROM " + src.sql + " GROUP BY task_id ORDER BY 4 DESC";
  } else {
    src = UsageSource(f, "");
    sql = "SELECT day AS d, " + std::string(kMeasures) + " FROM " + src.sql + " GROUP BY d ORDER BY d DESC";
  }
  OrderedJson list = OrderedJson::array();
  Counts sum;
  auto err = db.Query(sql, src.args, [&](const db::Row& r) {
    // Such a row is missing from both the list and the summary, so the two agree.
    if (r.IsNull(0)) return true;  // no date could be derived
    OrderedJson row = OrderedJson::object();
    size_t first = 1;
    if (mode == "thread") {
      row["thread_id"] = r.Text(0);
      if (!r.Text(1).empty()) row["thread_title"] = r.Text(1);
      // The title takes column 1 here, so the counts start one column later.
      first = 2;
    } else if (mode == "task") {
      row["task_id"] = r.Text(0);
    } else {
      row["date"] = r.Text(0);
    }
    Counts c = CountsAt(r, first);
    PutCounts(row, c);
    sum.input += c.input;
    sum.output += c.output;
    sum.total += c.total;
    sum.calls += c.calls;
    list.push_back(std::move(row));
    return true;
  });
  // The rows were only collected so far, so nothing has been sent and a 500 can still go out.
  if (err) {
    log::Printf("Error querying usage by {}: {}", mode, err.message());
    http::Error(w, "Database error", 500);
    return;
  }
  // A generic object: keys in byte order.
  OrderedJson reply = OrderedJson::object();
  if (f.end) reply["end_time"] = f.EndText();
  if (f.start) reply["start_time"] = f.StartText();
  reply["summary"] = Summary(sum, "", "");
  // An id filter is echoed unless it is also what the rows are grouped by, where each row already
  // names it.
  if (mode != "task" && !f.task_id.empty()) reply["task_id"] = f.task_id;
  if (mode != "thread" && !f.thread_id.empty()) reply["thread_id"] = f.thread_id;
  reply["usage_by_" + mode] = std::move(list);
  json::SendJSON(w, 200, reply);
}

void SummaryReply(http::ResponseWriter& w, db::Database& db, const Filter& f) {
  Source src = UsageSource(f, "");
  auto row = db.QueryRow(std::string("SELECT ") + kMeasures + " FROM " + src.sql, src.args);
  // A SUM without GROUP BY gives one row even when nothing matches, with zeros from COALESCE, so a
  // missing row counts as a failure.
  if (!row.ok() || !row->has_value()) {
    log::Printf("Error querying usage summary: {}", row.ok() ? "no row" : row.error().message());
    http::Error(w, "Database error", 500);
    return;
  }
  OrderedJson reply = OrderedJson::object();
  if (!f.task_id.empty()) reply["task_id"] = f.task_id;
  if (!f.thread_id.empty()) reply["thread_id"] = f.thread_id;
  reply["usage"] = Summary(CountsAt(**row, 0), f.StartText(), f.EndText());
  json::SendJSON(w, 200, reply);
}

}  // namespace

// The handler shares ownership of the database. Malformed times are answered with 400 before any
// query runs, an empty parameter counts as absent, and an unknown group_by value gives the plain
// summary.
http::Handler HandleUsage(std::shared_ptr<db::Database> db) {
  return [db](http::ResponseWriter& w, http::Request& r) {
    if (!MethodGet(w, r)) return;
    Filter f;
    if (std::string s = r.Query("start_time"); !s.empty()) {
      auto t = ParseRFC3339(s);
      if (!t.ok()) {
        http::Error(w, "Invalid start_time format (use RFC3339)", 400);
        return;
      }
      f.start = *t;
    }
    if (std::string s = r.Query("end_time"); !s.empty()) {
      auto t = ParseRFC3339(s);
      if (!t.ok()) {
        http::Error(w, "Invalid end_time format (use RFC3339)", 400);
        return;
      }
      f.end = *t;
    }
    f.thread_id = r.Query("thread_id");
    f.task_id = r.Query("task_id");
    const std::string group = r.Query("group_by");
    if (group == "thread" || group == "task" || group == "day") {
      Grouped(w, *db, f, group);
    } else {
      SummaryReply(w, *db, f);
    }
  };
}

}  // namespace tolvex::observability
