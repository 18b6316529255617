// The route of the model's "computer" and "browser" calls in a streamed turn
// (stream/tool_route.h), main phase only: one action, or a batch of actions
// followed by a screenshot, through the handler. The operator capability
// adds it to every chat.
#pragma once

#include <functional>
#include <memory>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::stream {
class ToolRoute;  // stream/tool_route.h
}

namespace tolvex::operator_ {

// (request context, action map with "action" and its parameters) -> result map
using ComputerToolHandler = std::function<Result<json::Json>(const Context&, const json::Json&)>;

// The name of the computer route.
inline constexpr const char* kComputerRouteName = "operator";

std::shared_ptr<stream::ToolRoute> MakeComputerRoute(ComputerToolHandler handler);

}  // namespace tolvex::operator_
