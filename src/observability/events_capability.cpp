/*
 * Keeps at most one telemetry forwarder subscribed to the event bus, in step with the
 * configuration. Provide starts it, Reconfigure replaces it and the destructor stops it. The
 * forwarder and its subscription id change together under mu_, so a held id belongs to a held
 * forwarder.
 */
#include "observability/events_capability.h"

#include "events/bus.h"
#include "events/telemetry.h"
#include "observability/section/section.h"
#include "platform/log.h"

namespace tolvex::observability {

namespace {
bool TelemetryOn(const ::tolvex::config::AgentConfig& c) {
  return c.section<TelemetryConfig>() && c.section<TelemetryConfig>()->enabled;
}
}  // namespace

EventsCapability::~EventsCapability() { StopTelemetry(); }

std::vector<const config::SectionDecl*> EventsCapability::ConfigSections() const {
  return {&TelemetryConfig::Section()};
}

void EventsCapability::Provide(services::Services&) {
  auto cfg = config::GetConfig().Get();
  // Checking the endpoint here keeps an enabled section without one quiet at startup;
  // StartTelemetry would log a warning for it.
  if (TelemetryOn(cfg) && !cfg.section<TelemetryConfig>()->endpoint.empty()) StartTelemetry(events::GetEventBus(), cfg);
}

void EventsCapability::Reconfigure(const services::ConfigChange& change) {
  // Any change of the section reaches the forwarder: the one that runs is
  // stopped (what it holds goes out as it was set up) and, with the section
  // on, one is made from the new settings, so the next batch goes where and
  // as the section says now.
  if (change.before.section<TelemetryConfig>() == change.after.section<TelemetryConfig>()) return;
  // Stopping comes first because StartTelemetry returns early while a forwarder is still held.
  StopTelemetry();
  if (TelemetryOn(change.after)) StartTelemetry(events::GetEventBus(), change.after);
}

void EventsCapability::StartTelemetry(events::EventBus& bus, const ::tolvex::config::AgentConfig& cfg) {
  std::lock_guard<std::mutex> lk(mu_);
  if (telemetry_) {
    log::Print("📡 Telemetry already running");
    return;
  }
  if (!cfg.section<TelemetryConfig>() || cfg.section<TelemetryConfig>()->endpoint.empty()) {
    log::Print("⚠️  Telemetry endpoint not configured");
    return;
  }
  const auto& t = *cfg.section<TelemetryConfig>();
  events::TelemetrySettings settings;
  settings.endpoint = t.endpoint;
  settings.api_key = t.api_key;
  settings.batch_size = static_cast<int>(t.batch_size);
  settings.flush_interval_sec = static_cast<int>(t.flush_interval);
  // Passed as a function, so each call reads the id from the current configuration, while the
  // settings above are copied once.
  settings.agent_id = [] { return config::GetConfig().Snapshot()->id; };
  auto fwd = events::TelemetrySubscriber::New(settings);
  events::SubscriptionFilters filters;
  filters.categories = t.categories;
  // The subscription holds a weak pointer, so it doesn't keep the forwarder alive, and an event
  // that arrives after its end is dropped.
  std::weak_ptr<events::TelemetrySubscriber> weak = fwd;
  auto sub = bus.SubscribeFunc(filters, [weak](const events::EventPtr& ev) {
    if (auto f = weak.lock()) f->OnEvent(ev);
  });
  if (!sub.ok()) {
    log::Printf("⚠️  Failed to subscribe telemetry: {}", sub.error().message());
    // The members are still unset at this point, so a later start can try again.
    fwd->Stop();
    return;
  }
  telemetry_ = fwd;
  sub_id_ = *sub;
  log::Printf("📡 Telemetry started: endpoint={}", t.endpoint);
}

void EventsCapability::StopTelemetry() {
  std::shared_ptr<events::TelemetrySubscriber> fwd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!telemetry_) return;
    if (!sub_id_.empty()) {
      (void)events::GetEventBus().UnsubscribeFunc(sub_id_);
      sub_id_.clear();
    }
    fwd = std::move(telemetry_);
    telemetry_.reset();
  }
  // Stop runs on the local pointer after mu_ is released, so SubscriptionID and StartTelemetry
  // need not wait for it.
  fwd->Stop();
  log::Print("📡 Telemetry stopped");
}

std::string EventsCapability::SubscriptionID() const {
  std::lock_guard<std::mutex> lk(mu_);
  return telemetry_ ? sub_id_ : std::string();
}

std::shared_ptr<EventsCapability> MakeEventsCapability() { return std::make_shared<EventsCapability>(); }

}  // namespace tolvex::observability
