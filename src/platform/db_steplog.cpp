// Step log of the writer (TOLVEX_DB_STEPS=<file>): for every caller that
// waited on a commit, when it was queued, what the writer was doing then,
// how long it queued, ran and committed, and when it was answered (after
// its log flush); and every checkpoint and log flush with its span. Times
// are CLOCK_MONOTONIC microseconds. Off (no file) it costs one test of a
// null pointer per batch.
//
// Concurrency: the log is opened once, on first use from any thread; its
// lines come from the writer, the log flusher and the checkpointer, each
// written and flushed whole under the log's own mutex. A batch's lines are
// written by the writer after the commit, from what the batch recorded.
#include "platform/db_internal.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tolvex::db {

namespace internal {

const char* DoingName(int d) {
  switch (static_cast<Doing>(d)) {
    case Doing::kIdle:
      return "idle";
    case Doing::kAsync:
      return "async";
    case Doing::kWaiting:
      return "waiting";
    case Doing::kCheckpoint:
      return "checkpoint";
    case Doing::kLogSync:
      return "logsync";
  }
  return "?";
}

StepLog* StepLog::Get() {
  static StepLog* log = []() -> StepLog* {
    const char* path = std::getenv("TOLVEX_DB_STEPS");
    if (!path || !*path) return nullptr;
    auto* l = new StepLog();
    l->f = std::fopen(path, "a");
    if (!l->f) {
      delete l;
      return nullptr;
    }
    return l;
  }();
  return log;
}

StepLog::ThreadUse StepLog::ThreadUse::Now() {
  ThreadUse u;
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  u.cpu_us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  rusage ru{};
  if (::getrusage(RUSAGE_THREAD, &ru) == 0) {
    u.ivcsw = ru.ru_nivcsw;
    u.minflt = ru.ru_minflt;
  }
  return u;
}

}  // namespace internal

void Database::Impl::LogBatchSteps(const BatchRun& b) {
  StepLog* steps = StepLog::Get();
  if (!steps) return;
  const StepLog::ThreadUse use = StepLog::ThreadUse::Now();
  const int frames_now = wal_frames.load(std::memory_order_relaxed);
  const int frames = frames_now >= b.frames0 ? frames_now - b.frames0 : frames_now;
  auto us = [](Clock::time_point t) { return static_cast<long long>(StepLog::Us(t)); };
  size_t rows = 0;
  for (const Job* j : b.batch) rows += j->wait ? 0 : j->rows.size();
  if (!b.full) {
    steps->Line("async t=%lld rows=%zu run_us=%lld commit_us=%lld cpu_us=%lld frames=%d\n", us(b.started), rows,
                us(b.ran) - us(b.started), us(b.committed_at) - us(b.ran),
                static_cast<long long>(use.cpu_us - b.use0.cpu_us), frames);
  }
  for (const Job* j : b.batch) {
    if (!j->wait) continue;
    steps->Line(
        "wait t=%lld total_us=%lld queued_us=%lld behind=%s run_us=%lld commit_us=%lld async_rows=%zu "
        "taken_in=%d cpu_us=%lld ivcsw=%ld minflt=%ld jobs=%zu frames=%d\n",
        us(j->queued_at), us(b.committed_at) - us(j->queued_at), std::max(0LL, us(b.started) - us(j->queued_at)),
        DoingName(j->writer_doing), us(b.ran) - us(b.started), us(b.committed_at) - us(b.ran), rows,
        b.flush_after ? 1 : 0, static_cast<long long>(use.cpu_us - b.use0.cpu_us), use.ivcsw - b.use0.ivcsw,
        use.minflt - b.use0.minflt, b.batch.size(), frames);
  }
}

}  // namespace tolvex::db
