// Helpers for the server tests: temporary directories, log capture, a
// scoped working directory and environment.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "support/temp_dir.h"

namespace tolvex::server {

using test_support::TempDir;

class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  std::string Text() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + (l.empty() || l.back() != '\n' ? "\n" : "");
    return out;
  }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = std::string(v);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The port after the first `mark` in text (0 when absent): the banner row
// "http://localhost\033[32m:<port>" or the log line "listening on :<port>" of
// a program started with PORT=0.
inline int PortAfter(const std::string& text, const std::string& mark) {
  size_t at = text.find(mark);
  if (at == std::string::npos) return 0;
  int port = 0;
  for (size_t i = at + mark.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    port = port * 10 + (text[i] - '0');
  }
  return port;
}
inline int BannerPort(const std::string& banner) { return PortAfter(banner, "http://localhost\033[32m:"); }

}  // namespace tolvex::server
