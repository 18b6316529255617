// One non-streaming call to Anthropic's Messages API (the summariser and the
// compactor use it): the parsed reply, or "Anthropic API error <status>:
// <body>" for a status other than 200.
#pragma once

#include <chrono>
#include <string>

#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::stream {

Result<json::Json> PostAnthropicMessages(const std::string& url, const std::string& api_key,
                                         const json::OrderedJson& body, std::chrono::seconds timeout);

}  // namespace tolvex::stream
