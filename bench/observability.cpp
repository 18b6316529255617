// The read-only observability routes over a large database: 100,000 traces
// and 1,000,000 spans (ten per trace, half of them model calls), threads and
// messages for the activity summary. Built once per process in a temporary
// file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "handlers/activity/activity.h"
#include "handlers/observability/observability.h"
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
          (void)tx.Exec("INSERT INTO messages (id, thread_id, role, content, created_at) VALUES (?, ?, 'user', 'hi', ?)",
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
              {id + "-" + std::to_string(s), id, std::string(s % 2 ? "llm" : "tool"), start, int64_t{100},
               int64_t{10}, thread});
        }
      }
      return Error();
    });
    handlers::observability::RegisterRoutes(router, db);
    router.Handle("/activity", handlers::activity::HandleActivity(db, "bench"));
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
void BM_UsageSummary(benchmark::State& s) { Get(s, "/usage", ""); }
void BM_UsageByDay(benchmark::State& s) { Get(s, "/usage", "group_by=day"); }
void BM_Activity(benchmark::State& s) { Get(s, "/activity", "since=1h"); }
void BM_TraceStats(benchmark::State& s) { Get(s, "/traces/stats", ""); }

BENCHMARK(BM_Traces100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageSummary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageByDay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Activity)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TraceStats)->Unit(benchmark::kMillisecond);

}  // namespace
