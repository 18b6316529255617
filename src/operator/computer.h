// Computer-use actions: one action of the model (click, type, key, scroll,
// drag, screenshot, ...) turned into browser commands on the agent's session,
// routed over DevTools or the Quillmont command API, with one reconnect when
// the DevTools link was lost.
#pragma once

#include <string>

#include "operator/provider.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::operator_ {

// The longest "wait" action (ms); longer waits are cut to it.
inline constexpr int64_t kMaxWaitMillis = 60000;

Result<json::Json> HandleComputerToolWithContext(const Context& ctx, const json::Json& action);
Result<json::Json> executeCommand(const Context& ctx, BrowserSession& session, const std::string& command,
                                  const json::Json& params);
Result<json::Json> executeRESTCommand(const Context& ctx, const std::string& session_id, const std::string& command,
                                      const json::Json& params);
Result<json::Json> HandleHighQualityScreenshot(bool full_page, int64_t quality);

}  // namespace tolvex::operator_
