// Client of the OpenAI Responses API (provider name "openai"), with response
// chaining: after each turn the loop hands it the id of the response just
// streamed, and the next request continues that response and sends only the
// tool outputs.
#pragma once

#include <memory>
#include <string>

#include "providers/common/common.h"
#include "stream/contracts.h"

namespace tolvex::providers {

// Function names go out in the form the Responses API accepts
// (kOpenAIToolNames); the loop maps the model's calls back through
// MapToolNames.
class OpenAIResponsesProvider : public stream::Provider,
                                public stream::ResponseIDTracker,
                                public stream::ToolNameMapper {
 public:
  OpenAIResponsesProvider(std::string api_key, std::string base_url = PublishedBaseURL("openai"));

  bool IsConfigured() const { return !api_key_.empty(); }
  size_t APIKeyLen() const { return api_key_.size(); }
  const std::string& BaseURL() const { return base_url_; }
  std::string GetPreviousResponseID() const { return previous_response_id_; }
  void SetPreviousResponseID(const std::string& id) override;
  stream::ToolNameMap MapToolNames(const stream::ToolDefinitions& tools) const override {
    return MapToolNamesFor(tools, kOpenAIToolNames);
  }

  // A fresh copy for one chat request: same key and base, empty chain.
  std::unique_ptr<OpenAIResponsesProvider> NewRequestCopy() const;

  Result<stream::RawStream> GetRawStream(const Context& ctx, std::vector<stream::Message>& messages,
                                         const stream::ToolDefinitions& tools,
                                         const stream::BuiltinTools& builtins) override;

  // The request GetRawStream would send (no logging, nothing sent).
  Result<PreparedRequest> BuildRequest(const std::vector<stream::Message>& messages,
                                       const stream::ToolDefinitions& tools,
                                       const stream::BuiltinTools& builtins) const;

 private:
  std::string api_key_;
  std::string base_url_;
  std::string previous_response_id_;
};

// Reads OPENAI_API_KEY and logs its length and whether it is set.
std::shared_ptr<OpenAIResponsesProvider> NewOpenAIResponsesProvider();

// The single action object of a computer_call item for a "computer" tool-use
// input in the operator's vocabulary.
Json ConvertComputerInputToAction(const Json& input);

}  // namespace tolvex::providers
