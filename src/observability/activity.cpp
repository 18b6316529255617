/*
 * Answers a GET with a JSON summary of the agent's recent work: counters over a period and a list
 * of the threads updated in it. The period text goes through SincePeriod and ParseDuration, which
 * either give a non-negative length or end the request with a 400. The length then becomes one
 * stored-form start time, which every query takes as its lower bound. A query that fails leaves a
 * zero, a missing average or an empty list, and the reply is still sent as 200.
 */
#include "observability/activity.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "migrations/schema.h"
#include "platform/db.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/timefmt.h"

namespace tolvex::observability {

namespace {

using json::OrderedJson;

std::string TimeText(const std::string& stored) {
  auto t = ParseStoredTime(stored);
  return FormatTimeOrZero(t.ok() ? std::optional<Time>(*t) : std::nullopt);
}

// Accepts the text only when strtoll consumes all of it, so "12x" fails; on failure *out keeps its
// old value.
bool ParseInt(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a leftover value would make a good
  // number look out of range.
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno || !end || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(const std::string& s) {
  if (s.size() >= 2 && s.back() == 'd') {
    int64_t days = 0;
    if (!ParseInt(s.substr(0, s.size() - 1), &days)) return Error::New("invalid day count: " + s);
    // Comes to 106751 whole days: "106751d" still fits in 64-bit nanoseconds, while "106752d" is
    // refused before the multiplication could overflow.
    const int64_t kMaxDays = INT64_MAX / (24LL * 3600 * 1000000000LL);
    if (days > kMaxDays || days < -kMaxDays) return Error::New("duration out of range: " + s);
    return std::chrono::nanoseconds(days * 24LL * 3600 * 1000000000LL);
  }
  // The leading :: is needed: an unqualified call would find this function again and recurse
  // without end.
  return ::tolvex::ParseDuration(s);
}

// On nullopt the 400 has already been written, so the caller must return without writing a reply
// of its own. Zero passes.
std::optional<std::chrono::nanoseconds> SincePeriod(http::ResponseWriter& w, const std::string& since) {
  auto d = ParseDuration(since);
  if (!d.ok()) {
    http::Error(w, "Invalid since: " + d.error().message(), 400);
    return std::nullopt;
  }
  // A negative period would start in the future and count nothing.
  if (d->count() < 0) {
    http::Error(w, "Invalid since: a period cannot be negative", 400);
    return std::nullopt;
  }
  return *d;
}

http::Handler HandleActivity(std::shared_ptr<db::Database> db, std::string agent_id) {
  return [db, agent_id](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET") {
      http::Error(w, "Method not allowed", 405);
      return;
    }
    std::string since = r.Query("since");
    if (since.empty()) since = "1h";
    const auto d = SincePeriod(w, since);
    if (!d) return;
    const std::chrono::nanoseconds span = *d;
    int64_t limit = 20;
    // A limit that does not parse or lies outside 1 to 100 is not clamped or refused: 500 gives
    // the default 20.
    if (int64_t v = 0; ParseInt(r.Query("limit"), &v) && v >= 1 && v <= 100) limit = v;
    const Time now = Time::Now();
    // Negating is free of overflow because SincePeriod has already refused negative lengths.
    const Time from = now.Add(-span);
    const std::string start = FormatStoredTime(from);

    // Gives nullopt when the query fails or has no row; the callers turn that into 0, so one
    // failed counter does not cost the whole reply.
    auto count = [&](const char* sql) -> std::optional<int64_t> {
      auto row = db->QueryRow(sql, {start});
      if (!row.ok() || !row->has_value()) return std::nullopt;
      return (*row)->Int(0);
    };
    OrderedJson summary = OrderedJson::object();
    // A generic object: keys in byte order.
    int64_t threads_active = count("SELECT COUNT(*) FROM threads WHERE updated_at >= ?").value_or(0);
    int64_t threads_created = count("SELECT COUNT(*) FROM threads WHERE created_at >= ?").value_or(0);
    int64_t sent = count("SELECT COUNT(*) FROM messages WHERE role = 'assistant' AND created_at >= ?").value_or(0);
    int64_t received = count("SELECT COUNT(*) FROM messages WHERE role = 'user' AND created_at >= ?").value_or(0);
    int64_t in = 0, out = 0, tools = 0;
    // Whole minutes after the start from the rollup, the start's own minute
    // from spans.
    const auto minute = migrations::MinuteOfBound(start);
    // For a start of "2024-05-01 10:15:30" the rollup gives the minutes after "2024-05-01 10:15",
    // and spans gives the rows from 10:15:30 up to, but not including, "2024-05-01 10:16". The two
    // ranges do not overlap, so nothing is counted twice. UNION ALL matters: a plain UNION would
    // merge equal rows, such as two tool calls, into one.
    if (auto row = db->QueryRow(
            "SELECT COALESCE(SUM(i), 0), COALESCE(SUM(o), 0), COALESCE(SUM(n), 0) FROM ("
            "SELECT CASE WHEN kind = 'llm' THEN input END AS i, CASE WHEN kind = 'llm' THEN output END AS o, "
            "CASE WHEN kind = 'tool' THEN calls END AS n FROM span_usage_minutes WHERE minute > ? "
            "UNION ALL SELECT CASE WHEN kind = 'llm' THEN token_usage_input END, "
            "CASE WHEN kind = 'llm' THEN token_usage_output END, CASE WHEN kind = 'tool' THEN 1 END "
            "FROM spans WHERE start_time >= ? AND start_time < ?)",
            {minute.minute, start, minute.past});
        row.ok() && row->has_value()) {
      in = (*row)->Int(0);
      out = (*row)->Int(1);
      tools = (*row)->Int(2);
    }
    int64_t completed = count("SELECT COUNT(*) FROM tasks WHERE status = 'completed' AND executed_at >= ?").value_or(0);
    int64_t errors = count("SELECT COUNT(*) FROM traces WHERE status = 'error' AND start_time >= ?").value_or(0);
    std::optional<int64_t> avg;
    // AVG over no rows is NULL, which leaves avg unset and its key out of the summary, so "no
    // data" differs from 0 ms. A fraction is cut off: 12.9 becomes 12.
    if (auto row = db->QueryRow("SELECT AVG(duration_ms) FROM traces WHERE start_time >= ? AND duration_ms IS NOT NULL",
                                {start});
        row.ok() && row->has_value() && !(*row)->IsNull(0)) {
      avg = static_cast<int64_t>((*row)->Double(0));
    }
    if (avg) summary["avg_response_time_ms"] = *avg;
    summary["errors"] = errors;
    summary["messages_received"] = received;
    summary["messages_sent"] = sent;
    summary["tasks_completed"] = completed;
    summary["threads_active"] = threads_active;
    summary["threads_created"] = threads_created;
    summary["tools_invoked"] = tools;
    summary["total_input_tokens"] = in;
    summary["total_output_tokens"] = out;
    summary["total_tokens"] = in + out;

    // Guests' threads are not listed: their titles, summaries and chosen
    // sources are a guest's words, and the reply reaches peers' models
    // (get_agent_activity). The counters above count them.
    OrderedJson threads = OrderedJson::array();
    // The message count covers the whole thread, not just the period, and the source is that of
    // the thread's earliest trace. A NULL created_by reads as owner, so such threads stay listed.
    auto err = db->Query(
        "SELECT t.id, (SELECT COUNT(*) FROM messages m WHERE m.thread_id = t.id), t.updated_at, t.title, "
        "t.activity, (SELECT tr.source FROM traces tr WHERE tr.thread_id = t.id ORDER BY tr.start_time ASC LIMIT 1), "
        "t.created_at FROM threads t WHERE t.updated_at >= ? AND COALESCE(t.created_by, 'owner') <> 'guest' "
        "ORDER BY t.updated_at DESC LIMIT ?",
        {start, limit}, [&](const db::Row& row) {
          // Returning true goes on to the next row. The skipped row has already used a place under
          // LIMIT, so the list can come out shorter than the limit.
          if (row.IsNull(2) || row.IsNull(6)) {
            log::Printf("Activity thread scan error: {}", "missing thread times");
            return true;
          }
          OrderedJson t = OrderedJson::object();
          if (!row.IsNull(4) && !row.Text(4).empty()) t["activity"] = row.Text(4);
          t["last_active"] = TimeText(row.Text(2));
          t["messages"] = row.Int(1);
          std::string src = row.IsNull(5) ? "" : row.Text(5);
          t["source"] = src.empty() ? "chat" : src;
          t["started"] = TimeText(row.Text(6));
          t["thread_id"] = row.Text(0);
          if (!row.IsNull(3) && !row.Text(3).empty()) t["title"] = row.Text(3);
          threads.push_back(std::move(t));
          return true;
        });
    if (err) {
      log::Printf("Error querying recent threads for activity: {}", err.message());
      // Drops the rows gathered before the failure, so a partial list is not passed off as
      // complete.
      threads = OrderedJson::array();
    }
    OrderedJson period = OrderedJson::object();
    period["from"] = FormatRFC3339(from);
    period["since"] = since;
    period["to"] = FormatRFC3339(now);
    OrderedJson reply = OrderedJson::object();
    reply["agent_id"] = agent_id;
    reply["period"] = period;
    reply["recent_threads"] = std::move(threads);
    reply["summary"] = std::move(summary);
    json::SendJSON(w, 200, reply);
  };
}

}  // namespace tolvex::observability
