// MCP server entries in the common shape other MCP clients write, brought
// into the list form before the `mcp` section of the file is read.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/json.h"

namespace tolvex::mcp {

// Rewrites the mcp section (at `path`, "agent.mcp") into one list of usable
// entries: the common shape of other MCP clients ({"command": "npx",
// "args": [...]} keyed by name under "mcpServers", or under "servers")
// becomes list entries with "enabled"; an entry the server cannot use (or a
// POST /config would not take back) is left out, with a note naming it by its
// place in the file and why. `places` gets where each entry of the list
// stood in the file, under the list's path ("agent.mcp.servers").
void NormaliseServers(json::Json& mcp, const std::string& path, std::vector<std::string>& notes,
                      std::map<std::string, std::vector<std::string>>& places);

}  // namespace tolvex::mcp
