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
//   prompt   the system value and the peer list of the prompt
//   tools    the tool set, in three groups (see ToolGroup)
// and hands the routes of the tools it runs itself to the chat's turns.
// Steps are called on the request's own thread and read what they need
// (slots, configuration) when they run, not when they were added.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/context.h"
#include "platform/http.h"
#include "services/files.h"
#include "stream/message.h"
#include "stream/route_list.h"
#include "tools/tool.h"

namespace tolvex::services {

// The request as a capability sees it when it contributes.
struct Services;

struct ChatSetup {
  // What start-up made (slots read at each use); may be null in tests.
  Services* services = nullptr;
  const http::Request* request = nullptr;  // headers (X-Agent-Caller-ID, Host)
  std::string request_id;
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

// The system prompt's inputs while they are built.
struct ChatPrompt {
  const Context& ctx;
  const config::AgentConfig& cfg;
  // The system value: the request's `system` with the summary and setup
  // prefix; null when there is none yet.
  json::Json& system;
  // Peer agents the prompt lists.
  std::vector<config::AgentInfo>& peers;
};

// The tool set while it is built: what is offered so far.
struct ChatTools {
  const Context& ctx;
  const config::AgentConfig& cfg;
  std::vector<tools::ToolDefinition>& defs;
  // Names of tools outside servers should offer on top of their configured
  // ones (added by the prompt steps, e.g. the tools skills name).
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
  std::vector<std::function<void(ChatPrompt&)>> prompt;
  std::vector<std::pair<ToolGroup, std::function<void(ChatTools&)>>> tools;
  // Tool names outside servers should offer too (see ChatTools).
  std::vector<std::string> wanted_external;
  // Routes of the tools a capability runs itself (stream/tool_route.h); the
  // turns of this chat ask them in this order.
  stream::ToolRouteList routes;
  // The file store of this chat, read at each use (uploads, file references
  // in the history, files of tool results); empty or null: none.
  std::function<std::shared_ptr<FileManager>()> file_store;
};

}  // namespace tolvex::services
