// Capabilities served the way start-up serves them, without the rest of the
// server: a test builds a `Services` value and the capabilities it is about,
// and the host runs their start-up steps, serves their routes on a free
// loopback port, and stops them in reverse order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "services/capability.h"
#include "services/services.h"
#include "support/env_guard.h"
#include "support/scoped_env.h"

namespace tolvex::test_support {

struct HostOptions {
  // Serve /chat too: start-up's chat handler over the services (the
  // database set in them before Start, the default provider clients unless
  // the test set some, a message saver on the database, the request tracker
  // of the agents capability or one of its own), asking the capabilities for
  // their contributions as the server does. It is registered as the server
  // registers it (server::RegisterChatRoute), key-free: behind
  // server::BuildServerHandler(router()) a caller without the key is a guest.
  bool chat = false;
};

class CapabilityHost {
 public:
  explicit CapabilityHost(services::CapabilityList caps, HostOptions opts = {});
  ~CapabilityHost();
  CapabilityHost(const CapabilityHost&) = delete;
  CapabilityHost& operator=(const CapabilityHost&) = delete;

  // What the capabilities see; set the database and anything else they read
  // before Start.
  services::Services& services() { return svc_; }
  http::Router& router() { return router_; }

  // Binds 127.0.0.1:0 and sets PORT to the port (so self-calls reach the
  // host; Stop puts the old value back), then runs start-up's steps for the capabilities (Provide and
  // RegisterTools in list order, the provider clients and the message saver
  // between them, Start in start-up's order), registers their routes (and
  // /chat) and serves them. Set the
  // environment the capabilities need before, and change nothing until Stop
  // (support/env_guard.h).
  Error Start();
  // Stops serving, then stops the capabilities in the reverse order of their
  // start. Later calls do nothing.
  void Stop();

  // The banner's flags, taken from the capabilities as start-up takes them.
  services::FeatureFlags Features();

  int port() const { return port_; }
  std::string URL(const std::string& target) const;

  // One request to the host; a transport failure fails the test and gives an
  // empty response.
  http::SimpleResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  HostOptions opts_;
  services::Services svc_;
  services::CapabilityList start_order_;
  http::Router router_;
  std::unique_ptr<http::Server> http_;
  int port_ = 0;
  std::unique_ptr<ScopedEnv> port_env_;
  ServerUp up_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace tolvex::test_support
