#include "discovery/capability.h"

#include "discovery/discovery.h"
#include "platform/log.h"
#include "services/services.h"

namespace tolvex::discovery {

namespace {

class DiscoveryCapability : public services::Capability {
 public:
  std::string Name() const override { return "discovery"; }

  void Provide(services::Services& s) override {
    s_ = &s;
    s.discovery_factory = [](const services::DiscoveryArgs& args) { return NewDiscoveryService(args); };
  }

  void Stop() override {
    if (!s_) return;
    if (auto d = s_->discovery.Get(); d && d->IsRunning()) {
      if (auto err = d->Stop()) log::Printf("❌ Error stopping discovery service: {}", err.message());
    }
  }

 private:
  services::Services* s_ = nullptr;
};

}  // namespace

std::shared_ptr<services::Capability> MakeDiscoveryCapability() { return std::make_shared<DiscoveryCapability>(); }

}  // namespace tolvex::discovery
