// The server's calls to its own /chat on loopback (scheduler, tasks, A2A,
// webhooks and voice turn their work into conversations this way).
#pragma once

#include <chrono>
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

}  // namespace tolvex::services
