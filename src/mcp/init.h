// Start-up: connect the configured servers once.
#pragma once

#include "mcp/manager.h"

namespace tolvex::mcp {

// Reads the configuration; returns once every enabled server's first
// connection attempt has ended (failed ones are retried in the background).
void InitMCP(Manager& manager);
void InitMCP();

}  // namespace tolvex::mcp
