// Client of the Gemini streamGenerateContent API (provider name "gemini").
#pragma once

#include <memory>
#include <string>

#include "providers/common/common.h"
#include "stream/contracts.h"

namespace tolvex::providers {

// Function names go out in the form the Gemini API accepts
// (kGeminiToolNames); the loop maps the model's calls back through
// MapToolNames.
class GeminiProvider : public stream::Provider, public stream::ToolNameMapper {
 public:
  explicit GeminiProvider(std::string api_key, std::string base_url = PublishedBaseURL("gemini"));

  bool IsConfigured() const { return !api_key_.empty(); }
  stream::ToolNameMap MapToolNames(const stream::ToolDefinitions& tools) const override {
    return MapToolNamesFor(tools, kGeminiToolNames);
  }

  Result<stream::RawStream> GetRawStream(const Context& ctx, std::vector<stream::Message>& messages,
                                         const stream::ToolDefinitions& tools,
                                         const stream::BuiltinTools& builtins) override;

  // The request GetRawStream would send (nothing sent). The key travels in
  // the "x-goog-api-key" header, never in the URL.
  Result<PreparedRequest> BuildRequest(const std::vector<stream::Message>& messages,
                                       const stream::ToolDefinitions& tools, bool log_details = false) const;

 private:
  std::string api_key_;
  std::string base_url_;
};

// Start-up passes GEMINI_API_KEY.
std::shared_ptr<GeminiProvider> NewGeminiProvider(std::string api_key);

// A copy of a tool's input schema without the keys "examples" and "$schema"
// at any depth; an absent schema gives {}.
Json CleanSchemaForGemini(const Json& schema);

}  // namespace tolvex::providers
