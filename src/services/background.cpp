#include "services/background.h"

#include <pthread.h>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "platform/log.h"

namespace tolvex::services {

struct Background::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  size_t running = 0;
  std::list<std::thread> done;  // finished threads waiting to be joined
  std::list<std::thread> threads;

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

Background::Background() : impl_(std::make_unique<Impl>()) {}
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
  std::unique_lock<std::mutex> lk(im->mu);
  im->closed = true;
  im->cv.wait(lk, [&] { return im->running == 0; });
  im->Reap(lk);
}

bool Background::WaitFor(std::chrono::milliseconds limit) {
  auto* im = impl_.get();
  std::unique_lock<std::mutex> lk(im->mu);
  im->closed = true;
  const bool ended = im->cv.wait_for(lk, limit, [&] { return im->running == 0; });
  im->Reap(lk);
  return ended;
}

size_t Background::Running() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->running;
}

}  // namespace tolvex::services
