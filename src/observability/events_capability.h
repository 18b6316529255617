// The event bus's outward side as a capability: forwarding of events to a
// telemetry collector, started with the server when the `telemetry` section
// is on with an endpoint, and made afresh from the section whenever a
// configuration change changes it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "services/capability.h"

namespace tolvex::events {
class EventBus;
class TelemetrySubscriber;
}  // namespace tolvex::events

namespace tolvex::observability {

class EventsCapability : public services::Capability {
 public:
  ~EventsCapability() override;
  std::string Name() const override { return "events"; }
  // /reset empties events, spans and traces last.
  services::Places Order() const override { return {.reconfigure = 30, .reset = 40}; }
  // Telemetry starts before the other capabilities, so that it forwards what
  // they publish while they start.
  void Provide(services::Services& s) override;
  // The `telemetry` section.
  std::vector<const config::SectionDecl*> ConfigSections() const override;
  void Reconfigure(const services::ConfigChange& change) override;
  // The persisted events, and the traces and spans.
  std::vector<services::ResetTable> ResetTables() const override {
    return {{"events", false}, {"spans", false}, {"traces", false}};
  }

  // Starts the forwarder for the configuration's `telemetry` section (its
  // `enabled` flag is the caller's affair); nothing when one runs.
  void StartTelemetry(events::EventBus& bus, const ::tolvex::config::AgentConfig& cfg);
  void StopTelemetry();
  // The forwarder's subscription on the bus ("" when none runs).
  std::string SubscriptionID() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<events::TelemetrySubscriber> telemetry_;
  std::string sub_id_;
};

std::shared_ptr<EventsCapability> MakeEventsCapability();

}  // namespace tolvex::observability
