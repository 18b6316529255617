/*
 * Answers /usage with token and call counts summed over spans of kind 'llm' that recorded input
 * tokens. HandleUsage reads the query into a Filter and hands it on by value: a known group_by
 * leads to Grouped, which makes one row per thread, task or day plus a summary, and anything else
 * to SummaryReply, which makes a single total. Both have BuildWhere turn the filter into a
 * condition with its arguments before the SQL is put together, and both read the sums back by
 * position through CountsAt.
 */
#include <nlohmann/json.hpp>

#include <optional>

#include "handlers/observability/observability.h"
#include "platform/db.h"
#include "platform/json.h"
#include "platform/log.h"

namespace tolvex::handlers::observability {

namespace {

using json::OrderedJson;

struct Counts {
  int64_t input = 0, output = 0, total = 0, cache_creation = 0, cache_read = 0, reasoning = 0, calls = 0;
};

// Over no rows SUM gives NULL, which COALESCE turns into 0. The columns stand in the order of the
// fields of Counts, and the task query sorts by the place of the total.
constexpr const char* kMeasures =
    "COALESCE(SUM(token_usage_input), 0), COALESCE(SUM(token_usage_output), 0), "
    "COALESCE(SUM(token_usage_input + token_usage_output), 0), COALESCE(SUM(cache_creation_tokens), 0), "
    "COALESCE(SUM(cache_read_tokens), 0), COALESCE(SUM(reasoning_tokens), 0), COUNT(*)";

// i is the column where kMeasures begins: 0 for the plain summary, 1 after a task id or a date, 2
// after a thread id and its title.
Counts CountsAt(const db::Row& r, size_t i) {
  return Counts{r.Int(i), r.Int(i + 1), r.Int(i + 2), r.Int(i + 3), r.Int(i + 4), r.Int(i + 5), r.Int(i + 6)};
}

// The seven counts of a grouped row, in their order.
void PutCounts(OrderedJson& j, const Counts& c) {
  j["input_tokens"] = c.input;
  j["output_tokens"] = c.output;
  j["total_tokens"] = c.total;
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

struct Filter {
  std::optional<Time> start, end;
  std::string thread_id, task_id;
  std::string where;
  std::vector<db::Value> args;
  std::string StartText() const { return start ? FormatRFC3339(*start) : ""; }
  std::string EndText() const { return end ? FormatRFC3339(*end) : ""; }
};

// To be called once per Filter: where is started anew but args is only appended to, so a second
// call would leave more values than placeholders. extra must bring no placeholder of its own.
void BuildWhere(Filter& f, const std::string& extra) {
  f.where = " WHERE kind = 'llm' AND token_usage_input IS NOT NULL" + extra;
  // The comma keeps both halves under the if, so a placeholder and its value come together. Stored
  // times are compared as local-zone text, hence the conversion of the bound; both bounds are
  // inclusive.
  if (f.start) f.where += " AND start_time >= ?", f.args.push_back(db::V(FormatStoredTime(f.start->Local())));
  if (f.end) f.where += " AND start_time <= ?", f.args.push_back(db::V(FormatStoredTime(f.end->Local())));
  if (!f.thread_id.empty()) f.where += " AND thread_id = ?", f.args.push_back(db::V(f.thread_id));
  if (!f.task_id.empty()) f.where += " AND task_id = ?", f.args.push_back(db::V(f.task_id));
}

void Grouped(http::ResponseWriter& w, db::Database& db, Filter f, const std::string& mode) {
  std::string sql;
  if (mode == "thread") {
    BuildWhere(f, " AND thread_id IS NOT NULL");
    // The sums are made per thread before the join, so a title is looked up per group and not per
    // span. LEFT JOIN keeps a thread without a row in threads, with an empty title.
    sql = "SELECT u.thread_id, COALESCE(th.title, ''), u.i, u.o, u.t, u.cc, u.cr, u.r, u.n FROM (SELECT thread_id, "
          "COALESCE(SUM(token_usage_input), 0) AS i, COALESCE(SUM(token_usage_output), 0) AS o, "
          "COALESCE(SUM(token_usage_input + token_usage_output), 0) AS t, COALESCE(SUM(cache_creation_tokens), 0) AS cc, "
          "COALESCE(SUM(cache_read_tokens), 0) AS cr, COALESCE(SUM(reasoning_tokens), 0) AS r, COUNT(*) AS n "
          "FROM spans" + f.where +
          " GROUP BY thread_id) u LEFT JOIN threads th ON th.id = u.thread_id ORDER BY u.t DESC";
  } else if (mode == "task") {
    BuildWhere(f, " AND task_id IS NOT NULL AND task_id != ''");
    // Column 4 is the total: 1 is task_id, 2 input, 3 output. The tasks with the most tokens come
    // first.
    sql = "SELECT task_id, " + std::string(kMeasures) + " FROM spans" + f.where +
          " GROUP BY task_id ORDER BY 4 DESC";
  } else {
    BuildWhere(f, "");
    sql = "SELECT DATE(start_time) AS d, " + std::string(kMeasures) + " FROM spans" + f.where +
          " GROUP BY d ORDER BY d DESC";
  }
  OrderedJson list = OrderedJson::array();
  Counts sum;
  auto err = db.Query(sql, f.args, [&](const db::Row& r) {
    // Leaving before the sums are added keeps such a row out of the list and the summary alike.
    if (r.IsNull(0)) return true;  // no date could be derived
    OrderedJson row = OrderedJson::object();
    size_t first = 1;
    if (mode == "thread") {
      row["thread_id"] = r.Text(0);
      if (!r.Text(1).empty()) row["thread_title"] = r.Text(1);
      first = 2;
    } else if (mode == "task") {
      row["task_id"] = r.Text(0);
    } else {
      row["date"] = r.Text(0);
    }
    Counts c = CountsAt(r, first);
    PutCounts(row, c);
    // Only these four are added up. The cache and reasoning counts of sum stay zero, so Summary
    // writes no keys for them, though single rows may have theirs.
    sum.input += c.input;
    sum.output += c.output;
    sum.total += c.total;
    sum.calls += c.calls;
    list.push_back(std::move(row));
    return true;
  });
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
  if (mode != "task" && !f.task_id.empty()) reply["task_id"] = f.task_id;
  if (mode != "thread" && !f.thread_id.empty()) reply["thread_id"] = f.thread_id;
  reply["usage_by_" + mode] = std::move(list);
  json::SendJSON(w, 200, reply);
}

void SummaryReply(http::ResponseWriter& w, db::Database& db, Filter f) {
  BuildWhere(f, "");
  // An aggregate without GROUP BY yields one row even when no span matches, so an empty range
  // answers with zeros, and a missing row is treated as an error.
  auto row = db.QueryRow(std::string("SELECT ") + kMeasures + " FROM spans" + f.where, f.args);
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

http::Handler HandleUsage(std::shared_ptr<db::Database> db) {
  return [db](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") {
      http::Error(w, "Method not allowed", 405);
      return;
    }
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
    // An unknown group_by is not refused but gets the plain summary. Grouped relies on this check:
    // it takes a mode other than thread and task as day and puts the word into a reply key.
    if (group == "thread" || group == "task" || group == "day") {
      Grouped(w, *db, std::move(f), group);
    } else {
      SummaryReply(w, *db, std::move(f));
    }
  };
}

}  // namespace tolvex::handlers::observability
