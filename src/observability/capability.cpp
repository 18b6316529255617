/*
 * Binds the package's handlers to their URL paths and offers that binding to the server as a
 * capability object. The free RegisterRoutes covers the recorded data; the capability calls it and
 * then adds the activity route.
 */
#include "config/config.h"
#include "observability/activity.h"
#include "observability/capability.h"
#include "services/services.h"

namespace tolvex::observability {

void RegisterRoutes(http::Router& router, std::shared_ptr<db::Database> db) {
  router.Handle("/traces", HandleTraces(db));
  router.Handle("/traces/", HandleTrace(db));
  router.Handle("/traces/stats", HandleTraceStats(db));
  router.Handle("/spans", HandleSpans(db));
  router.Handle("/spans/", HandleSpan(db));
  router.Handle("/events/query", HandleEventsQuery(db));
  router.Handle("/events/trace/", HandleEventsForTrace(db));
  router.Handle("/usage", HandleUsage(db));
}

namespace {

class ObservabilityCapability : public services::Capability {
 public:
  std::string Name() const override { return "observability"; }
  void RegisterRoutes(http::Router& router, services::Services& s) override {
    observability::RegisterRoutes(router, s.db);
    // The configuration's id is read once, while routes are being registered, so HandleActivity
    // receives the value of that moment.
    router.Handle("/activity", HandleActivity(s.db, config::GetConfig().Snapshot()->id));
  }
};

}  // namespace

std::shared_ptr<services::Capability> MakeObservabilityCapability() {
  return std::make_shared<ObservabilityCapability>();
}

}  // namespace tolvex::observability
