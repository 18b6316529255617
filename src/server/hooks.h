// Start-up of the optional capabilities and the hooks that switch them on
// and off while the server runs (called by the /config handler).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/db.h"
#include "platform/http.h"
#include "platform/error.h"
#include "server/state.h"

namespace tolvex::events {
class EventBus;
}

namespace tolvex::server {

// ---- capability start-up -----------------------------------------------------
void InitScheduler();
void InitReflection();
void InitAgentCommunication();
// AGENT_IP, else the local address of a UDP socket routed to the internet,
// else "127.0.0.1".
std::string GetOutboundIP();
// public_url, else AGENT_URL, else "http://<outbound ip>:<PORT>".
std::string GetAgentURL();
void RegisterAgentTools();
// MCP server names handed to discovery: named entries when MCP is on.
std::vector<std::string> MCPServerNames(const config::AgentConfig& cfg);

// ---- run-time hooks ------------------------------------------------------------
Error UpdateDiscoveryService(bool enabled, const std::string& group);
bool IsDiscoveryRunning();
Error UpdateMemoryManager(bool enabled);
Error UpdateFileSystem(bool enabled);
Error UpdateTelemetry(bool enabled);
Error UpdateTasks(bool enabled);
// Re-initialises the browser provider and its tools when the operator is on.
Error OperatorHook();

void StartTelemetry(events::EventBus& bus, const config::AgentConfig& cfg);
void StopTelemetry();

// The ingestion callback over a fixed list of MIME type prefixes; the
// start-up form logs its own lines.
FileStore::IngestionCallback MakeIngestHook(std::vector<std::string> types, bool startup_form);
FileStore::DeletionCallback MakeDeleteHook();

// ---- the management API's hook slots ----------------------------------------------
struct ManagementHooks {
  std::function<Error(bool, const std::string&)> discovery;
  std::function<bool()> discovery_running;
  std::function<Error(bool)> memory;
  std::function<Error(bool)> filesystem;
  std::function<Error(bool)> telemetry;
  std::function<Error(bool)> tasks;
  std::function<Error()> operator_;
};
void SetManagementHooks(ManagementHooks hooks);
ManagementHooks GetManagementHooks();
void SetManagementDatabase(std::shared_ptr<db::Database> db);
std::shared_ptr<db::Database> GetManagementDatabase();


}  // namespace tolvex::server
