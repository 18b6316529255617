/*
 * Shortens a long conversation by having an Anthropic model summarise its older messages while the
 * newest stay as they are. ShouldCompact weighs the estimated tokens against a share of the
 * budget. Compact renders the older messages as text, sends the prompt, records the result in the
 * thread's metadata and returns the summary with the kept tail. It does not consult ShouldCompact
 * or the enabled setting, so that decision lies with the caller. GetExistingCompaction reads the
 * record back later. A Compactor's methods leave it unchanged after construction; the base URL is
 * shared by the process and guarded by a mutex.
 */
#include "stream/compaction.h"

#include "stream/anthropic_call.h"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/provider_facts.h"
#include "services/threads/store.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "stream/media.h"
#include "stream/tokens.h"

namespace tolvex::stream {

namespace {

// The key of the provider whose API writes the summaries, from the variable
// its row of the provider facts names; "" when it is not set.
std::string SummaryProviderKey() {
  const config::ProviderFacts* f = config::FindProviderFacts("anthropic");
  if (!f || f->key_var.empty()) return "";
  // getenv answers null for an unset variable, and a std::string must not be built from null,
  // hence the test on the next line.
  const char* v = std::getenv(std::string(f->key_var).c_str());
  return v ? v : "";
}

std::mutex g_base_mu;
std::string g_base;

std::string Cut500(std::string s) {
  // The limit counts bytes: 500 pass unchanged, while 501 come back as the first 500 plus "...",
  // 503 in total.
  if (s.size() > 500) s = s.substr(0, 500) + "...";
  return s;
}

std::string JoinSpace(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(' ');
    out += parts[i];
  }
  return out;
}

std::string Upper(std::string s) {
  // Bytes outside a to z stay as they are, so the result does not depend on the locale.
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

void SetAnthropicBaseURLForTesting(const std::string& base) {
  std::lock_guard<std::mutex> lk(g_base_mu);
  g_base = base;
}

std::string AnthropicBaseURL() {
  std::lock_guard<std::mutex> lk(g_base_mu);
  // The copy is made while the lock is held, so a later change of the base cannot touch the string
  // a caller already has.
  return g_base.empty() ? std::string("https://api.anthropic.com") : g_base;
}

// These keys are a stored format: GetExistingCompaction looks up several of them by name, so
// renaming one here alone makes that field unreadable there.
Json CompactionResultToJson(const CompactionResult& r) {
  return Json{{"summary", r.summary},
              {"messages_compacted", r.messages_compacted},
              {"original_tokens", r.original_tokens},
              {"summary_tokens", r.summary_tokens},
              {"compacted_at", FormatRFC3339(r.compacted_at)},
              {"first_compacted_message_id", r.first_compacted_message_id},
              {"last_compacted_message_id", r.last_compacted_message_id}};
}

Compactor::Compactor(config::CompactionConfig settings, int64_t budget, std::shared_ptr<db::Database> db,
                     std::string anthropic_key)
    : cfg_(std::move(settings)), budget_(budget), db_(std::move(db)), key_(std::move(anthropic_key)) {
  // The form !(x > 0) also catches NaN, which x <= 0 would let through.
  if (!(cfg_.trigger_ratio > 0)) cfg_.trigger_ratio = 0.7;
  // Compact relies on a positive value here: it guarantees that the newest message stays out of
  // the summary.
  if (cfg_.keep_recent <= 0) cfg_.keep_recent = 20;
  if (cfg_.summary_max_tokens <= 0) cfg_.summary_max_tokens = 1500;
  if (cfg_.model.empty()) cfg_.model = "claude-haiku-4-5";
}

// The key is fetched once, at construction; a later change of the environment reaches new
// instances but not this one.
Compactor::Compactor(config::CompactionConfig settings, int64_t budget, std::shared_ptr<db::Database> db)
    : Compactor(std::move(settings), budget, std::move(db), SummaryProviderKey()) {}

// Tool ids are left out here but counted by ContextManager::EstimateMessageTokens, so the two
// estimates of one message need not agree.
int64_t Compactor::EstimateTokens(const Message& m) { return EstimateMessageTokens(m, ToolIds::kNotCounted); }

// The summariser (summarizer.cpp) walks messages the same way but stays apart:
// it writes a title from tool names and short results with any provider, while
// compaction keeps tool inputs and longer results for the model to go on from.
// The Anthropic call they share is one (anthropic_call.h).
std::string Compactor::Transcript(const Message& m) {
  if (m.content.IsText()) return m.content.Text();
  // Parts keep the order of the message and are joined by single spaces. Types without a branch
  // below, such as images, leave no trace in the text.
  std::vector<std::string> parts;
  if (m.content.IsBlocks()) {
    for (const auto& b : m.content.Blocks()) {
      if (b.type == "text") {
        parts.push_back(b.text);
      } else if (b.type == "tool_use") {
        // Tool inputs go in at full length, unlike results, which Cut500 shortens.
        parts.push_back(fmt::format("[Tool: {}, Input: {}]", b.name, b.input ? MarshalValue(*b.input) : "null"));
      } else if (b.type == "tool_result" && b.content && b.content->is_string()) {
        parts.push_back(fmt::format("[Tool Result: {}]", Cut500(b.content->get<std::string>())));
      }
    }
  } else if (m.content.IsGenericList()) {
    for (const auto& o : m.content.GenericValue()) {
      if (!o.is_object()) continue;
      std::string type;
      // Generic items are unchecked JSON, and get<std::string>() throws on a value of another
      // type, so each field is tested before it is read.
      if (auto t = o.find("type"); t != o.end() && t->is_string()) type = t->get<std::string>();
      if (type == "text") {
        if (auto t = o.find("text"); t != o.end() && t->is_string()) parts.push_back(t->get<std::string>());
      } else if (type == "tool_use") {
        std::string name;
        if (auto nm = o.find("name"); nm != o.end() && nm->is_string()) name = nm->get<std::string>();
        auto in = o.find("input");
        parts.push_back(fmt::format("[Tool: {}, Input: {}]", name, in != o.end() ? MarshalValue(*in) : "null"));
      } else if (type == "tool_result") {
        if (auto c = o.find("content"); c != o.end()) {
          // Content that is not a string, such as a list of blocks, is formatted as text and then
          // cut; the record branch above takes string content alone.
          std::string text = c->is_string() ? c->get<std::string>() : json::FormatV(*c);
          parts.push_back(fmt::format("[Tool Result: {}]", Cut500(std::move(text))));
        }
      }
    }
  } else {
    return "";
  }
  return JoinSpace(parts);
}

std::string Compactor::BuildPrompt(const std::vector<Message>& messages, size_t c) const {
  std::string transcript;
  // The second bound lets c exceed the list, in which case the whole list is used.
  for (size_t i = 0; i < c && i < messages.size(); ++i) {
    std::string t = Transcript(messages[i]);
    // Without this skip, a message with no text would leave a bare role label in the prompt.
    if (t.empty()) continue;
    transcript += fmt::format("[{}]: {}\n\n", Upper(messages[i].role), t);
  }
  std::string p;
  p += "Summarize this conversation segment for context continuity. The summary will be prepended to future "
       "messages so the AI maintains awareness of what happened.\n";
  p += "\n";
  p += "EXTRACT AND PRESERVE:\n";
  p += "1. Key decisions made (with brief reasoning)\n";
  p += "2. Important facts, data, or values mentioned\n";
  p += "3. File paths, IDs, or code references\n";
  p += "4. Errors encountered and their solutions\n";
  p += "5. User preferences expressed\n";
  p += "6. Current state of any ongoing work\n";
  p += "7. Tools used and their outcomes\n";
  p += "\n";
  p += "FORMAT:\n";
  p += "- Use bullet points, be concise but complete\n";
  p += "- Preserve exact values (IDs, paths, numbers, names)\n";
  p += "- Note any unfinished tasks or pending items\n";
  // The model is asked for this length here, while CallAnthropicAPI sends the same number as
  // max_tokens, the hard cap on the reply.
  p += fmt::format("- Keep under {} tokens\n", cfg_.summary_max_tokens);
  p += "\n";
  p += "CONVERSATION TO SUMMARIZE:\n";
  p += transcript;
  return p;
}

bool Compactor::ShouldCompact(const std::vector<Message>& messages) const {
  if (!cfg_.enabled || budget_ <= 0) return false;
  // With keep_recent at 20, 25 messages still answer false and 26 go on, so a run that follows a
  // true answer summarises at least 6.
  if (static_cast<int64_t>(messages.size()) <= cfg_.keep_recent + 5) return false;
  int64_t total = 0;
  for (const auto& m : messages) total += EstimateTokens(m);
  // The cast drops any fraction. A budget of 1000 with ratio 0.5 gives 500: a total of 500 does
  // not trigger, 501 does.
  const auto threshold = static_cast<int64_t>(static_cast<double>(budget_) * cfg_.trigger_ratio);
  if (total <= threshold) return false;
  log::Printf("📦 Compaction needed: {} tokens > {} threshold ({:.0f}% of {})", total, threshold,
              cfg_.trigger_ratio * 100, budget_);
  return true;
}

Result<std::string> Compactor::CallAnthropicAPI(const std::string& prompt) const {
  // Fails before any request is made; Compact then hands the messages back whole, together with
  // the error.
  if (key_.empty()) return Error::New("no Anthropic API key configured");
  json::OrderedJson body;
  body["model"] = cfg_.model;
  body["max_tokens"] = cfg_.summary_max_tokens;
  body["messages"] = json::OrderedJson::array({json::OrderedJson{{"role", "user"}, {"content", prompt}}});
  auto reply = PostAnthropicMessages(AnthropicBaseURL() + "/v1/messages", key_, body, std::chrono::seconds(60));
  if (!reply.ok()) return reply.error();
  const Json& parsed = *reply;
  // A reply that is not an object takes the same path as one without content.
  auto content = parsed.is_object() ? parsed.find("content") : parsed.end();
  if (content == parsed.end() || content->is_null()) return Error::New("empty response from Anthropic");
  if (!content->is_array()) return Error::New("json: cannot unmarshal content into a list");
  if (content->empty()) return Error::New("empty response from Anthropic");
  // Only the first item is read. The emptiness test must come before this, since indexing past the
  // end of a const JSON array is undefined.
  const Json& first = (*content)[0];
  if (!first.is_object()) return Error::New("json: cannot unmarshal content item into an object");
  auto text = first.find("text");
  if (text != first.end() && !text->is_null() && !text->is_string())
    return Error::New("json: cannot unmarshal text into a string");
  return (text != first.end() && text->is_string()) ? text->get<std::string>() : std::string();
}

Error Compactor::Store(const std::string& thread_id, const CompactionResult& r) const {
  // Having no database counts as success: the summary is still returned to the caller, just not
  // recorded.
  if (!db_) return Error();
  auto exists = db_->QueryRow("SELECT 1 FROM threads WHERE id = ?", {thread_id});
  if (!exists.ok()) return exists.error();
  if (!exists->has_value()) return Error();  // no such thread: nothing to write
  services::threads::DatabaseMessageSaver store(db_);
  return store.MergeThreadMetadata(thread_id, Json{{"compaction", CompactionResultToJson(r)}});
}

CompactOutput Compactor::Compact(const std::string& thread_id, const std::vector<Message>& messages) const {
  CompactOutput out;
  const int64_t n = static_cast<int64_t>(messages.size());
  // Nothing is older than the tail, so the list comes back whole with summary and error empty. 20
  // messages with keep_recent at 20 end here.
  if (cfg_.keep_recent >= n) {
    out.kept = messages;
    return out;
  }
  // 50 messages with keep_recent at 20 give c = 30: indexes 0 to 29 are summarised and 30 to 49
  // kept. The test above makes the difference positive before the cast to an unsigned type.
  const size_t c = static_cast<size_t>(n - cfg_.keep_recent);
  log::Printf("📦 Compacting {} messages, keeping {} recent", c, cfg_.keep_recent);
  auto summary = CallAnthropicAPI(BuildPrompt(messages, c));
  if (!summary.ok()) {
    // On failure the full list is returned, so no message is lost and the caller can go on with
    // the conversation as it was.
    out.kept = messages;
    out.error = Error::Wrap("failed to generate summary", summary.error());
    return out;
  }
  CompactionResult r;
  r.summary = *summary;
  r.messages_compacted = static_cast<int64_t>(c);
  for (size_t i = 0; i < c; ++i) r.original_tokens += EstimateTokens(messages[i]);
  // A rough four bytes per token, not EstimateTokens: a summary of 1000 bytes counts as 250.
  r.summary_tokens = static_cast<int64_t>(r.summary.size() / 4);
  r.compacted_at = Time::Now();
  // These ids are positions in the list passed in, not ids of stored messages: 30 compacted
  // messages give msg_0 to msg_29.
  r.first_compacted_message_id = "msg_0";
  r.last_compacted_message_id = fmt::format("msg_{}", r.messages_compacted - 1);
  // A failed write is logged and leaves out.error unset, because the summary in hand is still
  // usable.
  if (Error err = Store(thread_id, r)) log::Printf("⚠️ Failed to store compaction metadata: {}", err.message());
  log::Printf("📦 Compaction complete: {} messages → {} token summary", c, r.summary_tokens);
  out.summary = r.summary;
  out.kept.assign(messages.begin() + static_cast<long>(c), messages.end());
  return out;
}

Result<std::optional<CompactionResult>> Compactor::GetExistingCompaction(const std::string& thread_id) const {
  if (!db_) return std::optional<CompactionResult>();
  auto row = db_->QueryRow("SELECT metadata FROM threads WHERE id = ?", {thread_id});
  if (!row.ok()) return row.error();
  if (!row->has_value()) return std::optional<CompactionResult>();
  // NULL metadata is read as an empty object, which then has no compaction entry and ends as none.
  const std::string text = (*row)->IsNull(0) ? std::string("{}") : (*row)->Text(0);
  Json meta;
  // Unreadable metadata answers none, not an error; errors are kept for a failed query.
  if (!json::Parse(text, &meta) || !meta.is_object()) return std::optional<CompactionResult>();
  auto c = meta.find("compaction");
  if (c == meta.end() || !c->is_object()) return std::optional<CompactionResult>();
  CompactionResult r;
  r.summary = json::GetString(*c, "summary");
  // Reading through double accepts both integer and floating-point numbers. The token counts and
  // the first message id are not read back and keep their defaults.
  if (auto mc = c->find("messages_compacted"); mc != c->end() && mc->is_number())
    r.messages_compacted = static_cast<int64_t>(mc->get<double>());
  r.last_compacted_message_id = json::GetString(*c, "last_compacted_message_id");
  if (auto at = c->find("compacted_at"); at != c->end() && at->is_string()) {
    auto t = ParseRFC3339(at->get<std::string>());
    // A time that does not parse leaves compacted_at at its default and does not reject the
    // record.
    if (t.ok()) r.compacted_at = *t;
  }
  if (r.summary.empty()) return std::optional<CompactionResult>();
  return std::optional<CompactionResult>(std::move(r));
}

}  // namespace tolvex::stream
