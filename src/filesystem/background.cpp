// The file store's background workers: the queue that runs the ingestion
// callbacks one after the other (WorkQueue), and the access counts of files,
// written in batches (AccessTracker).
#include <exception>

#include "filesystem/manager.h"
#include "platform/db_dropped.h"
#include "platform/log.h"
#include "platform/refused_write.h"

namespace tolvex::filesystem {

// ---- background work ------------------------------------------------------------

WorkQueue::~WorkQueue() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set under mu_, so the worker cannot test its condition, miss the flag and then sleep through
    // the notify.
    stop_ = true;
  }
  cv_.notify_all();
  // The worker returns only once jobs_ is empty, so jobs already queued still run before the join
  // ends.
  if (worker_.joinable()) worker_.join();
}

void WorkQueue::Post(std::function<void()> job) {
  std::lock_guard<std::mutex> lk(mu_);
  if (stop_) return;
  jobs_.push_back(std::move(job));
  // The thread starts with the first job; its Run waits for mu_ until this call releases it.
  if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
  cv_.notify_all();
}

void WorkQueue::Drain() {
  std::unique_lock<std::mutex> lk(mu_);
  // running_ covers a job already popped but still executing; with jobs_ alone Drain would return
  // too early. A job must not call Drain, as it would wait for itself.
  cv_.wait(lk, [&] { return jobs_.empty() && running_ == 0; });
}

void WorkQueue::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping with nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    // Unlocked so that a job may itself Post, and others may queue work meanwhile.
    lk.unlock();
    // An exception leaving the thread's function would end the process.
    try {
      job();
    } catch (const std::exception& e) {
      log::Printf("file store background job failed: {}", e.what());
    } catch (...) {
      log::Printf("file store background job failed");
    }
    lk.lock();
    --running_;
    cv_.notify_all();
  }
}

// ---- access tracking ------------------------------------------------------------------

AccessTracker::AccessTracker(std::shared_ptr<db::Database> db, std::chrono::milliseconds delay)
    : db_(std::move(db)), delay_(delay) {}

AccessTracker::~AccessTracker() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void AccessTracker::Add(const std::string& id, const std::string& when) {
  std::lock_guard<std::mutex> lk(mu_);
  // A new id starts at zero, so three reads of one file within a batch become one entry with count
  // 3 and the time of the last Add.
  auto& p = pending_[id];
  ++p.first;
  p.second = when;
  if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
  cv_.notify_all();
}

void AccessTracker::Flush() {
  std::unique_lock<std::mutex> lk(mu_);
  flush_now_ = true;
  cv_.notify_all();
  // writing_ covers a batch that has left pending_ but is not yet in the database. With no worker,
  // nothing was ever added.
  cv_.wait(lk, [&] { return (pending_.empty() && !writing_) || !worker_.joinable(); });
  flush_now_ = false;
}

void AccessTracker::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !pending_.empty(); });
    if (pending_.empty()) return;
    // Keeps the batch open for delay_ so that further reads merge into it; stopping or Flush cuts
    // the wait short.
    cv_.wait_for(lk, delay_, [&] { return stop_ || flush_now_; });
    auto batch = std::move(pending_);
    pending_.clear();
    writing_ = true;
    lk.unlock();
    Write(std::move(batch));
    lk.lock();
    writing_ = false;
    cv_.notify_all();
  }
}

void AccessTracker::Write(std::map<std::string, std::pair<int64_t, std::string>> batch) {
  Error err = db_->Transaction([&](db::Tx& tx) -> Error {
    for (const auto& [id, p] : batch) {
      // NULL plus 3 would stay NULL; COALESCE makes it 3.
      auto r = tx.Exec("UPDATE files SET access_count = COALESCE(access_count, 0) + ?, last_accessed = ? WHERE id = ?",
                       {p.first, p.second, id});
      if (!r.ok()) return r.error();
    }
    return Error();
  });
  if (db::IsRefusedWrite(err)) {
    // Every read of a file is one more while writes are refused: said by
    // cause, not a line per file.
    not_kept_.Note(err);
  } else if (err) {
    for (const auto& [id, p] : batch) {
      log::Printf("Failed to update access tracking for file {}: {}", id, err.message());
    }
  }
}

}  // namespace tolvex::filesystem
