// Start-up: connect the configured servers once.
#pragma once

#include "mcp/manager.h"
#include "platform/context.h"

namespace tolvex::mcp {

// Reads the configuration; returns once every enabled server's first
// connection attempt has ended (failed ones are retried in the background).
// `ctx` done (the server stops) cuts it short: the result is then ctx's
// error, and the closing count of tools and servers is not logged, for it
// would count what the stop left undone.
Error InitMCP(Manager& manager, const Context& ctx = Context::Background());
void InitMCP();

}  // namespace tolvex::mcp
