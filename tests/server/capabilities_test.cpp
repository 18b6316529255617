// The server's capability list: its declarations agree, and the orders they
// give are the server's start, reconfigure and reset orders.
#include "server/capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::server {
namespace {

std::vector<std::string> Names(const services::CapabilityList& caps) {
  std::vector<std::string> out;
  for (const auto& c : caps) out.push_back(c->Name());
  return out;
}

TEST(CapabilityList, DeclarationsAgree) {
  Error err = services::CheckCapabilities(BuildCapabilities());
  EXPECT_FALSE(err) << err.message();
}

TEST(CapabilityList, Orders) {
  const auto caps = BuildCapabilities();
  // The model catalogue's warm-up first; memory, then the file store (its
  // hooks reach memory) and the skills; MCP, the scheduler and reflection,
  // and the browser session in the background; agent communication last of
  // the placed ones.
  EXPECT_EQ(Names(services::InOrder(caps, &services::Places::start)),
            (std::vector<std::string>{"settings", "memory", "filesystem", "skills", "mcp", "autonomy", "operator",
                                      "agents", "threads", "events", "realtime", "observability"}));
  // Memory, file store, telemetry, operator, skills, discovery, scheduler and
  // reflection, MCP.
  EXPECT_EQ(Names(services::InOrder(caps, &services::Places::reconfigure)),
            (std::vector<std::string>{"memory", "filesystem", "events", "operator", "skills", "agents", "autonomy",
                                      "mcp", "threads", "realtime", "settings", "observability"}));
  // Memories, tasks, messages and threads, then events, spans and traces.
  const auto reset = services::InOrder(caps, &services::Places::reset);
  std::vector<std::string> tables;
  for (const auto& c : reset) {
    for (const auto& t : c->ResetTables()) tables.push_back(t.name);
  }
  EXPECT_EQ(tables,
            (std::vector<std::string>{"memories", "tasks", "messages", "threads", "events", "spans", "traces"}));
}

TEST(CapabilityList, KeyFreeRoutes) {
  std::vector<std::string> routes;
  for (const auto& r : services::KeyFreeRoutes(BuildCapabilities())) routes.push_back(r.method + " " + r.path);
  EXPECT_EQ(routes, (std::vector<std::string>{"GET /files/", " /.well-known/agent.json", "POST /requests/"}));
}

}  // namespace
}  // namespace tolvex::server
