// Trace, span, event, usage and activity queries while this build has none:
// 503 for GET, 405 otherwise.
#include "server/unavailable/common.h"
#include "server/unavailable/unavailable.h"
#include "services/services.h"

namespace tolvex::server::unavailable {
namespace {

// One handler serves all the query paths; RequireMethod has already sent the 405 when it returns
// false, so nothing more may be written then.
void QueryStandIn(http::ResponseWriter& w, http::Request& r) {
  if (RequireMethod(w, r, "GET")) NotAvailable(w, "observability queries");
}

// Contributes routes only.
class ObservabilityCapability : public services::Capability {
 public:
  std::string Name() const override { return "observability"; }
  void RegisterRoutes(http::Router& router, services::Services&) override {
    // Forms with and without a trailing slash are separate entries, so both the bare path and the
    // paths under it get this answer.
    for (const char* p : {"/traces", "/traces/", "/traces/stats", "/spans", "/spans/", "/events/query",
                          "/events/trace/", "/usage", "/activity"}) {
      router.Handle(p, QueryStandIn);
    }
  }
};

}  // namespace

std::shared_ptr<services::Capability> MakeObservabilityCapability() {
  return std::make_shared<ObservabilityCapability>();
}

}  // namespace tolvex::server::unavailable
