// Stream parser for OpenAI chat-completions replies (the OpenAI-compatible
// vendors and Ollama): text, three forms of reasoning (reasoning_content /
// reasoning text, reasoning_details items, <think> tags inside the content)
// and tool calls streamed as fragments keyed by index.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/contracts.h"

namespace tolvex::stream {

class OpenAIProcessor : public StreamProcessor,
                        public PendingEventChecker,
                        public TurnResetter,
                        public ReasoningAccumulator,
                        public ReasoningDetailsAccumulator,
                        public CachedTokensReceiver,
                        public BodyEndReader {
 public:
  OpenAIProcessor() = default;

  // True when the line contains "data: [DONE]".
  bool IsComplete(std::string_view line) override;
  LineResult ProcessLine(std::string_view line) override;

  bool HasPendingEvents() const override;
  void ResetForNewTurn() override;
  void ClearAccumulatedReasoning() override { accumulated_reasoning_.clear(); }
  std::string GetAccumulatedReasoning() const override { return accumulated_reasoning_; }
  void ClearAccumulatedReasoningDetails() override { accumulated_reasoning_details_.reset(); }
  JsonPtr GetAccumulatedReasoningDetails() const override;

  // Cached prompt tokens read by the provider client from a response header;
  // reported when the stream's usage has none. Cleared by ResetForNewTurn.
  void SetCachedTokens(int64_t n) override { header_cached_tokens_ = n; }
  // A body that ends after the finish reason without "data: [DONE]" ends
  // the reply as [DONE] would.
  void OnBodyEnd() override;
  // Every turn starts inside a "<think>" section.
  void SetStartInThinkMode(bool on) {
    start_in_think_mode_ = on;
    in_think_tag_ = on;
  }

 private:
  struct Usage {
    int64_t prompt_tokens = 0;
    int64_t completion_tokens = 0;
    int64_t total_tokens = 0;
    std::optional<int64_t> cached_tokens;     // prompt_tokens_details.cached_tokens
    std::optional<int64_t> reasoning_tokens;  // completion_tokens_details.reasoning_tokens
  };
  using Events = std::vector<StreamEvent>;

  bool HasHeldEvents() const;
  LineResult PopHeld();
  Error HandleLine(std::string_view line, Events* out);
  Error HandleChunk(std::string_view data, Events* out);
  // The steps of one chunk.
  void ReportStreamError(const Json& err, Events* out);
  void ReadDelta(const Json& delta, Events* out);
  void ReadReasoning(const Json& delta, Events* out);
  void ReadToolCallDeltas(const Json& calls, Events* out);
  void Finish(const std::string& finish_reason, Events* out);
  // What [DONE] does: a held tag start out as text, the held usage and stop
  // released.
  void CloseReply(Events* out);
  void ReadUsage(const Json& usage, Events* out);
  void EmitAllToolEvents(Events* out);
  void ProcessContentWithThinkTags(std::string text, Events* out);
  StreamEvent UsageEvent(const Usage& u) const;
  void AppendReasoning(std::string_view text);

  bool has_started_ = false;
  std::optional<Usage> pending_usage_;
  std::optional<StreamEvent> pending_stop_;
  bool stream_done_ = false;
  std::map<int64_t, std::string> tool_ids_;
  std::map<int64_t, std::string> tool_names_;
  std::map<int64_t, std::string> tool_arguments_;
  std::deque<StreamEvent> pending_;
  int64_t header_cached_tokens_ = 0;
  std::string accumulated_reasoning_;
  std::shared_ptr<Json> accumulated_reasoning_details_;  // a JSON array, created on first use
  bool in_think_tag_ = false;
  bool start_in_think_mode_ = false;
  std::string think_buffer_;
};

// The tail of `text` that may be the start of a think tag ("" when none).
std::string_view GetPartialTagSuffix(std::string_view text);

}  // namespace tolvex::stream
