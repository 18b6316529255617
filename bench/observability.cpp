// The read-only observability routes over a large database: 100,000 traces
// and 1,000,000 spans (ten per trace, half of them model calls, one trace a
// second over the last 28 hours), threads and messages for the activity
// summary. Built once per process in a temporary file. BM_SpanWrite measures
// what the span usage rollup costs the write path: spans started and ended
// through the tracer, with the rollup's triggers and without them, in
// transactions of 1,000 (as a batching writer commits them) and one by one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "events/tracing.h"
#include "observability/activity.h"
#include "observability/capability.h"
#include "migrations/schema.h"
#include "platform/db.h"
#include "platform/http.h"
#include "platform/timefmt.h"

namespace {

using namespace tolvex;

struct Fixture {
  std::string dir;
  std::shared_ptr<db::Database> db;
  http::Router router;

  Fixture() {
    dir = (std::filesystem::temp_directory_path() / ("tolvex-obs-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    db = *db::Database::Open(dir + "/app.db");
    (void)migrations::CreateSchema(*db);
    const Time now = Time::Now();
    (void)db->Transaction([&](db::Tx& tx) -> Error {
      for (int t = 0; t < 100000; ++t) {
        const std::string id = "trace-" + std::to_string(t);
        const std::string thread = "thread-" + std::to_string(t / 10);
        const std::string start = FormatStoredTime(now.Add(-std::chrono::seconds(100000 - t)));
        if (t % 10 == 0) {
          (void)tx.Exec("INSERT INTO threads (id, title, created_at, updated_at) VALUES (?, 'T', ?, ?)",
                        {thread, start, start});
          (void)tx.Exec(
              "INSERT INTO messages (id, thread_id, role, content, created_at) VALUES (?, ?, 'user', 'hi', ?)",
              {"m-" + id, thread, start});
        }
        (void)tx.Exec(
            "INSERT INTO traces (id, source, name, thread_id, start_time, end_time, duration_ms, status, span_count) "
            "VALUES (?, 'chat', 'chat_request', ?, ?, ?, ?, 'ok', 10)",
            {id, thread, start, start, int64_t{t % 1000}});
        for (int s = 0; s < 10; ++s) {
          (void)tx.Exec(
              "INSERT INTO spans (id, trace_id, parent_span_id, name, kind, start_time, status, token_usage_input, "
              "token_usage_output, thread_id) VALUES (?, ?, '', 'n', ?, ?, 'ok', ?, ?, ?)",
              {id + "-" + std::to_string(s), id, std::string(s % 2 ? "llm" : "tool"), start, int64_t{100}, int64_t{10},
               thread});
        }
      }
      return Error();
    });
    // The chat road's own schema step indexes messages by thread; the
    // activity summary's message counts per thread rely on it.
    auto by_thread = db->QueryRow(
        "SELECT 1 FROM pragma_index_list('messages') l JOIN pragma_index_info(l.name) i "
        "WHERE i.seqno = 0 AND i.name = 'thread_id'");
    if (by_thread.ok() && !by_thread->has_value()) {
      (void)db->Exec("CREATE INDEX bench_messages_thread ON messages(thread_id, created_at)");
    }
    observability::RegisterRoutes(router, db);
    router.Handle("/activity", observability::HandleActivity(db, "bench"));
  }
  ~Fixture() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void Get(benchmark::State& state, const char* path, const char* query) {
  auto& f = F();
  for (auto _ : state) {
    http::Request r;
    r.method = "GET";
    r.path = path;
    r.raw_query = query;
    http::RecordingWriter w;
    f.router.Serve(w, r);
    if (w.Status() != 200) state.SkipWithError("not 200");
    benchmark::DoNotOptimize(w.body().size());
  }
}

void BM_Traces100(benchmark::State& s) { Get(s, "/traces", "limit=100"); }
void BM_TracesGrouped100(benchmark::State& s) { Get(s, "/traces", "group_by=thread&limit=100"); }
void BM_UsageSummary(benchmark::State& s) { Get(s, "/usage", ""); }
void BM_UsageByDay(benchmark::State& s) { Get(s, "/usage", "group_by=day"); }
void BM_UsageByThread(benchmark::State& s) { Get(s, "/usage", "group_by=thread"); }
void BM_UsageLast6h(benchmark::State& s) {
  static const std::string q =
      "start_time=" + http::QueryEscape(FormatRFC3339(Time::Now().Add(-std::chrono::hours(6)))) + "&group_by=day";
  Get(s, "/usage", q.c_str());
}
void BM_Activity(benchmark::State& s) { Get(s, "/activity", "since=1h"); }
void BM_Activity24h(benchmark::State& s) { Get(s, "/activity", "since=24h"); }
void BM_TraceStats(benchmark::State& s) { Get(s, "/traces/stats", ""); }

BENCHMARK(BM_Traces100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TracesGrouped100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageByDay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageByThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageLast6h)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Activity)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Activity24h)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceStats)->Unit(benchmark::kMillisecond);

// range(0): rollup triggers kept (1) or dropped (0); range(1): spans per
// transaction (1: each statement commits on its own, as the tracer writes
// today).
void BM_SpanWrite(benchmark::State& state) {
  const bool rollup = state.range(0) == 1;
  const int batch = static_cast<int>(state.range(1));
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("tolvex-span-write-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(state.range(0)) + "-" + std::to_string(batch)))
          .string();
  std::filesystem::create_directories(dir);
  {
    auto db = *db::Database::Open(dir + "/app.db");
    (void)migrations::CreateSchema(*db);
    if (!rollup) {
      for (const char* t : {"insert", "update_old", "update_new", "delete"}) {
        (void)db->Exec(std::string("DROP TRIGGER span_usage_minutes_") + t);
      }
    }
    auto trace = events::NewTrace("chat_request", "thread-1", db);
    int64_t n = 0;
    auto write = [&] {
      auto span = trace->StartSpan("call", n % 2 ? "llm" : "tool");
      span->WithThreadID("thread-" + std::to_string(n / 100));
      if (n % 2) span->WithTokenUsage(100, 10)->WithDetailedTokenUsage(1, 2, 3);
      span->End();
      ++n;
    };
    for (auto _ : state) {
      if (batch == 1) {
        write();
        continue;
      }
      (void)db->Transaction([&](db::Tx&) -> Error {
        for (int i = 0; i < batch; ++i) write();
        return Error();
      });
    }
    state.SetItemsProcessed(n);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SpanWrite)->Args({0, 1000})->Args({1, 1000})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);

}  // namespace
