// The orderly stop of the capabilities: reverse order of start, a bounded
// time in all, a capability that hangs cut off without holding up the rest.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "server/capabilities.h"

namespace tolvex::server {
namespace {

// Capabilities made for the tests append their names to one shared log as their Stop() finishes,
// so the log's order is the order in which the stops ended, and the tests compare it with the list
// given to StopCapabilities. A stop can still be running on another thread while a test reads the
// log, so both sides take mu and Get() returns a copy.
struct StopLog {
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lk(mu);
    return names;
  }
};

class Recorder : public services::Capability {
 public:
  Recorder(std::string name, std::shared_ptr<StopLog> log, std::shared_future<void> hold = {})
      : name_(std::move(name)), log_(std::move(log)), hold_(std::move(hold)) {}
  std::string Name() const override { return name_; }
  void Stop() override {
    // A default-constructed shared_future is not valid and must not be waited on, so without a
    // hold the name is logged at once. The wait comes before the lock: blocking with mu held would
    // keep the other capabilities and Get() waiting too.
    if (hold_.valid()) hold_.wait();
    std::lock_guard<std::mutex> lk(log_->mu);
    log_->names.push_back(name_);
  }

 private:
  std::string name_;
  std::shared_ptr<StopLog> log_;
  std::shared_future<void> hold_;
};

TEST(OrderlyStop, CapabilitiesStopInReverseOrder) {
  auto log = std::make_shared<StopLog>();
  // The null entry must be passed over without a crash and without a name in the result.
  services::CapabilityList caps = {std::make_shared<Recorder>("memory", log), nullptr,
                                   std::make_shared<Recorder>("mcp", log),
                                   std::make_shared<Recorder>("discovery", log)};
  EXPECT_TRUE(StopCapabilities(caps, std::chrono::seconds(5)).empty());
  EXPECT_EQ(log->Get(), (std::vector<std::string>{"discovery", "mcp", "memory"}));
}

TEST(OrderlyStop, AHangingCapabilityIsCutOffAndTheOthersStillStop) {
  auto log = std::make_shared<StopLog>();
  std::promise<void> release;
  services::CapabilityList caps = {std::make_shared<Recorder>("memory", log),
                                   std::make_shared<Recorder>("config", log, release.get_future().share()),
                                   std::make_shared<Recorder>("observability", log)};
  // The promise is still unset here, so "config" outlasts whatever bound is given; "memory", which
  // comes after it in stop order, must still be stopped.
  auto cut_off = StopCapabilities(caps, std::chrono::milliseconds(600));
  EXPECT_EQ(cut_off, std::vector<std::string>{"config"});
  EXPECT_EQ(log->Get(), (std::vector<std::string>{"observability", "memory"}));
  // It was left running, not abandoned: it ends when it can.
  release.set_value();
  // The late name arrives from another thread, so the log is polled for up to about 2 seconds (200
  // times 10 ms).
  for (int i = 0; i < 200 && log->Get().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log->Get(), (std::vector<std::string>{"observability", "memory", "config"}));
}

}  // namespace
}  // namespace tolvex::server
