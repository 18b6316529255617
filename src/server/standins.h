// Routes of capabilities that this build does not hold yet (management API,
// provider catalogue, tasks and scheduler, reflection, MCP, memory, file
// store, observability queries, A2A, realtime voice). Each answers as the
// capability does when it is not configured, or 503 with a JSON error where
// there is no such answer.
#pragma once

#include "platform/http.h"

namespace tolvex::server::standins {

// /config: GET the configuration, POST a change (merged, saved, hooks called).
void HandleConfig(http::ResponseWriter& w, http::Request& r);

void HandleProviders(http::ResponseWriter& w, http::Request& r);
void HandleOllamaModels(http::ResponseWriter& w, http::Request& r);
void HandleProviderModels(http::ResponseWriter& w, http::Request& r);

void HandleAgentCard(http::ResponseWriter& w, http::Request& r);
void HandleJSONRPC(http::ResponseWriter& w, http::Request& r);
void HandleVoiceWebSocket(http::ResponseWriter& w, http::Request& r);
void HandleRealtimeSessions(http::ResponseWriter& w, http::Request& r);

void HandleSchedulerStatus(http::ResponseWriter& w, http::Request& r);
void HandleSchedulerTrigger(http::ResponseWriter& w, http::Request& r);
void HandleSchedulerStart(http::ResponseWriter& w, http::Request& r);
void HandleSchedulerStop(http::ResponseWriter& w, http::Request& r);
void HandleSchedulerJobs(http::ResponseWriter& w, http::Request& r);
void HandleReflectionStatus(http::ResponseWriter& w, http::Request& r);
void HandleReflectionTrigger(http::ResponseWriter& w, http::Request& r);

void HandleTasks(http::ResponseWriter& w, http::Request& r);
void HandleTaskOperations(http::ResponseWriter& w, http::Request& r);
void HandleAvailableTools(http::ResponseWriter& w, http::Request& r);

void HandleMCPTools(http::ResponseWriter& w, http::Request& r);
void HandleMCPStatus(http::ResponseWriter& w, http::Request& r);
void HandleMCPExternalServers(http::ResponseWriter& w, http::Request& r);
void HandleMCPExternalTools(http::ResponseWriter& w, http::Request& r);

void HandleMemories(http::ResponseWriter& w, http::Request& r);
void HandleMemoryOperations(http::ResponseWriter& w, http::Request& r);

// Observability queries (/traces ... /usage) and /activity.
http::Handler ObservabilityStandIn(const char* method);

// File routes (registered when a file manager exists at start-up).
void HandleFilesCreateOrList(http::ResponseWriter& w, http::Request& r);
void HandleFilesStats(http::ResponseWriter& w, http::Request& r);
void HandleFilesCleanup(http::ResponseWriter& w, http::Request& r);
// The /files/ dispatcher (path without the leading "/files").
void HandleFilesDispatch(http::ResponseWriter& w, http::Request& r);

}  // namespace tolvex::server::standins
