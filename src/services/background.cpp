#include "services/background.h"

#include <pthread.h>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/log.h"

namespace tolvex::services {

struct Background::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  size_t running = 0;
  std::list<std::thread> done;  // finished threads waiting to be joined
  std::list<std::thread> threads;
  Context stopping;
  CancelFunc stop;

  // Closes to new work and tells the work under way that it is waited for.
  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu);
      closed = true;
    }
    // Outside the lock: what the work registered on it (giving up a
    // connection) runs here, and the work may end meanwhile.
    stop();
  }

  void Reap(std::unique_lock<std::mutex>& lk) {
    std::list<std::thread> finished;
    finished.swap(done);
    lk.unlock();
    for (auto& t : finished) {
      if (t.joinable()) t.join();
    }
    lk.lock();
  }
};

Background::Background() : impl_(std::make_unique<Impl>()) {
  std::tie(impl_->stopping, impl_->stop) = Context::WithCancel(Context::Background());
}
Background::~Background() { Wait(); }

bool Background::Run(std::string what, std::function<void()> fn) {
  auto* im = impl_.get();
  std::unique_lock<std::mutex> lk(im->mu);
  if (im->closed) return false;
  im->Reap(lk);
  ++im->running;
  im->threads.emplace_back();
  auto it = std::prev(im->threads.end());
  *it = std::thread([im, it, what = std::move(what), fn = std::move(fn)] {
    ::pthread_setname_np(::pthread_self(), "background");
    try {
      fn();
    } catch (const std::exception& e) {
      log::Printf("⚠️  {} failed: {}", what, e.what());
    } catch (...) {
      log::Printf("⚠️  {} failed", what);
    }
    std::lock_guard<std::mutex> g(im->mu);
    // Hand this thread over to be joined by the next Run or by Wait.
    im->done.splice(im->done.end(), im->threads, it);
    --im->running;
    im->cv.notify_all();
  });
  return true;
}

void Background::Wait() {
  auto* im = impl_.get();
  im->Close();
  std::unique_lock<std::mutex> lk(im->mu);
  im->cv.wait(lk, [&] { return im->running == 0; });
  im->Reap(lk);
}

bool Background::WaitFor(std::chrono::milliseconds limit) {
  auto* im = impl_.get();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  im->Close();
  std::unique_lock<std::mutex> lk(im->mu);
  const bool ended = im->cv.wait_until(lk, deadline, [&] { return im->running == 0; });
  im->Reap(lk);
  return ended;
}

const Context& Background::Stopping() const { return impl_->stopping; }

size_t Background::Running() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->running;
}

}  // namespace tolvex::services
