// The routes a streamed turn always has, around those capabilities add (see
// stream/tool_route.h for the order): the "$web_search" echo first, the
// provider-run tools and the tool registry last.
#pragma once

#include <string>
#include <vector>

#include "stream/message.h"
#include "stream/tool_route.h"

namespace tolvex::stream {

// Names of tools a provider may run itself ("web_search", "web_fetch",
// "computer", "browser"): their results come from the provider, and a call
// of one in the drain phase cannot be run here.
bool IsProviderRunName(const std::string& n);

// JSON text of a value; "null" for none.
std::string JsonText(const JsonPtr& v);

// "$web_search", a builtin function of the Moonshot provider, which runs the
// search itself once its arguments come back: they are echoed.
class EchoRoute : public ToolRoute {
 public:
  std::string Name() const override { return "echo"; }
  bool Claims(const std::string& tool, ToolPhase) const override { return tool == "$web_search"; }
  void Run(const RouteCall& call, ToolSink& sink) override;
};

// Tools the provider runs itself: their results arrive in the stream as
// "tool_result" events. A call of such a name met in the drain phase cannot
// be run and is answered with an error text.
class ProviderRunRoute : public ToolRoute {
 public:
  std::string Name() const override { return "provider"; }
  bool Claims(const std::string& tool, ToolPhase phase) const override;
  void Run(const RouteCall& call, ToolSink& sink) override;
};

// The tool registry, the last route: it claims every name and queues the
// call; the turn runs the queue in parallel when the model's message ends.
class RegistryRoute : public ToolRoute {
 public:
  std::string Name() const override { return "registry"; }
  bool Claims(const std::string&, ToolPhase) const override { return true; }
  void Run(const RouteCall& call, ToolSink&) override;

  std::vector<ToolCall> main;     // calls of the main phase
  std::vector<ToolCall> drained;  // calls of the drain phase
};

}  // namespace tolvex::stream
