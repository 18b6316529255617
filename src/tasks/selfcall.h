// The background activities' road to the server's own /chat: one POST of a
// JSON body, answered with the open response (status and headers first, the
// body streams). Task runs, the scheduler and the reflection cycle take one
// of these in their constructors.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace tolvex::tasks {

class ChatSelfCaller {
 public:
  virtual ~ChatSelfCaller() = default;
  // POSTs `body` (JSON) to /chat. `stream` adds "Accept: text/event-stream".
  // `timeout` bounds the whole exchange, body included.
  virtual Result<http::ClientResponse> PostChat(const Context& ctx, const std::string& body, bool stream,
                                                std::chrono::milliseconds timeout) = 0;
};

// Loopback caller: "http://127.0.0.1:<PORT>/chat" (PORT read at each call,
// default 4015, a leading ":" dropped), with X-API-Key from AGENT_API_KEY
// when that is set and not empty.
std::shared_ptr<ChatSelfCaller> NewLoopbackChatCaller();
// The same against a fixed URL (tests, or a server on another port).
std::shared_ptr<ChatSelfCaller> NewChatCallerForURL(std::string url);

}  // namespace tolvex::tasks
