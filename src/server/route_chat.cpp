#include <nlohmann/json.hpp>

#include "chat/handler.h"
#include "server/routes.h"

namespace tolvex::server {

using chat::ChatDeps;
using chat::MakeChatHandler;

http::Handler BuildChatRoute(services::Services& state) {
  ChatDeps deps;
  deps.db = state.db;
  deps.saver = state.message_saver;
  deps.providers = state.providers;
  deps.tracker = state.requests;
  deps.capabilities = state.capabilities;
  deps.services = &state;
  return MakeChatHandler(std::move(deps));
}

}  // namespace tolvex::server
