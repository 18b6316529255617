#include <cstdlib>
#include <string>

#include "platform/http.h"
#include "platform/log.h"

int main() {
  using namespace tolvex;
  const char* port_env = std::getenv("PORT");
  std::string port = port_env && *port_env ? port_env : "4015";
  std::string addr = port[0] == ':' ? port : ":" + port;

  http::Router router;
  router.Handle("/health", [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write("{\"status\":\"healthy\"}\n");
  });
  router.Handle("/", [](http::ResponseWriter& w, http::Request& r) { http::NotFound(w, r); });

  http::Server server(router.AsHandler());
  if (auto err = server.Listen(addr)) {
    log::Print(err.message());
    return 1;
  }
  if (auto err = server.Serve()) {
    log::Print(err.message());
    return 1;
  }
  return 0;
}
