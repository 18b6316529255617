#include "threads/capability.h"

#include "platform/http.h"
#include "services/services.h"
#include "threads/routes.h"

namespace tolvex::threads {
namespace {

class ThreadsCapability final : public services::Capability {
 public:
  std::string Name() const override { return "threads"; }
  // /reset empties the conversations after memories and tasks.
  services::Places Order() const override { return {.reset = 30}; }
  void RegisterRoutes(http::Router& router, services::Services& s) override {
    threads::RegisterRoutes(router, s.db);
    // An empty id gets the handler's own answer, not a redirect.
    router.KeepEmptySegments("/threads/");
  }
  std::vector<services::ResetTable> ResetTables() const override { return {{"messages", true}, {"threads", true}}; }
};

}  // namespace

std::shared_ptr<services::Capability> MakeThreadsCapability() { return std::make_shared<ThreadsCapability>(); }

}  // namespace tolvex::threads
