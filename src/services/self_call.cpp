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

namespace {

class Caller : public ChatSelfCaller {
 public:
  explicit Caller(std::string url) : url_(std::move(url)) {}
  Result<http::ClientResponse> PostChat(const Context& ctx, const std::string& body, bool stream,
                                        std::chrono::milliseconds timeout) override {
    http::ClientRequest req = OwnChatRequest(body, timeout);
    if (!url_.empty()) req.url = url_;
    if (stream) req.headers.Set("Accept", "text/event-stream");
    return http::Do(ctx, req);
  }

 private:
  std::string url_;
};

}  // namespace

std::shared_ptr<ChatSelfCaller> NewLoopbackChatCaller() { return std::make_shared<Caller>(""); }
std::shared_ptr<ChatSelfCaller> NewChatCallerForURL(std::string url) {
  return std::make_shared<Caller>(std::move(url));
}

}  // namespace tolvex::services
