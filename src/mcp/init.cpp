#include "mcp/init.h"

#include "config/config.h"
#include "mcp/section/section.h"
#include "platform/log.h"

namespace tolvex::mcp {

Error InitMCP(Manager& m, const Context& ctx) {
  auto cfg = config::GetConfig().Get();
  if (!cfg.section<mcp::MCPConfig>() || !cfg.section<mcp::MCPConfig>()->enabled) {
    log::Print("MCP not enabled, skipping initialization");
    return {};
  }
  if (cfg.section<mcp::MCPConfig>()->servers.empty()) {
    log::Print("MCP enabled but no servers configured");
    return {};
  }
  log::Printf("🔌 MCP: Initializing {} external servers...", cfg.section<mcp::MCPConfig>()->servers.size());
  // Its only error is ctx's (a failed server is said and retried by the
  // manager): a stop is told by ctx alone.
  (void)m.InitializeExternalServers(cfg.section<mcp::MCPConfig>()->servers, ctx);
  if (ctx.Done()) return ctx.Err();
  log::Printf("🔧 MCP External: Loaded {} tools from {} servers", m.GetTools().size(), m.GetServerNames().size());
  return {};
}

void InitMCP() { (void)InitMCP(GetExternalServerManager()); }

}  // namespace tolvex::mcp
