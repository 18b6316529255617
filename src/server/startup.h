// Start-up of the agent server: environment, database, event bus,
// configuration, providers, tools, capabilities, routes, banner, listener.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http.h"
#include "server/banner.h"

namespace tolvex::server {

struct PreparedServer {
  http::Router router;
  std::string listen_addr;  // ":" + PORT
  std::string version;
  FeatureStates features;
  std::chrono::steady_clock::time_point started;
};

// Start-up up to and including the route table (no banner, no listener).
// An error is a failure that ends the process (the database).
Result<std::unique_ptr<PreparedServer>> Prepare();

// The whole start-up, then serves until the listener fails. Returns the
// process exit status (1 on a failure that ends the process).
int Run();

}  // namespace tolvex::server
