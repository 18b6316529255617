#include "tasks/selfcall.h"

#include <cstdlib>

namespace tolvex::tasks {
namespace {

class Caller : public ChatSelfCaller {
 public:
  explicit Caller(std::string url) : url_(std::move(url)) {}
  Result<http::ClientResponse> PostChat(const Context& ctx, const std::string& body, bool stream,
                                        std::chrono::milliseconds timeout) override {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url_.empty() ? OwnChatURL() : url_;
    req.body = body;
    req.timeout = timeout;
    req.headers.Set("Content-Type", "application/json");
    if (stream) req.headers.Set("Accept", "text/event-stream");
    if (const char* key = std::getenv("AGENT_API_KEY"); key && *key) req.headers.Set("X-API-Key", key);
    return http::Do(ctx, req);
  }

 private:
  std::string url_;
};

}  // namespace

std::string OwnChatURL() {
  const char* env = std::getenv("PORT");
  std::string port = (env && *env) ? env : "4015";
  if (!port.empty() && port[0] == ':') port.erase(0, 1);
  return "http://127.0.0.1:" + port + "/chat";
}

std::shared_ptr<ChatSelfCaller> NewLoopbackChatCaller() { return std::make_shared<Caller>(""); }
std::shared_ptr<ChatSelfCaller> NewChatCallerForURL(std::string url) {
  return std::make_shared<Caller>(std::move(url));
}

}  // namespace tolvex::tasks
