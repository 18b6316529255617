// Realtime voice while this build has none: /voice answers 501 and no
// session is live.
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "server/unavailable/common.h"
#include "server/unavailable/unavailable.h"
#include "services/services.h"

namespace tolvex::server::unavailable {
namespace {

// Holds no state: the route handlers capture nothing and leave the services unused, so they depend
// on neither this object nor the start order of other capabilities.
class VoiceCapability : public services::Capability {
 public:
  std::string Name() const override { return "voice"; }
  void RegisterRoutes(http::Router& router, services::Services&) override {
    // The handler never looks at the request, so each method gets the same 501 with a JSON error
    // body.
    router.Handle("/voice", [](http::ResponseWriter& w, http::Request&) {
      json::SendJSON(w, 501, json::Json{{"error", "realtime voice not available in this build"}});
    });
    // An empty JSON array with status 200: a client that lists sessions parses an ordinary reply
    // and finds none, where /voice reports an error.
    router.Handle("/realtime/sessions", [](http::ResponseWriter& w, http::Request& r) {
      if (RequireMethod(w, r, "GET")) json::SendJSON(w, 200, json::Json::array());
    });
  }
  void Features(services::FeatureFlags& f, services::Services&) override {
    auto cfg = config::GetConfig().Snapshot();
    f.voice = cfg->realtime && cfg->realtime->enabled;
  }
};

}  // namespace

std::shared_ptr<services::Capability> MakeVoiceCapability() { return std::make_shared<VoiceCapability>(); }

}  // namespace tolvex::server::unavailable
