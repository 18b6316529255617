/*
 * Connects peer discovery to the services and to chat prompts. Provide stores the services and
 * installs the factory that builds the discovery service. For each chat, ContributeToChat reads
 * the caller's identity from the request headers and queues a prompt step, which later fills the
 * prompt's peers from the running service. Stop uses the services kept by Provide to shut
 * discovery down.
 */
#include "discovery/capability.h"

#include <algorithm>

#include <fmt/format.h>

#include "discovery/discovery.h"
#include "platform/log.h"
#include "services/chat.h"
#include "services/services.h"

namespace tolvex::discovery {

namespace {

// The peer agents a chat's prompt lists: those discovery knows while it runs
// and the `agents` section asks for them, less the agent that calls.
void ListPeerAgents(services::Services* s, const std::string& caller_id, const std::string& caller_name,
                    services::ChatPrompt& p) {
  const bool injection = config::IsAgentInjectionEnabled(p.cfg.agents);
  // The local shared_ptr keeps the service alive until the peers have been read; without services
  // or a discovery service, `running` is false and p.peers stays untouched.
  std::shared_ptr<services::DiscoveryService> discovery = s ? s->discovery.Get() : nullptr;
  const bool running = discovery && discovery->IsRunning();
  log::Printf("🤝 DEBUG injection check: injectionEnabled={}, discoveryService={}, discoveryRunning={}", injection,
              discovery ? fmt::format("{}", fmt::ptr(discovery.get())) : std::string("<nil>"), running);
  if (!injection || !running) {
    log::Printf("🤝 Agent injection skipped: enabled={}, discovery_running={}", injection, running);
    return;
  }
  p.peers = discovery->GetAgents();
  if (!caller_id.empty()) {
    const size_t before = p.peers.size();
    // Matches on id alone, so a caller that sends only its name stays in the list; the name is
    // just logged.
    std::erase_if(p.peers, [&](const config::AgentInfo& a) { return a.id == caller_id; });
    log::Printf("🤝 Agent injection: filtered caller {} ({}), {} -> {} agents", caller_name, caller_id, before,
                p.peers.size());
  }
  log::Printf("🤝 Agent injection: {} agents available for prompt", p.peers.size());
  for (const auto& a : p.peers) log::Printf("🤝 DEBUG   agent: id={}, name={}, url={}", a.id, a.name, a.url);
}

class DiscoveryCapability : public services::Capability {
 public:
  std::string Name() const override { return "discovery"; }

  void Provide(services::Services& s) override {
    s_ = &s;
    s.discovery_factory = [](const services::DiscoveryArgs& args) { return NewDiscoveryService(args); };
  }

  void ContributeToChat(const services::ChatSetup& setup, services::ChatContribution& out) override {
    std::string id = setup.request ? setup.request->headers.Get("X-Agent-Caller-ID") : "";
    std::string name = setup.request ? setup.request->headers.Get("X-Agent-Caller-Name") : "";
    // The step runs after this method, so it owns its copies of id and name instead of referring
    // to `setup`.
    out.prompt.push_back([s = setup.services, id = std::move(id), name = std::move(name)](services::ChatPrompt& p) {
      ListPeerAgents(s, id, name, p);
    });
  }

  void Stop() override {
    // Without an earlier Provide there is nothing to stop.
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
