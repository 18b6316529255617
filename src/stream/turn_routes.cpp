/*
 * Three routes for a turn's tool calls: one answers with the call's own arguments, one covers
 * names the provider runs itself, and one only queues. The first two reply through the sink during
 * Run, while the registry route leaves its two queues for the turn to execute later. The call's
 * phase picks the label, the signature and the queue.
 */
#include <nlohmann/json.hpp>  // before the routes header, whose answers hold values

#include "stream/turn_routes.h"

#include "platform/log.h"
#include "stream/media.h"

namespace tolvex::stream {

namespace {

// A text answer that is saved, returned and shown as it is, without
// `is_error`.
ToolAnswer TextAnswer(const RouteCall& call, std::string text, const char* label) {
  ToolAnswer a;
  a.id = call.id;
  a.name = call.name;
  a.input = call.raw_input;
  a.content = text;
  a.shown = text;
  // Moved last, since the two copies above still read `text`.
  a.text = std::move(text);
  a.label = label;
  return a;
}

}  // namespace

bool IsProviderRunName(const std::string& n) {
  return n == "web_search" || n == "web_fetch" || n == "computer" || n == "browser";
}

// A null pointer becomes the JSON text "null", so an echo is not left empty.
std::string JsonText(const JsonPtr& v) { return v ? MarshalValue(*v) : std::string("null"); }

void EchoRoute::Run(const RouteCall& call, ToolSink& sink) {
  const bool drain = call.phase == ToolPhase::kDrain;
  if (drain)
    log::Print("🌐 Moonshot $web_search (drain): echoing arguments back");
  else
    log::Print("🌐 Moonshot $web_search: echoing arguments back (model handles search internally)");
  ToolAnswer a = TextAnswer(call, JsonText(call.raw_input), drain ? "$web_search/drain" : "$web_search");
  if (drain) a.signature = call.signature;
  sink.Deliver(std::move(a));
}

// "computer" and "browser" are claimed only while draining; in the main phase they pass to a later
// route.
bool ProviderRunRoute::Claims(const std::string& tool, ToolPhase phase) const {
  if (phase == ToolPhase::kDrain) return IsProviderRunName(tool);
  return tool == "web_search" || tool == "web_fetch";
}

void ProviderRunRoute::Run(const RouteCall& call, ToolSink& sink) {
  // Claimed but unanswered, which keeps the call out of the registry; provider results arrive as
  // their own stream events.
  if (call.phase == ToolPhase::kMain) return;
  ToolAnswer a = TextAnswer(call, "Error: Unknown tool type for " + call.name, "unknown/drain");
  a.signature = call.signature;
  sink.Deliver(std::move(a));
}

void RegistryRoute::Run(const RouteCall& call, ToolSink&) {
  ToolCall queued{call.id, call.name, call.input, call.signature};
  if (call.phase == ToolPhase::kMain) {
    main.push_back(std::move(queued));
    // Logs from `call` because `queued` has been moved from.
    log::Printf("🔀 Queued custom tool for parallel execution: {} (id={}), pending={}", call.name, call.id, main.size());
  } else {
    drained.push_back(std::move(queued));
    log::Printf("🔀 Queued drained custom tool for parallel execution: {} (id={})", call.name, call.id);
  }
}

}  // namespace tolvex::stream
