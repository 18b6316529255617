// Stream parser for the Gemini streamGenerateContent API in server-sent-event
// form: each "data: " line holds one whole GenerateContentResponse. Function
// calls arrive whole; each gets an id of its own ("toolu_" + 8 characters).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "stream/contracts.h"

namespace tolvex::stream {

class GeminiStreamProcessor : public StreamProcessor, public PendingEventChecker {
 public:
  GeminiStreamProcessor() = default;

  // True when the line contains the text "finishReason" in double quotes.
  bool IsComplete(std::string_view line) override;
  LineResult ProcessLine(std::string_view line) override;
  bool HasPendingEvents() const override { return !pending_.empty(); }

  // Empties the queue and forgets the usage.
  void Reset();

 private:
  struct Usage {
    int64_t prompt = 0;
    int64_t candidates = 0;
    int64_t total = 0;
    int64_t cached = 0;
  };
  using Events = std::vector<StreamEvent>;
  Error HandleLine(std::string_view line, Events* out);
  // The "usage" event of the latest usage metadata, when there is one.
  void EmitUsage(Events* out);
  // The "stop" event of a finish reason (and its finishMessage).
  static StreamEvent StopOfFinish(std::string reason, const std::string& message);

  // Usage metadata of the latest chunk of the current reply that carried
  // one; forgotten once reported, so a later reply never reports it again.
  std::optional<Usage> last_usage_;
  std::deque<StreamEvent> pending_;
};

// A new call id: "toolu_" and the first 8 characters of a random UUID.
std::string NewGeminiToolID();

}  // namespace tolvex::stream
