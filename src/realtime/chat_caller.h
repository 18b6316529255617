// The standard pipeline's road to the server's own /chat: a small interface
// so that the pipeline does not depend on the chat server.
#pragma once

#include <memory>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace tolvex::realtime {

class ChatCaller {
 public:
  virtual ~ChatCaller() = default;
  // POSTs a JSON body to /chat asking for the event stream. An error only
  // when no reply arrived; any status is a reply.
  virtual Result<http::ClientResponse> PostChatStream(const Context& ctx, const std::string& body) = 0;
};

// Plain HTTP to 127.0.0.1 at the port in PORT (default 4015), X-API-Key from
// AGENT_API_KEY when set, 300 s for the whole exchange.
std::shared_ptr<ChatCaller> NewLoopbackChatCaller();

}  // namespace tolvex::realtime
