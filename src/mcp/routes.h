// The read-only MCP routes: /mcp/tools, /mcp/status, /mcp/external/servers
// and /mcp/external/tools.
#pragma once

#include "mcp/manager.h"
#include "platform/http.h"

namespace tolvex::mcp {

void RegisterRoutes(http::Router& router, tolvex::mcp::Manager& manager);
void RegisterRoutes(http::Router& router);  // the process-wide manager

}  // namespace tolvex::mcp
