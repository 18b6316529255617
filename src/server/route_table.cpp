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

http::Handler BuildServerHandler(const http::Router& router, std::vector<services::KeyFreeRoute> key_free) {
  // Pages of other sites are turned away before anything else looks at the
  // request; then the key decides, then the request is logged and routed.
  http::Handler chain =
      OriginGuard(AuthMiddleware(LoggingMiddleware(router.AsHandler()), std::move(key_free)), OriginPolicyFromEnv());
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
  router.Handle("/health", [st](http::ResponseWriter& w, http::Request& r) { HandleHealth(*st, w, r); });
  router.Handle("/chat", BuildChatRoute(state));
  router.Handle("/reset", [st](http::ResponseWriter& w, http::Request& r) { HandleReset(*st, w, r); });
  router.Handle("/web/", HandleStaticWeb);
  router.Handle("/web", webui::HandleWebRedirect);  // the subtree's own redirect, less the key
  router.Handle("/tools/custom", HandleCustomTools);
  router.Handle("/webhook/receive",
                [st](http::ResponseWriter& w, http::Request& r) { HandleWebhookReceive(*st, w, r); });
  router.Handle("/events", events::SSEHandler);
  router.Handle("/events/stats", events::EventStatsHandler);
  for (const auto& cap : state.capabilities) cap->RegisterRoutes(router, state);
  router.Handle("/debug", HandleDebugInterface);
  router.Handle("/", HandleWebRoot);
}

}  // namespace tolvex::server
