// Attaching a browser session to its DevTools endpoint and running the named
// browser commands (click, type, key, scroll, drag, navigate, screenshot, ...)
// as DevTools input, page and runtime calls.
#pragma once

#include <string>

#include "operator/provider.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::operator_ {

// Attaches the session to the browser behind its ConnectURL and verifies the
// link by evaluating "1+1", all within 10 seconds.
Error ConnectCDP(const Context& ctx, BrowserSession& session);

// Runs one command on the session's DevTools link. `ctx` is not used: a
// command runs on the session's own connection, which only Close ends.
Result<json::Json> ExecuteCDPCommand(const Context& ctx, BrowserSession& session, const std::string& command,
                                     const json::Json& params);

// Gives a ws:// or wss:// URL an explicit port (80, 443).
std::string ensureWSPort(const std::string& url);

// Tests: the bound of ConnectCDP (10 s).
void SetConnectTimeoutForTesting(std::chrono::milliseconds t);

}  // namespace tolvex::operator_
