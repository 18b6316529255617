/*
 * Answers the trace routes with listings, single traces, token usage and statistics over a period.
 * HandleTraces reads the request into a ListQuery and passes it to PlainListing or GroupedListing;
 * HandleTrace chooses between TraceUsage and TraceDetail by the path. Usage is summed in SQL
 * through kUsageColumns and read back with UsageAt, except in TraceDetail, which adds it up from
 * spans it has loaded anyway. SQL text and bound values are built in parallel, so a placeholder
 * and its argument must be added, moved or removed together.
 */
#include <nlohmann/json.hpp>

#include <map>

#include "events/tracing.h"
#include "observability/activity.h"
#include "observability/common.h"
#include "observability/capability.h"
#include "platform/db.h"
#include "platform/json.h"
#include "platform/log.h"

namespace tolvex::observability {

namespace {

using json::Json;

// Usage figures: input, output, llm calls, tool calls.
struct Usage {
  int64_t input = 0, output = 0, llm = 0, tools = 0;
  void Add(const Usage& o) {
    input += o.input;
    output += o.output;
    llm += o.llm;
    tools += o.tools;
  }
  Json ToJson() const {
    Json j = Json::object();
    j["input_tokens"] = input;
    j["output_tokens"] = output;
    // Derived here and not stored: 120 input and 30 output tokens give 150.
    j["total_tokens"] = input + output;
    j["llm_calls"] = llm;
    j["tool_calls"] = tools;
    return j;
  }
};

// The four aggregate columns over spans aliased "s".
constexpr const char* kUsageColumns =
    "COALESCE(SUM(CASE WHEN s.kind = 'llm' THEN s.token_usage_input END), 0), "
    "COALESCE(SUM(CASE WHEN s.kind = 'llm' THEN s.token_usage_output END), 0), "
    "COUNT(CASE WHEN s.kind = 'llm' THEN 1 END), COUNT(CASE WHEN s.kind = 'tool' THEN 1 END)";

// Reads the columns of kUsageColumns starting at index i, in the order of the struct's fields. The
// index is the number of columns selected before them: 12 in PlainListing, 2 in GroupedListing's
// usage query, 0 where they stand alone. A column added in front must shift it.
Usage UsageAt(const db::Row& r, size_t i) { return Usage{r.Int(i), r.Int(i + 1), r.Int(i + 2), r.Int(i + 3)}; }

// A whole number from lo to hi, else the default.
int ParseIntOr(const std::string& s, int def, int lo, int hi) {
  auto v = WholeNumber(s);
  // A value outside the range is replaced, not clamped: with a range of 1 to 100 and a default of
  // 50, "500" gives 50. The bounds are checked before the cast, so the value fits an int.
  return v && *v >= lo && *v <= hi ? static_cast<int>(*v) : def;
}

std::string Placeholders(size_t n) {
  // Three gives "?,?,?". Zero gives an empty text and thus an empty IN list, so callers make sure
  // they have at least one value.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// The metadata keys copied into a message item.
void CopyMetadata(const db::Row& r, size_t col, Json& item) {
  // Metadata that is null, empty, unreadable or not an object leaves the item as it was, so a
  // message is listed even when its metadata can't be used.
  if (r.IsNull(col)) return;
  std::string text = r.Text(col);
  if (text.empty()) return;
  Json meta;
  if (!json::Parse(text, &meta) || !meta.is_object()) return;
  for (const char* k : {"tool_calls", "tokens", "input_tokens", "output_tokens"}) {
    if (auto it = meta.find(k); it != meta.end()) item[k] = *it;
  }
}

}  // namespace

// Messages of one thread, oldest first.
Json MessagesForThread(db::Database& db, const std::string& thread_id) {
  Json out = Json::array();
  auto err = db.Query(
      "SELECT id, role, content, model, created_at, metadata FROM messages WHERE thread_id = ? ORDER BY created_at ASC",
      {thread_id}, [&](const db::Row& r) {
        Json item = Json::object();
        item["id"] = r.Text(0);
        item["role"] = r.Text(1);
        item["content"] = r.Text(2);
        item["timestamp"] = TimeJson(r.Text(4));
        if (!r.IsNull(3) && !r.Text(3).empty()) item["model"] = r.Text(3);
        CopyMetadata(r, 5, item);
        out.push_back(std::move(item));
        return true;
      });
  if (err) {
    log::Printf("Error fetching messages for thread {}: {}", thread_id, err.message());
    // Rows read before the failure are dropped, and the caller sees the same empty list as for a
    // thread without messages.
    return Json::array();
  }
  return out;
}

namespace {

// Direct child threads of a thread, in the database's order.
Result<std::vector<std::string>> ChildThreads(db::Database& db, const std::string& thread_id) {
  // A thread is a child when one of its traces has a parent trace in the given thread. The id is
  // bound twice: once to find the parents, and once to leave out traces that continue in the same
  // thread. DISTINCT lists a child with several such traces once. Grandchildren are not followed.
  std::vector<std::string> out;
  auto err = db.Query(
      "SELECT DISTINCT c.thread_id FROM traces c JOIN traces p ON c.parent_trace_id = p.id "
      "WHERE p.thread_id = ? AND c.thread_id IS NOT NULL AND c.thread_id != '' AND c.thread_id != ?",
      {thread_id, thread_id}, [&](const db::Row& r) {
        out.push_back(r.Text(0));
        return true;
      });
  if (err) return err;
  return out;
}

Json TrajectoryWithChildren(db::Database& db, const std::string& thread_id) {
  std::vector<std::string> ids{thread_id};
  // A failed lookup counts as no children, so the thread's own messages are still returned by the
  // line below.
  if (auto kids = ChildThreads(db, thread_id); kids.ok()) ids.insert(ids.end(), kids->begin(), kids->end());
  if (ids.size() == 1) return MessagesForThread(db, thread_id);
  std::vector<db::Value> args;
  for (const auto& id : ids) args.push_back(db::V(id));
  Json out = Json::array();
  auto err =
      db.Query("SELECT id, role, content, model, created_at, metadata, thread_id FROM messages WHERE thread_id IN (" +
                   Placeholders(ids.size()) + ") ORDER BY created_at ASC",
               args, [&](const db::Row& r) {
                 Json item = Json::object();
                 item["id"] = r.Text(0);
                 item["role"] = r.Text(1);
                 item["content"] = r.Text(2);
                 // An unreadable time leaves the key out here, whereas MessagesForThread writes
                 // the zero time.
                 if (auto t = ParseTimeString(r.Text(4))) item["timestamp"] = FormatRFC3339Nano(*t);
                 if (!r.IsNull(3) && !r.Text(3).empty()) item["model"] = r.Text(3);
                 CopyMetadata(r, 5, item);
                 // Messages of several threads are interleaved by creation time, so those from a
                 // child carry its id; those without the key belong to the requested thread.
                 if (r.Text(6) != thread_id) item["child_thread_id"] = r.Text(6);
                 out.push_back(std::move(item));
                 return true;
               });
  if (err) {
    log::Printf("Error fetching messages for threads {}: {}", json::FormatListV(ids), err.message());
    return Json::array();
  }
  return out;
}

// The parsed query of both listings, though each uses a part of it: thread_id and top_level matter
// to PlainListing, show_all to GroupedListing.
struct ListQuery {
  int limit = 50, offset = 0;
  bool include_trajectory = false;
  std::string status, thread_id, source, start_time, end_time;
  bool top_level = false, show_all = false;
};

ListQuery ReadListQuery(const http::Request& r) {
  ListQuery q;
  q.limit = ParseIntOr(r.Query("limit"), 50, 1, 100);
  // The upper bound is the largest 32-bit int, so a bigger offset falls back to 0 instead of
  // overflowing the cast.
  q.offset = ParseIntOr(r.Query("offset"), 0, 0, 2147483647);
  q.include_trajectory = r.Query("include_trajectory") == "true";
  q.status = r.Query("status");
  q.thread_id = r.Query("thread_id");
  q.source = r.Query("source");
  q.start_time = r.Query("start_time");
  q.end_time = r.Query("end_time");
  q.top_level = r.Query("top_level") == "true";
  q.show_all = r.Query("show_all") == "true";
  return q;
}

// The inner query cuts the page before spans are joined, so usage is summed just for the traces
// shown. The LEFT JOIN keeps a trace without spans, with figures of 0, and the outer ORDER BY is
// needed because grouping need not preserve the inner order.
void PlainListing(db::Database& db, http::ResponseWriter& w, const ListQuery& q) {
  std::string where = " WHERE 1=1";
  std::vector<db::Value> args;
  if (q.top_level) where += " AND parent_trace_id IS NULL";
  if (!q.status.empty()) where += " AND status = ?", args.push_back(db::V(q.status));
  if (!q.thread_id.empty()) where += " AND thread_id = ?", args.push_back(db::V(q.thread_id));
  if (!q.source.empty()) where += " AND source = ?", args.push_back(db::V(q.source));
  // Copied before the time bounds are added, so the total counts matching traces of any time;
  // limit and offset don't affect it either.
  const std::vector<db::Value> count_args = args;
  const std::string count_where = where;
  if (!q.start_time.empty()) where += " AND start_time >= ?", args.push_back(db::V(StoredBound(q.start_time)));
  // A trace with no end time fails this comparison, as NULL does in SQL, so an end bound leaves
  // out unfinished traces.
  if (!q.end_time.empty()) where += " AND end_time <= ?", args.push_back(db::V(StoredBound(q.end_time)));
  args.push_back(db::V(static_cast<int64_t>(q.limit)));
  args.push_back(db::V(static_cast<int64_t>(q.offset)));
  // The page first (by the start-time index), then the usage of its traces.
  const std::string sql =
      "SELECT t.id, t.name, t.thread_id, t.service_name, t.start_time, t.end_time, t.duration_ms, t.status, "
      "t.span_count, t.error_count, t.parent_trace_id, t.source, " +
      std::string(kUsageColumns) + " FROM (SELECT * FROM traces" + where +
      " ORDER BY start_time DESC LIMIT ? OFFSET ?) t LEFT JOIN spans s ON s.trace_id = t.id "
      "GROUP BY t.id ORDER BY t.start_time DESC";
  Json rows = Json::array();
  auto err = db.Query(sql, args, [&](const db::Row& r) {
    Json t = Json::object();
    t["id"] = r.Text(0);
    t["name"] = r.Text(1);
    if (!r.IsNull(2)) t["thread_id"] = r.Text(2);
    t["service_name"] = r.Text(3);
    t["started_at"] = TimeJson(r.Text(4));
    if (!r.IsNull(5)) t["ended_at"] = TimeJson(r.Text(5));
    if (!r.IsNull(6)) t["duration_ms"] = r.Int(6);
    t["status"] = r.Text(7);
    if (!r.IsNull(8)) t["span_count"] = r.Int(8);
    if (!r.IsNull(9)) t["error_count"] = r.Int(9);
    if (!r.IsNull(10)) t["parent_trace_id"] = r.Text(10);
    t["source"] = r.IsNull(11) ? std::string("chat") : r.Text(11);
    t["usage"] = UsageAt(r, 12).ToJson();
    rows.push_back(std::move(t));
    return true;
  });
  if (err) {
    log::Printf("Error querying traces: {}", err.message());
    http::Error(w, "Database error", 500);
    return;
  }
  // Runs after the listing is complete and costs up to two more queries per trace, so up to 200
  // for a full page of 100. A trace with no thread gets an empty list.
  if (q.include_trajectory) {
    for (auto& t : rows) {
      auto th = db.QueryRow("SELECT thread_id FROM traces WHERE id = ?", {t["id"].get<std::string>()});
      std::string thread = (th.ok() && th->has_value() && !(*th)->IsNull(0)) ? (*th)->Text(0) : "";
      t["trajectory"] = thread.empty() ? Json::array() : MessagesForThread(db, thread);
    }
  }
  // A failing count leaves 0, and the page is sent all the same.
  int64_t total = 0;
  if (auto c = db.QueryRow("SELECT COUNT(*) FROM traces" + count_where, count_args); c.ok() && c->has_value()) {
    total = (*c)->Int(0);
  }
  Json reply = Json::object();
  reply["traces"] = std::move(rows);
  reply["total"] = total;
  reply["limit"] = q.limit;
  reply["offset"] = q.offset;
  json::SendJSON(w, 200, reply);
}

// Threads one of whose earliest traces has a parent trace in another thread;
// a condition on a group of traces by thread_id.
constexpr const char* kNotChildThread =
    " HAVING NOT EXISTS (SELECT 1 FROM traces e JOIN traces p ON p.id = e.parent_trace_id "
    "WHERE e.thread_id = t.thread_id AND e.start_time = "
    "(SELECT MIN(m.start_time) FROM traces m WHERE m.thread_id = t.thread_id) "
    "AND p.thread_id IS NOT NULL AND p.thread_id != t.thread_id)";

// The filters pick traces before they are grouped, so with status=error a thread of five traces,
// two of them failed, shows a trace_count of 2. Three steps follow: the page of threads, the
// source and usage of those threads, and then the additions from child threads.
void GroupedListing(db::Database& db, http::ResponseWriter& w, const ListQuery& q) {
  const std::string threaded = " WHERE t.thread_id IS NOT NULL AND t.thread_id != ''";
  // Without show_all, a thread whose earliest trace was started from another thread is left out.
  // If just a later trace has such a parent, the thread stays. The condition looks at all traces
  // of the thread, not merely the filtered ones, and needs the outer table to be aliased "t".
  const std::string having = q.show_all ? "" : kNotChildThread;
  // The conditions on each trace of a group.
  std::string conds;
  std::vector<db::Value> args;
  if (!q.status.empty()) conds += " AND t.status = ?", args.push_back(db::V(q.status));
  if (!q.source.empty()) conds += " AND t.source = ?", args.push_back(db::V(q.source));
  const std::vector<db::Value> count_args = args;
  const std::string count_where = threaded + conds;
  if (!q.start_time.empty()) conds += " AND t.start_time >= ?", args.push_back(db::V(StoredBound(q.start_time)));
  if (!q.end_time.empty()) conds += " AND t.end_time <= ?", args.push_back(db::V(StoredBound(q.end_time)));
  const std::string where = threaded + conds;
  // Taken after the time bounds but before limit and offset, because the usage query below repeats
  // exactly these conditions.
  const std::vector<db::Value> cond_args = args;
  args.push_back(db::V(static_cast<int64_t>(q.limit)));
  args.push_back(db::V(static_cast<int64_t>(q.offset)));
  // The page of threads first, from traces alone.
  const std::string sql =
      "SELECT t.thread_id, COUNT(*), MIN(t.start_time), MAX(t.start_time), SUM(t.duration_ms), "
      "SUM(t.span_count), SUM(t.error_count) FROM traces t" +
      where + " GROUP BY t.thread_id" + having + " ORDER BY MAX(t.start_time) DESC LIMIT ? OFFSET ?";
  Json rows = Json::array();
  auto err = db.Query(sql, args, [&](const db::Row& r) {
    Json t = Json::object();
    t["thread_id"] = r.Text(0);
    t["trace_count"] = r.Int(1);
    t["first_trace_at"] = TimeJson(r.Text(2));
    t["last_trace_at"] = TimeJson(r.Text(3));
    if (!r.IsNull(4)) t["total_duration_ms"] = r.Int(4);
    if (!r.IsNull(5)) t["total_spans"] = r.Int(5);
    if (!r.IsNull(6)) t["total_errors"] = r.Int(6);
    rows.push_back(std::move(t));
    return true;
  });
  if (err) {
    log::Printf("Error querying traces grouped by thread: {}", err.message());
    http::Error(w, "Database error", 500);
    return;
  }
  // Then, for the threads of the page, the earliest source and the usage
  // over the spans of the traces in each group.
  std::map<std::string, std::pair<std::string, Usage>> extra;
  // An empty page is skipped, as its IN list would have no values.
  if (!rows.empty()) {
    std::vector<db::Value> page_args;
    for (const auto& t : rows) page_args.push_back(db::V(t["thread_id"].get<std::string>()));
    // The thread ids go first, since the IN list precedes the other conditions in page_where.
    page_args.insert(page_args.end(), cond_args.begin(), cond_args.end());
    const std::string page_where = " WHERE t.thread_id IN (" + Placeholders(rows.size()) + ")" + conds;
    // Spans are joined in a query of their own because the join repeats a trace for each of its
    // spans: in the page query, a trace with three spans would count three times and add its
    // duration three times. The source subquery ignores the filters and takes the thread's first
    // trace overall.
    err = db.Query(
        "SELECT t.thread_id, (SELECT f.source FROM traces f WHERE f.thread_id = t.thread_id "
        "ORDER BY f.start_time ASC LIMIT 1), " +
            std::string(kUsageColumns) + " FROM traces t LEFT JOIN spans s ON s.trace_id = t.id" + page_where +
            " GROUP BY t.thread_id",
        page_args, [&](const db::Row& r) {
          extra[r.Text(0)] = {r.IsNull(1) ? "" : r.Text(1), UsageAt(r, 2)};
          return true;
        });
    if (err) {
      log::Printf("Error querying traces grouped by thread: {}", err.message());
      http::Error(w, "Database error", 500);
      return;
    }
  }
  // Keeps each thread's own figures by row index, so the next loop can add those of its children
  // without reading them back from JSON.
  std::vector<Usage> own;
  for (auto& t : rows) {
    // A thread absent from the map gets a default entry, hence the source "chat" and zero usage.
    const auto& [src, usage] = extra[t["thread_id"].get<std::string>()];
    t["source"] = src.empty() ? "chat" : src;
    t["usage"] = usage.ToJson();
    own.push_back(usage);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& t = rows[i];
    const std::string thread = t["thread_id"].get<std::string>();
    auto kids = ChildThreads(db, thread);
    if (kids.ok() && !kids->empty()) {
      // The children's usage covers all spans of their threads; the request's filters are not
      // applied to it.
      std::vector<db::Value> kargs;
      for (const auto& k : *kids) kargs.push_back(db::V(k));
      auto sum = db.QueryRow(std::string("SELECT ") + kUsageColumns +
                                 " FROM spans s JOIN traces t ON s.trace_id = t.id WHERE t.thread_id IN (" +
                                 Placeholders(kids->size()) + ")",
                             kargs);
      if (sum.ok() && sum->has_value()) {
        // The reply's usage becomes own plus children: 100 input tokens here and 40 in the child
        // threads show as 140. If the sum fails, the thread keeps its own figures and gets no
        // child_thread_ids, so that key marks a usage that includes children.
        Usage u = own[i];
        u.Add(UsageAt(**sum, 0));
        t["usage"] = u.ToJson();
        t["child_thread_ids"] = *kids;
      }
    }
    if (q.include_trajectory) t["trajectory"] = TrajectoryWithChildren(db, thread);
  }
  // The inner query yields one row per thread and the outer one counts those rows; a COUNT beside
  // the GROUP BY would give the traces of each thread instead.
  int64_t total = 0;
  if (auto c = db.QueryRow("SELECT COUNT(*) FROM (SELECT t.thread_id FROM traces t" + count_where +
                               " GROUP BY t.thread_id" + having + ")",
                           count_args);
      c.ok() && c->has_value()) {
    total = (*c)->Int(0);
  }
  Json reply = Json::object();
  reply["threads"] = std::move(rows);
  reply["total"] = total;
  reply["limit"] = q.limit;
  reply["offset"] = q.offset;
  reply["group_by"] = "thread";
  json::SendJSON(w, 200, reply);
}

// The statement must select kUsageColumns first. A failure and a missing row both give zeros.
Usage UsageOf(db::Database& db, const std::string& sql, const std::vector<db::Value>& args) {
  auto row = db.QueryRow(sql, args);
  if (!row.ok() || !row->has_value()) return Usage{};
  return UsageAt(**row, 0);
}

// The recursive query collects descendants at any depth: if A started B and B started C, "direct"
// covers A and "children" covers B and C. UNION drops ids found before, which ends the recursion
// even if parent links form a loop.
void TraceUsage(db::Database& db, http::ResponseWriter& w, const std::string& id) {
  Usage direct = UsageOf(db, std::string("SELECT ") + kUsageColumns + " FROM spans s WHERE s.trace_id = ?", {id});
  Usage children = UsageOf(db,
                           "WITH RECURSIVE d(id) AS (SELECT id FROM traces WHERE parent_trace_id = ? "
                           "UNION SELECT t.id FROM traces t JOIN d ON t.parent_trace_id = d.id) SELECT " +
                               std::string(kUsageColumns) + " FROM spans s WHERE s.trace_id IN (SELECT id FROM d)",
                           {id});
  Usage total = direct;
  total.Add(children);
  Json reply = Json::object();
  reply["trace_id"] = id;
  reply["direct"] = direct.ToJson();
  reply["children"] = children.ToJson();
  reply["total"] = total.ToJson();
  json::SendJSON(w, 200, reply);
}

void TraceDetail(db::Database& db, http::ResponseWriter& w, const std::string& id) {
  auto trace = events::GetTrace(db, id);
  if (!trace.ok()) {
    http::Error(w, "Trace not found", 404);
    return;
  }
  json::OrderedJson spans = json::OrderedJson::array();
  Usage usage;
  auto got = events::GetSpansForTrace(db, id);
  if (!got.ok()) {
    // The trace itself was found, so the reply goes out with no spans and zero usage instead of an
    // error.
    log::Printf("Error getting spans for trace {}: {}", id, got.error().message());
  } else {
    for (const auto& s : *got) {
      spans.push_back(events::SpanToJSON(s));
      // Follows the rule of kUsageColumns: tokens come from llm spans alone, and tool spans are
      // merely counted. The two must be changed together.
      if (s.kind == "llm") {
        usage.input += s.token_usage_input;
        usage.output += s.token_usage_output;
        ++usage.llm;
      } else if (s.kind == "tool") {
        ++usage.tools;
      }
    }
  }
  json::OrderedJson children = json::OrderedJson::array();
  (void)db.Query(
      "SELECT id, name, status, start_time, thread_id, source, duration_ms, span_count, error_count, end_time "
      "FROM traces WHERE parent_trace_id = ? ORDER BY start_time ASC",
      {id}, [&](const db::Row& r) {
        Json c = Json::object();
        c["id"] = r.Text(0);
        c["name"] = r.Text(1);
        c["status"] = r.Text(2);
        c["started_at"] = TimeJson(r.Text(3));
        if (!r.IsNull(4)) c["thread_id"] = r.Text(4);
        if (!r.IsNull(5)) c["source"] = r.Text(5);
        if (!r.IsNull(6)) c["duration_ms"] = r.Int(6);
        if (!r.IsNull(7)) c["span_count"] = r.Int(7);
        if (!r.IsNull(8)) c["error_count"] = r.Int(8);
        if (!r.IsNull(9)) c["ended_at"] = TimeJson(r.Text(9));
        // The text round trip converts between the two JSON types; the keys arrive in the order in
        // which c wrote them.
        children.push_back(json::OrderedJson::parse(c.dump()));
        return true;
      });
  // A generic object: keys in byte order.
  json::OrderedJson reply = json::OrderedJson::object();
  // OrderedJson keeps the order of insertion, so the byte order is made by hand and a new key has
  // to be inserted at its alphabetical place.
  reply["children"] = std::move(children);
  reply["spans"] = std::move(spans);
  reply["trace"] = events::TraceToJSON(*trace);
  reply["usage"] = json::OrderedJson::parse(usage.ToJson().dump());
  json::SendJSON(w, 200, reply);
}

}  // namespace

http::Handler HandleTraces(std::shared_ptr<db::Database> db) {
  return [db](http::ResponseWriter& w, http::Request& r) {
    if (!MethodGet(w, r)) return;
    ListQuery q = ReadListQuery(r);
    // Any other group_by value, as well as none, gives the plain listing.
    if (r.Query("group_by") == "thread") {
      GroupedListing(*db, w, q);
    } else {
      PlainListing(*db, w, q);
    }
  };
}

http::Handler HandleTrace(std::shared_ptr<db::Database> db) {
  return [db](http::ResponseWriter& w, http::Request& r) {
    if (!MethodGet(w, r)) return;
    std::string rest = r.path.size() > 8 ? r.path.substr(8) : "";  // after "/traces/"
    // Tested before the slash check below, which would reject "abc/usage". Cutting the 6
    // characters of the suffix leaves "abc", and a bare "/usage" leaves nothing and is refused.
    if (rest.ends_with("/usage")) {
      std::string id = rest.substr(0, rest.size() - 6);
      if (id.empty()) {
        http::Error(w, "Invalid trace ID", 400);
        return;
      }
      TraceUsage(*db, w, id);
      return;
    }
    if (rest.empty() || rest.find('/') != std::string::npos) {
      http::Error(w, "Invalid trace ID", 400);
      return;
    }
    TraceDetail(*db, w, rest);
  };
}

http::Handler HandleTraceStats(std::shared_ptr<db::Database> db) {
  return [db](http::ResponseWriter& w, http::Request& r) {
    if (!MethodGet(w, r)) return;
    std::string period = r.Query("since");
    if (period.empty()) period = "24h";
    const auto span = SincePeriod(w, period);
    if (!span) return;
    // Computed once, so that the totals and the percentile queries use the same lower bound.
    const std::string start = FormatStoredTime(Time::Now().Add(-*span));
    Json reply = Json::object();
    reply["period"] = period;
    // Set in advance so that the counts are present even when the query gives no row.
    reply["total_traces"] = 0;
    reply["ok_traces"] = 0;
    reply["error_traces"] = 0;
    int64_t finished = 0;
    auto row = db->QueryRow(
        "SELECT COUNT(*), COUNT(CASE WHEN status = 'ok' THEN 1 END), COUNT(CASE WHEN status = 'error' THEN 1 END), "
        "AVG(duration_ms), COUNT(duration_ms) FROM traces WHERE start_time >= ?",
        {start});
    if (row.ok() && row->has_value()) {
      const db::Row& x = **row;
      reply["total_traces"] = x.Int(0);
      reply["ok_traces"] = x.Int(1);
      reply["error_traces"] = x.Int(2);
      // AVG is null when no trace in the period has a duration, and the key is then left out.
      // Column 4 counts the traces with a duration, which can be fewer than total_traces.
      if (!x.IsNull(3)) reply["avg_duration_ms"] = x.Double(3);
      finished = x.Int(4);
    }
    // Percentiles over the finished traces: offset and values from one set.
    const std::pair<const char*, double> kFractions[] = {
        {"p50_duration_ms", 0.5}, {"p95_duration_ms", 0.95}, {"p99_duration_ms", 0.99}};
    for (const auto& [key, f] : kFractions) {
      // The cast rounds down: with 10 finished traces the offsets are 5, 9 and 9, so p95 and p99
      // are both the longest duration. The fractions stay below 1, which keeps the offset inside
      // the set. With no finished traces no row comes back and the key is omitted.
      auto offset = static_cast<int64_t>(f * static_cast<double>(finished));
      auto v = db->QueryRow(
          "SELECT duration_ms FROM traces WHERE start_time >= ? AND duration_ms IS NOT NULL "
          "ORDER BY duration_ms ASC LIMIT 1 OFFSET ?",
          {start, offset});
      if (v.ok() && v->has_value()) reply[key] = (*v)->Double(0);
    }
    json::SendJSON(w, 200, reply);
  };
}

}  // namespace tolvex::observability
