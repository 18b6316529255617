// Start-up of the agent server: environment, database, event bus,
// configuration, providers, tools, capabilities, routes, banner, listener.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "server/banner.h"
#include "server/state.h"

namespace tolvex::server {

struct PreparedServer {
  // What start-up made: the services and the capability list.
  std::shared_ptr<ServerState> state;
  http::Router router;
  std::string listen_addr;  // ":" + PORT
  bool listening = false;   // the listener handed to Prepare is bound
  std::string version;
  FeatureStates features;
  // The routes the capabilities declare key-free (for BuildServerHandler).
  std::vector<services::KeyFreeRoute> key_free;
  std::chrono::steady_clock::time_point started;
};

// Start-up up to and including the route table (no banner, no listener).
// An error is a failure that ends the process (the database, or capability
// declarations that clash: services::CheckCapabilities).
//
// When a listener is given, it is bound on all interfaces right after the
// environment is loaded, before anything else starts: a port that cannot be
// bound fails start-up ("cannot serve HTTP: listen tcp ..."). With PORT "0"
// (any free port) PORT is then set to the port it got, so that the banner,
// self-calls and peers all see the real port. `listening` says it is bound.
// `built`, when given, receives the capabilities in their start order as soon
// as they are made (the stop signal's handler stops them from then on, in
// the reverse order).
Result<std::unique_ptr<PreparedServer>> Prepare(http::Server* listener = nullptr,
                                                std::function<void(const services::CapabilityList&)> built = nullptr);

// The orderly stop (SIGTERM, SIGINT): the listener drains (new requests are
// refused, those under way finish or are cancelled), the follow-up work of
// the last chats ends, the capabilities (`caps`, in their start order) stop
// in reverse order, and the database commits what it holds and closes.
// Nothing writes to the database afterwards. `server` may be null.
void Stop(http::Server* server, const services::CapabilityList& caps);

// The whole start-up, then serves until the listener fails. Returns the
// process exit status (1 on a failure that ends the process).
int Run();

}  // namespace tolvex::server
