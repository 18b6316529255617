// Owner of the server's background work: every piece of work runs on its own
// thread that stays joinable, so the process and each test can stop it and
// wait for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/context.h"

namespace tolvex::services {

class Background {
 public:
  Background();
  ~Background();  // joins what is still running
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Runs fn on a new thread; an exception is caught and logged as
  // "⚠️  <what> failed: <message>". Refused (false) once Wait has begun.
  bool Run(std::string what, std::function<void()> fn);
  // Waits for every piece of work started so far (new work is refused from
  // now on).
  void Wait();
  // The same for at most `limit`: true when every piece has ended (those
  // still running then go on; new work is refused all the same).
  bool WaitFor(std::chrono::milliseconds limit);
  // Pieces of work still running.
  size_t Running() const;
  // Done once Wait or WaitFor has begun: a piece of work that may take long
  // (connections to other programs) watches it, gives up what it has not
  // finished and ends without a word of it, so that the wait is short and
  // nothing it logs claims a result it did not reach.
  const Context& Stopping() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::services
