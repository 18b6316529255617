// MCP server entries in the common shape other MCP clients write, brought
// into the list form before the `mcp` section of the file is read.
#pragma once

#include "platform/json.h"

namespace tolvex::mcp {

// Rewrites the mcp section's servers into one list of usable entries: the
// common shape of other MCP clients ({"command": "npx", "args": [...]} keyed
// by name under "mcpServers", or under "servers") becomes list entries with
// "enabled"; an enabled entry the server cannot use is left out, with a log
// line naming it and why (true when one was).
bool NormaliseServers(json::Json& mcp);

}  // namespace tolvex::mcp
