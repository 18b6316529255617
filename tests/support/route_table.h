// The patterns of the agent server's route table, in registration order: what
// start-up registers (tests/server) and the table the router is tried on
// (tests/platform).
#pragma once

#include <string_view>

namespace tolvex::test_support {

// Holds the server's route patterns as one constant array, with a predicate that picks out those
// of the file store. Order is part of the data: keep each entry at its place in registration,
// since longer patterns do not uniformly precede their prefixes ("/providers/ollama/models" comes
// before "/providers/", yet "/traces/stats" comes after "/traces/"). A path with and without its
// final slash counts as two entries, as with "/tasks" and "/tasks/". IsFileRoute accepts four
// entries: "/files", "/files/stats", "/files/cleanup" and "/files/"; its slash keeps a name such
// as "/filesystem" out. A new file route outside that prefix would need the predicate changed too.
inline constexpr const char* kServerRoutePatterns[] = {"/health",
                                                       "/chat",
                                                       "/requests/",
                                                       "/config",
                                                       "/providers",
                                                       "/providers/ollama/models",
                                                       "/providers/",
                                                       "/reset",
                                                       "/operator/status",
                                                       "/.well-known/agent.json",
                                                       "/a2a",
                                                       "/voice",
                                                       "/realtime/sessions",
                                                       "/voice.html",
                                                       "/web/",
                                                       "/scheduler/status",
                                                       "/scheduler/trigger",
                                                       "/scheduler/start",
                                                       "/scheduler/stop",
                                                       "/scheduler/jobs",
                                                       "/reflection/status",
                                                       "/reflection/trigger",
                                                       "/discovery/agents",
                                                       "/tools/custom",
                                                       "/subscriptions",
                                                       "/webhook/receive",
                                                       "/events",
                                                       "/events/stats",
                                                       "/threads",
                                                       "/threads/",
                                                       "/tasks",
                                                       "/tasks/",
                                                       "/tools/available",
                                                       "/mcp/tools",
                                                       "/mcp/status",
                                                       "/mcp/external/servers",
                                                       "/mcp/external/tools",
                                                       "/skills",
                                                       "/skills/status",
                                                       "/skills/match",
                                                       "/memories",
                                                       "/memories/",
                                                       "/traces",
                                                       "/traces/",
                                                       "/traces/stats",
                                                       "/spans",
                                                       "/spans/",
                                                       "/events/query",
                                                       "/events/trace/",
                                                       "/usage",
                                                       "/activity",
                                                       "/files",
                                                       "/files/stats",
                                                       "/files/cleanup",
                                                       "/files/",
                                                       "/debug",
                                                       "/"};

// The file store's patterns, which exist only while it is configured.
inline bool IsFileRoute(std::string_view pattern) { return pattern == "/files" || pattern.starts_with("/files/"); }

}  // namespace tolvex::test_support
