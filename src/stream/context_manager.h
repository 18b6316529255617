// Fitting a history into the model's context: old images replaced by a
// placeholder, the oldest messages dropped by a token estimate (or a message
// count), and cuts moved so that no tool result loses its tool call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream/message.h"

namespace tolvex::stream {

inline constexpr const char* kImageRemovedText = "[Image removed from context]";

class ContextManager {
 public:
  // Negative values count as 0 (no limit / default).
  ContextManager(int64_t max_messages, int64_t max_tokens, int64_t keep_images);

  // Returns a tail of `messages` (image replacements are made in place).
  // Never drops the newest user message: when it alone is over the budget
  // the tail starting at it is kept.
  std::vector<Message> TruncateMessages(std::vector<Message>& messages) const;
  // The same, the tail moved out of `messages` rather than copied.
  std::vector<Message> TruncateMessages(std::vector<Message>&& messages) const;

  // The estimate of one message (context-manager rules).
  static int64_t EstimateMessageTokens(const Message& m);

 private:
  std::vector<Message> Truncate(std::vector<Message>& messages, bool take) const;
  std::vector<Message> TruncateByTokens(std::vector<Message>& messages, bool take) const;
  int StripOldImages(std::vector<Message>& messages) const;

  int64_t max_messages_;
  int64_t max_tokens_;
  int64_t keep_images_;
};

// The messages without the leading "user" messages whose tool results answer
// no tool call of any assistant message in the list.
std::vector<Message> StripOrphanedToolResults(const std::vector<Message>& messages);
// The same, the kept messages moved rather than copied.
std::vector<Message> StripOrphanedToolResults(std::vector<Message>&& messages);

// Internals, exposed for tests.
int FindSafeCutIndex(const std::vector<Message>& messages, int first);
std::vector<std::string> ExtractToolResultIDs(const Message& m);
std::vector<std::string> ExtractToolUseIDs(const Message& m);
int StripOldToolResultImages(std::vector<Message>& messages, int keep);

}  // namespace tolvex::stream
