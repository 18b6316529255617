/*
 * Keeps the list of threads, the running count and the closed flag under one mutex, which the work
 * itself runs without and takes again only to report its end.
 */
#include "tasks/work.h"

#include <exception>

#include "platform/log.h"

namespace tolvex::tasks {

bool WorkGroup::Run(const Context& parent, std::string what, std::function<void(const Context&)> fn) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return false;
  for (auto it = items_.begin(); it != items_.end();) {
    if (it->done->load()) {
      // Joining under mu_ cannot deadlock: done is set while the thread holds mu_, so seeing it
      // here means that thread has let go of the lock already.
      if (it->thread.joinable()) it->thread.join();
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  ++running_;
  Item item;
  item.done = done;
  item.cancel = cancel;
  item.thread = std::thread([this, done, ctx = ctx, what = std::move(what), fn = std::move(fn)] {
    try {
      fn(ctx);
    } catch (const std::exception& e) {
      log::Printf("⚠️  {} failed: {}", what, e.what());
    } catch (...) {
      log::Printf("⚠️  {} failed", what);
    }
    std::lock_guard<std::mutex> lk2(mu_);
    --running_;
    done->store(true);
    cv_.notify_all();
  });
  items_.push_back(std::move(item));
  return true;
}

void WorkGroup::Shutdown() {
  // Threads are moved out and joined after mu_ is released, since each one still running needs mu_
  // to report its end; joining under the lock would hang.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    for (auto& i : items_) {
      i.cancel();
      threads.push_back(std::move(i.thread));
    }
    items_.clear();
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool WorkGroup::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return running_ == 0; });
}

int WorkGroup::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

}  // namespace tolvex::tasks
