// Helpers the configuration's JSON reader shares between its files; not for
// use outside config/.
#pragma once

#include <string_view>

#include "platform/json.h"

namespace tolvex::config::detail {

// Equal without regard to ASCII letter case.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// The object's value for a field: the exact key, else a key equal to it
// without regard to ASCII letter case.
const json::Json* FindField(const json::Json& obj, const char* key);
json::Json* FindFieldMut(json::Json& obj, const char* key);

// Rewrites the mcp section's servers into one list of usable entries: the
// common shape of other MCP clients ({"command": "npx", "args": [...]} keyed
// by name under "mcpServers", or under "servers") becomes list entries with
// "enabled"; an enabled entry the server cannot use is left out, with a log
// line naming it and why.
void NormaliseMCPServers(json::Json& mcp);

}  // namespace tolvex::config::detail
