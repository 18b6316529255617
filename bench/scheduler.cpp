// Scheduler tick: the due-task check over 10,000 stored tasks of which 10
// are due (the rest pending in the future, in several stored time forms, or
// finished). Reports the time of one tick's check.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>

#include "migrations/schema.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "scheduler/scheduler.h"
#include "tasks/store_util.h"

namespace {

using namespace tolvex;
namespace fs = std::filesystem;

// Changes only the offset the time is written with: the instant stays the same, while the text
// shows another local clock.
std::string InZone(const Time& t, int offset) {
  Time z = t;
  z.utc_offset_seconds = offset;
  return FormatRFC3339(z);
}

void Fill(db::Database& db, int total, int due) {
  // One base time for all rows, so their distances from each other don't depend on how long the
  // inserts take.
  Time now = Time::Now();
  (void)db.Transaction([&](db::Tx& tx) -> Error {
    for (int i = 0; i < total; ++i) {
      std::string id = "task_b" + std::to_string(i);
      std::string status = "pending";
      db::Value exec = db::Null{}, next = db::Null{};
      if (i < due) {
        // Due 5 + i minutes ago, at offsets of 0, 1 or 2 hours. For i = 1 that is 6 minutes ago at
        // +01:00, whose clock text reads 54 minutes ahead of UTC now, so comparing the texts alone
        // would misjudge it.
        exec = InZone(now.Add(-std::chrono::minutes(5 + i)), (i % 3) * 3600);
      } else if (i % 4 == 0) {
        // The time is past here too, so only the status keeps these rows from being due.
        status = "completed";
        exec = InZone(now.Add(-std::chrono::hours(1 + i % 100)), 0);
      } else if (i % 4 == 1) {
        // Leaves execute_at null and sets only next_run, at +05:30.
        next = InZone(now.Add(std::chrono::hours(1 + i % 500)), 19800);
      } else {
        // The nearest of these lies 12 minutes ahead (i = 2 with no due tasks), which bounds how
        // long the due count holds.
        exec = FormatStoredTime(now.Add(std::chrono::minutes(10 + i)));
      }
      auto r = tx.Exec(
          "INSERT INTO tasks (id, title, description, type, status, priority, execute_at, next_run, source) "
          "VALUES (?, ?, 'bench', 'once', ?, 5, ?, ?, 'local')",
          {db::V(id), db::V("Task " + std::to_string(i)), db::V(status), exec, next});
      if (!r.ok()) return r.error();
    }
    return Error();
  });
}

void BM_SchedulerTick(benchmark::State& state) {
  log::SetSinkForTesting([](std::string_view) {});
  const int total = static_cast<int>(state.range(0));
  const int due = static_cast<int>(state.range(1));
  // Repeated runs in one process share this path, so each has to start after the previous folder
  // was removed.
  fs::path dir = fs::temp_directory_path() / ("tolvex_bench_sched_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    auto opened = migrations::InitDBAt((dir / "app.db").string());
    if (!opened.ok()) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    auto db = *opened;
    Fill(*db, total, due);
    scheduler::Scheduler sched(scheduler::Settings{true, "1h", 100}, nullptr);
    sched.SetDatabase(db);
    auto n = tasks::CountDueTasks(*db);
    // Confirms the seeded mix before anything is timed.
    if (!n.ok() || *n != due) {
      state.SkipWithError("unexpected due count");
      return;
    }
    for (auto _ : state) {
      // Keeps the compiler from discarding the unused result.
      benchmark::DoNotOptimize(sched.HasPendingTasks());
    }
    state.counters["tasks"] = total;
    state.counters["due"] = due;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  log::SetSinkForTesting(nullptr);
}
BENCHMARK(BM_SchedulerTick)->Args({10000, 10})->Args({10000, 0})->Unit(benchmark::kMicrosecond);

}  // namespace
