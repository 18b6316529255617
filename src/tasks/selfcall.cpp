/*
 * Posts chat bodies over HTTP, to the server's own endpoint or to a fixed URL. Both factories
 * build the same Caller and differ only in the URL they pass.
 */
#include "tasks/selfcall.h"

#include <cstdlib>

#include "services/self_call.h"

namespace tolvex::tasks {
namespace {

class Caller : public ChatSelfCaller {
 public:
  explicit Caller(std::string url) : url_(std::move(url)) {}
  Result<http::ClientResponse> PostChat(const Context& ctx, const std::string& body, bool stream,
                                        std::chrono::milliseconds timeout) override {
    http::ClientRequest req = services::OwnChatRequest(body, timeout);
    // Empty keeps the address OwnChatRequest chose; otherwise only the URL is replaced.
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

}  // namespace tolvex::tasks
