// The MCP client as a capability of the server: the engine's MCP route, the
// external tools offered per request, the subscription tools, start-up
// connection of the configured servers, the MCP routes and /subscriptions.
#pragma once

#include <memory>

#include "platform/http.h"
#include "services/capability.h"

namespace tolvex::mcp {

std::shared_ptr<services::Capability> MakeMCPCapability();

// GET /subscriptions: the subscription listing without a server filter.
void HandleSubscriptions(http::ResponseWriter& w, http::Request& r);

}  // namespace tolvex::mcp
