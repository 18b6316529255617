// The route table and the chat server's own route handlers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "services/services.h"
#include "services/self_call.h"

namespace tolvex::server {

// Every route on one router (registration order of the route table).
void RegisterRoutes(http::Router& router, services::Services& state);
// The server's only handler: the origin guard (server/origin.h, with the
// allowed origins of the environment as it is now) around authentication
// (with the key-free routes as the router's routes were registered:
// http::RouteAccess) around logging around the router. Every route is
// registered before.
http::Handler BuildServerHandler(const http::Router& router);
// The server's options: request bodies go to the readers the routes register
// (Router::HandleBodies). The router must outlive the server.
http::ServerOptions BuildServerOptions(const http::Router& router);

// Registers /chat, start-up's chat handler over the process-wide state, with
// who may call it (key-free: a caller without the key is a guest). The route
// table and the capability test host both register it through here.
void RegisterChatRoute(http::Router& router, services::Services& state);

// ---- small routes ------------------------------------------------------------
// 200 {status "healthy", uptime, version}; 503 with status "unhealthy" and
// `error` while the database refuses writes.
void HandleHealth(const services::Services& state, http::ResponseWriter& w, http::Request& r);
void HandleCustomTools(http::ResponseWriter& w, http::Request& r);
void HandleDebugInterface(http::ResponseWriter& w, http::Request& r);
void HandleStaticWeb(http::ResponseWriter& w, http::Request& r);
// Webhook events are posted to /chat in the background work of `state`.
void HandleWebhookReceive(services::Services& state, http::ResponseWriter& w, http::Request& r);
// Empties the tables the capabilities name, in reset order, then tells the
// capabilities (AfterReset).
void HandleReset(services::Services& state, http::ResponseWriter& w, http::Request& r);

// The uptime text of /health since the program's start.
std::string Uptime();

// ---- webhook intake ------------------------------------------------------------
// The event-data text: "(no data)" for absent/null, else 2-space indented JSON.
std::string FormatEventData(const json::Json* data);
// The chat message describing a webhook event.
std::string FormatWebhookMessage(const std::string& server, const std::string& event_type, const json::Json* data,
                                 const std::string& prompt);
// The thread of a webhook event: "webhook_<server>_<nanos>", an id /chat
// accepts whatever the sender wrote as `server`.
std::string WebhookThreadID(const std::string& server, int64_t unix_nanos);

// ---- self-calls -----------------------------------------------------------------
using services::OwnChatURL;
// POSTs a JSON body to the server's own /chat on loopback (services/self_call.h).
Result<http::SimpleResponse> PostToOwnChat(const std::string& body, std::chrono::milliseconds timeout);

}  // namespace tolvex::server
