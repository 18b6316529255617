// Collects what the log writes while it lives, for tests that look for a line.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace tolvex::test_support {

class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      text_ += std::string(line) + "\n";
    });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool Contains(const std::string& s) const {
    std::lock_guard<std::mutex> lk(mu_);
    return text_.find(s) != std::string::npos;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace tolvex::test_support
