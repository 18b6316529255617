#include "mcp/init.h"

#include "config/config.h"
#include "mcp/section/section.h"
#include "platform/log.h"

namespace tolvex::mcp {

void InitMCP(Manager& m) {
  auto cfg = config::GetConfig().Get();
  if (!cfg.section<mcp::MCPConfig>() || !cfg.section<mcp::MCPConfig>()->enabled) {
    log::Print("MCP not enabled, skipping initialization");
    return;
  }
  if (cfg.section<mcp::MCPConfig>()->servers.empty()) {
    log::Print("MCP enabled but no servers configured");
    return;
  }
  log::Printf("🔌 MCP: Initializing {} external servers...", cfg.section<mcp::MCPConfig>()->servers.size());
  m.InitializeExternalServers(cfg.section<mcp::MCPConfig>()->servers);
  log::Printf("🔧 MCP External: Loaded {} tools from {} servers", m.GetTools().size(), m.GetServerNames().size());
}

void InitMCP() { InitMCP(GetExternalServerManager()); }

}  // namespace tolvex::mcp
