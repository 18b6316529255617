// The events capability's telemetry forwarder: started by hand and for the
// configuration, stopped when a change switches telemetry off.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "config/config.h"
#include "events/bus.h"
#include "observability/events_capability.h"
#include "observability/section/section.h"
#include "platform/log.h"
#include "support/log_capture.h"

namespace tolvex::observability {
namespace {

namespace config = ::tolvex::config;

using test_support::LogCapture;

// Takes one events capability through a refused start, a start, a repeated start and a stop,
// reading the outcome from captured log lines and the subscription ID. An empty ID stands for no
// running forwarder, so the steps must run in this order on the same capability and bus.
TEST(EventsCapability, TelemetryStartStop) {
  LogCapture logs;
  auto& bus = events::GetEventBus();
  auto cap = MakeEventsCapability();
  auto sub_id = [&] { return cap->SubscriptionID(); };

  config::AgentConfig cfg = config::GetConfig().Get();
  cfg.section<observability::TelemetryConfig>().reset();
  cap->StartTelemetry(bus, cfg);
  EXPECT_TRUE(logs.Contains("⚠️  Telemetry endpoint not configured"));
  EXPECT_EQ(sub_id(), "");

  observability::TelemetryConfig t;
  t.enabled = true;
  t.endpoint = "http://127.0.0.1:1/collect";
  cfg.section<observability::TelemetryConfig>() = t;
  cap->StartTelemetry(bus, cfg);
  EXPECT_TRUE(logs.Contains("📡 Telemetry started: endpoint=http://127.0.0.1:1/collect"));
  std::string id = sub_id();
  // Searching backwards from position 0 can match only there, so this tests for a prefix.
  EXPECT_EQ(id.rfind("func_", 0), 0u) << id;
  cap->StartTelemetry(bus, cfg);
  EXPECT_TRUE(logs.Contains("📡 Telemetry already running"));
  EXPECT_EQ(sub_id(), id);

  // A copy, so that before and after differ in the enabled flag alone.
  config::AgentConfig off = cfg;
  off.section<observability::TelemetryConfig>()->enabled = false;
  cap->Reconfigure({.before = cfg, .after = off});
  EXPECT_TRUE(logs.Contains("📡 Telemetry stopped"));
  EXPECT_EQ(sub_id(), "");
  // The bus no longer holds the subscription.
  auto err = bus.UnsubscribeFunc(id);
  // The error is the wanted result; id was saved earlier because sub_id() is empty by now.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "subscriber not found: " + id);
}

}  // namespace
}  // namespace tolvex::observability
