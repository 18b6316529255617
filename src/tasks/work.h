// A group of background threads that stay joinable: each piece of work runs
// on its own thread with a context that Shutdown cancels; finished threads
// are joined as new work arrives, the rest by Shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"

namespace tolvex::tasks {

class WorkGroup {
 public:
  WorkGroup() = default;
  ~WorkGroup() { Shutdown(); }
  WorkGroup(const WorkGroup&) = delete;
  WorkGroup& operator=(const WorkGroup&) = delete;

  // Runs fn(ctx) on a new thread; false (and nothing run) after Shutdown.
  // `what` names the work in the log line of an exception it throws.
  bool Run(std::string what, std::function<void(const Context&)> fn) {
    return Run(Context::Background(), std::move(what), std::move(fn));
  }
  // The same with ctx derived from `parent`: its values and deadline, and
  // its cancellation besides Shutdown's.
  bool Run(const Context& parent, std::string what, std::function<void(const Context&)> fn);
  // Cancels every context and joins every thread; later Run calls refuse.
  void Shutdown();
  // Waits until no work is running.
  bool WaitIdle(std::chrono::milliseconds limit);
  int Running() const;

 private:
  struct Item {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    CancelFunc cancel;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace tolvex::tasks
