#include "filesystem/cleanup_job.h"

#include "platform/log.h"

namespace tolvex::filesystem {

CleanupJob::CleanupJob(std::shared_ptr<FileManager> fm, std::chrono::nanoseconds interval,
                       std::chrono::nanoseconds first_delay)
    : fm_(std::move(fm)), interval_(interval), first_delay_(first_delay) {}

CleanupJob::~CleanupJob() { Stop(); }

void CleanupJob::Start() {
  auto s = fm_ ? fm_->Section() : std::nullopt;
  if (!s || !s->enabled || !s->auto_cleanup) return;
  std::lock_guard<std::mutex> lk(mu_);
  if (started_ || stop_) return;
  started_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void CleanupJob::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool CleanupJob::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return started_ && !stop_;
}

int CleanupJob::Passes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return passes_;
}

void CleanupJob::Loop() {
  std::unique_lock<std::mutex> lk(mu_);
  auto next = std::chrono::steady_clock::now() + first_delay_;
  for (;;) {
    if (cv_.wait_until(lk, next, [&] { return stop_; })) return;
    lk.unlock();
    RunCleanup();
    lk.lock();
    ++passes_;
    cv_.notify_all();
    // A pass longer than the interval delays the next one; ticks do not pile up.
    next = std::max(next + interval_, std::chrono::steady_clock::now());
  }
}

void CleanupJob::RunCleanup() {
  try {
    auto s = fm_->Section();
    if (!s || s->retention_days <= 0) return;
    // While the database refuses writes no row could go, and the deletion
    // callbacks would run for files that stay.
    if (rest_.Rests(fm_->db())) return;
    auto n = fm_->CleanupExpired(Context::Background());
    if (n.ok() && *n > 0) log::Printf("🧹 Cleaned up {} expired files", *n);
  } catch (const std::exception& e) {
    log::Printf("file expiry pass failed: {}", e.what());
  }
}

}  // namespace tolvex::filesystem
