// What a test program does after its last test, before its main returns.
//
// A server that a test program shares between its tests (started once,
// kept to the end) still has threads at work when the tests are over: a
// connection thread may be answering the last request, whose client did not
// wait for the end of it. Were main to return then, exit() would free what
// such a thread still uses (OpenSSL's locks and its random generators, the
// program's statics) under it. So every server the support library starts
// is taken down after the last test unless it was stopped before, and main
// returns only then (support/test_main.cpp).
#pragma once

#include <cstdint>
#include <functional>

namespace tolvex::test_support {

// Runs `down` once the program's tests have ended, unless this value was
// destroyed or cancelled before. Move-only: a default-made or moved-from
// value runs nothing.
class AtTestsEnd {
 public:
  AtTestsEnd() = default;
  explicit AtTestsEnd(std::function<void()> down);
  ~AtTestsEnd();
  AtTestsEnd(AtTestsEnd&& other) noexcept;
  AtTestsEnd& operator=(AtTestsEnd&& other) noexcept;
  AtTestsEnd(const AtTestsEnd&) = delete;
  AtTestsEnd& operator=(const AtTestsEnd&) = delete;

  // `down` will not run (it may be running now, on the thread that ends the
  // tests: then it goes on).
  void Cancel();

 private:
  uint64_t id_ = 0;
};

// Called by the test programs' main after the tests: runs every `down`
// still registered, the latest first (a server goes before the fakes it
// calls were started for it). Each runs once, outside any lock: one may
// register or cancel others.
void EndOfTests();

}  // namespace tolvex::test_support
