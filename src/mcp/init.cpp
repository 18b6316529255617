#include "mcp/init.h"

#include "config/config.h"
#include "platform/log.h"

namespace tolvex::mcp {

void InitMCP(Manager& m) {
  auto cfg = config::GetConfig().Get();
  if (!cfg.mcp || !cfg.mcp->enabled) {
    log::Print("MCP not enabled, skipping initialization");
    return;
  }
  if (cfg.mcp->servers.empty()) {
    log::Print("MCP enabled but no servers configured");
    return;
  }
  log::Printf("🔌 MCP: Initializing {} external servers...", cfg.mcp->servers.size());
  m.InitializeExternalServers(cfg.mcp->servers);
  log::Printf("🔧 MCP External: Loaded {} tools from {} servers", m.GetTools().size(), m.GetServerNames().size());
}

void InitMCP() { InitMCP(GetExternalServerManager()); }

}  // namespace tolvex::mcp
