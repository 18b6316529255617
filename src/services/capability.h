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
//   RegisterRoutes (in list order, after event persistence is on; each
//     route says there who may call it: http::RouteAccess),
//   Features (the banner's flags, taken last).
// What a capability declares of itself (Places, BannerFlags) is read once
// the list is made, and start-up refuses a list whose
// declarations clash (CheckCapabilities).
// Every saved configuration change (POST /config, the config_set tool, the
// skills routes) reaches every capability one change at a time, in save
// order and in the server's reconfigure order: BeforeSave once the change
// is made and before the record is saved, Reconfigure once it is in force.
// The capability compares the records before and after the change in the
// part it uses and brings what it runs in line with any difference, so no
// saved key misses its user; a few sections also act when a request merely
// gives them (ConfigChange::given: sent again with its stored value, a
// section still runs its action).
// /reset empties the tables each capability names (ResetTables), in the
// server's reset order, then calls AfterReset on every capability.
// ContributeToChat is called for every /chat request (services/chat.h);
// before it, as the request is read, CheckChatSource (the request's source)
// and, for a body in the webhook form, AnswerChatEvent.
// Stop is called on an orderly exit and by tests: stop and join everything
// the capability started.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/change.h"
#include "platform/error.h"

namespace tolvex::http {
class Router;
}  // namespace tolvex::http
namespace tolvex::config {
struct AgentConfig;
struct SectionDecl;
}  // namespace tolvex::config

namespace tolvex::services {

struct Services;
struct ChatSetup;
struct ChatContribution;
struct ChatSourceCheck;
struct ChatEvent;
struct ChatEventAnswer;

// Where a capability acts in each of the server's orders: start-up (Start),
// a saved configuration change (BeforeSave, Reconfigure) and /reset (the
// tables it empties). In each order the capabilities with a place (above 0)
// come first, by ascending place, and the others follow in list order. No two
// capabilities share a place in one order.
struct Places {
  int start = 0;
  int reconfigure = 0;
  int reset = 0;
};

// A flag of the start-up banner. The banner shows sections, each a heading
// over one row of at most three flags: the sections in the order of their
// first flag's place, the flags of a section in the order of their places.
// No two flags share a place or a label.
struct BannerFlag {
  std::string section;  // its heading, e.g. "CORE FEATURES"
  int place = 0;
  std::string label;  // e.g. "Memory"
};

// The banner's flags as the capabilities set them, by label (a flag not set
// is unlit).
class FeatureFlags {
 public:
  void Set(const std::string& label, bool lit) { lit_[label] = lit; }
  bool Lit(const std::string& label) const {
    auto it = lit_.find(label);
    return it != lit_.end() && it->second;
  }
  const std::map<std::string, bool>& All() const { return lit_; }

 private:
  std::map<std::string, bool> lit_;
};

// A saved configuration change (config/change.h), whoever saved it.
using ConfigChange = config::ConfigChange;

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
  // Its places in the server's orders (none: list order, after the placed).
  virtual Places Order() const { return {}; }
  // The banner flags it sets in Features.
  virtual std::vector<BannerFlag> BannerFlags() const { return {}; }
  // The configuration sections it declares in its package
  // (config/section_decl.h); start-up registers them before the file is
  // read.
  virtual std::vector<const config::SectionDecl*> ConfigSections() const { return {}; }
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

// The capabilities of `caps` in the order `order` of their places (Places).
CapabilityList InOrder(const CapabilityList& caps, int Places::*order);

// An error naming every clash between the declarations of `caps`: two
// capabilities of one name or one place in an order, two banner flags of one
// place or label, a flag without a section or label, a section of more than
// three flags.
Error CheckCapabilities(const CapabilityList& caps);

// The banner's sections from the flags `caps` declare, in banner order.
struct BannerSection {
  std::string heading;
  std::vector<BannerFlag> flags;
};
std::vector<BannerSection> BannerLayout(const CapabilityList& caps);

}  // namespace tolvex::services
