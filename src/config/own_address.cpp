/*
 * Builds the server's own chat URL, passing each port through one normaliser so that ":8080" and
 * "8080" give the same result.
 */
#include "config/own_address.h"

#include <cstdlib>

namespace tolvex::config {

namespace {

constexpr std::string_view kDefaultPort = "4015";

std::string_view Bare(std::string_view port) {
  // Only one colon is dropped; ":" alone becomes empty and so the default.
  if (!port.empty() && port[0] == ':') port.remove_prefix(1);
  return port.empty() ? kDefaultPort : port;
}

}  // namespace

std::string OwnPort() {
  const char* v = std::getenv("PORT");
  // An unset PORT is a null pointer, which a string_view must not be built from.
  return std::string(Bare(v ? std::string_view(v) : std::string_view()));
}

std::string OwnChatURLAt(std::string_view host, std::string_view port) {
  std::string url = "http://";
  url.append(host).append(":").append(Bare(port)).append("/chat");
  return url;
}

std::string OwnChatURL() { return OwnChatURLAt("127.0.0.1", OwnPort()); }

}  // namespace tolvex::config
