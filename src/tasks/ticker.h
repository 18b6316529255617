// What the timer loops of the scheduler and of the reflection cycle share.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace tolvex::tasks {

// The stop signal of one run of a timer loop. Each start makes a fresh one,
// so a loop still ending after a stop never sees a later start's signal.
class LoopSignal {
 public:
  // Wakes the loop, which then ends.
  void Raise();
  // Sleeps until `when` or the signal; true once raised.
  bool WaitUntil(std::chrono::steady_clock::time_point when);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// The deadline one step after `due`; when that has passed already (a tick
// that ran long), one step after `now`.
std::chrono::steady_clock::time_point NextDeadline(std::chrono::steady_clock::time_point due,
                                                   std::chrono::steady_clock::duration step,
                                                   std::chrono::steady_clock::time_point now);

// The loop period of an interval text. A text that does not parse, or is not
// positive, cannot drive a timer: it is logged ("Invalid <what> interval
// '<text>', using default 24h") and read as 24 h.
std::chrono::nanoseconds LoopInterval(const std::string& text, const char* what);

}  // namespace tolvex::tasks
