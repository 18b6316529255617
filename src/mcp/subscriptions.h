// The agent's client of the MCP management service's subscription API, and
// the five registry tools that expose it to the model.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::mcp {

// Settings derived from the configuration at each call.
std::string GetMCPAPIURL();
std::string GetCallbackURL();

// The operations; each takes the tool's argument map.
Result<json::Json> MCPWebhooksListTool(const json::Json& args);
Result<json::Json> SubscribeTool(const json::Json& args);
Result<json::Json> SubscriptionsListTool(const json::Json& args);
Result<json::Json> UnsubscribeTool(const json::Json& args);
Result<json::Json> UpdateSubscriptionTool(const json::Json& args);

// Puts the five tools into the process-wide registry.
void RegisterSubscriptionTools();

}  // namespace tolvex::mcp
