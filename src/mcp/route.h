// The route of external MCP tools in a streamed turn (stream/tool_route.h):
// it claims the names the client holds, in both phases; calls run at once,
// simulated in test mode for tools that are not read-only (main phase only).
// The MCP capability adds it to every chat.
#pragma once

#include <memory>

namespace tolvex::stream {
class MCPClient;  // stream/mcp_iface.h
class ToolRoute;  // stream/tool_route.h
}  // namespace tolvex::stream

namespace tolvex::mcp {

// The name of the MCP route.
inline constexpr const char* kMCPRouteName = "mcp";

// Null for a null client.
std::shared_ptr<stream::ToolRoute> MakeMCPRoute(std::shared_ptr<stream::MCPClient> client);

}  // namespace tolvex::mcp
