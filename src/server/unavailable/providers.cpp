// The provider and model catalogue while this build has none: 503.
#include "server/unavailable/common.h"
#include "server/unavailable/unavailable.h"
#include "services/services.h"

namespace tolvex::server::unavailable {
namespace {

// A method other than GET ends with the 405 from RequireMethod; only a GET learns that the
// catalogue is absent.
void CatalogueStandIn(http::ResponseWriter& w, http::Request& r) {
  if (RequireMethod(w, r, "GET")) NotAvailable(w, "provider catalogue");
}

class ProvidersCapability : public services::Capability {
 public:
  std::string Name() const override { return "providers"; }
  void RegisterRoutes(http::Router& router, services::Services&) override {
    router.Handle("/providers", CatalogueStandIn);
    // This path also lies under "/providers/". All three entries share one handler, so the answer
    // is the same whichever of them matches.
    router.Handle("/providers/ollama/models", CatalogueStandIn);
    router.Handle("/providers/", CatalogueStandIn);
  }
};

}  // namespace

std::shared_ptr<services::Capability> MakeProvidersCapability() { return std::make_shared<ProvidersCapability>(); }

}  // namespace tolvex::server::unavailable
