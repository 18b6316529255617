/*
 * Cuts a conversation from its old end to fit a token or message limit and swaps older images for
 * a short text. Truncate strips images first, in the vector it was given, then chooses a cut and
 * moves it back where needed to keep tool calls with their results and the newest user message.
 * StripOrphanedToolResults is a separate step that drops leading tool results whose calls are not
 * in the list. Message content comes as typed blocks or as generic JSON, so most helpers have a
 * branch for both.
 */
#include "stream/context_manager.h"

#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "stream/tokens.h"

namespace tolvex::stream {

namespace {

Json PlaceholderObject() { return Json{{"type", "text"}, {"text", kImageRemovedText}}; }

// Answers false for elements that are not objects, so callers can pass list items unchecked.
bool IsType(const Json& o, const char* t) {
  if (!o.is_object()) return false;
  auto it = o.find("type");
  return it != o.end() && it->is_string() && it->get_ref<const std::string&>() == t;
}

std::string StrOf(const Json& o, const char* key) {
  auto it = o.find(key);
  return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Replaces image objects of a list of generic objects; returns the new list
// (or null when nothing was replaced) and the count.
int ReplaceImagesInList(const Json& list, Json* out) {
  // String content ends here with 0, as only a list can hold image objects.
  if (!list.is_array()) return 0;
  int n = 0;
  Json copy = Json::array();
  for (const auto& e : list) {
    if (IsType(e, "image")) {
      copy.push_back(PlaceholderObject());
      ++n;
    } else {
      copy.push_back(e);
    }
  }
  // out is written only when something was replaced, so callers must test the count before using
  // it.
  if (n > 0) *out = std::move(copy);
  return n;
}

// Record-form tool_result block.
int StripImagesFromToolResultContent(ContentBlock& b) {
  if (!b.content) return 0;
  Json replaced;
  const int n = ReplaceImagesInList(*b.content, &replaced);
  if (n > 0) {
    b.content = MakeJson(std::move(replaced));
    log::Printf("🖼️  Stripped {} image(s) from tool_result content (tool_use_id={})", n, b.tool_use_id);
  }
  return n;
}

// Generic tool_result object, changed in place (the object is a private copy).
int StripImagesFromToolResultMap(Json& obj) {
  auto c = obj.find("content");
  if (c == obj.end()) return 0;
  Json replaced;
  const int n = ReplaceImagesInList(*c, &replaced);
  if (n > 0) {
    *c = std::move(replaced);
    log::Printf("🖼️  Stripped {} image(s) from tool_result map content (tool_use_id={})", n,
                StrOf(obj, "tool_use_id"));
  }
  return n;
}

bool ListHasImage(const Json& list) {
  if (!list.is_array()) return false;
  for (const auto& e : list)
    if (IsType(e, "image")) return true;
  return false;
}

// Looks inside tool results only; an image directly in the message does not count.
bool MessageHasToolResultImages(const Message& m) {
  if (m.content.IsBlocks()) {
    for (const auto& b : m.content.Blocks())
      if (b.type == "tool_result" && b.content && ListHasImage(*b.content)) return true;
  } else if (m.content.IsGenericList()) {
    for (const auto& e : m.content.GenericValue()) {
      if (!IsType(e, "tool_result")) continue;
      auto c = e.find("content");
      if (c != e.end() && ListHasImage(*c)) return true;
    }
  }
  return false;
}

// Strips images inside tool results only.
int StripToolResultImagesOfMessage(Message& m) {
  int n = 0;
  if (m.content.IsBlocks()) {
    for (auto& b : m.content.Blocks())
      if (b.type == "tool_result") n += StripImagesFromToolResultContent(b);
  } else if (m.content.IsGenericList()) {
    // The edits go to a copy that replaces the content only when an image was found, so other
    // messages keep their content untouched.
    Json copy = m.content.GenericValue();
    for (auto& e : copy)
      if (IsType(e, "tool_result")) n += StripImagesFromToolResultMap(e);
    if (n > 0) m.content = MessageContent::Generic(std::move(copy));
  }
  return n;
}

// Handles both images directly in the message and those inside its tool results, unlike
// StripToolResultImagesOfMessage, which leaves the former alone.
int StripImagesFromMessage(Message& m) {
  int n = 0;
  if (m.content.IsBlocks()) {
    // In place: a message of many blocks is not copied to replace a few.
    for (auto& b : m.content.Blocks()) {
      if (b.type == "image") {
        // The image becomes a fresh text block in the same position, so no field of the old block
        // survives and the number of blocks stays the same.
        ContentBlock p;
        p.type = "text";
        p.text = kImageRemovedText;
        b = std::move(p);
        ++n;
      } else if (b.type == "tool_result") {
        n += StripImagesFromToolResultContent(b);
      }
    }
  } else if (m.content.IsGenericList()) {
    Json copy = Json::array();
    for (const auto& e : m.content.GenericValue()) {
      if (IsType(e, "image")) {
        copy.push_back(PlaceholderObject());
        ++n;
      } else if (IsType(e, "tool_result")) {
        // The element is const here, and StripImagesFromToolResultMap edits in place, so it gets
        // its own copy.
        Json c = e;
        n += StripImagesFromToolResultMap(c);
        copy.push_back(std::move(c));
      } else {
        copy.push_back(e);
      }
    }
    if (n > 0) m.content = MessageContent::Generic(std::move(copy));
  }
  return n;
}

// Goes by role alone, so a user message that carries nothing but tool results also counts.
int LastUserIndex(const std::vector<Message>& messages) {
  for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i)
    if (messages[i].role == "user") return i;
  return -1;
}

}  // namespace

// Negative limits become 0, which means "not set": no token limit, no message limit, or, for
// images, the fallback chosen in Truncate.
ContextManager::ContextManager(int64_t max_messages, int64_t max_tokens, int64_t keep_images)
    : max_messages_(max_messages > 0 ? max_messages : 0),
      max_tokens_(max_tokens > 0 ? max_tokens : 0),
      keep_images_(keep_images > 0 ? keep_images : 0) {}

int64_t ContextManager::EstimateMessageTokens(const Message& m) {
  // The stream:: prefix is needed: inside the class the bare name finds this member, which takes a
  // single argument.
  return stream::EstimateMessageTokens(m, ToolIds::kCounted);
}

// Results without an id are left out, since there is nothing to match them to a tool_use by.
std::vector<std::string> ExtractToolResultIDs(const Message& m) {
  std::vector<std::string> ids;
  if (m.content.IsBlocks()) {
    for (const auto& b : m.content.Blocks())
      if (b.type == "tool_result" && !b.tool_use_id.empty()) ids.push_back(b.tool_use_id);
  } else if (m.content.IsGenericList()) {
    for (const auto& e : m.content.GenericValue()) {
      if (!IsType(e, "tool_result")) continue;
      std::string id = StrOf(e, "tool_use_id");
      if (!id.empty()) ids.push_back(std::move(id));
    }
  }
  return ids;
}

std::vector<std::string> ExtractToolUseIDs(const Message& m) {
  std::vector<std::string> ids;
  if (m.content.IsBlocks()) {
    for (const auto& b : m.content.Blocks())
      if (b.type == "tool_use" && !b.id.empty()) ids.push_back(b.id);
  } else if (m.content.IsGenericList()) {
    for (const auto& e : m.content.GenericValue()) {
      if (!IsType(e, "tool_use")) continue;
      std::string id = StrOf(e, "id");
      if (!id.empty()) ids.push_back(std::move(id));
    }
  }
  return ids;
}

// Moves a proposed cut back until the tool results from first on have their tool_use in the tail
// too. Take a tool_use A at index 1 and its result at index 2: a cut at 2 would part them, so the
// answer is 1. The result is not greater than first, so the tail can exceed the limit that led to
// the cut.
int FindSafeCutIndex(const std::vector<Message>& messages, int first) {
  const int L = static_cast<int>(messages.size());
  // A cut at 0 drops nothing and one at the end keeps nothing, so there is no pair to mend.
  if (first <= 0 || first >= L) return first;
  std::set<std::string> results, uses;
  for (int i = first; i < L; ++i) {
    for (auto& id : ExtractToolResultIDs(messages[i])) results.insert(id);
    for (auto& id : ExtractToolUseIDs(messages[i])) uses.insert(id);
  }
  if (results.empty()) return first;
  std::set<std::string> missing;
  // What remains are ids whose call lies before the cut or nowhere in the list.
  for (const auto& id : results)
    if (!uses.count(id)) missing.insert(id);
  if (missing.empty()) return first;
  for (int i = first - 1; i >= 0; --i) {
    for (const auto& id : ExtractToolUseIDs(messages[i])) missing.erase(id);
    if (missing.empty()) {
      log::Printf("📊 Context: Adjusted cut index {} → {} to preserve tool pairs", first, i);
      return i;
    }
  }
  log::Printf("⚠️  Context: Could not find all tool_use blocks, keeping all messages");
  // An id with no tool_use anywhere ends here, and the whole list is kept.
  return 0;
}

int StripOldToolResultImages(std::vector<Message>& messages, int keep) {
  // Indexes are gathered newest first, so those from position keep on are the older ones. With
  // images at 3, 7 and 9 and keep at 2, the list is 9, 7, 3 and only message 3 is stripped. The
  // count is of messages, not of images.
  std::vector<int> with;
  for (int i = static_cast<int>(messages.size()) - 1; i >= 0; --i)
    if (MessageHasToolResultImages(messages[i])) with.push_back(i);
  if (static_cast<int>(with.size()) <= keep) return 0;
  int n = 0;
  for (size_t k = static_cast<size_t>(keep); k < with.size(); ++k)
    n += StripToolResultImagesOfMessage(messages[with[k]]);
  return n;
}

int ContextManager::StripOldImages(std::vector<Message>& messages) const {
  const int64_t L = static_cast<int64_t>(messages.size());
  if (keep_images_ >= L) return 0;
  int n = 0;
  // Goes by position, whether or not the newest messages hold images: with 10 messages and
  // keep_images_ at 3, indexes 0 to 6 are stripped, tool results included.
  for (int64_t i = 0; i < L - keep_images_; ++i) n += StripImagesFromMessage(messages[static_cast<size_t>(i)]);
  return n;
}

namespace {

// Moves a cut back so that the newest user message stays in the tail.
int KeepNewestUser(const std::vector<Message>& messages, int cut) {
  const int u = LastUserIndex(messages);
  // No user message, or one already in the tail, leaves the cut alone. Otherwise a cut at 8 with
  // the newest user message at 5 restarts from 5, and FindSafeCutIndex may move it back further.
  if (u < 0 || cut <= u) return cut;
  const int safe = FindSafeCutIndex(messages, u);
  log::Printf("📊 Context: Keeping newest user message (cut {} → {})", cut, safe);
  return safe;
}

}  // namespace

namespace {

// The messages from `cut` on, moved out of `messages` when `take`.
std::vector<Message> Tail(std::vector<Message>& messages, int cut, bool take) {
  if (!take) return std::vector<Message>(messages.begin() + cut, messages.end());
  // Hands over the whole vector without touching its elements. The explicit move is needed because
  // messages is a reference, and returning it plainly would copy.
  if (cut == 0) return std::move(messages);
  return std::vector<Message>(std::make_move_iterator(messages.begin() + cut), std::make_move_iterator(messages.end()));
}

}  // namespace

std::vector<Message> ContextManager::TruncateByTokens(std::vector<Message>& messages, bool take) const {
  const int L = static_cast<int>(messages.size());
  // Estimates are stored because they serve three times: for the total, the search for the cut and
  // the kept sum in the log.
  std::vector<int64_t> est(messages.size());
  int64_t total = 0;
  for (int i = 0; i < L; ++i) {
    est[i] = EstimateMessageTokens(messages[i]);
    total += est[i];
  }
  if (total <= max_tokens_) {
    log::Printf("📊 Context: {} messages, ~{} tokens (under limit of {})", L, total, max_tokens_);
    return Tail(messages, 0, take);
  }
  int first = 0;
  int64_t running = 0;
  for (int i = L - 1; i >= 0; --i) {
    // Adds up from the newest message until the limit is passed. Estimates 50, 40, 30, 20 with a
    // limit of 60 run 20, 50, 90, so index 1 no longer fits and first is 2. If the newest message
    // alone is too big, first equals L, an empty tail, until KeepNewestUser moves the cut back.
    running += est[i];
    if (running > max_tokens_) {
      first = i + 1;
      break;
    }
  }
  int cut = FindSafeCutIndex(messages, first);
  cut = KeepNewestUser(messages, cut);
  int64_t kept = 0;
  // Summed afresh because running includes the message that did not fit and the cut may have moved
  // since.
  for (int i = cut; i < L; ++i) kept += est[i];
  log::Printf("📊 Context: Truncated {} → {} messages, ~{} → ~{} tokens (limit: {})", L, L - cut, total, kept,
              max_tokens_);
  return Tail(messages, cut, take);
}

// The returned messages are copies, but image stripping still changes the caller's vector, hence
// the non-const reference.
std::vector<Message> ContextManager::TruncateMessages(std::vector<Message>& messages) const {
  return Truncate(messages, false);
}

// For callers done with the list: the kept messages are moved out, and the argument should not be
// read afterwards.
std::vector<Message> ContextManager::TruncateMessages(std::vector<Message>&& messages) const {
  return Truncate(messages, true);
}

std::vector<Message> ContextManager::Truncate(std::vector<Message>& messages, bool take) const {
  // Without a setting, tool result images stay in the two newest messages that have them, and
  // images directly in messages are not stripped, as the next step is skipped.
  const int keep = keep_images_ > 0 ? static_cast<int>(keep_images_) : 2;
  if (int n = StripOldToolResultImages(messages, keep); n > 0)
    log::Printf("🖼️  Context: Stripped {} images from old tool_result content (keeping last {} with images)", n,
                keep);
  if (keep_images_ > 0 && !messages.empty()) {
    if (int n = StripOldImages(messages); n > 0)
      log::Printf("🖼️  Context: Pre-truncation stripped {} top-level images, keeping last {} messages with images",
                  n, keep_images_);
  }
  // A token limit takes precedence, and max_messages_ is then ignored. Stripping comes earlier so
  // that the estimates describe the messages as they will be returned.
  if (max_tokens_ > 0) return TruncateByTokens(messages, take);
  const int64_t L = static_cast<int64_t>(messages.size());
  if (max_messages_ <= 0 || max_messages_ >= L) return Tail(messages, 0, take);
  // 50 messages with a limit of 20 propose a cut at 30; the two adjustments can only lower it, so
  // more than 20 may remain.
  int cut = FindSafeCutIndex(messages, static_cast<int>(L - max_messages_));
  cut = KeepNewestUser(messages, cut);
  log::Printf("📊 Context: Truncated {} → {} messages (limit: {}, safe cut at {})", L, L - cut, max_messages_, cut);
  return Tail(messages, cut, take);
}

namespace {

// How many leading messages are orphaned tool results.
size_t OrphanedPrefix(const std::vector<Message>& messages) {
  if (messages.empty()) return 0;
  std::set<std::string> uses;
  // Calls are collected from the whole list, but from assistant messages alone.
  for (const auto& m : messages)
    if (m.role == "assistant")
      for (auto& id : ExtractToolUseIDs(m)) uses.insert(id);
  size_t start = 0;
  while (start < messages.size() && messages[start].role == "user") {
    auto ids = ExtractToolResultIDs(messages[start]);
    // A user message without tool result ids is ordinary input and ends the prefix.
    if (ids.empty()) break;
    bool known = false;
    for (const auto& id : ids)
      if (uses.count(id)) {
        known = true;
        break;
      }
    // One known id is enough to keep the message whole and stop the scan; later messages are not
    // examined.
    if (known) break;
    log::Printf("⚠️  Stripped orphaned tool_result message (tool_use_ids: [{}])", fmt::join(ids, " "));
    ++start;
  }
  return start;
}

}  // namespace

std::vector<Message> StripOrphanedToolResults(const std::vector<Message>& messages) {
  const size_t start = OrphanedPrefix(messages);
  return std::vector<Message>(messages.begin() + static_cast<long>(start), messages.end());
}

std::vector<Message> StripOrphanedToolResults(std::vector<Message>&& messages) {
  const size_t start = OrphanedPrefix(messages);
  messages.erase(messages.begin(), messages.begin() + static_cast<long>(start));
  // messages is a named rvalue reference, which C++17 treats as an lvalue in a return, so without
  // the move the list would be copied.
  return std::move(messages);
}

}  // namespace tolvex::stream
