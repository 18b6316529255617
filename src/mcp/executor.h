// What the rest of the system sees of external MCP tools: the offered tool
// list, whether a name is one, and running one with its result turned into
// the value handed back to the model.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "config/config.h"
#include "mcp/manager.h"
#include "mcp/section/section.h"
#include "stream/mcp_iface.h"
#include "tools/tool.h"

namespace tolvex::mcp {

struct MCPTool {
  std::string name;          // full name
  std::string display_name;  // the tool's own name on its server
  std::string description;
  Json input_schema;
  std::string server_name;
  // Keys name, display_name, description, inputSchema, server_name.
  OrderedJson ToJSON() const;
};

// Runs a tool by full (or sanitised) name. The executor comes into being
// with the first call whose MCP section is on; before that both fail with
// "MCP executor not available".
Result<Json> ExecuteToolWithContext(const Context& ctx, const std::string& name, const Json& args,
                                    const std::optional<mcp::MCPConfig>& cfg, const std::string& thread_id);
Result<Json> ExecuteToolStreamingWithContext(const Context& ctx, const std::string& name, const Json& args,
                                             const std::optional<mcp::MCPConfig>& cfg, const std::string& thread_id,
                                             const ProgressCallback& cb);
// Forgets the executor (tests).
void ResetExecutorForTesting();

// A server's result as the model's value: a text, a parsed JSON value, or
// {"content": [...]}; isError becomes the error.
Result<Json> ProcessExternalToolResult(const std::string& name, const ToolCallResult& result);

std::vector<MCPTool> GetEnabledMCPTools(const Manager& m);
std::vector<MCPTool> GetEnabledMCPTools();
std::vector<tools::ToolDefinition> ConvertMCPToolsToToolDefinitions(const std::vector<MCPTool>& tools);
bool IsMCPTool(const std::string& name);

// The engine's plug: IsMCPTool, display names and execution through the
// process-wide manager, reading the `mcp` section at each call.
std::shared_ptr<stream::MCPClient> MakeEngineClient();

}  // namespace tolvex::mcp
