// The search loop the multicast methods share: its schedule, its lines and
// how it ends.
#include "discovery/service_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.h"

namespace tolvex::discovery {
namespace {

// Collects log lines through the process-wide sink while loop threads write them, hence the mutex.
// Only one can be in use at a time. The tests declare it before their threads, so it is destroyed
// after them and the sink outlives them.
class Lines {
 public:
  Lines() {
    log::SetSinkForTesting([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~Lines() { log::SetSinkForTesting(nullptr); }
  bool Has(const std::string& s) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
  bool WaitFor(const std::string& s) {
    // Polls 200 times at 50 ms, about 10 seconds in all. The last look below catches a line that
    // came during the final sleep.
    for (int i = 0; i < 200 && !Has(s); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Has(s);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(SearchLoop, StopDuringTheFirstWaitEndsAfterOneSearch) {
  Lines lines;
  ServiceThreads threads;
  std::atomic<int> searches{0};
  threads.Spawn([&] {
    RunSearchLoop(threads, {"mDNS", "🔍 mDNS: loop started here", "mDNS lookup error: "}, "", [&] { ++searches; });
  });
  ASSERT_TRUE(lines.WaitFor("🔍 mDNS: loop started here"));
  threads.Stop();
  // The first search runs without waiting, and the stop cuts short the pause that follows. The
  // period line belongs to a later stage and so must be missing.
  EXPECT_EQ(searches.load(), 1);
  EXPECT_TRUE(lines.Has("🔍 mDNS: continuous discovery loop stopped"));
  EXPECT_FALSE(lines.Has("periodic discovery every"));
  EXPECT_TRUE(threads.stopping());
  // The stop flag stays set after Stop(); only Reset() clears it.
  threads.Reset();
  EXPECT_FALSE(threads.stopping());
}

TEST(SearchLoop, PeriodFromRefreshInterval) {
  struct Case {
    const char* method;
    const char* interval;
    const char* period;
  };
  // Unset or unreadable: 10 s; zero or negative: 5 s.
  const std::vector<Case> cases = {
      {"M1", "", "10s"}, {"M2", "soon", "10s"}, {"M3", "0s", "5s"}, {"M4", "-2m", "5s"}, {"M5", "45s", "45s"}};
  Lines lines;
  std::vector<std::unique_ptr<ServiceThreads>> loops;
  std::atomic<int> searches{0};
  for (const auto& c : cases) {
    loops.push_back(std::make_unique<ServiceThreads>());
    auto* t = loops.back().get();
    // The pointer and the case are copied, because the thread runs on after this pass of the loop
    // has ended.
    t->Spawn([t, c, &searches] {
      RunSearchLoop(*t, {c.method, std::string("started ") + c.method, "failed: "}, c.interval, [&] { ++searches; });
    });
  }
  for (const auto& c : cases) {
    EXPECT_TRUE(lines.WaitFor(std::string("🔍 ") + c.method + ": periodic discovery every " + c.period)) << c.method;
  }
  for (auto& t : loops) t->Stop();
  // The search at once and the one after 3 s, per loop.
  EXPECT_EQ(searches.load(), 2 * static_cast<int>(cases.size()));
  for (const auto& c : cases)
    EXPECT_TRUE(lines.Has(std::string("🔍 ") + c.method + ": continuous discovery loop stopped"));
}

TEST(SearchLoop, AnExceptionEndsTheLoopWithItsLine) {
  Lines lines;
  ServiceThreads threads;
  threads.Spawn([&] {
    RunSearchLoop(threads, {"SSDP", "started", "⚠️  SSDP search error: "}, "",
                  [] { throw std::runtime_error("socket gone"); });
  });
  // The text of the exception follows the given prefix. The exception ends the loop without
  // leaving the thread, which would end the whole process.
  ASSERT_TRUE(lines.WaitFor("⚠️  SSDP search error: socket gone"));
  threads.Stop();
  // The "stopped" line is kept for an orderly stop, so a failed loop must not write it, even
  // though Stop() is called afterwards.
  EXPECT_FALSE(lines.Has("continuous discovery loop stopped"));
}

}  // namespace
}  // namespace tolvex::discovery
