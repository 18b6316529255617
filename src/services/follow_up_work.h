// The work that follows chat replies (a thread's title and activity
// summary, the compaction check, and what the capabilities hand in, such as
// memory extraction): one timer queue served by a small bounded pool of
// workers, so that many replies cost queue entries, not sleeping threads.
// The server instance owns it beside its other background work (Services):
// it takes work from the server's start until its stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tolvex {
class TimerPool;
}

namespace tolvex::services {

// Workers of the follow-up pool at most.
inline constexpr size_t kFollowUpWorkers = 4;

class FollowUpWork {
 public:
  FollowUpWork();
  // Drops the work not yet started and waits for the work that runs.
  ~FollowUpWork();
  FollowUpWork(const FollowUpWork&) = delete;
  FollowUpWork& operator=(const FollowUpWork&) = delete;

  // Runs fn once `delay` has passed, on one of the workers. False (fn is
  // dropped) once the stop has begun.
  bool Schedule(std::chrono::milliseconds delay, std::function<void()> fn);
  // Waits until no work is queued or running; work is still taken.
  void WaitIdle();
  // The orderly stop, before the database closes: new work is refused from
  // now on, work not yet started is dropped, and the work that runs is
  // waited for, at most `budget` (false when some still ran then; it ends
  // on its own).
  bool Stop(std::chrono::milliseconds budget);

  // Workers started so far (never more than kFollowUpWorkers), and pieces of
  // work queued and not yet started.
  size_t Threads() const;
  size_t Pending() const;

 private:
  std::shared_ptr<TimerPool> pool_;
};

}  // namespace tolvex::services
