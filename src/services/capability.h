// One optional subsystem of the server (memory, file store, MCP, tasks,
// agent network, operator, voice, management API) as start-up sees it.
//
// Start-up calls, in the order of the capability list, for every capability:
//   Provide (first: set the interfaces it offers the others in the services),
//   RegisterTools (the step that registers the built-in tools),
//   Start (the capability's own start-up step: objects, loops),
//   RegisterRoutes (after event persistence is on),
//   Features (the banner's flags, taken last).
// Reconfigure is called by the configuration API after every saved change,
// on every capability in list order and one change at a time: the
// capability compares the record before and after and starts, stops or
// rebuilds what it owns. AfterReset is called once /reset has emptied the
// database's tables.
// ContributeToChat is called for every /chat request (services/chat.h).
// Stop is called on an orderly exit and by tests: stop and join everything
// the capability started.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tolvex::http {
class Router;
}
namespace tolvex::config {
struct AgentConfig;
}

namespace tolvex::services {

struct Services;
struct ChatSetup;
struct ChatContribution;

// The banner's feature flags.
struct FeatureFlags {
  bool memory = false;
  bool files = false;
  bool scheduler = false;
  bool mcp = false;
  bool reflection = false;
  bool operator_ = false;
  bool voice = false;
  bool discovery = false;
  bool agents = false;
};

class Capability {
 public:
  virtual ~Capability() = default;
  virtual std::string Name() const = 0;
  virtual void Provide(Services& s) {}
  virtual void RegisterTools(Services& s) {}
  virtual void Start(Services& s) {}
  virtual void RegisterRoutes(http::Router& router, Services& s) {}
  virtual void Features(FeatureFlags& f, Services& s) {}
  virtual void Reconfigure(const config::AgentConfig& before, const config::AgentConfig& after) {}
  virtual void AfterReset(Services& s) {}
  virtual void ContributeToChat(const ChatSetup& setup, ChatContribution& out) {}
  virtual void Stop() {}
};

using CapabilityList = std::vector<std::shared_ptr<Capability>>;

}  // namespace tolvex::services
