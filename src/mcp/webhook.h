// Events the MCP management service delivers to /chat for the subscriptions
// the model made: taken only while MCP is on and only from a server that the
// `mcp` section's `webhooks` lists.
#pragma once

#include "services/chat.h"

namespace tolvex::mcp {

// Refusals (messages as the reply carries them): "MCP is not enabled in agent
// configuration", "No webhook servers configured in agent", "Webhook server
// '<server>' is not in the allowed webhooks list". Reads the configuration
// as it is now.
services::ChatEventAnswer AnswerWebhookEvent(const services::ChatEvent& event);

}  // namespace tolvex::mcp
