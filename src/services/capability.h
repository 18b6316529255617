// One optional subsystem of the server (memory, file store, MCP, tasks,
// agent network, operator, voice, management API) as start-up sees it.
//
// Start-up calls, for every capability:
//   Provide (first, in list order: set the interfaces it offers the others
//     in the services),
//   RegisterTools (in list order: the step that registers the built-in
//     tools),
//   Start (in the server's start order: the capability's own start-up step,
//     objects and loops),
//   RegisterRoutes (in list order, after event persistence is on),
//   Features (the banner's flags, taken last).
// A POST /config hands its change to every capability one change at a time
// and in the server's reconfigure order: BeforeSave once the body is merged
// and before the record is saved, Reconfigure after the save. The capability
// acts on what the change gave or changed (ConfigChange), so a section sent
// again with its stored value still runs its action.
// /reset empties the tables each capability names (ResetTables), in the
// server's reset order, then calls AfterReset on every capability.
// ContributeToChat is called for every /chat request (services/chat.h);
// before it, as the request is read, CheckChatSource (the request's source)
// and, for a body in the webhook form, AnswerChatEvent.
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
struct ChatSourceCheck;
struct ChatEvent;
struct ChatEventAnswer;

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

// A table that /reset empties. A required one that cannot be emptied ends
// the reset with an error; another one counts 0 and the reset goes on.
struct ResetTable {
  std::string name;
  bool required = false;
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
  virtual void BeforeSave(const ConfigChange& /*change*/) {}
  virtual void Reconfigure(const ConfigChange& /*change*/) {}
  virtual std::vector<ResetTable> ResetTables() const { return {}; }
  virtual void AfterReset(Services& /*s*/) {}
  virtual void CheckChatSource(ChatSourceCheck& /*check*/) {}
  virtual ChatEventAnswer AnswerChatEvent(const ChatEvent& event);
  virtual void ContributeToChat(const ChatSetup& /*setup*/, ChatContribution& /*out*/) {}
  virtual void Stop() {}
};

using CapabilityList = std::vector<std::shared_ptr<Capability>>;

// The capabilities of `caps` whose names `names` gives, in that order, then
// the others in their order in `caps` (none is left out).
CapabilityList InOrder(const CapabilityList& caps, const std::vector<std::string>& names);

}  // namespace tolvex::services
