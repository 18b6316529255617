/*
 * Builds the server's listen address from the environment, each function resting on the one before
 * it.
 */
#include "server/state.h"

#include <cstdlib>

namespace tolvex::server {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  // Building a std::string from a null pointer is undefined, hence the test.
  return v ? std::string(v) : std::string();
}

std::string PortValue() {
  std::string p = Getenv("PORT");
  return p.empty() ? "4015" : p;
}

std::string ListenAddress() {
  std::string p = PortValue();
  return (!p.empty() && p[0] == ':') ? p : ":" + p;
}

}  // namespace tolvex::server
