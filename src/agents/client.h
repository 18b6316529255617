// The agent client: how this agent talks to its peers. It calls a peer's
// /chat (or its /a2a endpoint when the peer speaks A2A) under the guard rails
// and the circuit breaker, delegates tasks to a peer's /tasks, reads their
// state and a peer's /activity summary. One per process; safe for concurrent
// use. Failures never come back as error values: they are inside the result.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/guardrails.h"
#include "agents/section/section.h"
#include "config/config.h"
#include "platform/context.h"
#include "platform/db.h"
#include "platform/json.h"
#include "services/agents.h"
#include "services/discovery.h"
#include "tools/tool.h"

namespace tolvex::events {
class EventBus;
}
namespace tolvex::http {
struct ClientRequest;
}

namespace tolvex::agents {

// The peers that discovery knows, as the client sees them.
using PeerSource = services::DiscoveryService;

struct CallResult {
  bool success = false;
  std::string agent_id;
  std::string agent_name;
  std::string response;
  std::string thread_id;
  int64_t duration_ms = 0;
  int tokens_used = 0;
  std::string error;
};

class AgentClient : public services::AgentClient {
 public:
  // agents: the section as it is now (later changes do not reach the client).
  AgentClient(agents::AgentsConfig agents, events::EventBus* bus, std::shared_ptr<db::Database> db, std::string self_id,
              std::string self_name);

  // Replaced atomically; may be set while calls run.
  void SetDiscoveryService(std::shared_ptr<PeerSource> discovery) override;
  std::shared_ptr<PeerSource> discovery() const override;

  // The current peer list: discovery's while it runs, else the configured one.
  std::vector<agents::AgentInfo> Peers() const;

  CallResult CallAgentWithContext(const Context& ctx, const std::string& agent_id, const std::string& message,
                                  const std::string& context_level, const std::string& thread_id);
  CallResult CallAgentStreamingWithContext(const Context& ctx, const std::string& agent_id, const std::string& message,
                                           const std::string& context_level, const std::string& thread_id,
                                           const tools::StreamCallback& callback);

  // [{id, name, description, capabilities, tags, features, status}] of the
  // enabled peers matching the filters (empty filter: no filtering).
  json::Json GetAvailableAgents(const std::vector<std::string>& tags = {},
                                const std::vector<std::string>& capabilities = {}) const;
  json::Json DelegateTask(const std::string& agent_id, const std::string& title, const std::string& description,
                          int64_t priority, bool test_mode, const std::string& execute_at);
  json::Json CheckDelegatedTask(const std::string& agent_id, const std::string& task_id);
  json::Json GetAgentActivity(const std::string& agent_id, const std::string& since, int64_t limit);

  CircuitBreaker& breaker() { return *breaker_; }
  const GuardRails& guard_rails() const { return guard_rails_; }
  const agents::AgentsConfig& config() const { return config_; }
  const std::string& self_id() const { return self_id_; }

  // Tests shorten the waits of a peer lookup while discovery runs.
  void SetLookupWaitForTesting(std::chrono::milliseconds d) { lookup_wait_ = d; }

 private:
  struct Lookup;
  Lookup FindAgent(const std::string& agent_id) const;
  http::Headers PeerHeaders(const Context& ctx, const agents::AgentInfo& peer, bool a2a) const;
  std::chrono::milliseconds CallTimeout(const agents::AgentInfo& peer, std::chrono::milliseconds fallback) const;
  bool IsConfiguredPeer(const agents::AgentInfo& peer) const;
  // What the two chat calls share before they send: cancellation, guard
  // rails, peer lookup and the A2A path. A result means the call is over;
  // none means *peer is set and the /chat exchange follows. cb is the
  // streaming caller's callback (null for the plain call).
  std::optional<CallResult> Admit(const Context& ctx, const std::string& agent_id, const std::string& message,
                                  const std::string& thread_id, const tools::StreamCallback* cb,
                                  agents::AgentInfo* peer);
  http::ClientRequest ChatRequest(const Context& ctx, const agents::AgentInfo& peer, const std::string& message,
                                  const std::string& thread_id, bool stream, std::chrono::milliseconds timeout) const;
  CallResult CallA2A(const Context& ctx, const agents::AgentInfo& peer, const std::string& agent_id,
                     const std::string& message, const std::string& thread_id, const tools::StreamCallback* cb);
  void Publish(const char* type, const char* level, json::Json data) const;

  agents::AgentsConfig config_;
  events::EventBus* bus_;
  std::shared_ptr<db::Database> db_;
  std::string self_id_;
  std::string self_name_;
  std::chrono::milliseconds http_timeout_;
  std::unique_ptr<CircuitBreaker> breaker_;
  GuardRails guard_rails_;
  mutable std::mutex discovery_mu_;
  std::shared_ptr<PeerSource> discovery_;
  std::chrono::milliseconds lookup_wait_{std::chrono::seconds(2)};
};

std::shared_ptr<AgentClient> NewAgentClient(const agents::AgentsConfig& agents, events::EventBus* bus,
                                            std::shared_ptr<db::Database> db, const std::string& self_id,
                                            const std::string& self_name);

}  // namespace tolvex::agents
