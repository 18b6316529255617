#include <nlohmann/json.hpp>

#include "agents/tracker.h"
#include "chat/handler.h"
#include "server/routes.h"

namespace tolvex::server {

using chat::ChatDeps;
using chat::MakeChatHandler;

http::Handler BuildChatRoute(ServerState& state) {
  ChatDeps deps;
  deps.db = state.db;
  deps.saver = state.message_saver;
  deps.providers = state.providers;
  deps.tracker = agents::GetRequestTracker();
  ServerState* st = &state;
  deps.file_manager = [st]() -> std::shared_ptr<FileManager> { return st->file_manager.Get(); };
  deps.memory_manager = [st]() -> std::shared_ptr<MemoryManager> { return st->memory.Get(); };
  deps.discovery = [st]() -> std::shared_ptr<DiscoveryService> { return st->discovery.Get(); };
  deps.agent_client_enabled = [st] { return st->agent_client.Get() != nullptr; };
  deps.mcp_tools = [st](const config::MCPConfig& section) {
    return st->mcp_tools ? st->mcp_tools(section) : std::vector<services::MCPToolInfo>{};
  };
  return MakeChatHandler(std::move(deps));
}

}  // namespace tolvex::server
