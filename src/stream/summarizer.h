// Thread labels (title and latest activity) written by a small, cheap model
// after each chat reply.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"
#include "stream/message.h"

namespace tolvex::stream {

struct SummaryResult {
  std::string title;
  std::string activity;
};

class Summarizer {
 public:
  // Picks the provider (the preferred one when its key is set, else the
  // first decision provider with a key), its key, small model and endpoint.
  explicit Summarizer(const std::string& preferred_provider);

  // Errors: "no provider/API key configured for summarization", "no
  // messages to summarize", "API call failed: %w".
  Result<SummaryResult> GenerateThreadSummary(const std::string& thread_id, const std::vector<Message>& messages) const;

  const std::string& provider() const { return provider_; }
  const std::string& model() const { return model_; }
  const std::string& endpoint() const { return endpoint_; }

  // The prompt for these messages (exposed for tests).
  static std::string BuildPrompt(const std::string& thread_id, const std::vector<Message>& messages);

 private:
  Result<SummaryResult> CallAndParse(const std::string& prompt) const;
  Result<std::string> CallAPI(const std::string& prompt) const;
  Result<std::string> CallAnthropicAPI(const std::string& prompt) const;
  Result<std::string> CallOpenAICompatibleAPI(const std::string& prompt) const;

  std::string provider_;
  std::string api_key_;
  std::string model_;
  std::string endpoint_;
};

std::string ExtractTextForSummary(const Message& m);
std::string StripThinkTags(std::string_view text);
std::string ExtractJSON(std::string_view text);

// Tests: every summary request goes to this URL ("" restores the endpoints).
void SetSummarizerEndpointForTesting(const std::string& url);

}  // namespace tolvex::stream
