// Stream parser for the Anthropic Messages API (server-sent events).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream/contracts.h"

namespace tolvex::stream {

class AnthropicProcessor : public StreamProcessor, public PendingEventChecker, public BodyEndReader {
 public:
  AnthropicProcessor() = default;

  // True when the line contains "type":"message_stop" (no blank after the colon).
  bool IsComplete(std::string_view line) override;
  // "event: " lines and non-data lines yield nothing; a data line whose JSON
  // does not decode returns the decoding error. The stop handed over at the
  // end of the body comes first.
  LineResult ProcessLine(std::string_view line) override;

  bool HasPendingEvents() const override { return pending_stop_.has_value(); }
  // A body that ends after the message_delta that carried the stop reason,
  // without message_stop, ends the reply as message_stop would.
  void OnBodyEnd() override;

 private:
  // One handler per event type of the stream.
  LineResult OnMessageStart(const Json& data);
  LineResult OnContentBlockStart(const Json& data);
  LineResult OnContentBlockDelta(const Json& data);
  LineResult OnContentBlockStop();
  LineResult OnMessageDelta(const Json& data);
  LineResult OnStreamError(const Json& data);
  // The "stop" of message_stop, by the stop reason of the message_delta.
  StreamEvent StopOfMessage();

  bool has_started_ = false;
  std::string current_tool_id_;
  std::string current_tool_name_;
  std::string current_tool_input_;
  // Counts of the latest "message_start" (the fallback of its turn's
  // "message_delta" usage).
  int64_t input_tokens_ = 0;
  int64_t cache_creation_input_tokens_ = 0;
  int64_t cache_read_input_tokens_ = 0;
  // The stop_reason of the latest "message_delta" of the message.
  std::string stop_reason_;
  // The stop made at the end of the body, until it is handed over.
  std::optional<StreamEvent> pending_stop_;
};

// One-line summaries of provider-run tool results.
std::string FormatWebSearchResults(const Json* content);
std::string FormatWebFetchResult(const Json* content);

}  // namespace tolvex::stream
