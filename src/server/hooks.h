// The chat server's side of the optional capabilities: the start-up steps of
// memory and the file store (over the factories the capabilities provide),
// the hooks that switch capabilities on and off while the server runs
// (called by the configuration API through services::ConfigHooks), and the
// glue between the file store and memory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/error.h"
#include "server/state.h"

namespace tolvex::events {
class EventBus;
}

namespace tolvex::server {

// ---- start-up ---------------------------------------------------------------------
void StartMemory(ServerState& st, const config::AgentConfig& cfg);
void StartFileStore(ServerState& st, const config::AgentConfig& cfg);
// AGENT_IP, else the local address of a UDP socket routed to the internet,
// else "127.0.0.1".
std::string GetOutboundIP();
// public_url, else AGENT_URL, else "http://<outbound ip>:<PORT>".
std::string GetAgentURL();
// MCP server names handed to discovery: named entries when MCP is on.
std::vector<std::string> MCPServerNames(const config::AgentConfig& cfg);
// What discovery announces about this agent, from the configuration.
DiscoveryArgs DiscoveryArgsFor(const config::AgentConfig& cfg);
// Agent communication start-up: discovery, the agent client, agent tools.
void InitAgentCommunication();
// The agent client from the installed factory (else the plain record).
std::shared_ptr<services::AgentClient> MakeAgentClient(const config::AgentsConfig& section);
// The installed registration of the agent tools (nothing when none).
void RegisterAgentTools();

// ---- run-time hooks ------------------------------------------------------------
Error UpdateDiscoveryService(bool enabled, const std::string& group);
bool IsDiscoveryRunning();
Error UpdateMemoryManager(bool enabled);
Error UpdateFileSystem(bool enabled);
Error UpdateTelemetry(bool enabled);

void StartTelemetry(events::EventBus& bus, const config::AgentConfig& cfg);
void StopTelemetry();

// The ingestion callback over a fixed list of MIME type prefixes; the
// start-up form logs its own lines.
services::FileManager::IngestionCallback MakeIngestHook(std::vector<std::string> types, bool startup_form);
services::FileManager::DeletionCallback MakeDeleteHook();

}  // namespace tolvex::server
