/*
 * Checks traces and their spans in memory, in the database rows they leave and in the JSON made
 * from their records. Snapshot reads the live object, while GetTrace, GetSpan and GetSpansForTrace
 * read what is stored, and some tests set one view against the other. Spans are started from their
 * trace and add to its span and error counts; the stored trace gets its final status and root span
 * when it finishes. Writes may wait a while for the writer, so one test compares the rows and
 * write jobs of a script run with and without flushes between its steps.
 */
#include "events/tracing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <thread>

#include "support/schema_db.h"

namespace tolvex::events {
namespace {

class TracingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test_support::NewSchemaDB();
    ASSERT_TRUE(db_);
  }
  // The table name is pasted into the text because SQL can't bind one as a parameter; callers pass
  // literals.
  int64_t Count(const std::string& table) { return (*db_->QueryRow("SELECT COUNT(*) FROM " + table))->Int(0); }
  std::shared_ptr<db::Database> db_;
};

TEST_F(TracingTest, IdsHaveTheirForm) {
  // A trace made without a database still hands out ids and spans, which is all this test needs.
  auto t = NewTrace("chat_request", "", nullptr);
  auto s = t->StartSpan("handle_chat", kSpanKindServer);
  EXPECT_TRUE(RE2::FullMatch(t->id(), "trace_[0-9a-f]{8}-[0-9a-f]{3}")) << t->id();
  EXPECT_TRUE(RE2::FullMatch(s->id(), "span_[0-9a-f]{8}-[0-9a-f]{3}")) << s->id();
  EXPECT_EQ(s->trace_id(), t->id());
}

TEST_F(TracingTest, ScriptedRequestLeavesExpectedRows) {
  auto trace = NewTrace("chat_request", "", db_);
  trace->WithSource("webhook")->WithParent("trace_parent");
  auto root = trace->StartSpan("handle_chat", kSpanKindServer);
  auto llm = trace->StartSpan("llm_call_1", kSpanKindLLM);
  auto tool = trace->StartSpan("tool_fetch", kSpanKindTool);

  // Running rows: no end time, NULL token counts, unfinished trace.
  {
    auto row = *db_->QueryRow("SELECT end_time, token_usage_input, status FROM spans WHERE id = ?", {llm->id()});
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->IsNull(0));
    EXPECT_TRUE(row->IsNull(1));
    EXPECT_EQ(row->Text(2), "running");
    auto t = GetTrace(*db_, trace->id());
    ASSERT_TRUE(t.ok());
    // Status and root span are settled at Finish, while the span count already follows the spans
    // as they start.
    EXPECT_EQ(t->status, "unfinished");
    EXPECT_FALSE(t->end_time);
    EXPECT_EQ(t->root_span_id, "");
    EXPECT_EQ(t->span_count, 3);
    EXPECT_EQ(t->source, "webhook");
    EXPECT_EQ(t->parent_trace_id, "trace_parent");
  }

  llm->WithProviderModel("anthropic", "claude")->WithTokenUsage(100, 20)->WithDetailedTokenUsage(1, 2, 3);
  llm->WithAttribute("iteration", 1);
  llm->End();
  // One failed span is enough to make the whole trace an error, although the other two end ok:
  // error_count becomes 1. End keeps the error status instead of replacing it with ok.
  tool->RecordError(Error::New("mcp failed"));
  tool->End();
  tool->End();  // second End keeps the first
  root->WithCategory(kCategoryChat)->WithThreadID("thread-9");
  root->End();
  // The trace was made with an empty thread id. It needs its own update, apart from the one that
  // WithThreadID made on the root span.
  trace->UpdateThreadID("thread-9");
  trace->Finish();

  auto t = GetTrace(*db_, trace->id());
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->status, "error");
  EXPECT_EQ(t->error_count, 1);
  EXPECT_EQ(t->span_count, 3);
  EXPECT_EQ(t->root_span_id, root->id());
  EXPECT_EQ(t->thread_id, "thread-9");
  EXPECT_TRUE(t->end_time);
  EXPECT_EQ(t->service_name, "pemzor");
  EXPECT_TRUE(t->metadata->is_object());

  auto spans = GetSpansForTrace(*db_, trace->id());
  ASSERT_TRUE(spans.ok());
  ASSERT_EQ(spans->size(), 3u);
  // Spans come back in the order they were started, root first; the indexes used below depend on
  // it.
  EXPECT_EQ((*spans)[0].id, root->id());
  EXPECT_EQ((*spans)[0].category, "CHAT");
  EXPECT_EQ((*spans)[0].thread_id, "thread-9");
  EXPECT_EQ((*spans)[0].status, "ok");
  const SpanRecord& l = (*spans)[1];
  EXPECT_EQ(l.kind, "llm");
  EXPECT_EQ(l.token_usage_input, 100);
  EXPECT_EQ(l.token_usage_output, 20);
  EXPECT_EQ(l.cache_creation_tokens, 1);
  EXPECT_EQ(l.cache_read_tokens, 2);
  EXPECT_EQ(l.reasoning_tokens, 3);
  EXPECT_EQ(l.provider, "anthropic");
  EXPECT_EQ((*l.attributes)["iteration"], 1);
  EXPECT_TRUE(l.end_time);
  auto s = GetSpan(*db_, tool->id());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->status, "error");
  EXPECT_EQ(s->status_message, "mcp failed");

  // Changes after End/Finish stay in memory.
  tool->RecordError(Error::New("later"));
  EXPECT_EQ(GetSpan(*db_, tool->id())->status_message, "mcp failed");
  EXPECT_EQ(tool->Snapshot().status_message, "later");

  // Looking up one unknown or empty id is an error, but asking for the spans of an unknown trace
  // succeeds with an empty list.
  EXPECT_FALSE(GetTrace(*db_, "trace_missing").ok());
  EXPECT_FALSE(GetSpan(*db_, "").ok());
  auto none = GetSpansForTrace(*db_, "trace_missing");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Rows that start and end while their insert still waits for the writer are
// written once; what is stored is the same as when every change went to the
// database as it happened.
TEST_F(TracingTest, RowsWrittenOnceMatchRowsInsertedThenUpdated) {
  // Half a minute is far longer than the script takes, so in the run without flushes the inserts
  // are still waiting when the script ends.
  db::SetAsyncWindowForTesting(std::chrono::seconds(30));
  // The window is not tied to one database, so it would carry over into later tests. The
  // destructor puts 50 ms back, also when a failed ASSERT returns early.
  struct Restore {
    ~Restore() { db::SetAsyncWindowForTesting(std::chrono::milliseconds(50)); }
  } restore;
  struct Stored {
    std::vector<std::string> rows;
    uint64_t jobs = 0;
  };
  // Plays one fixed script on a fresh database and returns its rows and the number of write jobs
  // it took. With flush_each_step an insert is written before the next step, so later changes to
  // that row need jobs of their own; without it they are gathered into the waiting insert.
  auto run = [](bool flush_each_step) {
    auto db = test_support::NewSchemaDB();
    // Jobs used to set up the schema must not count, so the number is taken as a difference.
    const uint64_t jobs_before = db->stats().jobs;
    auto step = [&] {
      if (flush_each_step) {
        EXPECT_FALSE(db->Flush());
      }
    };
    auto trace = NewTrace("chat_request", "thread-1", db);
    step();
    trace->WithSource("webhook");
    step();
    trace->WithParent("trace_parent");
    auto root = trace->StartSpan("handle_chat", kSpanKindServer);
    step();
    auto llm = trace->StartSpan("llm_call_1", kSpanKindLLM);
    step();
    llm->WithProviderModel("anthropic", "claude")->WithTokenUsage(100, 20)->WithDetailedTokenUsage(1, 2, 3);
    llm->WithAttribute("iteration", 1)->RecordError(Error::New("overloaded"));
    llm->End();
    step();
    root->WithCategory(kCategoryChat)->WithThreadID("thread-9")->WithTaskID("task-1");
    root->End();
    trace->UpdateThreadID("thread-9");
    trace->Finish();
    Stored out;
    // Needed in both modes: the last changes have no step() after them, and the job count is read
    // next.
    EXPECT_FALSE(db->Flush());
    out.jobs = db->stats().jobs - jobs_before;
    // Every column but the ids, the durations and the row's own creation time.
    auto rows = db->QueryAll(
        "SELECT t.parent_trace_id, t.source, t.name, t.thread_id, t.service_name, t.start_time, t.end_time, "
        "t.duration_ms IS NOT NULL, t.status, t.root_span_id = s.id, t.span_count, t.error_count, t.metadata, "
        "s.parent_span_id, "
        "s.name, s.kind, s.start_time, s.end_time, s.duration_ms IS NOT NULL, s.status, s.status_message, s.category, "
        "s.thread_id, s.session_id, s.agent_id, s.attributes, s.input_data, s.output_data, s.token_usage_input, "
        "s.token_usage_output, s.cost_usd, s.cache_creation_tokens, s.cache_read_tokens, s.reasoning_tokens, "
        "s.provider, s.model, s.task_id FROM traces t JOIN spans s ON s.trace_id = t.id ORDER BY s.name");
    // The join gives one row per span, with the trace columns repeated. Ids differ between runs,
    // so SQL compares the root id instead of returning it: 1 for handle_chat, 0 for llm_call_1,
    // which is also their order by name.
    EXPECT_TRUE(rows.ok());
    for (const auto& r : *rows) {
      std::string line;
      // NULL is spelled out so that it can't pass for empty text: |NULL| against ||.
      for (size_t i = 0; i < r.size(); ++i) line += (r.IsNull(i) ? "NULL" : r.Text(i)) + "|";
      out.rows.push_back(line);
    }
    auto usage = db->QueryAll("SELECT * FROM span_usage_minutes");
    EXPECT_TRUE(usage.ok());
    for (const auto& r : *usage) {
      std::string line = "usage:";
      for (size_t i = 0; i < r.size(); ++i) line += (r.IsNull(i) ? "NULL" : r.Text(i)) + "|";
      out.rows.push_back(line);
    }
    return out;
  };
  // Times and durations differ between the runs: fix them before comparing.
  auto normalise = [](Stored s) {
    for (auto& line : s.rows) {
      // Dates with and without a time end up as the same mark: 2023-11-14T22:13:20.5Z, 2023-11-14
      // 22:13:20 and a bare 2023-11-14 all match.
      RE2::GlobalReplace(&line, R"(\d{4}-\d\d-\d\d([T ][0-9:.]+Z?)?)", "<time>");
    }
    return s.rows;
  };
  Stored as_they_happen = run(true);
  Stored at_once = run(false);
  ASSERT_EQ(as_they_happen.rows.size(), 2u + 1u) << "two spans and one usage minute";
  EXPECT_EQ(normalise(at_once), normalise(as_they_happen));
  // One insert per row instead of an insert and its updates.
  EXPECT_EQ(at_once.jobs, 3u);
  EXPECT_GT(as_they_happen.jobs, 3u);
}

TEST_F(TracingTest, TraceWithoutErrorsFinishesOkAndRootIsFirstSpan) {
  auto trace = NewTrace("chat_request", "th", db_);
  auto a = trace->StartSpan("a", kSpanKindServer);
  auto b = trace->StartSpan("b", kSpanKindLLM);
  b->RecordError(Error());  // no error: nothing
  a->End();
  b->End();
  trace->Finish();
  auto snap = trace->Snapshot();
  EXPECT_EQ(snap.status, "ok");
  EXPECT_EQ(snap.root_span_id, a->id());
  EXPECT_FALSE(trace->active());
  auto row = *db_->QueryRow("SELECT parent_trace_id, status FROM traces WHERE id = ?", {trace->id()});
  EXPECT_TRUE(row->IsNull(0));  // no parent: NULL, never empty text
  EXPECT_EQ(row->Text(1), "ok");
}

TEST_F(TracingTest, InMemoryTraceNeverTouchesTheDatabase) {
  auto trace = NewTrace("file_upload", "", nullptr);
  auto s = trace->StartSpan("json_upload", kSpanKindServer)->WithCategory(kCategoryFile);
  s->End();
  trace->Finish();
  // The fixture's database is open but was not given to the trace, so its tables must stay empty.
  EXPECT_EQ(Count("traces"), 0);
  EXPECT_EQ(Count("spans"), 0);
  EXPECT_EQ(trace->Snapshot().status, "ok");
}

TEST_F(TracingTest, SpanWithUnknownKindIsKeptInMemoryOnly) {
  auto trace = NewTrace("chat_request", "", db_);
  auto s = trace->StartSpan("weird", "banana");
  s->End();
  // The row is missing, yet the span ends ok and is counted: here memory and database differ by
  // one span.
  EXPECT_EQ(Count("spans"), 0);
  EXPECT_EQ(s->Snapshot().status, "ok");
  EXPECT_EQ(trace->Snapshot().span_count, 1);
}

TEST_F(TracingTest, ConcurrentSpansAndErrorsKeepCountsConsistent) {
  auto trace = NewTrace("chat_request", "", db_);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        auto s = trace->StartSpan("tool_x", kSpanKindTool);
        if ((i + j) % 3 == 0) s->RecordError(Error::New("x"));
        s->End();
      }
    });
  }
  // The threads are joined before Finish, so that no span can start or fail after the final counts
  // are stored.
  for (auto& t : ts) t.join();
  trace->Finish();
  auto t = GetTrace(*db_, trace->id());
  EXPECT_EQ(t->span_count, 80);
  EXPECT_EQ(Count("spans"), 80);
  int expected_errors = 0;
  // Repeats the condition the threads used. A thread has 4 hits when i is 0, 3 or 6 and 3 hits
  // otherwise: 3 * 4 + 5 * 3 = 27 errors among 80 spans.
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 10; ++j) expected_errors += (i + j) % 3 == 0;
  EXPECT_EQ(t->error_count, expected_errors);
}

TEST_F(TracingTest, ContextCarriesTraceAndSpan) {
  EXPECT_EQ(GetCurrentTrace(Context::Background()), nullptr);
  EXPECT_EQ(GetCurrentSpan(Context::Background()), nullptr);
  auto t1 = NewTrace("chat_request", "", nullptr);
  auto s1 = t1->StartSpan("handle_chat", kSpanKindServer);
  Context ctx = WithTraceAndSpan(Context::Background(), t1, s1);
  auto [child, cancel] = Context::WithCancel(ctx);
  // The cancellable context is derived from ctx and must hand on the very same trace and span.
  EXPECT_EQ(GetCurrentTrace(child), t1);
  EXPECT_EQ(GetCurrentSpan(child), s1);
  auto s2 = t1->StartSpan("llm_call_1", kSpanKindLLM);
  Context inner = SetCurrentSpan(child, s2);
  EXPECT_EQ(GetCurrentSpan(inner), s2);
  // Setting a span makes a new context and leaves its parent as it was: inner has s2, child still
  // has s1.
  EXPECT_EQ(GetCurrentSpan(child), s1);
  auto t2 = NewTrace("chat_request", "", nullptr);
  EXPECT_EQ(GetCurrentTrace(SetCurrentTrace(inner, t2)), t2);
  cancel();
}

TEST_F(TracingTest, JSONForms) {
  TraceRecord t;
  t.id = "trace_1";
  t.name = "chat_request";
  // This is 1700000000.5 seconds after the epoch; the fraction is written without trailing zeros,
  // as 20.5Z.
  t.start_time = Time::FromUnixNanos(1700000000500000000LL, false);
  // Unset fields such as the thread id and the end time are left out, but zero counts and the
  // empty metadata object are written.
  EXPECT_EQ(json::Marshal(TraceToJSON(t)),
            "{\"id\":\"trace_1\",\"source\":\"chat\",\"name\":\"chat_request\",\"service_name\":\"pemzor\","
            "\"start_time\":\"2023-11-14T22:13:20.5Z\",\"status\":\"unfinished\",\"span_count\":0,"
            "\"error_count\":0,\"metadata\":{}}");
  SpanRecord s;
  s.id = "span_1";
  s.trace_id = "trace_1";
  s.name = "llm_call_1";
  s.kind = "llm";
  s.start_time = t.start_time;
  s.attributes = nullptr;
  s.token_usage_output = 7;
  // Token counts that were not set are left out and the 7 is written. Null attributes appear as
  // null instead of being dropped.
  EXPECT_EQ(json::Marshal(SpanToJSON(s)),
            "{\"id\":\"span_1\",\"trace_id\":\"trace_1\",\"name\":\"llm_call_1\",\"kind\":\"llm\","
            "\"start_time\":\"2023-11-14T22:13:20.5Z\",\"status\":\"running\",\"attributes\":null,"
            "\"token_usage_output\":7}");
}

}  // namespace
}  // namespace tolvex::events
