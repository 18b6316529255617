// The server's calls to its own /chat on loopback (scheduler, tasks, A2A,
// webhooks and voice turn their work into conversations this way): every
// one is built by OwnChatRequest.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "config/own_address.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace tolvex::services {

// "http://127.0.0.1:<PORT>/chat" (PORT may be given as ":9000").
using config::OwnChatURL;
// A request to the own /chat: POST, JSON body, X-API-Key when AGENT_API_KEY
// is set. Send it with http::Do to read the event stream line by line.
http::ClientRequest OwnChatRequest(const std::string& body, std::chrono::milliseconds timeout);
// Posts the body and reads the whole reply (at most 32 MiB). Blocking.
Result<http::SimpleResponse> PostToOwnChat(const Context& ctx, const std::string& body,
                                           std::chrono::milliseconds timeout);

// The background activities' road to the own /chat: one POST of a JSON
// body, answered with the open response (status and headers first, the body
// streams). Task runs, the scheduler and the reflection cycle take one of
// these in their constructors.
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

// Posts {message, thread_id, stream:true, source} to the own /chat in the
// background (a thread of its own) and returns at once: a finished
// background task tells its parent thread this way. The reply's head must
// arrive within 300 s; its body is then read to the end (closing it early
// would cancel the conversation the post started).
void PostChatAsync(const std::string& thread_id, const std::string& message, const std::string& source);
// Waits for every PostChatAsync call under way and joins its thread.
void WaitForPostChatAsync();

}  // namespace tolvex::services
