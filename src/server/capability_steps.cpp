#include "server/capability_steps.h"

#include "providers/registry.h"
#include "server/capabilities.h"
#include "services/threads/store.h"

namespace tolvex::server {

services::CapabilityList StartOrder(const services::CapabilityList& caps) {
  return services::InOrder(caps, &services::Places::start);
}

bool RunCapabilitySteps(services::Services& svc, const services::CapabilityList& start_order,
                        const std::function<void()>& before_start, const std::function<bool()>& go) {
  auto going = [&] { return !go || go(); };
  if (!going()) return false;
  // What the capabilities provide to the others (the events capability
  // starts forwarding events here when it is on, so that it sees what the
  // others publish while they start).
  for (const auto& cap : svc.capabilities) cap->Provide(svc);

  // The model providers and the message saver, unless a capability set them.
  if (svc.providers.Names().empty()) svc.providers = providers::BuildDefaultRegistry();
  if (!svc.message_saver && svc.db) svc.message_saver = services::threads::NewDatabaseMessageSaver(svc.db);

  // The capabilities' tools, then the tools of the server itself.
  for (const auto& cap : svc.capabilities) cap->RegisterTools(svc);
  if (before_start) before_start();

  // The capabilities' own start-up, in their start order.
  for (const auto& cap : start_order) {
    if (!going()) return false;
    cap->Start(svc);
  }
  if (!going()) return false;

  // From now on every saved configuration change reaches them.
  services::HearConfigChanges(svc);
  return true;
}

services::FeatureFlags FeaturesOf(services::Services& svc) {
  services::FeatureFlags flags;
  for (const auto& cap : svc.capabilities) cap->Features(flags, svc);
  return flags;
}

}  // namespace tolvex::server
