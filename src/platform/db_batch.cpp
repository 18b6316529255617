// A batch on the writer: its jobs run in one transaction on the write
// connection and committed (see db_writer.cpp for the queue the writer
// takes them from). Runs on the writer, under wmu.
#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "platform/db_internal.h"
#include "platform/log.h"

namespace tolvex::db {

namespace {

// A batch of rows alone commits once it has run this long: the rest run in
// the next batch, and a caller that comes meanwhile waits for a short commit.
constexpr auto kAsyncBatchRun = std::chrono::milliseconds(1);
// A transaction that bound at least this much text and blob data has the
// writer give its page cache back after the commit.
constexpr uint64_t kReleaseCacheAfterBytes = 4u << 20;

}  // namespace

// After a transaction that wrote large values (a long message), the
// writer's page cache holds their pages until later writes push them out;
// they are given back at once instead, so a large request does not keep
// them on top of its own peak. Ordinary commits keep their cache.
void Database::Impl::ReleaseCacheAfterLargeWrite(Conn& c) {
  if (c.bound_bytes >= kReleaseCacheAfterBytes) sqlite3_db_release_memory(c.db);
  c.bound_bytes = 0;
  int used = 0, high = 0;
  if (sqlite3_db_status(c.db, SQLITE_DBSTATUS_CACHE_USED, &used, &high, 0) == SQLITE_OK) {
    writer_cache_bytes.store(static_cast<uint64_t>(used), std::memory_order_relaxed);
  }
}

// True when the batch committed for callers, who are answered once the
// log is flushed (FlushLoop).
bool Database::Impl::RunBatch(std::vector<Job*>& batch) {
  std::lock_guard wl(wmu);
  HoldGuard hold(Held{this, writer.get(), 1, true});
  BatchRun b{batch};
  if (!BeginBatch(b) || !RunBatchJobs(b) || !CommitBatch(b)) return false;
  LogBatchSteps(b);
  return b.full && !memory;
}

bool Database::Impl::BeginBatch(BatchRun& b) {
  b.started = Clock::now();
  if (StepLog::Get()) b.use0 = StepLog::ThreadUse::Now();
  for (Job* j : b.batch) b.full = b.full || j->wait;
  // Only asynchronous rows: no flush here; the next commit a caller waits
  // on flushes them with its own, the log flusher beside the writer
  // flushes them when none came for kAsyncSyncEvery, and a writer that
  // falls idle flushes the log after that interval, so a power cut loses
  // no more than the rows of the last moments. Such a batch commits once
  // it has run for kAsyncBatchRun, so that a caller who comes meanwhile
  // waits for a short commit (RunJob gives way then).
  if (b.full) last_sync = b.started;
  cut_at = b.full ? Clock::time_point::max() : b.started + kAsyncBatchRun;
  doing.store(static_cast<int>(b.full ? Doing::kWaiting : Doing::kAsync), std::memory_order_relaxed);
  writer->bound_bytes = 0;
  // The files are judged first where the file lost its seal or another
  // program's checkpoint ran since the last look. Jobs queued before a
  // refusal are refused like later ones: what they would commit would be
  // kept nowhere.
  if (Error refused_now = guard->BeforeBatch()) {
    for (Job* j : b.batch) Fail(j, refused_now);
    return false;
  }
  auto begin = writer->Exec("BEGIN IMMEDIATE", {});
  if (!begin.ok()) {
    for (Job* j : b.batch) Fail(j, begin.error());
    return false;
  }
  // The write lock is held: a commit that will start the log over asks
  // first, while the old log still holds its copies.
  if (Error refused_now = guard->BeforeCommit()) {
    (void)writer->Exec("ROLLBACK", {});
    for (Job* j : b.batch) Fail(j, refused_now);
    return false;
  }
  return true;
}

// Runs one job of the batch; false when the batch ended (its jobs failed).
bool Database::Impl::RunOne(BatchRun& b, Job* j, bool yield, bool* complete) {
  *complete = RunJob(j, yield);
  if (!*complete) return true;
  n_jobs.fetch_add(1, std::memory_order_relaxed);
  b.in_tx.push_back(j);
  if (!sqlite3_get_autocommit(writer->db)) return true;
  // The transaction ended under us (a failure SQLite answers with a
  // rollback, or a body that committed or rolled back itself): the jobs
  // before this one are not known to be kept.
  const Error why = writer->LastError();
  Error lost = Error::WithCause("sql: transaction aborted: " + why.message(), why);
  for (Job* k : b.in_tx) {
    if (k != j) Fail(k, lost);
  }
  b.in_tx.clear();
  auto again = writer->Exec("BEGIN IMMEDIATE", {});
  if (again.ok()) return true;
  bool after = false;
  for (Job* k : b.batch) {
    if (after) Fail(k, again.error());
    if (k == j) after = true;
  }
  return false;
}

// Runs the batch's jobs. A batch of asynchronous rows alone gives way to
// callers that come to wait meanwhile: between two rows it takes them in
// (TakeWaitingInto) and commits at once, so a caller waits for one row
// rather than for hundreds; past cut_at it commits what ran and leaves the
// rest for the next batch. `batch` then holds the jobs it committed.
bool Database::Impl::RunBatchJobs(BatchRun& b) {
  for (size_t i = 0; i < b.batch.size(); ++i) {
    Job* j = b.batch[i];
    const size_t row0 = j->next_row;
    const int64_t written0 = j->written;
    bool complete = false;
    if (!RunOne(b, j, !b.full, &complete)) return false;
    if (b.full || (complete && i + 1 == b.batch.size())) continue;
    const size_t from = complete ? i + 1 : i;
    auto left_part_way = [&] {
      if (complete) return;
      b.partial = j;
      b.partial_row = row0;
      b.partial_written = written0;
    };
    std::vector<Job*> taken;
    if (TakeInDue() && TakeWaitingInto(b.batch, from, &taken)) {
      left_part_way();
      b.full = true;
      b.flush_after = true;
      doing.store(static_cast<int>(Doing::kWaiting), std::memory_order_relaxed);
      for (Job* w : taken) {
        b.batch.push_back(w);
        bool done = false;
        if (!RunOne(b, w, false, &done)) return false;
      }
      return true;
    }
    if (Clock::now() >= cut_at) {
      GiveBack(b.batch, from);
      left_part_way();
      return true;
    }
    if (!complete && !RunOne(b, j, false, &complete)) return false;  // the callers wait for the whole batch
  }
  return true;
}

bool Database::Impl::CommitBatch(BatchRun& b) {
  b.ran = Clock::now();
  b.frames0 = wal_frames.load(std::memory_order_relaxed);
  auto commit = writer->Exec("COMMIT", {});
  if (!commit.ok()) {
    if (!sqlite3_get_autocommit(writer->db)) (void)writer->Exec("ROLLBACK", {});
    // A commit that failed because the log went away, or was rewritten
    // under it, says so.
    Error lost = guard->Judge(Guard::Depth::kEveryFrame);
    for (Job* j : b.in_tx) Fail(j, lost ? lost : commit.error());
    if (b.partial) {
      // Its rows run so far were rolled back with the others: again.
      b.partial->next_row = b.partial_row;
      b.partial->written = b.partial_written;
    }
    return false;
  }
  b.committed_at = Clock::now();
  guard->AfterCommit(b.full);
  if (b.flush_after) last_sync = b.committed_at;
  n_commits.fetch_add(1, std::memory_order_relaxed);
  ReleaseCacheAfterLargeWrite(*writer);
  if (b.full && !memory) n_full.fetch_add(1, std::memory_order_relaxed);
  unsynced = !b.full && !memory;
  if (unsynced && b.committed_at - last_sync >= kAsyncSyncEvery) {
    // Rows keep coming without a caller that waits: flushed beside the
    // writer (CheckpointLoop).
    last_sync = b.committed_at;
    unsynced = false;
    std::lock_guard lk(ckpt_mu);
    sync_wanted = true;
    EnsureSideThread();
    ckpt_cv.notify_one();
  }
  return true;
}

void Database::Impl::Fail(Job* j, const Error& e) {
  j->exec = e;
  j->err = e;
  j->out.clear();
  j->written = 0;
}

// Runs a job in the batch's transaction. With `yield`, an asynchronous job
// stops between two rows once a caller waits (false: rows are left, from
// j->next_row on).
bool Database::Impl::RunJob(Job* j, bool yield) {
  Conn& c = *writer;
  if (j->kind == Job::Kind::kAsync) {
    const size_t first = j->next_row;
    auto give_way = [&] { return yield && j->next_row > first && (TakeInDue() || Clock::now() >= cut_at); };
    auto failed = [&](const Error& e) {
      if (async_errors++ % 1000 == 0) {
        log::Printf("⚠️ Database write failed ({} so far): {}", async_errors, e.message());
      }
    };
    std::string_view tail;
    auto lease = c.Prepare(j->own_sql, &tail);
    if (lease.ok() && lease->stmt && tail.empty()) {
      // One statement: prepared once, bound and stepped per row.
      sqlite3_stmt* stmt = lease->stmt;
      for (; j->next_row < j->rows.size(); ++j->next_row) {
        if (give_way()) return false;
        const auto& row = j->rows[j->next_row];
        size_t next = 0;
        Error e = c.Bind(stmt, row, &next, true);
        if (!e) {
          int rc;
          while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
          }
          if (rc != SQLITE_DONE) e = c.LastError();
        }
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (e) {
          failed(e);
        } else {
          ++j->written;
        }
      }
      return true;
    }
    if (lease.ok()) lease->Release();
    for (; j->next_row < j->rows.size(); ++j->next_row) {
      if (give_way()) return false;
      auto r = c.Exec(j->own_sql, j->rows[j->next_row]);
      if (r.ok()) {
        ++j->written;
      } else {
        failed(r.error());
      }
    }
    return true;
  }
  (void)c.Exec("SAVEPOINT tolvex_job", {});
  bool failed = false;
  switch (j->kind) {
    case Job::Kind::kExec:
      j->exec = c.Exec(j->sql, *j->args);
      failed = !j->exec.ok();
      break;
    case Job::Kind::kQuery:
      j->err = c.Query(j->sql, *j->args, [&](const Row& r) {
        j->out.push_back(r);
        return true;
      });
      failed = static_cast<bool>(j->err);
      break;
    case Job::Kind::kTx: {
      Tx tx(self);
      try {
        j->err = (*j->fn)(tx);
      } catch (...) {
        j->exc = std::current_exception();
      }
      failed = j->err || j->exc;
      break;
    }
    case Job::Kind::kAsync:
      break;
  }
  if (sqlite3_get_autocommit(c.db)) return true;  // handled by RunBatch
  if (failed) (void)c.Exec("ROLLBACK TO tolvex_job", {});
  (void)c.Exec("RELEASE tolvex_job", {});
  return true;
}

}  // namespace tolvex::db
