/*
 * Decides whether a delivered chat event is taken. The checks run from general to specific against
 * one configuration snapshot, so the refusal names the first condition that failed.
 */
#include "mcp/webhook.h"

#include <algorithm>

#include "config/config.h"
#include "mcp/section/section.h"

namespace tolvex::mcp {

services::ChatEventAnswer AnswerWebhookEvent(const services::ChatEvent& event) {
  using Kind = services::ChatEventAnswer::Kind;
  auto cfg = config::GetConfig().Snapshot();
  if (!cfg->section<mcp::MCPConfig>() || !cfg->section<mcp::MCPConfig>()->enabled)
    return {Kind::kRefuse, "MCP is not enabled in agent configuration"};
  const auto& allowed = cfg->section<mcp::MCPConfig>()->webhooks;
  if (allowed.empty()) return {Kind::kRefuse, "No webhook servers configured in agent"};
  // The match is exact and case-sensitive: with "Git" listed, "git" is refused.
  if (std::find(allowed.begin(), allowed.end(), event.server) == allowed.end()) {
    return {Kind::kRefuse, "Webhook server '" + event.server + "' is not in the allowed webhooks list"};
  }
  return {Kind::kAccept, ""};
}

}  // namespace tolvex::mcp
