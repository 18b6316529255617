// Compaction: the older part of a long thread replaced by a summary written
// by a small Anthropic model, kept in the thread's metadata under
// "compaction".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/db.h"
#include "platform/timefmt.h"
#include "stream/message.h"

namespace tolvex::stream {

struct CompactionResult {
  std::string summary;
  int64_t messages_compacted = 0;
  int64_t original_tokens = 0;
  int64_t summary_tokens = 0;
  Time compacted_at;
  std::string first_compacted_message_id;
  std::string last_compacted_message_id;
};

struct CompactOutput {
  std::string summary;
  std::vector<Message> kept;
  Error error;
};

class Compactor {
 public:
  // Zero, negative or empty settings take the defaults (0.7, 20, 1500,
  // "claude-haiku-4-5").
  Compactor(config::CompactionConfig settings, int64_t budget, std::shared_ptr<db::Database> db,
            std::string anthropic_key);
  // The same with the key of the summary model's provider, read from its
  // variable now.
  Compactor(config::CompactionConfig settings, int64_t budget, std::shared_ptr<db::Database> db);

  // None when there is no database, no thread, no summary.
  Result<std::optional<CompactionResult>> GetExistingCompaction(const std::string& thread_id) const;
  bool ShouldCompact(const std::vector<Message>& messages) const;
  // Summarises all but the newest keep_recent messages (60 s time-out) and
  // stores the result through the thread store's serialised metadata merge.
  CompactOutput Compact(const std::string& thread_id, const std::vector<Message>& messages) const;

  const config::CompactionConfig& settings() const { return cfg_; }

  // Compaction estimate of one message.
  static int64_t EstimateTokens(const Message& m);
  // The text of a message as the summary request sees it.
  static std::string Transcript(const Message& m);
  // The whole prompt for the first c messages.
  std::string BuildPrompt(const std::vector<Message>& messages, size_t c) const;

 private:
  Result<std::string> CallAnthropicAPI(const std::string& prompt) const;
  Error Store(const std::string& thread_id, const CompactionResult& r) const;

  config::CompactionConfig cfg_;
  int64_t budget_;
  std::shared_ptr<db::Database> db_;
  std::string key_;
};

// The compaction object as stored in the thread's metadata.
Json CompactionResultToJson(const CompactionResult& r);

// Tests: base URL of the Anthropic Messages API ("" restores the default).
void SetAnthropicBaseURLForTesting(const std::string& base);
std::string AnthropicBaseURL();

}  // namespace tolvex::stream
