#include "agents/capability.h"

#include <cstdlib>

#include "a2a/server.h"
#include "agents/client.h"
#include "agents/tools.h"
#include "config/config.h"
#include "events/bus.h"
#include "platform/http.h"
#include "platform/log.h"
#include "services/chat.h"
#include "services/services.h"

namespace tolvex::agents {
namespace {

std::string PortEnv() {
  const char* v = std::getenv("PORT");
  return (v && *v) ? v : "4015";
}

class AgentsCapability : public services::Capability {
 public:
  std::string Name() const override { return "agents"; }

  void Provide(services::Services& s) override {
    services::Services* sp = &s;
    s.agent_client_factory = [sp](const config::AgentsConfig& section) -> std::shared_ptr<services::AgentClient> {
      auto cfg = config::GetConfig().Snapshot();
      return NewAgentClient(section, &events::GetEventBus(), sp->db, cfg->id, cfg->name);
    };
    s.register_agent_tools = [sp] {
      auto cfg = config::GetConfig().Snapshot();
      const config::AgentsConfig agents = cfg->agents ? *cfg->agents : config::AgentsConfig{};
      auto client = std::dynamic_pointer_cast<AgentClient>(sp->agent_client.Get());
      RegisterAgentTools(agents, client, tools::DefaultRegistry());
    };
  }

  void RegisterRoutes(http::Router& router, services::Services& s) override {
    handler_ = std::make_shared<a2a::Handler>(config::GetConfig(), s.db, &events::GetEventBus(), PortEnv());
    std::shared_ptr<a2a::Handler> h = handler_;
    router.Handle("/.well-known/agent.json", [h](http::ResponseWriter& w, http::Request& r) { h->HandleAgentCard(w, r); });
    router.Handle("/a2a", [h](http::ResponseWriter& w, http::Request& r) { h->HandleJSONRPC(w, r); });
  }

  void Features(services::FeatureFlags& f, services::Services& s) override {
    auto cfg = config::GetConfig().Snapshot();
    f.discovery = s.discovery.Get() != nullptr;
    f.agents = cfg->agents && cfg->agents->enabled;
  }

  // While the agent client exists, a chat's context carries what its calls
  // to peers send on (the caller's call context, request id, our address).
  void ContributeToChat(const services::ChatSetup& setup, services::ChatContribution& out) override {
    if (!setup.services || !setup.services->agent_client.Get() || !setup.request) return;
    const http::Request& r = *setup.request;
    services::AgentCallInfo info;
    info.call_context = services::ExtractCallContext(r);
    info.request_id = setup.request_id;
    std::string host = r.headers.Get("Host");
    if (host.empty()) host = r.host;
    info.base_url = "http://" + host;
    out.ctx = out.ctx.WithValue(services::kAgentCallInfoKey, std::move(info));
  }

 private:
  std::shared_ptr<a2a::Handler> handler_;
};

}  // namespace

std::shared_ptr<services::Capability> MakeAgentsCapability() { return std::make_shared<AgentsCapability>(); }

}  // namespace tolvex::agents
