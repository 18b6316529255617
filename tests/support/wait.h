// Waiting in tests for something another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tolvex::test_support {

// Polls `cond` every millisecond for up to `limit`; its last answer.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace tolvex::test_support
