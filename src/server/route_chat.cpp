/*
 * Wires the process-wide services into the chat handler's dependencies and puts that handler on
 * the router under /chat.
 */
#include <nlohmann/json.hpp>

#include "chat/handler.h"
#include "server/routes.h"

namespace tolvex::server {

using chat::ChatDeps;
using chat::MakeChatHandler;

namespace {

http::Handler BuildChatRoute(services::Services& state) {
  ChatDeps deps;
  deps.db = state.db;
  deps.saver = state.message_saver;
  deps.providers = state.providers;
  deps.tracker = state.requests;
  // Handed over by address, like `state` itself below, so `state` must outlive the handler the
  // router keeps.
  deps.follow_ups = &state.follow_ups;
  deps.refused_requests = &state.refused_requests;
  deps.capabilities = state.capabilities;
  deps.services = &state;
  return MakeChatHandler(std::move(deps));
}

}  // namespace

void RegisterChatRoute(http::Router& router, services::Services& state) {
  // Key-free: a caller without the key chats as a guest.
  router.Handle("/chat", BuildChatRoute(state), http::KeyFree());
}

}  // namespace tolvex::server
