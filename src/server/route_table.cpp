#include <nlohmann/json.hpp>

#include "events/sse.h"
#include "platform/db.h"
#include "platform/log.h"
#include "server/middleware.h"
#include "server/origin.h"
#include "server/routes.h"
#include "server/web_root.h"
#include "webui/webui.h"

namespace tolvex::server {

http::Handler BuildServerHandler(const http::Router& router) {
  // Pages of other sites are turned away before anything else looks at the
  // request; then the key decides (by what each route says of its callers),
  // then the request is logged and routed.
  http::Handler chain =
      OriginGuard(AuthMiddleware(LoggingMiddleware(router.AsHandler()), router.KeyFreeRoutes()), OriginPolicyFromEnv());
  // A request that waits for a database read connection gives up when its
  // client goes away.
  return [chain = std::move(chain)](http::ResponseWriter& w, http::Request& r) {
    db::ReadContext reads(r.ctx);
    chain(w, r);
  };
}

http::ServerOptions BuildServerOptions(const http::Router& router) {
  http::ServerOptions opts;
  opts.body_reader = [&router](const http::Request& head) { return router.BodyReaderFor(head); };
  return opts;
}

void RegisterRoutes(http::Router& router, services::Services& state) {
  services::Services* st = &state;
  // Key-free: the chat page and its files, /health, /debug, and /chat (a
  // caller without the key chats as a guest).
  router.Handle(
      "/health", [st](http::ResponseWriter& w, http::Request& r) { HandleHealth(*st, w, r); }, http::KeyFree());
  RegisterChatRoute(router, state);
  router.Handle("/reset", [st](http::ResponseWriter& w, http::Request& r) { HandleReset(*st, w, r); });
  router.Handle("/web/", HandleStaticWeb, http::KeyFree());
  router.Handle("/web", webui::HandleWebRedirect);  // the subtree's own redirect, less the key
  router.Handle("/tools/custom", HandleCustomTools);
  router.Handle("/webhook/receive",
                [st](http::ResponseWriter& w, http::Request& r) { HandleWebhookReceive(*st, w, r); });
  router.Handle("/events", events::SSEHandler);
  router.Handle("/events/stats", events::EventStatsHandler);
  for (const auto& cap : state.capabilities) cap->RegisterRoutes(router, state);
  router.Handle("/debug", HandleDebugInterface, http::KeyFree());
  router.Handle("/", HandleWebRoot, http::KeyFree());
}

}  // namespace tolvex::server
