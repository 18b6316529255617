// The agent-to-agent call context of a request and the agent client as the
// chat road sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/http.h"

namespace tolvex::services {

class DiscoveryService;  // services/discovery.h

// The agent-to-agent call headers of the incoming request.
struct CallContext {
  std::vector<std::string> call_chain;  // X-Agent-Call-Chain (JSON list)
  int64_t call_depth = 0;               // X-Agent-Call-Depth
  std::string origin_agent;             // X-Agent-Origin
  std::string call_id;                  // X-Agent-Call-ID
  int64_t start_time_unix_nanos = 0;    // X-Agent-Start-Time, else now
};

// What the agent client sends on to peers it calls during one request.
struct AgentCallInfo {
  CallContext call_context;
  std::string request_id;
  std::string base_url;  // "http(s)://" + Host of the request
};

// Carried by the request context while agent communication is on.
inline const ContextKey<AgentCallInfo> kAgentCallInfoKey{"agent_call_info"};

CallContext ExtractCallContext(const http::Request& r);

class AgentClient {
 public:
  virtual ~AgentClient() = default;
  virtual void SetDiscoveryService(std::shared_ptr<DiscoveryService> d) = 0;
  virtual std::shared_ptr<DiscoveryService> discovery() const = 0;
};

}  // namespace tolvex::services
