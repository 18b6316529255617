// Environment variables and the working directory, replaced for a scope.
//
// Every test that changes the environment does it through a ScopedEnv: the
// test leaves the process as it found it (support/process_guard.h fails a
// test that does not, naming what it changed).
//
// A ScopedEnv must not begin or end while a server runs
// (support/env_guard.h): declare it before the server, so that it ends after
// the server has stopped.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::test_support {

// Sets (or, given no value, unsets) environment variables and puts the old
// values back at the end of the scope, the last one set first.
class ScopedEnv {
 public:
  using Value = std::optional<std::string>;

  ScopedEnv(const char* name, Value value) { Set(name, std::move(value)); }
  // A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : ScopedEnv(name, value ? Value(value) : std::nullopt) {}
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, Value(value)) {}
  ScopedEnv(std::initializer_list<std::pair<const char*, Value>> vars) {
    for (const auto& [name, value] : vars) Set(name, value);
  }
  // Nothing set yet: Set adds variables to the scope.
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets (or, given no value, unsets) one more variable for the scope.
  void Set(const char* name, Value value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? Value(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  // The variables keep the values set: nothing is put back (for a server
  // that runs on past the scope, whose threads read them).
  void Keep() { saved_.clear(); }

 private:
  std::vector<std::pair<std::string, Value>> saved_;
};

// Sets TZ, the C library's local zone, for the scope (read again at both
// ends).
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) : env_(std::in_place, "TZ", tz) { ::tzset(); }
  ~ScopedTZ() {
    env_.reset();
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// Makes `dir` the working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace tolvex::test_support
