// The read-only views over traces, spans, events, usage and activity, over an
// in-memory database filled row by row.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "observability/activity.h"
#include "observability/capability.h"
#include "support/schema_db.h"
#include "platform/db.h"
#include "platform/json.h"
#include "platform/timefmt.h"

namespace tolvex::observability {
namespace {

using json::Json;
using std::chrono::minutes;
using std::chrono::seconds;

// Checks the observability routes from the outside: tests prepare tables through SQL helpers, send
// requests through an in-process router and compare the JSON or error text that comes back. SetUp
// gives every test of the fixture a new database and the same routes. Rows are dated back from the
// current time where a period is counted from now, and at fixed instants where exact minute bounds
// matter. Token and duration values are mostly chosen so that a wrong row in a sum shows in the
// result. The last test uses neither database nor router and checks time parsing alone.
class ObservabilityTest : public ::testing::Test {
 protected:
  // The activity handler is added by hand because it also takes the agent ID, which the activity
  // test expects back as agent_id. A failed ASSERT here keeps the test body from running on a null
  // database.
  void SetUp() override {
    db_ = test_support::NewSchemaDB();
    ASSERT_TRUE(db_);
    RegisterRoutes(router_, db_);
    router_.Handle("/activity", HandleActivity(db_, "agent-7"));
  }
  // A stored time `ago` before now.
  static std::string Ago(std::chrono::nanoseconds ago) { return FormatStoredTime(Time::Now().Add(-ago)); }
  // ASSERT_TRUE needs a void function and leaves only this helper, so a test carries on after a
  // failed statement; the SQL text in the message tells which one it was.
  void Exec(const std::string& sql, const std::vector<db::Value>& args = {}) {
    auto r = db_->Exec(sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  // A finished trace gets its start as end_time too, and a NULL duration also makes end_time NULL.
  // Expected durations therefore come from duration_ms, never from the distance between the two
  // times.
  void Trace(const std::string& id, db::Value parent, db::Value thread, db::Value source, const std::string& start,
             db::Value duration, const std::string& status = "ok") {
    Exec(
        "INSERT INTO traces (id, parent_trace_id, source, name, thread_id, start_time, end_time, duration_ms, "
        "status) VALUES (?, ?, ?, 'chat_request', ?, ?, ?, ?, ?)",
        {id, parent, source, thread, start,
         std::holds_alternative<db::Null>(duration) ? db::Value(db::Null{}) : db::Value(start), duration, status});
  }
  // An empty thread is stored as NULL, but an empty task is stored as an empty string. The usage
  // tests depend on both forms making no group of their own.
  void Span(const std::string& id, const std::string& trace, const std::string& kind, db::Value in, db::Value out,
            const std::string& start, const std::string& thread = "", const std::string& task = "") {
    Exec(
        "INSERT INTO spans (id, trace_id, parent_span_id, name, kind, start_time, status, token_usage_input, "
        "token_usage_output, thread_id, task_id) VALUES (?, ?, '', 'n', ?, ?, 'ok', ?, ?, ?, ?)",
        {id, trace, kind, start, in, out, thread.empty() ? db::Value(db::Null{}) : db::Value(thread), db::Value(task)});
  }
  // The query goes in raw, so a caller must escape values itself. A time with an offset such as
  // +05:30 needs this, since a plus sign in a query can be read as a space.
  http::RecordingWriter Call(const std::string& path, const std::string& query = "",
                             const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    r.path = path;
    r.raw_query = query;
    http::RecordingWriter w;
    router_.Serve(w, r);
    return w;
  }
  // For replies that must be 200; error replies are checked through Call. It returns a value, so
  // it can use only EXPECT, and a bad reply is reported here before the caller's own checks run.
  Json Get(const std::string& path, const std::string& query = "") {
    auto w = Call(path, query);
    EXPECT_EQ(w.Status(), 200) << path << "?" << query << ": " << w.body();
    Json j;
    EXPECT_TRUE(json::Parse(w.body(), &j)) << w.body();
    return j;
  }
  // Declared before router_, so it is destroyed after the router whose handlers were given it.
  std::shared_ptr<db::Database> db_;
  http::Router router_;
};

// A list whose query fails is a 500, not an empty list.
TEST_F(ObservabilityTest, ListsAnswer500WhenTheirTableIsUnreadable) {
  // The tables go after SetUp has registered the routes, so the failure arises in the query
  // itself: spans for the first path, events for the other two.
  Exec("DROP TABLE spans");
  Exec("DROP TABLE events");
  for (const char* path : {"/spans", "/events/query", "/events/trace/x"}) {
    auto w = Call(path);
    EXPECT_EQ(w.Status(), 500) << path;
    EXPECT_EQ(w.body(), "Database error\n") << path;
  }
}

// Whole bodies are compared, so key order and the final newline count as part of the reply. Some
// rows fix a choice between similar inputs: group_by=Thread with a capital gives the ungrouped
// reply, an unreadable start_time is reported before an unreadable end_time, and a missing ID is a
// 400 under /traces/ but a 404 under /spans/.
TEST_F(ObservabilityTest, EmptyDatabaseAndRequestErrors) {
  struct Case {
    std::string method, path, query;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/traces", "", 200, "{\"limit\":50,\"offset\":0,\"total\":0,\"traces\":[]}\n"},
      {"GET", "/traces", "group_by=thread", 200,
       "{\"group_by\":\"thread\",\"limit\":50,\"offset\":0,\"threads\":[],\"total\":0}\n"},
      {"GET", "/traces/stats", "", 200, "{\"error_traces\":0,\"ok_traces\":0,\"period\":\"24h\",\"total_traces\":0}\n"},
      {"GET", "/spans", "", 200, "{\"spans\":[],\"total\":0}\n"},
      {"GET", "/events/query", "", 200, "{\"events\":[],\"total\":0}\n"},
      {"GET", "/events/trace/x", "", 200, "{\"events\":[],\"total\":0,\"trace_id\":\"x\"}\n"},
      {"GET", "/usage", "", 200,
       "{\"usage\":{\"total_input_tokens\":0,\"total_output_tokens\":0,\"total_tokens\":0,\"call_count\":0}}\n"},
      {"GET", "/usage", "group_by=Thread", 200,
       "{\"usage\":{\"total_input_tokens\":0,\"total_output_tokens\":0,\"total_tokens\":0,\"call_count\":0}}\n"},
      {"GET", "/usage", "group_by=task", 200,
       "{\"summary\":{\"total_input_tokens\":0,\"total_output_tokens\":0,\"total_tokens\":0,\"call_count\":0},"
       "\"usage_by_task\":[]}\n"},
      {"POST", "/traces", "", 405, "Method not allowed\n"},
      {"PUT", "/usage", "", 405, "Method not allowed\n"},
      {"POST", "/activity", "", 405, "Method not allowed\n"},
      // A negative period would start in the future.
      {"GET", "/activity", "since=-3h", 400, "Invalid since: a period cannot be negative\n"},
      {"GET", "/activity", "since=-7d", 400, "Invalid since: a period cannot be negative\n"},
      // A period that does not read, or does not fit, is never counted as
      // another one.
      {"GET", "/activity", "since=99999999999h", 400, "Invalid since: time: invalid duration \"99999999999h\"\n"},
      {"GET", "/activity", "since=yesterday", 400, "Invalid since: time: invalid duration \"yesterday\"\n"},
      {"GET", "/activity", "since=99999999999999d", 400, "Invalid since: duration out of range: 99999999999999d\n"},
      {"GET", "/traces/stats", "since=-1h", 400, "Invalid since: a period cannot be negative\n"},
      // The same periods on every route that reads one.
      {"GET", "/traces/stats", "since=1e400h", 400, "Invalid since: time: unknown unit \"e\" in duration \"1e400h\"\n"},
      {"GET", "/traces/stats", "since=garbage", 400, "Invalid since: time: invalid duration \"garbage\"\n"},
      {"GET", "/traces/stats", "since=99999999999h", 400, "Invalid since: time: invalid duration \"99999999999h\"\n"},
      {"GET", "/traces/stats", "since=1.5d", 400, "Invalid since: invalid day count: 1.5d\n"},
      {"GET", "/events/query", "since=garbage", 400, "Invalid since: time: invalid duration \"garbage\"\n"},
      {"GET", "/events/query", "since=1e400h", 400, "Invalid since: time: unknown unit \"e\" in duration \"1e400h\"\n"},
      {"GET", "/events/query", "since=99999999999999d", 400, "Invalid since: duration out of range: 99999999999999d\n"},
      {"GET", "/events/query", "since=-5m", 400, "Invalid since: a period cannot be negative\n"},
      {"GET", "/traces/", "", 400, "Invalid trace ID\n"},
      {"GET", "/traces/a/b", "", 400, "Invalid trace ID\n"},
      {"GET", "/traces/nosuch", "", 404, "Trace not found\n"},
      {"GET", "/spans/", "", 404, "Span not found\n"},
      {"GET", "/usage", "start_time=2026-01-01", 400, "Invalid start_time format (use RFC3339)\n"},
      {"GET", "/usage", "start_time=2026-01-01T10:00:00&end_time=bad", 400,
       "Invalid start_time format (use RFC3339)\n"},
      {"GET", "/usage", "end_time=2026-01-01T10:00:00", 400, "Invalid end_time format (use RFC3339)\n"},
  };
  for (const auto& c : cases) {
    auto w = Call(c.path, c.query, c.method);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.path << "?" << c.query;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.path << "?" << c.query;
  }
  // The usage of an unknown trace is a 200 with zero totals, although the trace itself answers 404
  // in the table above.
  Json usage = Get("/traces/nosuch/usage");
  EXPECT_EQ(usage["total"]["total_tokens"], 0);
  EXPECT_EQ(usage["trace_id"], "nosuch");
}

TEST_F(ObservabilityTest, TraceListPagingSourcesAndWindows) {
  // Three traces a minute apart, newest last; one without a source.
  Trace("t1", db::Null{}, "th1", "chat", Ago(minutes(30)), int64_t{100});
  // The row with the gaps: no source, and no duration and so no end_time. It checks the default
  // source and the missing ended_at below.
  Trace("t2", "t1", "th2", db::Null{}, Ago(minutes(20)), db::Null{}, "unfinished");
  Trace("t3", db::Null{}, db::Null{}, "scheduler", Ago(minutes(10)), int64_t{300}, "error");
  // These add up to the usage expected of t1: input 10 + 1 = 11, output 5 with the NULL adding
  // nothing, total 16, two llm calls and one tool call.
  Span("s1", "t1", "llm", int64_t{10}, int64_t{5}, Ago(minutes(30)));
  Span("s2", "t1", "llm", int64_t{1}, db::Null{}, Ago(minutes(30)));
  Span("s3", "t1", "tool", db::Null{}, db::Null{}, Ago(minutes(30)));

  Json all = Get("/traces");
  ASSERT_EQ(all["traces"].size(), 3u);
  // Newest first, so the order is t3, t2, t1 and the indexes below follow it.
  EXPECT_EQ(all["traces"][0]["id"], "t3");
  EXPECT_EQ(all["traces"][1]["source"], "chat");  // NULL source
  EXPECT_EQ(all["traces"][1]["parent_trace_id"], "t1");
  EXPECT_FALSE(all["traces"][1].contains("ended_at"));
  EXPECT_FALSE(all["traces"][0].contains("thread_id"));
  EXPECT_EQ(
      all["traces"][2]["usage"],
      (Json{{"input_tokens", 11}, {"output_tokens", 5}, {"total_tokens", 16}, {"llm_calls", 2}, {"tool_calls", 1}}));

  // Page size and offset: anything out of range falls back.
  for (const char* q : {"limit=0", "limit=101", "limit=-5", "limit=ten"}) EXPECT_EQ(Get("/traces", q)["limit"], 50);
  for (const char* q : {"offset=-1", "offset=x"}) EXPECT_EQ(Get("/traces", q)["offset"], 0);
  // Skipping one of t3, t2, t1 and taking one leaves t2, while total still counts all three rows.
  Json page = Get("/traces", "limit=1&offset=1");
  ASSERT_EQ(page["traces"].size(), 1u);
  EXPECT_EQ(page["traces"][0]["id"], "t2");
  EXPECT_EQ(page["total"], 3);
  // Without t2, which has a parent, two traces remain. The value "yes" does not switch the filter
  // on, so the next request counts all three.
  EXPECT_EQ(Get("/traces", "top_level=true")["total"], 2);
  EXPECT_EQ(Get("/traces", "top_level=yes")["total"], 3);

  // A window bound written in another zone selects by the instant it names;
  // the window does not narrow the total.
  Time cut = Time::Now().Add(-minutes(15));
  // Moves the written form to +05:30 without moving the instant. The cut is still 15 minutes ago,
  // which keeps t3 at 10 minutes and drops t2 at 20.
  cut.utc_offset_seconds = 5 * 3600 + 1800;
  Json recent = Get("/traces", "start_time=" + http::QueryEscape(FormatRFC3339(cut)));
  ASSERT_EQ(recent["traces"].size(), 1u);
  EXPECT_EQ(recent["traces"][0]["id"], "t3");
  EXPECT_EQ(recent["total"], 3);
}

// A is the parent of B and B the parent of C, each in its own thread. The detail view lists direct
// children only and counts the trace's own spans, while the usage route follows the chain down to
// C.
TEST_F(ObservabilityTest, TraceDetailChildrenAndUsageDownTheChain) {
  Trace("A", db::Null{}, "th", "chat", Ago(minutes(5)), int64_t{50});
  Trace("B", "A", "th-b", db::Null{}, Ago(minutes(4)), int64_t{20});
  Trace("C", "B", "th-c", "agent", Ago(minutes(3)), int64_t{10});
  Span("a1", "A", "llm", int64_t{100}, int64_t{10}, Ago(minutes(5)));
  Span("b1", "B", "llm", int64_t{20}, int64_t{2}, Ago(minutes(4)));
  Span("c1", "C", "tool", db::Null{}, db::Null{}, Ago(minutes(3)));

  Json b = Get("/traces/B");
  EXPECT_EQ(b["trace"]["parent_trace_id"], "A");
  EXPECT_EQ(b["trace"]["id"], "B");
  ASSERT_EQ(b["children"].size(), 1u);
  EXPECT_EQ(b["children"][0]["id"], "C");
  EXPECT_EQ(b["children"][0]["source"], "agent");
  EXPECT_EQ(b["usage"]["llm_calls"], 1);
  Json a = Get("/traces/A");
  // The list view shows "chat" for a NULL source; the children of the detail view leave the key
  // out.
  EXPECT_FALSE(a["children"][0].contains("source"));  // NULL: no default here

  Json u = Get("/traces/A/usage");
  EXPECT_EQ(u["direct"]["input_tokens"], 100);
  // All descendants are summed here: 20 input tokens from B, and below it the tool call from C.
  // The total is 100 + 10 of A plus 20 + 2 of B, which is 132.
  EXPECT_EQ(u["children"]["input_tokens"], 20);
  EXPECT_EQ(u["children"]["tool_calls"], 1);
  EXPECT_EQ(u["total"]["total_tokens"], 132);
}

// The child thread belongs to the parent thread because its trace c1 has p1 as parent trace.
// Folding adds its usage to the parent's row, but neither its trace nor its duration.
TEST_F(ObservabilityTest, GroupedByThreadFoldsChildThreads) {
  Trace("p1", db::Null{}, "parent", "chat", Ago(minutes(10)), int64_t{100});
  Trace("p2", db::Null{}, "parent", "chat", Ago(minutes(9)), int64_t{200});
  Trace("c1", "p1", "child", "agent", Ago(minutes(8)), int64_t{5});
  for (int i = 0; i < 3; ++i) Span("s" + std::to_string(i), "p1", "llm", int64_t{1}, int64_t{1}, Ago(minutes(10)));
  Span("cs", "c1", "llm", int64_t{7}, int64_t{0}, Ago(minutes(8)));

  Json g = Get("/traces", "group_by=thread");
  ASSERT_EQ(g["threads"].size(), 1u);
  const Json& row = g["threads"][0];
  EXPECT_EQ(row["thread_id"], "parent");
  EXPECT_EQ(row["trace_count"], 2);
  // 100 + 200 from p1 and p2; the 5 ms of c1 stay out.
  EXPECT_EQ(row["total_duration_ms"], 300);
  EXPECT_EQ(row["usage"]["input_tokens"], 10);  // 3 own + 7 of the child thread
  EXPECT_EQ(row["child_thread_ids"], Json::array({"child"}));
  EXPECT_EQ(g["total"], 1);
  // With show_all the child thread gets a row of its own, and total counts it as well.
  Json all = Get("/traces", "group_by=thread&show_all=true");
  EXPECT_EQ(all["threads"].size(), 2u);
  EXPECT_EQ(all["total"], 2);

  // Conditions narrow each group's traces, its sums and its usage; the
  // source stays that of the thread's earliest trace; paging by latest trace.
  Trace("p3", db::Null{}, "parent", "webhook", Ago(minutes(7)), int64_t{50}, "error");
  Span("e1", "p3", "llm", int64_t{1000}, int64_t{0}, Ago(minutes(7)));
  Span("e2", "p3", "tool", db::Null{}, db::Null{}, Ago(minutes(7)));
  Trace("q1", db::Null{}, "other", "scheduler", Ago(minutes(6)), int64_t{1});
  // Only p3 has this status, so the count is 1 and the duration 50. The source still comes from
  // p1, the earliest trace, and the child's 7 tokens still count although c1 has status ok.
  Json errors = Get("/traces", "group_by=thread&status=error");
  ASSERT_EQ(errors["threads"].size(), 1u);
  EXPECT_EQ(errors["threads"][0]["trace_count"], 1);
  EXPECT_EQ(errors["threads"][0]["total_duration_ms"], 50);
  EXPECT_EQ(errors["threads"][0]["source"], "chat");
  EXPECT_EQ(errors["threads"][0]["usage"]["input_tokens"], 1007);  // 1000 own + 7 of the child thread
  EXPECT_EQ(errors["threads"][0]["usage"]["tool_calls"], 1);
  // The bound of 9.5 minutes falls between p1 at 10 and p2 at 9. The parent keeps p2 and p3 and
  // loses the three tokens of p1, giving 1000 + 7. Thread "other" comes first because its trace,
  // at 6 minutes, is newer than p3 at 7.
  Json recent = Get("/traces", "group_by=thread&start_time=" + http::QueryEscape(Ago(minutes(9) + seconds(30))));
  ASSERT_EQ(recent["threads"].size(), 2u);
  EXPECT_EQ(recent["threads"][0]["thread_id"], "other");
  EXPECT_EQ(recent["threads"][0]["source"], "scheduler");
  EXPECT_EQ(recent["threads"][1]["trace_count"], 2);
  EXPECT_EQ(recent["threads"][1]["usage"]["input_tokens"], 1007);
  EXPECT_EQ(recent["total"], 2);
  // No window this time, so the parent on the second page has 3 + 1000 + 7 = 1010 input tokens.
  Json second = Get("/traces", "group_by=thread&limit=1&offset=1");
  ASSERT_EQ(second["threads"].size(), 1u);
  EXPECT_EQ(second["threads"][0]["thread_id"], "parent");
  EXPECT_EQ(second["threads"][0]["usage"]["input_tokens"], 1010);
}

TEST_F(ObservabilityTest, StatsPercentilesOverFinishedTraces) {
  for (int i = 1; i <= 10; ++i) {
    // The first eight traces last 100 to 800 ms and the last two have no duration. Those two count
    // in total_traces but not in the average: 3600 / 8 = 450.
    db::Value d = i <= 8 ? db::Value(int64_t{i * 100}) : db::Value(db::Null{});
    Trace("t" + std::to_string(i), db::Null{}, db::Null{}, "chat", Ago(minutes(i)), d, i <= 8 ? "ok" : "unfinished");
  }
  Json s = Get("/traces/stats");
  EXPECT_EQ(s["total_traces"], 10);
  EXPECT_EQ(s["ok_traces"], 8);
  EXPECT_EQ(s["avg_duration_ms"], 450);
  // The expected values agree with taking the sorted position n * p rounded down, counted from 0:
  // 8 * 0.50 = 4 gives 500, and 8 * 0.95 = 7.6 gives position 7, which is 800. A change to another
  // percentile rule would move p50.
  EXPECT_EQ(s["p50_duration_ms"], 500);
  EXPECT_EQ(s["p95_duration_ms"], 800);
  EXPECT_EQ(s["p99_duration_ms"], 800);
  Json week = Get("/traces/stats", "since=7d");  // whole days, as /activity reads them
  EXPECT_EQ(week["period"], "7d");
  EXPECT_EQ(week["total_traces"], 10);
  // Traces lie on whole minutes, so the extra 30 seconds leave room for the time the test itself
  // takes; traces 1 to 5 are inside.
  EXPECT_EQ(Get("/traces/stats", "since=5m30s")["total_traces"], 5);
}

TEST_F(ObservabilityTest, SpanAndEventLimits) {
  Trace("t", db::Null{}, db::Null{}, "chat", Ago(minutes(30)), int64_t{1});
  // Event e0 is the oldest at 20 minutes and e19 the newest at 1 minute. Only e0 has empty data,
  // so the checks on "{}" must look at that one.
  for (int i = 0; i < 20; ++i) {
    Exec(
        "INSERT INTO events (id, trace_id, span_id, timestamp, category, type, level, data, metadata, error) "
        "VALUES (?, 't', NULL, ?, 'CHAT', 'x', 'info', ?, 'null', '')",
        {"e" + std::to_string(i), Ago(minutes(20 - i)), std::string(i == 0 ? "{}" : "{\"n\":1}")});
    Span("s" + std::to_string(i), "t", "llm", int64_t{1}, int64_t{1}, Ago(minutes(20 - i)));
  }
  // A limit of 0 is honoured and gives no rows, while a negative or unreadable limit falls back to
  // a default that is large enough for all 20. On /traces a limit of 0 falls back as well.
  struct Case {
    const char* query;
    size_t events, spans;
  } cases[] = {{"limit=5", 5, 5}, {"limit=0", 0, 0}, {"limit=abc", 20, 20}, {"limit=-1", 20, 20}};
  for (const auto& c : cases) {
    EXPECT_EQ(Get("/events/query", c.query)["events"].size(), c.events) << c.query;
    EXPECT_EQ(Get("/spans", c.query)["spans"].size(), c.spans) << c.query;
  }
  // `since` keeps the events of that last period.
  EXPECT_EQ(Get("/events/query", "since=5m30s")["events"].size(), 5u);
  EXPECT_EQ(Get("/events/query", "since=1d&limit=3")["events"].size(), 3u);
  // An empty value sets no bound and is not an error.
  EXPECT_EQ(Get("/events/query", "since=")["events"].size(), 20u);
  Json newest = Get("/events/query", "limit=5");
  EXPECT_EQ(newest["events"][0]["id"], "e19");
  // Here total is the number of events returned, not the 20 that match; on /traces it ignores
  // paging.
  EXPECT_EQ(newest["total"], 5);
  // The extra path segment is ignored, and the events of one trace come oldest first, the reverse
  // of the query view.
  Json of_trace = Get("/events/trace/t/extra");
  ASSERT_EQ(of_trace["events"].size(), 20u);
  EXPECT_EQ(of_trace["events"][0]["id"], "e0");
  // This view keeps "{}" as an empty object and turns the stored text null into a JSON null, but
  // leaves out a span_id that is NULL.
  EXPECT_EQ(of_trace["events"][0]["data"], Json::object());
  EXPECT_TRUE(of_trace["events"][0]["metadata"].is_null());
  EXPECT_FALSE(of_trace["events"][0].contains("span_id"));
  // All 20 events come newest first, so the last is e0.
  Json oldest = Get("/events/query", "limit=-1")["events"].back();
  EXPECT_FALSE(oldest.contains("data"));  // "{}" is left out of the query view
  EXPECT_EQ(oldest["error"], "");
}

TEST_F(ObservabilityTest, UsageGroupsAndBounds) {
  // Only th1 gets a row in threads; the thread named on span b below has none.
  Exec("INSERT INTO threads (id, title, created_at, updated_at) VALUES ('th1', 'First', ?, ?)",
       {Ago(minutes(50)), Ago(minutes(5))});
  Span("a", "t", "llm", int64_t{10}, int64_t{1}, Ago(minutes(40)), "th1", "task-1");
  Span("b", "t", "llm", int64_t{20}, db::Null{}, Ago(minutes(30)), "gone", "");
  Span("c", "t", "llm", int64_t{5}, int64_t{5}, Ago(minutes(20)));
  // A tool span with token counts, which must stay out of every sum because only llm spans count
  // as calls. The input is then 10 + 20 + 5 = 35.
  Span("d", "t", "tool", int64_t{99}, int64_t{99}, Ago(minutes(20)), "th1");

  Json sum = Get("/usage")["usage"];
  EXPECT_EQ(sum["total_input_tokens"], 35);
  // That is 10 + 1 from span a and 5 + 5 from span c. The 20 input tokens of span b count in
  // total_input_tokens but not here, as adding NULL gives NULL in SQL.
  EXPECT_EQ(sum["total_tokens"], 21);  // a NULL output adds nothing to the total
  EXPECT_EQ(sum["call_count"], 3);
  Json by_thread = Get("/usage", "group_by=thread&task_id=task-1");
  ASSERT_EQ(by_thread["usage_by_thread"].size(), 1u);
  EXPECT_EQ(by_thread["usage_by_thread"][0]["thread_title"], "First");
  EXPECT_EQ(by_thread["task_id"], "task-1");
  Json threads = Get("/usage", "group_by=thread")["usage_by_thread"];
  // Span c has no thread and forms no group, so th1 and "gone" remain.
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_FALSE(threads[1].contains("thread_title"));  // the thread row is gone
  // Spans b and c have an empty task and form no group, which leaves task-1.
  EXPECT_EQ(Get("/usage", "group_by=task")["usage_by_task"].size(), 1u);
  // Only the summary is checked, since the spans may fall on two days when the test runs soon
  // after midnight.
  EXPECT_EQ(Get("/usage", "group_by=day")["summary"]["call_count"], 3);

  // A bound with an offset selects by instant and is echoed in its own offset.
  Time cut = Time::Now().Add(-minutes(35));
  // The instant stays 35 minutes ago, so spans b and c are inside and span a, at 40 minutes, is
  // outside.
  cut.utc_offset_seconds = -4 * 3600;
  Json window = Get("/usage", "start_time=" + http::QueryEscape(FormatRFC3339(cut)));
  EXPECT_EQ(window["usage"]["call_count"], 2);
  EXPECT_EQ(window["usage"]["start_time"], FormatRFC3339(cut));

  // A bound past what nanoseconds since 1970 hold is kept as given (it
  // wrapped to a start in 1815, which counted every call).
  Json late = Get("/usage", "start_time=9999-01-01T00:00:00Z");
  EXPECT_EQ(late["usage"]["call_count"], 0);
  EXPECT_EQ(late["usage"]["start_time"], "9999-01-01T00:00:00Z");
  Json late_days = Get("/usage", "start_time=9999-01-01T00:00:00Z&group_by=day");
  EXPECT_EQ(late_days["summary"]["call_count"], 0);
  // A grouped reply carries the bound at its top level, the ungrouped one inside usage.
  EXPECT_EQ(late_days["start_time"], "9999-01-01T00:00:00Z");
}

// Usage sums whole minutes from the rollup and the minutes that a bound cuts
// from spans: calls just before, at and just after each bound, in the same
// minute as a bound and in the minutes around it, some finished by a later
// update as the tracer does, must be counted exactly when inside the bounds.
TEST_F(ObservabilityTest, UsageBoundsCutMinutesExactly) {
  // Both bounds lie inside a minute, and lo inside a second as well, so neither can be answered
  // from whole minutes alone.
  const Time lo = *ParseRFC3339("2026-03-01T10:20:30.5Z");
  const Time hi = *ParseRFC3339("2026-03-01T10:40:10Z");
  const std::chrono::milliseconds offsets[] = {std::chrono::milliseconds(-61000), std::chrono::milliseconds(-1000),
                                               std::chrono::milliseconds(0),      std::chrono::milliseconds(250),
                                               std::chrono::milliseconds(29500),  std::chrono::milliseconds(90000)};
  // Hides the fixture's Call inside this test; requests here go through Get.
  struct Call {
    Time at;
    int64_t input;
  };
  std::vector<Call> calls;
  // Each of the 12 calls has its own power of two as input, so a sum shows exactly which calls
  // were counted; all together give 4095.
  int64_t bit = 1;
  for (const Time& bound : {lo, hi}) {
    for (auto off : offsets) {
      const std::string id = "s" + std::to_string(calls.size());
      const std::string start = FormatStoredTime(bound.Add(off).Local());
      // Calls at even positions take the insert and update path. With six offsets per bound, the
      // same offsets take it around lo and around hi, including the call exactly on each bound.
      if (calls.size() % 2) {
        Span(id, "t", "llm", bit, int64_t{0}, start, "th", "task");
      } else {  // started without usage, finished later
        Span(id, "t", "llm", db::Null{}, db::Null{}, start, "th", "task");
        Exec("UPDATE spans SET token_usage_input = ?, token_usage_output = 0 WHERE id = ?", {bit, id});
      }
      calls.push_back({bound.Add(off), bit});
      bit *= 2;
    }
  }
  // Works out the expected sum from the list in memory, without the database. Both bounds are
  // inclusive, and a null pointer means no bound on that side.
  auto expect = [&](const Time* from, const Time* to) {
    int64_t sum = 0;
    for (const auto& c : calls) {
      if (from && c.at.Before(*from)) continue;
      if (to && to->Before(c.at)) continue;
      sum += c.input;
    }
    return sum;
  };
  // The Nano form keeps the half second of lo in the query.
  auto q = [](const Time& t) { return http::QueryEscape(FormatRFC3339Nano(t)); };
  // In the same minute as lo, so that both bounds cut one minute. Of the calls, only those at lo
  // and 250 ms after it are inside, 4 + 8 = 12; the one 29.5 seconds after lo falls on 10:21:00.
  const Time same_minute_hi = *ParseRFC3339("2026-03-01T10:20:45Z");
  struct Case {
    std::string query;
    const Time *from, *to;
  } cases[] = {
      {"", nullptr, nullptr},
      {"start_time=" + q(lo), &lo, nullptr},
      {"end_time=" + q(hi), nullptr, &hi},
      {"start_time=" + q(lo) + "&end_time=" + q(hi), &lo, &hi},
      {"start_time=" + q(lo) + "&end_time=" + q(same_minute_hi), &lo, &same_minute_hi},
      {"start_time=" + q(hi) + "&end_time=" + q(lo), &hi, &lo},
  };
  // The expected sums are 4095 without bounds, 4092 from lo, 511 up to hi and 508 between them.
  // With the bounds swapped nothing is inside and the sum is 0.
  for (const auto& c : cases) {
    const int64_t want = expect(c.from, c.to);
    EXPECT_EQ(Get("/usage", c.query)["usage"]["total_input_tokens"], want) << c.query;
    // Grouping may split the rows but must not change the summary.
    for (const char* group : {"day", "thread", "task"}) {
      const std::string query = c.query + (c.query.empty() ? "" : "&") + "group_by=" + group;
      EXPECT_EQ(Get("/usage", query)["summary"]["total_input_tokens"], want) << query;
    }
    // Every span here has this thread and task, so the filters must leave the sum as it was.
    EXPECT_EQ(Get("/usage",
                  c.query + (c.query.empty() ? "" : "&") + "thread_id=th&task_id=task")["usage"]["total_input_tokens"],
              want)
        << c.query;
  }
}

TEST_F(ObservabilityTest, ActivityCountsTheStartMinuteExactly) {
  // Calls and tools around the start of a one-hour period.
  const int seconds_ago[] = {3690, 3661, 3601, 3599, 3570, 3530};
  // The default period is one hour, so the calls at 3599, 3570 and 3530 seconds are inside. Their
  // bits are 8, 16 and 32, which makes 56 input tokens and 3 tools.
  int64_t want_input = 0, want_tools = 0, bit = 1;
  for (size_t i = 0; i < std::size(seconds_ago); ++i) {
    const std::string start = Ago(seconds(seconds_ago[i]));
    Span("l" + std::to_string(i), "t", "llm", bit, int64_t{0}, start);
    Span("x" + std::to_string(i), "t", "tool", db::Null{}, db::Null{}, start);
    // The comma makes both updates one statement, so both depend on the condition.
    if (seconds_ago[i] < 3600) want_input += bit, ++want_tools;
    bit *= 2;
  }
  const Json s = Get("/activity")["summary"];
  EXPECT_EQ(s["total_input_tokens"], want_input);
  EXPECT_EQ(s["tools_invoked"], want_tools);
}

TEST_F(ObservabilityTest, ActivitySummaryAndPeriods) {
  // Thread "old" was created before the default hour but updated within it, so it counts as active
  // and not as created; "new" counts as both.
  Exec("INSERT INTO threads (id, title, created_at, updated_at) VALUES ('old', '', ?, ?), ('new', 'N', ?, ?)",
       {Ago(std::chrono::hours(30)), Ago(minutes(10)), Ago(minutes(20)), Ago(minutes(5))});
  Exec(
      "INSERT INTO messages (id, thread_id, role, content, created_at) VALUES "
      "('m1', 'old', 'user', 'x', ?), ('m2', 'old', 'assistant', 'y', ?), ('m3', 'old', 'user', 'z', ?)",
      {Ago(std::chrono::hours(29)), Ago(minutes(10)), Ago(minutes(9))});
  Trace("t1", db::Null{}, "old", "scheduler", Ago(minutes(10)), int64_t{100}, "error");
  Span("s1", "t1", "llm", int64_t{3}, int64_t{4}, Ago(minutes(10)));
  Span("s2", "t1", "tool", db::Null{}, db::Null{}, Ago(minutes(10)));

  Json a = Get("/activity");
  EXPECT_EQ(a["agent_id"], "agent-7");
  EXPECT_EQ(a["period"]["since"], "1h");
  const Json& s = a["summary"];
  EXPECT_EQ(s["threads_active"], 2);
  EXPECT_EQ(s["threads_created"], 1);
  // Message m1 is 29 hours old and drops out, which leaves one assistant and one user message for
  // these two counts.
  EXPECT_EQ(s["messages_sent"], 1);
  EXPECT_EQ(s["messages_received"], 1);
  EXPECT_EQ(s["total_tokens"], 7);
  EXPECT_EQ(s["tools_invoked"], 1);
  EXPECT_EQ(s["errors"], 1);
  EXPECT_EQ(s["avg_response_time_ms"], 100);
  ASSERT_EQ(a["recent_threads"].size(), 2u);
  // Ordered by last update, 5 minutes ago before 10.
  EXPECT_EQ(a["recent_threads"][0]["thread_id"], "new");
  // This thread has no trace, so its source falls back to "chat"; the other takes "scheduler" from
  // t1.
  EXPECT_EQ(a["recent_threads"][0]["source"], "chat");
  EXPECT_EQ(a["recent_threads"][1]["source"], "scheduler");
  // Counts the whole thread, including m1, which lies outside the period.
  EXPECT_EQ(a["recent_threads"][1]["messages"], 3);
  EXPECT_FALSE(a["recent_threads"][1].contains("title"));
  EXPECT_EQ(Get("/activity", "limit=1")["recent_threads"].size(), 1u);
  for (const char* q : {"limit=0", "limit=101", "limit=abc"}) {
    EXPECT_EQ(Get("/activity", q)["recent_threads"].size(), 2u) << q;
  }
  // Seven days reach back past the 30 hours of "old", so both threads now count as created.
  EXPECT_EQ(Get("/activity", "since=7d")["summary"]["threads_created"], 2);
  // A period that does not read is refused, not counted as the last hour.
  auto bad = Call("/activity", "since=1.5d");
  EXPECT_EQ(bad.Status(), 400) << bad.body();
  EXPECT_EQ(bad.body(), "Invalid since: invalid day count: 1.5d\n");

  // Calls the parser directly. A day count must be a whole number, so "7d" is 7 * 24 * 60 = 10080
  // minutes while "d" and "1.5d" fail.
  struct Case {
    const char* text;
    bool ok;
    int64_t minutes;
  } cases[] = {{"7d", true, 7 * 24 * 60}, {"90m", true, 90},  {"1h30m", true, 90},
               {"d", false, 0},           {"1.5d", false, 0}, {"x", false, 0}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    EXPECT_EQ(d.ok(), c.ok) << c.text;
    // The value exists only after a successful parse; the zeros in the failing cases are never
    // compared.
    if (c.ok) {
      EXPECT_EQ(std::chrono::duration_cast<minutes>(*d).count(), c.minutes) << c.text;
    }
  }
}

// Parsing reports no error: unreadable or empty text gives the zero time in year 1. Both a space
// and a T may separate date and time, an offset is kept as written, and a time without a zone is
// read as UTC.
TEST(TimeString, Forms) {
  EXPECT_EQ(FormatTimeOrZero(ParseTimeString("2026-01-02 03:04:05.5+01:00")), "2026-01-02T03:04:05.5+01:00");
  EXPECT_EQ(FormatTimeOrZero(ParseTimeString("2026-01-02T03:04:05Z")), "2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatTimeOrZero(ParseTimeString("2026-01-02 03:04:05")), "2026-01-02T03:04:05Z");
  EXPECT_EQ(FormatTimeOrZero(ParseTimeString("yesterday")), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatTimeOrZero(ParseTimeString("")), "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tolvex::observability
