/*
 * Keeps the process-wide MCP client and computer tool handler behind one mutex. Setters replace
 * them, while callers copy the current one under the lock and use the copy after releasing it. A
 * long tool run therefore holds up neither a setter nor other calls.
 */
#include <mutex>

#include <nlohmann/json.hpp>

#include "stream/mcp_iface.h"
#include "stream/operator_iface.h"

namespace tolvex::stream {

namespace {
std::mutex g_mu;
std::shared_ptr<MCPClient> g_mcp;
ComputerToolHandler g_computer;
}  // namespace

void SetMCPClient(std::shared_ptr<MCPClient> client) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_mcp = std::move(client);
}

std::shared_ptr<MCPClient> GetMCPClient() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_mcp;
}

bool MCPIsTool(const std::string& name) {
  // Names without the separator are answered without locking: "read_file" stops here, "srv__read"
  // goes on to the client.
  if (name.find("__") == std::string::npos) return false;
  auto c = GetMCPClient();
  return c && c->IsMCPTool(name);
}

std::string MCPToolDisplayName(const std::string& name) {
  auto c = GetMCPClient();
  return c ? c->GetToolDisplayName(name) : std::string();
}

Result<json::Json> MCPExecuteToolStreaming(const Context& ctx, const std::string& name, const json::Json& args,
                                           const std::string& thread_id, const MCPProgressCallback& progress) {
  // This reference keeps the client alive until the run returns, even if SetMCPClient replaces it
  // meanwhile.
  auto c = GetMCPClient();
  if (!c) return Error::New("MCP executor not available");
  return c->ExecuteToolStreaming(ctx, name, args, thread_id, progress);
}

void SetComputerToolHandler(ComputerToolHandler handler) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_computer = std::move(handler);
}

Result<json::Json> HandleComputerToolWithContext(const Context& ctx, const json::Json& action) {
  ComputerToolHandler h;
  {
    // Only the copy is locked: g_mu is not recursive, so a handler calling SetComputerToolHandler
    // under it would deadlock.
    std::lock_guard<std::mutex> lk(g_mu);
    h = g_computer;
  }
  if (!h) return Error::New("browser operator not available");
  return h(ctx, action);
}

}  // namespace tolvex::stream
