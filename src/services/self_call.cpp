#include "services/self_call.h"

#include <cstdlib>

namespace tolvex::services {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

http::ClientRequest OwnChatRequest(const std::string& body, std::chrono::milliseconds timeout) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = OwnChatURL();
  req.body = body;
  req.timeout = timeout;
  req.headers.Set("Content-Type", "application/json");
  std::string key = Env("AGENT_API_KEY");
  if (!key.empty()) req.headers.Set("X-API-Key", key);
  return req;
}

Result<http::SimpleResponse> PostToOwnChat(const Context& ctx, const std::string& body,
                                           std::chrono::milliseconds timeout) {
  return http::Fetch(ctx, OwnChatRequest(body, timeout), 32 * 1024 * 1024);
}

}  // namespace tolvex::services
