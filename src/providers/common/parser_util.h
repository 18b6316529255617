// Small JSON and event helpers shared by the provider stream parsers. Include
// only from parser .cpp files: it needs the full nlohmann/json.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.h"
#include "stream/contracts.h"

namespace tolvex::stream::parser_util {

inline constexpr std::string_view kDataPrefix = "data: ";

// Most input text one tool call may accumulate; fragments beyond are dropped
// (the call's input then fails to decode and becomes an empty map).
inline constexpr size_t kMaxToolInputBytes = 32u << 20;

inline int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Provider data as JSON, read leniently: when the strict reader refuses the
// text, each invalid UTF-8 byte and each unpaired surrogate escape
// ("\ud83d" without its low half) becomes U+FFFD and the text is read
// again. A text that is not JSON for other reasons stays refused
// (is_discarded()).
Json ParseLenient(std::string_view text);

// The text with invalid UTF-8 bytes and unpaired surrogate escapes replaced
// by U+FFFD (as UTF-8 bytes and as the escape "\ufffd"); valid text comes
// back unchanged.
std::string RepairJsonText(std::string_view text);

// The member of an object; nullptr when obj is no object or the member is
// missing or null.
inline const Json* Member(const Json& obj, std::string_view key) {
  const Json* v = json::Find(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

// The member when it is a text, else "".
inline std::string Str(const Json& obj, std::string_view key) { return json::GetString(obj, key); }

// The member when it is a number (fractions cut toward zero), else nullopt.
inline std::optional<int64_t> OptInt(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return json::GetInt(obj, key);
}

// The member when it is a number (fractions cut toward zero), else 0.
inline int64_t Int(const Json& obj, std::string_view key) { return json::GetInt(obj, key); }

inline StreamEvent Event(std::string_view type, std::string content = {}) {
  StreamEvent e;
  e.type = type;
  e.content = std::move(content);
  return e;
}

// An event stamped with the current time in Unix milliseconds.
inline StreamEvent StampedEvent(std::string_view type, std::string content = {}) {
  StreamEvent e = Event(type, std::move(content));
  e.timestamp = NowMillis();
  return e;
}

// The "stop" event of a reply that ended as `end` for the provider's
// `reason`; `words` say what happened ("" for a whole reply).
inline StreamEvent StopEvent(ReplyEnd end = ReplyEnd::kWhole, std::string reason = {}, std::string words = {}) {
  StreamEvent e = Event(kEventStop, std::move(words));
  e.reply_end = end;
  e.stop_reason = std::move(reason);
  return e;
}

// "<lead> (<reason>)." or, with the provider's own explanation,
// "<lead> (<reason>): <detail>".
inline std::string StopWords(std::string_view lead, std::string_view reason, std::string_view detail = {}) {
  std::string out(lead);
  out.append(" (").append(reason).append(")");
  if (detail.empty()) {
    out.push_back('.');
  } else {
    out.append(": ").append(detail);
  }
  return out;
}

// A reply the output token limit cut off.
inline StreamEvent TokenLimitStop(std::string reason) {
  std::string words = StopWords("The reply was cut off: the model reached its output token limit", reason);
  return StopEvent(ReplyEnd::kCut, std::move(reason), std::move(words));
}

// A reply the provider's content filter ended.
inline StreamEvent ContentFilterStop(std::string reason, std::string_view detail = {}) {
  std::string words = StopWords("The provider's content filter stopped the reply", reason, detail);
  return StopEvent(ReplyEnd::kBlocked, std::move(reason), std::move(words));
}

}  // namespace tolvex::stream::parser_util
