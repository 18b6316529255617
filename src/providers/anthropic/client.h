// Client of the Anthropic Messages API (provider name "anthropic").
#pragma once

#include <memory>
#include <string>

#include "providers/common/common.h"
#include "stream/contracts.h"

namespace tolvex::providers {

// Tool names go out sanitised (MapSanitisedToolNames); the loop maps the
// model's calls back through MapToolNames.
class AnthropicProvider : public stream::Provider, public stream::ToolNameMapper {
 public:
  // `base_url` is the API root (the published host by default; tests point
  // it at a local server).
  explicit AnthropicProvider(std::string api_key, std::string base_url = PublishedBaseURL("anthropic"));

  bool IsConfigured() const { return !api_key_.empty(); }

  Result<stream::RawStream> GetRawStream(const Context& ctx, std::vector<stream::Message>& messages,
                                         const stream::ToolDefinitions& tools,
                                         const stream::BuiltinTools& builtins) override;

  stream::ToolNameMap MapToolNames(const stream::ToolDefinitions& tools) const override {
    return MapSanitisedToolNames(tools);
  }

  // Builds the request of GetRawStream without sending it (the messages get
  // the same tool_use repair). Logs nothing.
  Result<PreparedRequest> BuildRequest(std::vector<stream::Message>& messages, const stream::ToolDefinitions& tools,
                                       const stream::BuiltinTools& builtins) const;

 private:
  std::string api_key_;
  std::string base_url_;
};

// Reads nothing from the environment: start-up passes ANTHROPIC_API_KEY.
std::shared_ptr<AnthropicProvider> NewAnthropicProvider(std::string api_key);

// The paragraph added to the system text when tools are offered.
extern const char* const kParallelToolsPrompt;

}  // namespace tolvex::providers
