#include "support/env_guard.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

namespace tolvex::test_support {
namespace {

std::atomic<int> running{0};
std::mutex ids_mu;
uint64_t last_id = 0;
// Never destroyed: a server may still be marked as the program exits.
std::vector<uint64_t>& Ids() {
  static auto* ids = new std::vector<uint64_t>();
  return *ids;
}

void Unmark(uint64_t id) {
  if (id == 0) return;
  running.fetch_sub(1);
  std::lock_guard lk(ids_mu);
  auto& ids = Ids();
  ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
}

// Fails the current test when a server runs.
void CheckNoServer(const char* call, const std::string& name) {
  const int n = running.load();
  if (n == 0) return;
  ADD_FAILURE() << call << "(" << name << ") while " << n
                << " server(s) run: their threads read the environment; set it before the server starts";
}

// A name handed to the watched calls; the library's declarations say it is
// never null, so the check lives here, out of their sight.
std::string Text(const char* p) { return p ? p : ""; }

template <typename Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

ServerUp ServerUp::Mark() {
  ServerUp up;
  {
    std::lock_guard lk(ids_mu);
    up.id_ = ++last_id;
    Ids().push_back(up.id_);
  }
  running.fetch_add(1);
  return up;
}
ServerUp::~ServerUp() { Unmark(id_); }
ServerUp::ServerUp(ServerUp&& other) noexcept : id_(other.id_) { other.id_ = 0; }
ServerUp& ServerUp::operator=(ServerUp&& other) noexcept {
  if (this != &other) {
    Unmark(id_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

int ServersRunning() { return running.load(); }

std::vector<uint64_t> RunningServers() {
  std::lock_guard lk(ids_mu);
  return Ids();
}

}  // namespace tolvex::test_support

// The C library's environment calls, watched: these definitions in the test
// program come before the library's, which they call.
extern "C" {

int setenv(const char* name, const char* value, int overwrite) noexcept {
  tolvex::test_support::CheckNoServer("setenv", tolvex::test_support::Text(name));
  static const auto real = tolvex::test_support::Real<int (*)(const char*, const char*, int)>("setenv");
  return real(name, value, overwrite);
}

int unsetenv(const char* name) noexcept {
  tolvex::test_support::CheckNoServer("unsetenv", tolvex::test_support::Text(name));
  static const auto real = tolvex::test_support::Real<int (*)(const char*)>("unsetenv");
  return real(name);
}

int putenv(char* string) noexcept {
  std::string s = tolvex::test_support::Text(string);
  tolvex::test_support::CheckNoServer("putenv", s.substr(0, s.find('=')));
  static const auto real = tolvex::test_support::Real<int (*)(char*)>("putenv");
  return real(string);
}

int clearenv() noexcept {
  tolvex::test_support::CheckNoServer("clearenv", "");
  static const auto real = tolvex::test_support::Real<int (*)()>("clearenv");
  return real();
}

}  // extern "C"
