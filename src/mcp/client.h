// One connection to an external MCP server, whichever transport carries it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mcp/wire.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tolvex::mcp {

class Client {
 public:
  virtual ~Client() = default;
  // The handshake ("initialize", then "notifications/initialized"); nothing
  // when already done.
  virtual Error Initialize() = 0;
  // Every page of "tools/list".
  virtual Result<std::vector<ToolDefinition>> ListTools() = 0;
  virtual Result<ToolCallResult> CallTool(const Context& ctx, const std::string& name, const Json& args) = 0;
  // With progress: notifications reach the callback while the call runs
  // (without a callback, the same as CallTool).
  virtual Result<ToolCallResult> CallToolStreaming(const Context& ctx, const std::string& name, const Json& args,
                                                   const ProgressCallback& cb) = 0;
  virtual std::optional<ServerInfo> GetServerInfo() const = 0;
  // Disconnects (a stdio client ends its child and joins its readers).
  virtual void Close() = 0;
};

}  // namespace tolvex::mcp
