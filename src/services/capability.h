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
// capability acts on what the change gave or changed (ConfigChange), so a
// section sent again with its stored value still runs its action. AfterReset
// is called once /reset has emptied the database's tables.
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

// A saved configuration change: the record before and after it, and which
// sections the change gave (a given switch runs its action even when the
// value stayed) or changed.
struct ConfigChange {
  const config::AgentConfig& before;
  const config::AgentConfig& after;
  bool tasks_given = false;        // `tasks.enabled` was given
  bool memory_given = false;       // `memory.enabled` was given
  bool files_given = false;        // `filesystem.enabled` was given
  bool telemetry_changed = false;  // `telemetry.enabled` changed
  bool operator_changed = false;   // the switch, the browser provider or a provider's key or URL
  bool agents_changed = false;     // `agents` enabled, mode or group changed
  bool scheduler_given = false;    // a `scheduler` setting was given
  bool reflection_given = false;   // a `reflection` setting was given
  bool mcp_changed = false;        // an `mcp` setting changed or a list was given
};

class Capability {
 public:
  virtual ~Capability() = default;
  virtual std::string Name() const = 0;
  virtual void Provide(Services& /*s*/) {}
  virtual void RegisterTools(Services& /*s*/) {}
  virtual void Start(Services& /*s*/) {}
  virtual void RegisterRoutes(http::Router& /*router*/, Services& /*s*/) {}
  virtual void Features(FeatureFlags& /*f*/, Services& /*s*/) {}
  virtual void Reconfigure(const ConfigChange& /*change*/) {}
  virtual void AfterReset(Services& /*s*/) {}
  virtual void ContributeToChat(const ChatSetup& /*setup*/, ChatContribution& /*out*/) {}
  virtual void Stop() {}
};

using CapabilityList = std::vector<std::shared_ptr<Capability>>;

}  // namespace tolvex::services
