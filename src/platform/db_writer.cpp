// The writer: the queue of jobs, the batches it takes from it, and their
// run and commit on the write connection (see db.h for what callers see).
//
// Concurrency: one thread, the writer (Run), runs every batch, holding wmu
// while it does. Impl::mu guards the queue, the sequence numbers and the
// batching state (async_rows_queued, first_async, flush_to, the per-table
// last writes); the writer holds it while it waits for work, takes a
// batch, takes callers into a running batch, gives jobs back and marks a
// batch committed, never while a statement runs. Any thread submits jobs
// (Submit, Replace) and waits under mu on done_cv (a commit: Submit,
// Barrier, Flush) or room_cv (WaitForBacklog). A waiting job lives on its
// caller's stack and belongs to the writer (or the log flusher that
// answers it) until `done` is set under mu. An asynchronous job belongs to
// the queue once submitted (ReplacePending changes it there, under mu) and
// is freed by the writer after its commit (FreeSpent). waiting_now,
// committed_seen and last_async are read without the lock where a hint is
// enough (a batch between two rows, a reader's barrier), and checked again
// under mu before anything is taken or waited for.
#include "platform/db_internal.h"

#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/log.h"

namespace tolvex::db {

namespace {

// Asynchronous rows wait at most this long, or until this many are queued,
// before the writer commits them.
constexpr auto kAsyncWindow = std::chrono::milliseconds(50);
std::atomic<int64_t> g_async_window_ms{kAsyncWindow.count()};
std::chrono::milliseconds AsyncWindow() { return std::chrono::milliseconds(g_async_window_ms.load()); }
constexpr size_t kAsyncRowsPerCommit = 1000;
// A batch of due rows that callers were let ahead of runs this long before
// it takes in callers that queued meanwhile.
constexpr auto kAsyncRunBeforeTakeIn = std::chrono::microseconds(500);
// The writer frees committed asynchronous jobs between callers (FreeSpent),
// this many rows at a time, and all of them once they hold more than
// kSpentRowsKept rows (under steady load callers nearly always wait).
constexpr size_t kFreeRowsStep = 32;
constexpr size_t kSpentRowsKept = 2000;

bool SkipWord(std::string_view& s, std::string_view word) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (s.size() - i < word.size() || !IEquals(s.substr(i, word.size()), word)) return false;
  size_t j = i + word.size();
  if (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) return false;
  s.remove_prefix(j);
  return true;
}

std::string NextName(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i < s.size() && (s[i] == '"' || s[i] == '`' || s[i] == '[')) {
    char close = s[i] == '[' ? ']' : s[i];
    size_t end = s.find(close, i + 1);
    if (end == std::string_view::npos) return "";
    return std::string(s.substr(i + 1, end - i - 1));
  }
  size_t j = i;
  while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '.')) ++j;
  std::string name(s.substr(i, j - i));
  if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The table a write statement changes ("INSERT [OR x] INTO t", "REPLACE
// INTO t", "UPDATE [OR x] t", "DELETE FROM t"), lower-case; "" when the text
// is anything else.
std::string WrittenTable(std::string_view sql) {
  std::string_view s = sql;
  auto skip_or = [&] {
    std::string_view t = s;
    if (SkipWord(t, "OR")) {
      for (auto w : {"ROLLBACK", "ABORT", "REPLACE", "FAIL", "IGNORE"}) {
        if (SkipWord(t, w)) {
          s = t;
          return;
        }
      }
    }
  };
  if (SkipWord(s, "INSERT")) {
    skip_or();
    if (!SkipWord(s, "INTO")) return "";
  } else if (SkipWord(s, "REPLACE")) {
    if (!SkipWord(s, "INTO")) return "";
  } else if (SkipWord(s, "UPDATE")) {
    skip_or();
  } else if (SkipWord(s, "DELETE")) {
    if (!SkipWord(s, "FROM")) return "";
  } else {
    return "";
  }
  return NextName(s);
}

}  // namespace

Error Database::Impl::Submit(Job* job, uint64_t* seq) {
  if (guard->active()) return guard->error();
  std::unique_lock lk(mu);
  if (closed) return Closed();
  job->seq = ++enqueued;
  if (seq) *seq = job->seq;
  queue.push_back(job);
  if (job->wait) {
    ++waiting_queued;
    waiting_now.store(waiting_queued, std::memory_order_relaxed);
    if (StepLog::Get()) {
      job->queued_at = Clock::now();
      job->writer_doing = doing.load(std::memory_order_relaxed);
    }
  } else {
    if (job->replaceable) replaceable[job->seq] = job;
    if (async_rows_queued == 0) first_async = Clock::now();
    async_rows_queued += job->rows.size();
    job->table = WrittenTable(job->own_sql);
    async_tables[job->table] = job->seq;
    last_async.store(job->seq, std::memory_order_release);
  }
  // A writer that already waits out the window of queued asynchronous
  // rows needs no wake-up for one more of them.
  if (job->wait || queue.size() == 1 || async_rows_queued >= kAsyncRowsPerCommit) work_cv.notify_one();
  if (job->wait) done_cv.wait(lk, [&] { return job->done; });
  return Error();
}

// Waits until every asynchronous write queued before now to one of
// `tables` (every table when null) is committed.
void Database::Impl::Barrier(const Tables* tables) {
  uint64_t last = last_async.load(std::memory_order_acquire);
  if (last == 0 || last <= committed_seen.load(std::memory_order_acquire)) return;
  std::unique_lock lk(mu);
  uint64_t target = 0;
  if (!tables) {
    target = last;
  } else {
    auto any = async_tables.find("");
    if (any != async_tables.end()) target = any->second;
    for (const auto& t : *tables) {
      auto it = async_tables.find(t);
      if (it != async_tables.end()) target = std::max(target, it->second);
    }
  }
  if (target <= committed) return;
  flush_to = std::max(flush_to, target);
  work_cv.notify_one();
  done_cv.wait(lk, [&] { return committed >= target || closed; });
}

Error Database::Impl::Flush() {
  if (HeldWriter()) return Error();  // on the writer: nothing to wait for
  std::unique_lock lk(mu);
  if (closed) return Error();
  uint64_t target = enqueued;
  if (target <= committed) return Error();
  flush_to = std::max(flush_to, target);
  work_cv.notify_one();
  done_cv.wait(lk, [&] { return committed >= target || closed; });
  return Error();
}

void Database::Impl::Run() {
  writer_id = std::this_thread::get_id();
  std::vector<Job*> batch;
  for (;;) {
    {
      std::unique_lock lk(mu);
      for (;;) {
        if (queue.empty()) {
          if (stopping) {
            FreeSpent(true);
            flusher_stop = true;  // it answers the callers left first
            flush_cv.notify_one();
            closed = true;
            closed_flag = true;
            done_cv.notify_all();
            room_cv.notify_all();
            return;
          }
          if (unsynced) {
            // Rows committed without a flush are made durable once the
            // writer has been idle for the flush interval.
            auto due = last_sync + kAsyncSyncEvery;
            if (Clock::now() < due) {
              work_cv.wait_until(lk, due);
              continue;
            }
            lk.unlock();
            doing.store(static_cast<int>(Doing::kLogSync), std::memory_order_relaxed);
            SyncLog();
            doing.store(static_cast<int>(Doing::kIdle), std::memory_order_relaxed);
            lk.lock();
            continue;
          }
          if (trim_wanted) {
            // Idle read connections above the floor are closed when due.
            auto due = NextReaderTrim();
            if (!due) {
              trim_wanted = false;
            } else if (Clock::now() < *due) {
              work_cv.wait_until(lk, *due);
            } else {
              lk.unlock();
              TrimReaders();
              lk.lock();
            }
            continue;
          }
          if (!spent.empty()) {
            lk.unlock();
            FreeSpent(false);
            lk.lock();
            continue;
          }
          work_cv.wait(lk);
          continue;
        }
        if (WorkDue()) break;
        work_cv.wait_until(lk, first_async + AsyncWindow());
      }
      TakeBatch(&batch);
    }
    const bool flush = RunBatch(batch);
    doing.store(static_cast<int>(Doing::kIdle), std::memory_order_relaxed);
    std::vector<Job*> finished_async;
    // Callers of this batch that the writer answers after flushing the
    // log itself: when it has nothing it would start on now (no caller
    // waits, no rows are due), handing the flush over would only add a
    // thread's wake-up to their wait. Not while a checkpoint writes beside
    // it: a flush then shares the disk with the checkpoint's pages (at
    // four clients, 0.9 ms at the median and 2.2 ms at the 90th
    // percentile, against 0.6 and 1.5 ms without), and callers who come
    // meanwhile would queue behind it. A log in memory (tmpfs) is always
    // flushed here: its flush writes nothing.
    std::vector<Job*> flush_here;
    {
      std::lock_guard lk(mu);
      // Every job before the oldest one still queued is done (the queue
      // stays in order, also when a batch gave rows back to it).
      uint64_t last = queue.empty() ? enqueued : queue.front()->seq - 1;
      committed = last;
      committed_seen.store(last, std::memory_order_release);
      const bool hand_over =
          flush && !FlushCostsNothing() && (WorkDue() || ckpt_running.load(std::memory_order_relaxed));
      for (Job* j : batch) {
        if (!j->wait) {
          finished_async.push_back(j);
        } else if (hand_over) {
          unflushed.push_back(j);
        } else if (flush) {
          flush_here.push_back(j);
        } else {
          j->done = true;  // the caller owns it from here on
        }
      }
      if (hand_over) {
        if (!flusher.joinable()) flusher = std::thread([this] { FlushLoop(); });
        flush_cv.notify_one();
      }
    }
    if (!flush_here.empty()) {
      doing.store(static_cast<int>(Doing::kLogSync), std::memory_order_relaxed);
      FlushAndAnswer(flush_here, "writer");
      doing.store(static_cast<int>(Doing::kIdle), std::memory_order_relaxed);
    } else {
      done_cv.notify_all();
    }
    const bool callers = finished_async.size() < batch.size();
    batch.clear();
    if (!finished_async.empty()) {
      // A statement issued from a callback runs here, on the connection.
      std::lock_guard wl(wmu);
      HoldGuard hold(Held{this, writer.get(), 1, true});
      for (Job* j : finished_async) {
        if (j->on_done) j->on_done(j->written);
        spent_rows += j->rows.size();
        spent.push_back(j);
      }
    }
    MaybeCheckpoint();
    FreeSpent(spent_rows > kSpentRowsKept);
    // After a batch of asynchronous rows alone, with no caller waiting,
    // the writer offers its CPU to the threads ready to run beside it:
    // such batches follow each other for milliseconds when rows have
    // piled up, and the scheduler would let a request's thread woken on
    // this CPU wait behind all of them (with one client on two CPUs, the
    // slowest 1 % of chats waited 4 to 6 ms so, the other CPU often
    // idle). Batches that answer callers go on at once.
    if (!callers && waiting_now.load(std::memory_order_relaxed) == 0) ::sched_yield();
  }
}

// Under mu: the writer has work it would start on at once rather than
// wait out the window of queued asynchronous rows.
bool Database::Impl::WorkDue() const {
  if (queue.empty()) return false;
  return stopping || waiting_queued > 0 || flush_to > committed || async_rows_queued >= kAsyncRowsPerCommit ||
         Clock::now() >= first_async + AsyncWindow();
}

// Frees the committed asynchronous jobs (their rows: a batch's worth took
// the writer half a millisecond and more), between callers: it stops when
// one waits, unless `all`.
void Database::Impl::FreeSpent(bool all) {
  auto caller_waits = [&] { return !all && waiting_now.load(std::memory_order_relaxed) > 0; };
  while (!spent.empty()) {
    if (caller_waits()) return;
    Job* j = spent.front();
    // A large job part by part, so that a caller who comes meanwhile
    // waits for a few rows at most.
    while (j->rows.size() > kFreeRowsStep) {
      j->rows.resize(j->rows.size() - kFreeRowsStep);
      spent_rows -= kFreeRowsStep;
      if (caller_waits()) return;
    }
    spent_rows -= j->rows.size();
    spent.pop_front();
    delete j;
  }
}

// Moves the jobs to run now from the queue into `batch` (under mu).
// Waiting callers do not wait for queued asynchronous rows when every
// waiting job declared tables none of those rows writes: their batch is
// cut without the rows, which run next in their own batch. Rows that are
// due (their window passed or a commit's worth queued) are not passed
// over twice in a row: after one such cut the next batch is those rows,
// and the callers that queued meanwhile are taken into it once it has run
// for kAsyncRunBeforeTakeIn (RunBatch), so the rows keep moving however
// many callers come.
void Database::Impl::TakeBatch(std::vector<Job*>* batch) {
  batch->clear();
  take_in_after = Clock::time_point{};
  const bool due = async_rows_queued >= kAsyncRowsPerCommit || Clock::now() >= first_async + AsyncWindow();
  const bool apart =
      !stopping && waiting_queued > 0 && flush_to <= committed && async_rows_queued > 0 && WaitersApart();
  if (apart && due && passed_over_due) {
    // The due rows first; the callers stay queued for TakeWaitingInto.
    passed_over_due = false;
    std::vector<Job*> waiters;  // among the jobs looked at
    size_t looked = 0, rows = 0;
    for (; looked < queue.size() && rows < kAsyncRowsPerCommit; ++looked) {
      Job* j = queue[looked];
      if (j->wait) {
        waiters.push_back(j);
      } else {
        batch->push_back(j);
        rows += RowsLeft(j);
      }
    }
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(looked));
    queue.insert(queue.begin(), waiters.begin(), waiters.end());
    TookAsyncRows(rows);
    take_in_after = Clock::now() + kAsyncRunBeforeTakeIn;
  } else {
    passed_over_due = apart && due;
    if (!apart) {
      TakePrefix(batch);
    } else {
      TakeWaiters(batch);
    }
    waiting_queued = 0;
    waiting_now.store(0, std::memory_order_relaxed);
  }
  if (!replaceable.empty()) {
    for (Job* j : *batch) {
      if (j->replaceable) replaceable.erase(j->seq);
    }
  }
}

size_t Database::Impl::RowsLeft(const Job* j) { return j->wait ? 0 : j->rows.size() - j->next_row; }

// Under mu: `rows` queued asynchronous rows went into a batch; those left
// have waited their window already.
void Database::Impl::TookAsyncRows(size_t rows) {
  async_rows_queued -= std::min(rows, async_rows_queued);
  if (async_rows_queued > 0) first_async = Clock::time_point{};
  if (backlog_waiters > 0) room_cv.notify_all();
}

Error Database::Impl::WaitForBacklog(const Context& ctx, size_t rows) {
  if (HeldWriter()) return Error();  // the writer cannot wait for itself
  {
    std::lock_guard lk(mu);
    if (async_rows_queued <= rows) return Error();
  }
  // The context's end wakes the wait (registered before taking mu: an
  // ended context runs it at once).
  DoneCallback wake(ctx, [this] {
    std::lock_guard lk(mu);
    room_cv.notify_all();
  });
  std::unique_lock lk(mu);
  ++backlog_waiters;
  room_cv.wait(lk, [&] { return async_rows_queued <= rows || closed || ctx.Done(); });
  --backlog_waiters;
  return ctx.Err();
}

// Under mu: the queue's jobs up to its last waiting one, then asynchronous
// rows up to a commit's worth. A batch never holds the whole of a long
// backlog: a batch of rows that commits after kAsyncBatchRun gives the
// rest back to the queue, and with tens of thousands queued, taking and
// giving them all back for every millisecond of rows made the writer fall
// further behind the more rows waited.
void Database::Impl::TakePrefix(std::vector<Job*>* batch) {
  size_t end = 0;
  if (waiting_queued > 0) {
    for (size_t i = queue.size(); i-- > 0;) {
      if (queue[i]->wait) {
        end = i + 1;
        break;
      }
    }
  }
  size_t rows = 0;
  for (size_t i = 0; i < end; ++i) rows += RowsLeft(queue[i]);
  for (size_t extra = 0; end < queue.size() && extra < kAsyncRowsPerCommit; ++end) {
    const size_t r = RowsLeft(queue[end]);
    extra += r;
    rows += r;
  }
  batch->assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(end));
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(end));
  TookAsyncRows(rows);
}

bool Database::Impl::Replace(uint64_t seq, std::string_view sql, std::vector<Value>&& args) {
  std::lock_guard lk(mu);
  auto it = replaceable.find(seq);
  if (it == replaceable.end()) return false;
  Job* j = it->second;
  j->own_sql.assign(sql.data(), sql.size());
  j->rows.assign(1, std::move(args));
  j->table = WrittenTable(j->own_sql);
  auto& last = async_tables[j->table];
  last = std::max(last, seq);
  return true;
}

// Moves the callers waiting in the queue into the running batch of
// asynchronous rows, which then commits for them (under the writer): the
// batch's jobs from `from` on go back to the front of the queue, to run
// next. Only when no waiting job touches a table that those or the queued
// asynchronous jobs write (as in TakeBatch); false when nothing was moved.
bool Database::Impl::TakeWaitingInto(std::vector<Job*>& batch, size_t from, std::vector<Job*>* taken) {
  std::lock_guard lk(mu);
  if (waiting_queued == 0 || !WaitersApart()) return false;
  TakeWaiters(taken);
  GiveBackLocked(batch, from);
  waiting_queued = 0;
  waiting_now.store(0, std::memory_order_relaxed);
  return true;
}

// Under mu: asynchronous rows not committed yet (queued, or in the running
// batch) write table `t` ("" stands for tables unknown).
bool Database::Impl::UncommittedRowsWrite(const std::string& t) const {
  auto it = async_tables.find(t);
  return it != async_tables.end() && it->second > committed;
}

// Under mu: every waiting job in the queue declared its tables, and no
// asynchronous rows not committed yet write one of them or a table
// unknown. It looks at the waiting jobs only (from the back of the queue,
// where they are): a pass over every queued row for each batch, with tens
// of thousands queued, kept the writer behind them.
bool Database::Impl::WaitersApart() const {
  if (UncommittedRowsWrite("")) return false;
  size_t seen = 0;
  for (auto it = queue.rbegin(); it != queue.rend() && seen < waiting_queued; ++it) {
    const Job* j = *it;
    if (!j->wait) continue;
    ++seen;
    if (!j->tables) return false;
    for (const auto& t : *j->tables) {
      if (UncommittedRowsWrite(t)) return false;
    }
  }
  return true;
}

// Under mu: moves the waiting jobs from the queue into *out, in their
// order; the rest stay as they are.
void Database::Impl::TakeWaiters(std::vector<Job*>* out) {
  std::vector<size_t> at;  // from the back
  for (size_t i = queue.size(); i-- > 0 && at.size() < waiting_queued;) {
    if (queue[i]->wait) at.push_back(i);
  }
  for (auto it = at.rbegin(); it != at.rend(); ++it) out->push_back(queue[*it]);
  for (size_t i : at) queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
}

// Puts the batch's jobs from `from` on back at the front of the queue, to
// run next (their rows have waited their window already).
void Database::Impl::GiveBack(std::vector<Job*>& batch, size_t from) {
  std::lock_guard lk(mu);
  GiveBackLocked(batch, from);
}

void Database::Impl::GiveBackLocked(std::vector<Job*>& batch, size_t from) {
  size_t rows = 0;
  for (size_t i = from; i < batch.size(); ++i) rows += RowsLeft(batch[i]);
  n_requeued.fetch_add(batch.size() - from, std::memory_order_relaxed);
  queue.insert(queue.begin(), batch.begin() + static_cast<std::ptrdiff_t>(from), batch.end());
  batch.resize(from);
  if (rows > 0) {
    first_async = Clock::time_point{};
    async_rows_queued += rows;
  }
}

// A caller waits, and the running batch of rows may take it in.
bool Database::Impl::TakeInDue() const {
  return waiting_now.load(std::memory_order_relaxed) > 0 &&
         (take_in_after == Clock::time_point{} || Clock::now() >= take_in_after);
}

void SetAsyncWindowForTesting(std::chrono::milliseconds window) { g_async_window_ms = window.count(); }

}  // namespace tolvex::db
