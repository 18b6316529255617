#include "services/follow_up_work.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "platform/timer_pool.h"

namespace tolvex::services {

FollowUpWork::FollowUpWork() : pool_(std::make_shared<TimerPool>("Background chat task", kFollowUpWorkers)) {}

FollowUpWork::~FollowUpWork() { pool_->Stop(TimerPool::StopMode::kCancel); }

bool FollowUpWork::Schedule(std::chrono::milliseconds delay, std::function<void()> fn) {
  return pool_->Schedule(delay, std::move(fn));
}

void FollowUpWork::WaitIdle() { pool_->WaitIdle(); }

bool FollowUpWork::Stop(std::chrono::milliseconds budget) {
  // Queued work is dropped before anything else, so that none of it starts
  // in a worker that comes free while the stop waits.
  const size_t dropped = pool_->BeginStop(TimerPool::StopMode::kCancel);
  const size_t running = pool_->Running();
  if (dropped > 0 || running > 0) {
    log::Printf("⏳ Chat follow-ups: {} running, {} not yet started (dropped)", running, dropped);
  }
  // Stop waits for the work that runs; the wait is bounded here, on a thread
  // of its own.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  try {
    std::thread([pool = pool_, done] {
      pool->Stop(TimerPool::StopMode::kCancel);
      std::lock_guard<std::mutex> lk(done->mu);
      done->done = true;
      done->cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    log::Printf("⚠️  Cannot stop the chat follow-ups: {}", e.what());
    return false;
  }
  std::unique_lock<std::mutex> lk(done->mu);
  return done->cv.wait_for(lk, budget, [&] { return done->done; });
}

size_t FollowUpWork::Threads() const { return pool_->Threads(); }

size_t FollowUpWork::Pending() const { return pool_->Pending(); }

}  // namespace tolvex::services
