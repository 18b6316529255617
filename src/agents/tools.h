// The five agent tools the model uses to work with peers: call_agent (also
// streaming), list_available_agents, delegate_task, check_delegated_task and
// get_agent_activity. None returns an error value: failures are result objects
// {success: false, error}.
#pragma once

#include <memory>

#include "agents/client.h"
#include "agents/section/section.h"
#include "tools/tool.h"

namespace tolvex::agents {

tools::ToolPtr NewCallAgentTool(std::shared_ptr<AgentClient> client);
tools::ToolPtr NewListAvailableAgentsTool(std::shared_ptr<AgentClient> client);
tools::ToolPtr NewDelegateTaskTool(std::shared_ptr<AgentClient> client);
tools::ToolPtr NewCheckDelegatedTaskTool(std::shared_ptr<AgentClient> client);
tools::ToolPtr NewGetAgentActivityTool(std::shared_ptr<AgentClient> client);

// Registers the tools bound to the client: nothing in worker mode or without a
// client; list_available_agents only while no discovery runs. Logs what it did.
void RegisterAgentTools(const agents::AgentsConfig& agents, const std::shared_ptr<AgentClient>& client,
                        tools::Registry& registry);

}  // namespace tolvex::agents
