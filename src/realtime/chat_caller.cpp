/*
 * Sends a chat request body to the server's own chat endpoint, built by services::OwnChatRequest,
 * and asks for the reply as server-sent events; it keeps no state between calls.
 */
#include "realtime/chat_caller.h"

#include "services/self_call.h"

namespace tolvex::realtime {

namespace {

class LoopbackChatCaller final : public ChatCaller {
 public:
  Result<http::ClientResponse> PostChatStream(const Context& ctx, const std::string& body) override {
    http::ClientRequest req = services::OwnChatRequest(body, std::chrono::seconds(300));
    req.headers.Set("Accept", "text/event-stream");
    return http::Do(ctx, req);
  }
};

}  // namespace

std::shared_ptr<ChatCaller> NewLoopbackChatCaller() { return std::make_shared<LoopbackChatCaller>(); }

}  // namespace tolvex::realtime
