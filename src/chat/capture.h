// With streaming off, the conversation engine writes its chat event stream
// into a ResponseCapture instead of the HTTP reply: the capture sends nothing
// to the client, reads the events instead, and keeps what the one JSON reply
// needs (the reply text, the content blocks, the token usage).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.h"
#include "stream/message.h"

namespace tolvex::services::threads {
struct Message;
struct StoredMessage;
}  // namespace tolvex::services::threads

namespace tolvex::chat {

class ResponseCapture : public http::ResponseWriter {
 public:
  explicit ResponseCapture(http::ResponseWriter& wrapped) : w_(wrapped) {}

  // The wrapped writer's header set: headers set here stay on the real reply.
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  // Parses the "data: {...}" lines of the bytes; nothing is passed on.
  bool Write(std::string_view data) override;
  bool Flush() override { return true; }
  bool CanFlush() const override { return true; }
  int Status() const override { return w_.Status(); }
  int64_t BytesWritten() const override { return w_.BytesWritten(); }

  // The text of every "content" event, joined.
  std::string ExtractCompleteResponse() const;
  // {input_tokens, output_tokens, total_tokens, cache_*?, reasoning_tokens?};
  // null when the input and output counts are both 0.
  stream::JsonPtr ExtractUsage() const;
  // One object per "content", "tool_use" and "tool_result" event, in order.
  const std::vector<stream::JsonPtr>& content_blocks() const { return blocks_; }
  // Of the last model reply, when its "stop" event named a reason (a reply
  // the token limit cut off): the provider's reason and what happened in
  // words; "" when that reply ended whole (an earlier reply of the
  // conversation that was cut does not count).
  const std::string& stop_reason() const { return stop_reason_; }
  const std::string& stop_message() const { return stop_message_; }

 private:
  void HandleEvent(const json::Json& ev);

  http::ResponseWriter& w_;
  static constexpr size_t kMaxCapturedText = 32u << 20;
  size_t text_bytes_ = 0;
  std::vector<stream::JsonPtr> blocks_;
  int64_t input_tokens_ = 0;
  int64_t output_tokens_ = 0;
  int64_t cache_creation_tokens_ = 0;
  int64_t cache_read_tokens_ = 0;
  int64_t reasoning_tokens_ = 0;
  std::string stop_reason_;
  std::string stop_message_;
};

// Writes the non-streaming reply (status 200, application/json, the form of
// json::SendJSON): `head` holds every key of the reply but "messages", in
// byte order; `messages`, when given, is listed under "messages". The stored
// messages are encoded one at a time and each is given up once written, so a
// thread holding a large message is never held encoded whole, nor again in
// the writer's buffer.
void WriteCapturedReply(http::ResponseWriter& w, const json::OrderedJson& head,
                        std::vector<services::threads::StoredMessage>* messages);

}  // namespace tolvex::chat
