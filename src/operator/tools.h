// The operator's tools: `browser` (one computer-use action) and the five
// session tools (create, connect, list, close, high-quality screenshot).
#pragma once

#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/json.h"
#include "tools/tool.h"

namespace tolvex::operator_ {

json::Json CreateOperatorSession(const std::string& url, const std::string& name, std::optional<bool> proxy,
                                 const std::string& proxy_country);
// The same for a caller: a guest's URL must be http(s) and resolve to public
// addresses only, else the session is not created ("Failed to create
// session: ...").
json::Json CreateOperatorSession(const Context& ctx, const std::string& url, const std::string& name,
                                 std::optional<bool> proxy, const std::string& proxy_country);
json::Json ConnectOperatorSession(const std::string& session_id);
json::Json ListOperatorSessions(const std::string& status);
json::Json CloseOperatorSession(const std::string& session_id);

tools::ToolPtr NewBrowserTool();
// Registers the five session tools in the process-wide registry.
void RegisterOperatorSessionTools();
// Registers `browser`.
void RegisterBrowserTool();

}  // namespace tolvex::operator_
