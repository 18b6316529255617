#include "realtime/chat_caller.h"

#include "realtime/tooling.h"

namespace tolvex::realtime {

namespace {

class LoopbackChatCaller final : public ChatCaller {
 public:
  Result<http::ClientResponse> PostChatStream(const Context& ctx, const std::string& body) override {
    std::string port = Getenv("PORT");
    if (port.empty()) port = "4015";
    if (port[0] == ':') port.erase(0, 1);
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + port + "/chat";
    req.body = body;
    req.timeout = std::chrono::seconds(300);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "text/event-stream");
    std::string key = Getenv("AGENT_API_KEY");
    if (!key.empty()) req.headers.Set("X-API-Key", key);
    return http::Do(ctx, req);
  }
};

}  // namespace

std::shared_ptr<ChatCaller> NewLoopbackChatCaller() { return std::make_shared<LoopbackChatCaller>(); }

}  // namespace tolvex::realtime
