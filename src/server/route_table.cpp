#include <nlohmann/json.hpp>

#include "events/sse.h"
#include "handlers/skills/skills.h"
#include "handlers/threads/routes.h"
#include "platform/log.h"
#include "server/middleware.h"
#include "server/routes.h"
#include "server/standins.h"
#include "server/web_root.h"

namespace tolvex::server {

http::Handler BuildServerHandler(const http::Router& router) {
  return AuthMiddleware(LoggingMiddleware(router.AsHandler()));
}

void RegisterRoutes(http::Router& router, ServerState& state) {
  namespace si = standins;
  router.Handle("/health", HandleHealth);
  router.Handle("/chat", BuildChatRoute(state));
  router.Handle("/requests/", HandleRequestCancel);
  router.Handle("/config", si::HandleConfig);
  router.Handle("/providers", si::HandleProviders);
  router.Handle("/providers/ollama/models", si::HandleOllamaModels);
  router.Handle("/providers/", si::HandleProviderModels);
  router.Handle("/reset", HandleReset);
  router.Handle("/operator/status", HandleOperatorStatus);
  router.Handle("/.well-known/agent.json", si::HandleAgentCard);
  router.Handle("/a2a", si::HandleJSONRPC);
  router.Handle("/voice", si::HandleVoiceWebSocket);
  router.Handle("/realtime/sessions", si::HandleRealtimeSessions);
  router.Handle("/voice.html", HandleVoicePage);
  router.Handle("/web/", HandleStaticWeb);
  router.Handle("/scheduler/status", si::HandleSchedulerStatus);
  router.Handle("/scheduler/trigger", si::HandleSchedulerTrigger);
  router.Handle("/scheduler/start", si::HandleSchedulerStart);
  router.Handle("/scheduler/stop", si::HandleSchedulerStop);
  router.Handle("/scheduler/jobs", si::HandleSchedulerJobs);
  router.Handle("/reflection/status", si::HandleReflectionStatus);
  router.Handle("/reflection/trigger", si::HandleReflectionTrigger);
  router.Handle("/discovery/agents", HandleDiscoveredAgents);
  router.Handle("/tools/custom", HandleCustomTools);
  router.Handle("/subscriptions", HandleSubscriptions);
  router.Handle("/webhook/receive", HandleWebhookReceive);
  router.Handle("/events", events::SSEHandler);
  router.Handle("/events/stats", events::EventStatsHandler);
  threads::RegisterRoutes(router, state.db);
  router.Handle("/tasks", si::HandleTasks);
  router.Handle("/tasks/", si::HandleTaskOperations);
  router.Handle("/tools/available", si::HandleAvailableTools);
  router.Handle("/mcp/tools", si::HandleMCPTools);
  router.Handle("/mcp/status", si::HandleMCPStatus);
  router.Handle("/mcp/external/servers", si::HandleMCPExternalServers);
  router.Handle("/mcp/external/tools", si::HandleMCPExternalTools);
  handlers::skills::RegisterRoutes(router);
  router.Handle("/memories", si::HandleMemories);
  router.Handle("/memories/", si::HandleMemoryOperations);
  for (const char* p : {"/traces", "/traces/", "/traces/stats", "/spans", "/spans/", "/events/query",
                        "/events/trace/", "/usage"}) {
    router.Handle(p, si::ObservabilityStandIn("GET"));
  }
  router.Handle("/activity", si::ObservabilityStandIn("GET"));
  if (state.file_manager.Get()) {
    router.Handle("/files", si::HandleFilesCreateOrList);
    router.Handle("/files/stats", si::HandleFilesStats);
    router.Handle("/files/cleanup", si::HandleFilesCleanup);
    router.Handle("/files/", si::HandleFilesDispatch);
  }
  router.Handle("/debug", HandleDebugInterface);
  router.Handle("/", HandleWebRoot);
}

}  // namespace tolvex::server
