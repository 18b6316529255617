/*
 * Gives a timer loop its step, its deadlines and a wait that a raised stop cuts short; stop_ is
 * set and tested under mu_, so no wake-up is missed.
 */
#include "tasks/ticker.h"

#include "platform/log.h"
#include "platform/timefmt.h"

namespace tolvex::tasks {

void LoopSignal::Raise() {
  std::lock_guard<std::mutex> lk(mu_);
  stop_ = true;
  cv_.notify_all();
}

bool LoopSignal::WaitUntil(std::chrono::steady_clock::time_point when) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_until(lk, when, [this] { return stop_; });
  return stop_;
}

std::chrono::steady_clock::time_point NextDeadline(std::chrono::steady_clock::time_point due,
                                                   std::chrono::steady_clock::duration step,
                                                   std::chrono::steady_clock::time_point now) {
  // With a step of 10 s, due 100 and now 103 give 110; due 100 and now 125 give 135, not a burst
  // of late ticks.
  due += step;
  return due <= now ? now + step : due;
}

std::chrono::nanoseconds LoopInterval(const std::string& text, const char* what) {
  auto d = ParseDuration(text);
  if (!d.ok() || d->count() <= 0) {
    log::Printf("Invalid {} interval '{}', using default 24h", what, text);
    return std::chrono::hours(24);
  }
  return *d;
}

}  // namespace tolvex::tasks
