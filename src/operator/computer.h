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
// The widest pixel value (coordinate or scroll amount) passed on to a browser;
// symmetric, so negating an amount stays in range.
inline constexpr int64_t kMaxPixels = 2147483647;

// A number sent by the model as an integer: truncated toward zero and held
// within [lo, hi] before it is converted, so values far outside any integer
// type (1e300) land on the nearest bound. A non-number gives `fallback`.
int64_t ClampedInteger(const json::Json& v, int64_t lo, int64_t hi, int64_t fallback);

Result<json::Json> HandleComputerToolWithContext(const Context& ctx, const json::Json& action);
Result<json::Json> executeCommand(const Context& ctx, BrowserSession& session, const std::string& command,
                                  const json::Json& params);
Result<json::Json> executeRESTCommand(const Context& ctx, const std::string& session_id, const std::string& command,
                                      const json::Json& params);
Result<json::Json> HandleHighQualityScreenshot(bool full_page, int64_t quality);

}  // namespace tolvex::operator_
