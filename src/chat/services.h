// The services of the optional capabilities as the chat handler sees them:
// the file store, the memory manager, peer discovery, the per-request values
// of the agent client, and external MCP tools. The interfaces live in
// services/; the chat handler reaches the current instance through a getter
// (see handler.h) and runs without it when there is none.
#pragma once

#include "services/agents.h"
#include "services/discovery.h"
#include "services/files.h"
#include "services/mcp.h"
#include "services/memory.h"

namespace tolvex::chat {

using services::AgentCallInfo;
using services::CallContext;
using services::DiscoveryService;
using services::ExtractCallContext;
using services::FileManager;
using services::kAgentCallInfoKey;
using services::MCPToolInfo;
using services::MemoryManager;
using services::RetrievedMemory;

}  // namespace tolvex::chat
