// Collects what the log writes while it lives, for tests that look for a line.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace tolvex::test_support {

class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each ending in one '\n'.
  std::string Text() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + (l.empty() || l.back() != '\n' ? "\n" : "");
    return out;
  }
  bool Contains(std::string_view s) const { return Text().find(s) != std::string::npos; }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tolvex::test_support
