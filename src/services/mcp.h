// External MCP tools as the chat road offers them to the model.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "tools/tool.h"

namespace tolvex::mcp {
struct MCPConfig;
}  // namespace tolvex::mcp

namespace tolvex::services {

struct MCPToolInfo {
  std::string name;  // server "__" tool
  std::string server_name;
  tools::ToolDefinition definition;
};

// The enabled external tools for an `mcp` section.
using MCPToolLister = std::function<std::vector<MCPToolInfo>(const mcp::MCPConfig&)>;

}  // namespace tolvex::services
