#include "support/host/capability_host.h"

#include "agents/tracker.h"
#include "server/capability_steps.h"
#include "server/routes.h"
#include "support/http_call.h"

namespace tolvex::test_support {

CapabilityHost::CapabilityHost(services::CapabilityList caps, HostOptions opts) : opts_(opts) {
  svc_.capabilities = std::move(caps);
  start_order_ = server::StartOrder(svc_.capabilities);
}

CapabilityHost::~CapabilityHost() { Stop(); }

Error CapabilityHost::Start() {
  if (started_) return Error::New("host already started");
  started_ = true;
  // The listener is bound, and PORT set, before any capability starts: their
  // threads read the environment from then on. Connections wait in the
  // listener's queue until the routes are in place.
  http::ServerOptions sopts;
  sopts.body_reader = [this](const http::Request& head) { return router_.BodyReaderFor(head); };
  http_ = std::make_unique<http::Server>(router_.AsHandler(), sopts);
  if (auto err = http_->Listen("127.0.0.1:0")) return err;
  port_ = http_->Port();
  port_env_ = std::make_unique<ScopedEnv>("PORT", std::to_string(port_));
  up_ = ServerUp::Mark();
  // Start-up's own steps for the capabilities (their start order too).
  server::RunCapabilitySteps(svc_, start_order_);
  if (opts_.chat) {
    // The agents capability provides the request tracker; without it the
    // chat gets one of its own.
    if (!svc_.requests) {
      agents::RequestTracker::Options topts;
      topts.start_cleanup_loop = false;
      svc_.requests = std::make_shared<agents::RequestTracker>(topts);
    }
    server::RegisterChatRoute(router_, svc_);
  }
  for (const auto& cap : svc_.capabilities) cap->RegisterRoutes(router_, svc_);
  http_->Start();
  return Error();
}

void CapabilityHost::Stop() {
  if (stopped_ || !started_) return;
  stopped_ = true;
  if (http_) http_->Stop();
  if (opts_.chat) svc_.follow_ups.WaitIdle();
  services::StopHearingConfigChanges(svc_);
  for (auto it = start_order_.rbegin(); it != start_order_.rend(); ++it) (*it)->Stop();
  up_ = ServerUp();
  port_env_.reset();
}

services::FeatureFlags CapabilityHost::Features() { return server::FeaturesOf(svc_); }

std::string CapabilityHost::URL(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

http::SimpleResponse CapabilityHost::Call(const std::string& method, const std::string& target, const std::string& body,
                                          std::vector<std::pair<std::string, std::string>> headers,
                                          std::chrono::seconds timeout) {
  return CallPort(port_, method, target, body, std::move(headers), timeout);
}

}  // namespace tolvex::test_support
