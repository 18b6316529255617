// The server's capability list: its declarations agree, and the orders they
// give are the server's start, reconfigure and reset orders. The orders are
// those of the capabilities named here: a capability
// added to the list takes its own places among them, and its own tests say
// where.
#include "server/capabilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tolvex::server {
namespace {

// The capabilities whose places these tests spell out.
const std::vector<std::string> kNamed = {"settings", "memory", "filesystem", "skills", "mcp",      "autonomy",
                                         "operator", "agents", "threads",    "events", "realtime", "observability"};

bool Named(const std::shared_ptr<services::Capability>& c) {
  return std::find(kNamed.begin(), kNamed.end(), c->Name()) != kNamed.end();
}

// The names of the capabilities of `caps` named here, in the order of `caps`.
std::vector<std::string> NamedOnes(const services::CapabilityList& caps) {
  std::vector<std::string> out;
  for (const auto& c : caps) {
    if (Named(c)) out.push_back(c->Name());
  }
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
  EXPECT_EQ(NamedOnes(services::InOrder(caps, &services::Places::start)),
            (std::vector<std::string>{"settings", "memory", "filesystem", "skills", "mcp", "autonomy", "operator",
                                      "agents", "threads", "events", "realtime", "observability"}));
  // Memory, file store, telemetry, operator, skills, discovery, scheduler and
  // reflection, MCP.
  EXPECT_EQ(NamedOnes(services::InOrder(caps, &services::Places::reconfigure)),
            (std::vector<std::string>{"memory", "filesystem", "events", "operator", "skills", "agents", "autonomy",
                                      "mcp", "threads", "realtime", "settings", "observability"}));
  // Memories, tasks, messages and threads, then events, spans and traces.
  std::vector<std::string> tables;
  for (const auto& c : services::InOrder(caps, &services::Places::reset)) {
    if (!Named(c)) continue;
    for (const auto& t : c->ResetTables()) tables.push_back(t.name);
  }
  EXPECT_EQ(tables,
            (std::vector<std::string>{"memories", "tasks", "messages", "threads", "events", "spans", "traces"}));
}

}  // namespace
}  // namespace tolvex::server
