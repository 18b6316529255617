// What the conversation engine needs of the MCP client: whether a name is an
// external tool, its display name, and running it with progress. The MCP
// capability sets the process's client at start-up (the external servers are
// process-wide) and adds its route to every chat (mcp/route.h); while no
// client is set no name is an MCP tool and execution answers
// "MCP executor not available".
#pragma once

#include <memory>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "stream/tool_route.h"

namespace tolvex::stream {

using MCPProgressCallback = ToolProgressCallback;

class MCPClient {
 public:
  virtual ~MCPClient() = default;
  // True for a full name "server__tool" that the server manager holds.
  virtual bool IsMCPTool(const std::string& name) const = 0;
  // The external tool's title or cleaned name; "" for other names.
  virtual std::string GetToolDisplayName(const std::string& name) const = 0;
  // Runs the tool on its server; the result is a text, a parsed JSON value,
  // an image block or {"content": [...]}.
  virtual Result<json::Json> ExecuteToolStreaming(const Context& ctx, const std::string& name, const json::Json& args,
                                                  const std::string& thread_id,
                                                  const MCPProgressCallback& progress) = 0;
};

// The process's MCP client (null: none).
void SetMCPClient(std::shared_ptr<MCPClient> client);
std::shared_ptr<MCPClient> GetMCPClient();

// Convenience wrappers with the "not configured" behaviour.
bool MCPIsTool(const std::string& name);
std::string MCPToolDisplayName(const std::string& name);
Result<json::Json> MCPExecuteToolStreaming(const Context& ctx, const std::string& name, const json::Json& args,
                                           const std::string& thread_id, const MCPProgressCallback& progress);

}  // namespace tolvex::stream
