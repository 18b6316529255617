// One whole agent server for the end-to-end tests of the agent network,
// listening on 127.0.0.1 only. It binds port 0 first, sets PORT to the port it
// got (so self-calls and the A2A server reach it), runs start-up, prints the
// port on standard output and serves until killed. DATA_DIR, CONFIG_PATH and
// the provider environment come from the parent.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/http.h"
#include "server/routes.h"
#include "server/startup.h"

int main() {
  using namespace tolvex;
  std::shared_ptr<http::Handler> handler;
  http::Server server([&handler](http::ResponseWriter& w, http::Request& r) {
    auto h = std::atomic_load(&handler);
    if (!h) return http::Error(w, "starting", 503);
    (*h)(w, r);
  });
  if (auto err = server.Listen("127.0.0.1:0")) {
    std::fprintf(stderr, "listen: %s\n", err.message().c_str());
    return 1;
  }
  const std::string port = std::to_string(server.Port());
  ::setenv("PORT", port.c_str(), 1);
  auto prepared = server::Prepare();
  if (!prepared.ok()) {
    std::fprintf(stderr, "start-up: %s\n", prepared.error().message().c_str());
    return 1;
  }
  std::atomic_store(&handler, std::make_shared<http::Handler>(server::BuildServerHandler((*prepared)->router)));
  std::printf("%s\n", port.c_str());
  std::fflush(stdout);
  if (auto err = server.Serve()) {
    std::fprintf(stderr, "serve: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
