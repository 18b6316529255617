// Long-term memory while this build has none: no memory factory (start-up
// logs "⚠️  Memory init failed: long-term memory store not available in this
// build" when memory is on), and the /memories routes answer as memory off.
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "server/state.h"
#include "server/unavailable/common.h"
#include "server/unavailable/unavailable.h"

namespace tolvex::server::unavailable {
namespace {

// A missing memory service is treated differently by method: GET still answers 200 with an empty
// list, so a client can show the state, while DELETE gets 400. When a service does exist, both
// answer 503.
void HandleMemories(http::ResponseWriter& w, http::Request& r) {
  auto mm = State().memory.Get();
  auto cfg = config::GetConfig().Snapshot();
  bool setting = cfg->memory && cfg->memory->enabled;
  if (r.method == "GET") {
    if (mm) {
      NotAvailable(w, "memory listing");
      return;
    }
    json::Json j = json::Json::object();
    j["memories"] = json::Json::array();
    j["enabled"] = false;
    // "enabled" tells whether memory works and "config_enabled" whether it was asked for. With the
    // setting on and no service the reply has false and true, and the error text explains the gap.
    j["config_enabled"] = setting;
    j["count"] = 0;
    if (setting) j["error"] = "Memory system failed to initialize (check OPENAI_API_KEY)";
    json::SendJSON(w, 200, j);
    return;
  }
  if (r.method == "DELETE") {
    if (!mm) {
      http::Error(w, "Memory system not enabled", 400);
      return;
    }
    NotAvailable(w, "memory store");
    return;
  }
  http::Error(w, "Method not allowed", 405);
}

// Checks the service, then the id, then the method. Without a service a GET therefore gets 400,
// not 405.
void HandleMemoryOperations(http::ResponseWriter& w, http::Request& r) {
  if (!State().memory.Get()) {
    http::Error(w, "Memory system not enabled", 400);
    return;
  }
  std::string rest = r.path.size() > 10 ? r.path.substr(10) : "";  // after "/memories/"
  // Keeps the part up to the next slash: "/memories/abc/x" leaves "abc/x" and then "abc". With no
  // slash, find returns npos and substr takes the whole rest.
  std::string id = rest.substr(0, rest.find('/'));
  if (id.empty()) {
    http::Error(w, "Memory ID required", 400);
    return;
  }
  if (r.method != "DELETE") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  NotAvailable(w, "memory store");
}

class MemoryCapability : public services::Capability {
 public:
  std::string Name() const override { return "memory"; }
  void RegisterRoutes(http::Router& router, services::Services&) override {
    router.Handle("/memories", HandleMemories);
    router.Handle("/memories/", HandleMemoryOperations);
  }
  // The flag follows the live service, so it stays false when memory is configured but was not
  // created.
  void Features(services::FeatureFlags& f, services::Services& s) override { f.memory = s.memory.Get() != nullptr; }
};

}  // namespace

std::shared_ptr<services::Capability> MakeMemoryCapability() { return std::make_shared<MemoryCapability>(); }

}  // namespace tolvex::server::unavailable
