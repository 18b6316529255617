// What the conversation engine needs of the browser operator: one
// computer-use action on the agent's browser session. The operator package
// installs its implementation with SetComputerToolHandler; until then every
// action answers "browser operator not available".
#pragma once

#include <functional>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::stream {

// (request context, action map with "action" and its parameters) -> result map
using ComputerToolHandler = std::function<Result<json::Json>(const Context&, const json::Json&)>;

void SetComputerToolHandler(ComputerToolHandler handler);
Result<json::Json> HandleComputerToolWithContext(const Context& ctx, const json::Json& action);

}  // namespace tolvex::stream
