/*
 * Covers both ends of a reply that is not streamed. Event lines written to the capture are parsed
 * and folded into content blocks, token counts and stop fields, which the extract methods read
 * once the conversation has ended. The finished reply is then written as one JSON object,
 * assembled by hand in a small buffer so that stored messages can be encoded in turn. That buffer
 * must be flushed before anything is written to the client directly, or the bytes would arrive out
 * of order.
 */
#include "chat/capture.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "services/threads/store.h"

namespace tolvex::chat {

using json::Json;

namespace {

// The member as a value, JSON null when absent.
Json MemberOrNull(const Json& ev, const char* key) {
  auto it = ev.find(key);
  return it == ev.end() ? Json(nullptr) : *it;
}

// Large texts go to the writer in pieces of this size, which it sends on.
constexpr size_t kWriteSlice = 256u << 10;

// Stops at the first write the writer refuses; 600 KiB goes out as 256, 256 and 88 KiB, and an
// empty text succeeds without a write.
bool WriteSliced(http::ResponseWriter& w, std::string_view s) {
  while (!s.empty()) {
    const size_t n = std::min(s.size(), kWriteSlice);
    if (!w.Write(s.substr(0, n))) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

// Consumes `messages`: metadata is moved out and content released along the way, so the caller
// must not use the entries afterwards.
void WriteCapturedReply(http::ResponseWriter& w, const json::OrderedJson& head,
                        std::vector<services::threads::StoredMessage>* messages) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  std::string out = "{";
  bool first = true;
  // The `first` flag is shared by the head's keys and "messages", which keeps the commas right
  // whichever comes first.
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    out += json::Quote(k);
    out += ':';
  };
  auto flush = [&] {
    WriteSliced(w, out);
    out.clear();
  };
  auto write_messages = [&] {
    key("messages");
    out += '[';
    for (size_t i = 0; i < messages->size(); ++i) {
      auto& stored = (*messages)[i];
      if (i) out += ',';
      // The message without its content, then the content on its own,
      // encoded from its stored text piece by piece.
      services::threads::Message m;
      m.id = stored.id;
      m.thread_id = stored.thread_id;
      m.role = stored.role;
      // A null placeholder marks where the content belongs; the real text stays in `stored` until
      // it is written below.
      m.content = events::JsonBox(Json(nullptr));
      m.model = stored.model;
      m.created_at = stored.created_at;
      m.metadata = std::move(stored.metadata);
      std::string rest = json::Marshal(services::threads::MessageToJSON(m));
      // Keys and texts are escaped, so this sequence only appears as the
      // member itself.
      static constexpr std::string_view kNullContent = "\"content\":null";
      const size_t at = rest.find(kNullContent);
      if (at == std::string::npos) {  // cannot happen: the member is always there
        out += rest;
        continue;
      }
      // Cuts the four letters of null but keeps the key: with the member at offset 1, the 11 bytes
      // `{"content":` are kept.
      out.append(rest, 0, at + kNullContent.size() - 4);
      flush();
      services::threads::WriteStoredContentJSON(stored, [&](std::string_view piece) { WriteSliced(w, piece); });
      // Swapping with an empty string gives the memory back, which clear() need not do.
      std::string().swap(stored.content);
      out.append(rest, at + kNullContent.size());
      if (out.size() >= kWriteSlice) flush();
    }
    out += ']';
  };
  for (const auto& [k, v] : head.items()) {
    // Keeps byte order: with the keys "content" and "thread_id", the messages go in just before
    // "thread_id". Clearing the local pointer prevents a second listing.
    if (messages && k > "messages") {
      write_messages();
      messages = nullptr;
    }
    key(k);
    out += json::Marshal(v);
    if (out.size() >= kWriteSlice) flush();
  }
  // Reached with messages still pending when no head key sorts after "messages", an empty head
  // included.
  if (messages) write_messages();
  out += "}\n";
  flush();
}

// Each call is parsed on its own and no partial line is carried over, so an event's line must
// arrive whole in one call. Lines that are not JSON objects are skipped, and the result is true
// regardless.
bool ResponseCapture::Write(std::string_view data) {
  size_t pos = 0;
  while (pos <= data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view piece = data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (piece.size() >= 6 && piece.substr(0, 6) == "data: ") {
      Json ev;
      if (json::Parse(piece.substr(6), &ev) && ev.is_object()) HandleEvent(ev);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return true;
}

void ResponseCapture::HandleEvent(const Json& ev) {
  std::string type = json::GetString(ev, "type");
  if (type == "usage") {
    // A reported count replaces the earlier one, it is not added; an absent or non-numeric member
    // leaves the old value, and 12.9 becomes 12.
    auto take = [&](const char* key, int64_t* dst) {
      auto it = ev.find(key);
      if (it == ev.end() || !it->is_number()) return;
      *dst = it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
    };
    take("input_tokens", &input_tokens_);
    take("output_tokens", &output_tokens_);
    take("cache_creation_tokens", &cache_creation_tokens_);
    take("cache_read_tokens", &cache_read_tokens_);
    take("reasoning_tokens", &reasoning_tokens_);
  } else if (type == "content") {
    Json content = MemberOrNull(ev, "content");
    // The reply keeps at most kMaxCapturedText bytes of text; the rest of a
    // runaway reply is dropped rather than held twice over.
    const size_t n = content.is_string() ? content.get_ref<const std::string&>().size() : 0;
    // An event that would cross the limit is dropped whole, not cut, and the byte count stays as
    // it was.
    if (text_bytes_ + n > kMaxCapturedText) return;
    text_bytes_ += n;
    blocks_.push_back(stream::MakeJson(Json{{"type", "text"}, {"text", std::move(content)}}));
  } else if (type == "tool_use") {
    Json input = MemberOrNull(ev, "tool_input");
    // Absent or malformed input becomes {}, so a tool_use block's input is an object in every
    // case.
    if (!input.is_object()) input = Json::object();
    blocks_.push_back(stream::MakeJson(Json{{"type", "tool_use"},
                                            {"id", MemberOrNull(ev, "tool_id")},
                                            {"name", MemberOrNull(ev, "tool_name")},
                                            {"input", std::move(input)}}));
  } else if (type == "start") {
    // Every model reply opens with "start": the stop fields describe the
    // last reply only, the one whose answer the reply returns.
    stop_reason_.clear();
    stop_message_.clear();
  } else if (type == "stop") {
    std::string reason = json::GetString(ev, "reason");
    // Without a reason the fields stay as "start" left them.
    if (!reason.empty()) {
      stop_reason_ = std::move(reason);
      stop_message_ = json::GetString(ev, "content");
    }
  } else if (type == "tool_result") {
    Json content = MemberOrNull(ev, "content");
    if (content.is_null()) content = "";
    blocks_.push_back(stream::MakeJson(
        Json{{"type", "tool_result"}, {"tool_use_id", MemberOrNull(ev, "tool_id")}, {"content", std::move(content)}}));
  }
}

std::string ResponseCapture::ExtractCompleteResponse() const {
  std::string out;
  // The counter holds the bytes of the string texts kept, so the join needs one allocation at
  // most.
  out.reserve(text_bytes_);
  for (const auto& b : blocks_) {
    if (!b || !b->is_object() || json::GetString(*b, "type") != "text") continue;
    auto it = b->find("text");
    if (it != b->end() && it->is_string()) out += it->get_ref<const std::string&>();
  }
  return out;
}

stream::JsonPtr ResponseCapture::ExtractUsage() const {
  // Cache and reasoning counts alone do not produce a usage object.
  if (input_tokens_ == 0 && output_tokens_ == 0) return nullptr;
  Json u = Json::object();
  u["input_tokens"] = input_tokens_;
  u["output_tokens"] = output_tokens_;
  // Cache and reasoning tokens are listed separately and not added in: 120 in and 30 out give 150.
  u["total_tokens"] = input_tokens_ + output_tokens_;
  if (cache_creation_tokens_ > 0) u["cache_creation_tokens"] = cache_creation_tokens_;
  if (cache_read_tokens_ > 0) u["cache_read_tokens"] = cache_read_tokens_;
  if (reasoning_tokens_ > 0) u["reasoning_tokens"] = reasoning_tokens_;
  return stream::MakeJson(std::move(u));
}

}  // namespace tolvex::chat
