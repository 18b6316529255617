// What the conversation engine needs of the browser operator: one
// computer-use action on the agent's browser session. The operator package
// adds the engine's computer route, made with MakeComputerRoute around its
// action handler, to the tool routes at start-up.
#pragma once

#include <functional>
#include <memory>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "stream/tool_route.h"

namespace tolvex::stream {

// (request context, action map with "action" and its parameters) -> result map
using ComputerToolHandler = std::function<Result<json::Json>(const Context&, const json::Json&)>;

// The name of the computer route.
inline constexpr const char* kComputerRouteName = "operator";

// The route of "computer" and "browser" calls of the main phase: one action,
// or a batch of actions followed by a screenshot, through the handler.
std::shared_ptr<ToolRoute> MakeComputerRoute(ComputerToolHandler handler);

}  // namespace tolvex::stream
