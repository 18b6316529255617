// The chat server's own state: the services that start-up makes and hands to
// the routes, the chat handler and the capabilities.
#pragma once

#include <string>

#include "platform/db.h"
#include "services/services.h"

namespace tolvex::server {

struct ServerState : services::Services {};

// The listen address: PORT (default "4015") with ":" in front unless it
// already begins with one.
std::string ListenAddress();
// PORT, default "4015".
std::string PortValue();
// Environment value ("" when unset).
std::string Getenv(const char* name);

}  // namespace tolvex::server
