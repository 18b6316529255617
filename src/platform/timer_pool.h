// A small pool of worker threads fed by a timer queue. Work is handed in with
// a delay and runs on one of at most `max_workers` threads once it is due, so
// that many pieces of delayed work cost queue entries, not sleeping threads.
// Workers start when work needs them and then stay until Stop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/context.h"

namespace tolvex {

class TimerPool {
 public:
  // `name` prefixes the log line of a piece of work that throws.
  TimerPool(std::string name, size_t max_workers);
  ~TimerPool();  // Stop(kCancel)
  TimerPool(const TimerPool&) = delete;
  TimerPool& operator=(const TimerPool&) = delete;

  // Runs fn once `delay` has passed (pieces due at the same time run in the
  // order they were handed in). False, and fn is dropped, once Stop has begun.
  // An exception thrown by fn is caught and logged.
  bool Schedule(Clock::duration delay, std::function<void()> fn);

  // Blocks until no work is queued or running; the pool stays open.
  void WaitIdle();

  enum class StopMode {
    kDrain,   // queued work runs now, without waiting for its time
    kCancel,  // queued work is dropped
  };
  // Refuses new work, deals with queued work as `mode` says, waits for the
  // work that runs and joins the workers. Later calls do nothing.
  void Stop(StopMode mode);
  // The first half of Stop, which does not wait: once it returns, no piece
  // that was queued starts any more under kCancel. Returns the pieces
  // dropped. Stop afterwards still waits and joins.
  size_t BeginStop(StopMode mode);

  // Worker threads started so far (never more than max_workers).
  size_t Threads() const;
  // Pieces of work queued and not yet started.
  size_t Pending() const;
  // Pieces of work running now.
  size_t Running() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvex
