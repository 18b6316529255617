// What a capability adds to one chat. The chat road asks every capability,
// in the order of the capability list, once per request (after the request
// is registered, before its message is stored); each fills in the steps it
// wants run later on that request. A capability that adds nothing leaves the
// contribution as it is.
//
// The road runs each kind of step at its own place, the steps of one kind in
// the order they were added:
//   history  the loaded history, truncated and with its stored files back
//            as data: context put into its messages
//   sections the capability's own sections of the system prompt, each
//            written for the caller that asks (see PromptSection)
//   tools    the tool set, in three groups (see ToolGroup)
// and hands the routes of the tools it runs itself to the chat's turns.
// Steps are called on the request's own thread and read what they need
// (slots, configuration) when they run, not when they were added.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/context.h"
#include "platform/http.h"
#include "services/files.h"
#include "stream/message.h"
#include "stream/route_list.h"
#include "tools/tool.h"

namespace tolvex::services {

struct Services;

// The source a /chat request names, as its trace starts (before the request
// is registered and before any capability contributes). The capability that
// serves a source with more than an ordinary chat (tools that let the model
// change the agent itself) marks it privileged: a guest's request that names
// it is then served as an ordinary chat. An owner's request it may note in
// the log here.
struct ChatSourceCheck {
  const std::string& source;
  const std::string& thread_id;  // "" for a new thread
  bool guest = false;
  bool privileged = false;  // set by the capability that owns the source
};

// An event that an outside service delivers to /chat for a subscription (a
// body in the webhook form): the server that raised it and the event.
struct ChatEvent {
  const std::string& server;
  const std::string& event;
};

// A capability's answer to an event delivered to /chat: not its concern,
// taken into a chat, or refused with the message of the reply (status 200,
// {"success": false, "message"}). The first capability in list order that
// does not answer kNotMine decides; when none does, the event is refused.
struct ChatEventAnswer {
  enum class Kind { kNotMine, kAccept, kRefuse };
  Kind kind = Kind::kNotMine;
  std::string message;  // the refusal's
};

// The request as a capability sees it when it contributes.

struct ChatSetup {
  // What start-up made (slots read at each use); may be null in tests.
  Services* services = nullptr;
  const http::Request* request = nullptr;  // headers (X-Agent-Caller-ID, Host)
  std::string request_id;
  // The caller did not present the API key (IsGuest): what the chat stores
  // is the guest's, and the prompt holds only what a guest may use.
  bool guest = false;
};

// Work a capability hands back to run after the reply, off the reply's path
// (the chat's follow-up pool, after its delay).
using ChatFollowUp = std::function<void()>;

// The conversation while its context is prepared.
struct ChatHistory {
  const Context& ctx;  // the request's context (guest mark, test mode)
  const std::string& thread_id;
  const config::AgentConfig& cfg;  // the configuration copy of this request
  const std::string& source;       // "chat", "reflection", "webhook", …
  std::vector<stream::Message>& messages;
  // Work to start when the request leaves (after the reply).
  std::vector<ChatFollowUp>& follow_ups;
};

// Who a prompt section is written for.
struct PromptReader {
  const Context& ctx;              // the request's context
  const config::AgentConfig& cfg;  // the configuration copy of this request
  // A caller without the API key (IsGuest): given only the sections meant
  // for guests, and what in them a guest may use.
  bool guest = false;
  // Whether the caller is offered a tool by that name.
  std::function<bool(std::string_view)> offered;
};

// Where a section stands in the system prompt, in this order (the chat road
// goes by the order: the places up to kIdentityNote make the identity, those
// up to kInsights the sections after it). The chat road writes what stands
// between: the agent's name, description and standing instructions first,
// the notes of test mode and parallel tools after the identity, the
// additional context (the request's `system` with the conversation's
// summary) between the insights and the clock line.
enum class PromptPlace {
  kIdentity,       // who the agent is and where it is reached
  kVoice,          // the voice endpoint, inside the identity
  kIdentityNote,   // how the endpoints are used, closing the identity
  kCredentials,    // credentials the tools of outside servers take
  kTasks,          // tasks and the scheduler
  kPeers,          // peer agents
  kInsights,       // what past reflection sessions found
  kBeforeContext,  // in front of the request's system text
  kAfterContext,   // after the request's system text
  // Appended to the finished prompt (written once it is built), in front
  // of the test-mode note; only when the prompt is a text.
  kAfterPrompt,
};

// One section of the system prompt, written by the capability it belongs
// to each time a prompt is built. A guest is given a section only when its
// capability says so (for_guests): a section added later is withheld from
// guests until its capability decides otherwise. An empty text adds nothing.
// In the additional context, a section in front of or after a system value
// that is not a text replaces that value.
struct PromptSection {
  PromptPlace place = PromptPlace::kAfterContext;
  bool for_guests = false;
  std::function<std::string(const PromptReader&)> write;
};

// The tool set while it is built: what is offered so far. A guest's chat
// keeps only the definitions marked for guests (ToolDefinition::for_guests:
// a registered tool's own declaration, Tool::OfferedToGuests, or what the
// capability that adds a definition sets in it).
struct ChatTools {
  const Context& ctx;
  const config::AgentConfig& cfg;
  const std::string& source;  // "chat", "reflection", "webhook", …
  std::vector<tools::ToolDefinition>& defs;
  // Names of tools outside servers should offer on top of their configured
  // ones (e.g. the tools skills name).
  const std::vector<std::string>& wanted_external;
};

// Groups of the tool set, built in this order after the configured tools:
// tools of a capability that is switched on (its session tools), tools every
// chat is offered, then tools of outside servers.
enum class ToolGroup { kCapability, kStanding, kExternal };

struct ChatContribution {
  // The request's context: a capability may add the values it needs
  // further down (e.g. what calls to peers carry on).
  Context ctx;

  std::vector<std::function<void(ChatHistory&)>> history;
  std::vector<PromptSection> sections;
  std::vector<std::pair<ToolGroup, std::function<void(ChatTools&)>>> tools;
  // Tool names outside servers should offer too (see ChatTools).
  std::vector<std::string> wanted_external;
  // Routes of the tools a capability runs itself (stream/tool_route.h); the
  // turns of this chat ask them in this order.
  stream::ToolRouteList routes;
  // The file store of this chat, read at each use (uploads, file references
  // in the history, files of tool results); empty or null: none.
  std::function<std::shared_ptr<FileStore>()> file_store;
};

}  // namespace tolvex::services
