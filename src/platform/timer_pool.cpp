#include "platform/timer_pool.h"

#include <pthread.h>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace tolvex {

struct TimerPool::Impl {
  std::string name;
  size_t max_workers = 1;

  mutable std::mutex mu;
  // One worker at a time waits for the earliest due time, on timer_cv; the
  // others wait on work_cv until there is work for them or the timed waiter
  // leaves, so a due time wakes one thread, not every idle worker.
  std::condition_variable work_cv;   // idle workers: new work, a vacant timed wait, stop
  std::condition_variable timer_cv;  // the timed waiter: earlier work, stop
  std::condition_variable idle_cv;   // WaitIdle: the queue and the workers ran dry
  // Due time, then hand-in order.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> queue;
  uint64_t seq = 0;
  std::vector<std::thread> workers;
  size_t waiting = 0;  // workers waiting for work or for its time
  bool timed_waiter = false;
  size_t running = 0;
  bool stopping = false;
  bool stop_called = false;  // Stop runs once; BeginStop alone does not count
  bool draining = false;
  size_t started = 0;  // workers ever started

  // Starts one more worker when queued work has nobody to wait for it;
  // called with mu held.
  void GrowLocked() {
    if (waiting == 0 && !queue.empty() && workers.size() < max_workers) {
      workers.emplace_back([this] { Work(); });
      ++started;
    }
  }

  void Work() {
    ::pthread_setname_np(::pthread_self(), "timer-pool");
    std::unique_lock<std::mutex> lk(mu);
    for (;;) {
      if (queue.empty() || (timed_waiter && !stopping)) {
        if (queue.empty() && stopping) return;
        ++waiting;
        work_cv.wait(lk);
        --waiting;
        continue;
      }
      auto it = queue.begin();
      if (!draining && Clock::now() < it->first.first) {
        // A copy: the item may go (Stop drops it) while this waits, and the
        // wait reads its deadline again on waking.
        const Clock::time_point due = it->first.first;
        ++waiting;
        timed_waiter = true;
        timer_cv.wait_until(lk, due);
        timed_waiter = false;
        --waiting;
        continue;
      }
      std::function<void()> fn = std::move(it->second);
      queue.erase(it);
      ++running;
      // The rest of the queue keeps a worker of its own: an idle one, or a
      // new one when none waits.
      if (!queue.empty() && !timed_waiter) work_cv.notify_one();
      GrowLocked();
      lk.unlock();
      try {
        fn();
      } catch (const std::exception& e) {
        log::Printf("⚠️  {} failed: {}", name, e.what());
      } catch (...) {
        log::Printf("⚠️  {} failed", name);
      }
      fn = nullptr;  // what the work held goes before the pool counts it done
      lk.lock();
      --running;
      if (queue.empty() && running == 0) idle_cv.notify_all();
    }
  }
};

TimerPool::TimerPool(std::string name, size_t max_workers) : impl_(std::make_shared<Impl>()) {
  impl_->name = std::move(name);
  impl_->max_workers = max_workers < 1 ? 1 : max_workers;
}

TimerPool::~TimerPool() { Stop(StopMode::kCancel); }

bool TimerPool::Schedule(Clock::duration delay, std::function<void()> fn) {
  Impl& im = *impl_;
  std::lock_guard<std::mutex> lk(im.mu);
  if (im.stopping) return false;
  const auto due = Clock::now() + (delay.count() < 0 ? Clock::duration::zero() : delay);
  const bool earliest = im.queue.empty() || due < im.queue.begin()->first.first;
  im.queue.emplace(std::make_pair(due, im.seq++), std::move(fn));
  im.GrowLocked();
  // The timed waiter sleeps until the old earliest time: it looks again; with
  // none, an idle worker takes the new work or its wait.
  if (earliest) {
    if (im.timed_waiter) {
      im.timer_cv.notify_one();
    } else {
      im.work_cv.notify_one();
    }
  }
  return true;
}

void TimerPool::WaitIdle() {
  Impl& im = *impl_;
  std::unique_lock<std::mutex> lk(im.mu);
  im.idle_cv.wait(lk, [&] { return im.queue.empty() && im.running == 0; });
}

size_t TimerPool::BeginStop(StopMode mode) {
  Impl& im = *impl_;
  decltype(im.queue) dropped;
  {
    std::lock_guard<std::mutex> lk(im.mu);
    if (im.stopping) return 0;
    im.stopping = true;
    if (mode == StopMode::kDrain) {
      im.draining = true;
    } else {
      dropped.swap(im.queue);
    }
    im.work_cv.notify_all();
    im.timer_cv.notify_all();
  }
  const size_t n = dropped.size();
  dropped.clear();  // what the dropped work held goes outside the lock
  return n;
}

void TimerPool::Stop(StopMode mode) {
  Impl& im = *impl_;
  {
    std::lock_guard<std::mutex> lk(im.mu);
    if (im.stop_called) return;
    im.stop_called = true;
  }
  BeginStop(mode);
  // Workers may start further workers while draining: join until none is left.
  for (;;) {
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lk(im.mu);
      if (im.workers.empty()) break;
      workers.swap(im.workers);
    }
    for (auto& t : workers) t.join();
  }
}

size_t TimerPool::Threads() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->started;
}

size_t TimerPool::Pending() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->queue.size();
}

size_t TimerPool::Running() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->running;
}

}  // namespace tolvex
