#include "support/host/capability_host.h"

#include <stdlib.h>

#include "agents/tracker.h"
#include "chat/handler.h"
#include "providers/registry.h"
#include "services/threads/store.h"
#include "support/http_call.h"

namespace tolvex::test_support {

CapabilityHost::CapabilityHost(services::CapabilityList caps, HostOptions opts) : opts_(opts) {
  svc_.capabilities = std::move(caps);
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
  ::setenv("PORT", std::to_string(port_).c_str(), 1);
  up_ = ServerUp::Mark();
  for (const auto& cap : svc_.capabilities) cap->Provide(svc_);
  if (opts_.chat) {
    if (svc_.providers.Names().empty()) svc_.providers = providers::BuildDefaultRegistry();
    if (!svc_.message_saver && svc_.db) svc_.message_saver = services::threads::NewDatabaseMessageSaver(svc_.db);
  }
  for (const auto& cap : svc_.capabilities) cap->RegisterTools(svc_);
  for (const auto& cap : svc_.capabilities) cap->Start(svc_);
  if (opts_.chat) {
    chat::ChatDeps deps;
    deps.db = svc_.db;
    deps.saver = svc_.message_saver;
    deps.providers = svc_.providers;
    agents::RequestTracker::Options topts;
    topts.start_cleanup_loop = false;
    deps.tracker = std::make_shared<agents::RequestTracker>(topts);
    deps.capabilities = svc_.capabilities;
    deps.services = &svc_;
    router_.Handle("/chat", chat::MakeChatHandler(std::move(deps)));
  }
  for (const auto& cap : svc_.capabilities) cap->RegisterRoutes(router_, svc_);
  http_->Start();
  return Error();
}

void CapabilityHost::Stop() {
  if (stopped_ || !started_) return;
  stopped_ = true;
  if (http_) http_->Stop();
  if (opts_.chat) chat::WaitForChatBackgroundTasks();
  for (auto it = svc_.capabilities.rbegin(); it != svc_.capabilities.rend(); ++it) (*it)->Stop();
  up_ = ServerUp();
}

services::FeatureFlags CapabilityHost::Features() {
  services::FeatureFlags flags;
  for (const auto& cap : svc_.capabilities) cap->Features(flags, svc_);
  return flags;
}

std::string CapabilityHost::URL(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

http::SimpleResponse CapabilityHost::Call(const std::string& method, const std::string& target, const std::string& body,
                                          std::vector<std::pair<std::string, std::string>> headers,
                                          std::chrono::seconds timeout) {
  return CallPort(port_, method, target, body, std::move(headers), timeout);
}

}  // namespace tolvex::test_support
