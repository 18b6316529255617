/*
 * Keeps one map, under a mutex, from rising ids to take-down functions. A handle holds just its
 * id, 0 meaning none; cancelling erases the entry, and the end of the tests pops entries from the
 * highest id down.
 */
#include "support/tests_end.h"

#include <iterator>
#include <map>
#include <mutex>
#include <utility>

namespace tolvex::test_support {
namespace {

struct Registry {
  std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, std::function<void()>> downs;  // by registration, oldest first
};

// Never destroyed: a value may be cancelled while the program's statics go.
Registry& Reg() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

AtTestsEnd::AtTestsEnd(std::function<void()> down) {
  if (!down) return;
  auto& r = Reg();
  std::lock_guard<std::mutex> lk(r.mu);
  id_ = r.next++;
  r.downs.emplace(id_, std::move(down));
}

AtTestsEnd::~AtTestsEnd() { Cancel(); }

AtTestsEnd::AtTestsEnd(AtTestsEnd&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

AtTestsEnd& AtTestsEnd::operator=(AtTestsEnd&& other) noexcept {
  if (this != &other) {
    // Without this, the old entry would stay registered with no handle left to cancel it.
    Cancel();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void AtTestsEnd::Cancel() {
  if (id_ == 0) return;
  auto& r = Reg();
  std::lock_guard<std::mutex> lk(r.mu);
  r.downs.erase(id_);
  id_ = 0;
}

void EndOfTests() {
  auto& r = Reg();
  for (;;) {
    std::function<void()> down;
    {
      std::lock_guard<std::mutex> lk(r.mu);
      if (r.downs.empty()) return;
      auto last = std::prev(r.downs.end());
      // Taken out under the lock, called after it, so `down` can cancel or register without
      // deadlock.
      down = std::move(last->second);
      r.downs.erase(last);
    }
    down();
  }
}

}  // namespace tolvex::test_support
