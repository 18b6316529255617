// The route list a request carries, and the MCP lookups of the process.
#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "stream/mcp_iface.h"
#include "stream/tool_route.h"

namespace tolvex::stream {

namespace {

// Guards g_mcp_client alone; it is held just long enough to copy or swap the pointer, not during
// calls on the client.
std::mutex g_mu;
std::shared_ptr<MCPClient> g_mcp_client;

const ContextKey<ToolRouteList> kToolRoutesKey{"tool_routes"};

}  // namespace

// ---------------------------------------------------------------------------
// The list of a request.

void ToolRouteList::Add(std::shared_ptr<ToolRoute> route) {
  // A null route is dropped here because the loop below and Remove call Name() on the entries
  // without a check.
  if (!route) return;
  const std::string name = route->Name();
  for (auto& r : routes_) {
    if (r->Name() == name) {
      // Replaces in place, so the route keeps its turn in the asking order; removing and appending
      // would move it to the end.
      r = std::move(route);
      return;
    }
  }
  routes_.push_back(std::move(route));
}

void ToolRouteList::Remove(const std::string& name) {
  std::erase_if(routes_, [&](const auto& r) { return r->Name() == name; });
}

Context WithToolRoutes(const Context& ctx, ToolRouteList routes) {
  return ctx.WithValue(kToolRoutesKey, std::move(routes));
}

// A context without a list gives an empty vector.
std::vector<std::shared_ptr<ToolRoute>> ToolRoutesOf(const Context& ctx) {
  const ToolRouteList* list = ctx.Value(kToolRoutesKey);
  return list ? list->routes() : std::vector<std::shared_ptr<ToolRoute>>{};
}

// ---------------------------------------------------------------------------
// MCP lookups through the process's client.

void SetMCPClient(std::shared_ptr<MCPClient> client) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_mcp_client = std::move(client);
}

// Returns a shared copy, so a caller's client stays alive through its call even if SetMCPClient
// replaces it meanwhile.
std::shared_ptr<MCPClient> GetMCPClient() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_mcp_client;
}

bool MCPIsTool(const std::string& name) {
  // Names without a double underscore are turned away before the lock and the client are touched.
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
  auto c = GetMCPClient();
  if (!c) return Error::New("MCP executor not available");
  return c->ExecuteToolStreaming(ctx, name, args, thread_id, progress);
}

}  // namespace tolvex::stream
