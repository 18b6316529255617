#include "chat/request.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "platform/json_select.h"

namespace tolvex::chat {

using json::Json;

namespace {

// Reads a string member: absent and null leave *out alone; another kind fails.
bool ReadString(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

bool ParseObjectOrNull(std::string_view body, Json* out) {
  if (!json::ParseStrict(body, out)) return false;
  return out->is_object() || out->is_null();
}

// The webhook form of a decoded body (object or null); none when it does not
// fit.
std::optional<WebhookBody> WebhookFrom(const Json& j) {
  WebhookBody w;
  if (j.is_null()) return w;
  if (!ReadString(j, "type", &w.type) || !ReadString(j, "server", &w.server) || !ReadString(j, "event", &w.event) ||
      !ReadString(j, "prompt", &w.prompt)) {
    return std::nullopt;
  }
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    w.data = stream::MakeJson(*it);
  }
  return w;
}

// "" when the element decodes into *out, else the reply text.
std::string DecodeMessageBlock(const Json& e, stream::ContentBlock* out) {
  if (!e.is_object()) return "Invalid content block format";
  // Re-encoding a decoded value cannot fail; decoding may.
  auto b = stream::DecodeContentBlock(e);
  if (!b.ok()) return "Invalid content block structure";
  stream::ContentBlock block = std::move(*b);
  block.thought_signature.clear();  // not part of a request block
  block.input.reset();
  if (auto it = e.find("input"); it != e.end() && !it->is_null()) {
    if (!it->is_object()) return "Invalid content block structure";
    block.input = stream::MakeJson(*it);
  }
  *out = std::move(block);
  return "";
}

// The request's keys in one object of the saved form.
Json RequestBlockToJson(const stream::ContentBlock& b) {
  Json o = Json::object();
  o["type"] = b.type;
  if (!b.text.empty()) o["text"] = b.text;
  if (b.source) {
    Json s = Json::object();
    s["type"] = b.source->type;
    if (!b.source->media_type.empty()) s["media_type"] = b.source->media_type;
    if (!b.source->data.empty()) s["data"] = b.source->data;
    if (!b.source->url.empty()) s["url"] = b.source->url;
    if (!b.source->file_id.empty()) s["file_id"] = b.source->file_id;
    o["source"] = std::move(s);
  }
  if (!b.id.empty()) o["id"] = b.id;
  if (!b.name.empty()) o["name"] = b.name;
  if (b.input && b.input->is_object() && !b.input->empty()) o["input"] = *b.input;
  if (!b.tool_use_id.empty()) o["tool_use_id"] = b.tool_use_id;
  if (b.content && !b.content->is_null()) o["content"] = *b.content;
  if (b.is_error) o["is_error"] = true;
  return o;
}

}  // namespace

Result<ChatRequest> DecodeChatRequest(std::string_view body) {
  // The message's elements are read one at a time and dropped: a first
  // reading checks the body and counts them, so that the blocks go into a
  // list of the exact size (a growing list holds its old and new storage at
  // once).
  Json j;
  size_t count = 0;
  if (!json::ParseWithListElements(
          body, "message", [&](Json&, size_t index) { count = index + 1; }, &j, nullptr, [&] { count = 0; },
          json::BadText::kRefuse) ||
      !(j.is_object() || j.is_null())) {
    return Error::New("invalid JSON body");
  }
  ChatRequest req;
  const Json* listed = j.is_object() ? json::Find(j, "message") : nullptr;
  if (listed && listed->is_array()) {
    req.blocks.reserve(count);
    j = Json();
    json::ParseWithListElements(
        body, "message",
        [&](Json& e, size_t) {
          if (!req.blocks_error.empty()) return;
          stream::ContentBlock b;
          req.blocks_error = DecodeMessageBlock(e, &b);
          if (req.blocks_error.empty()) req.blocks.push_back(std::move(b));
        },
        &j, nullptr,
        [&] {  // a repeated member: the last one counts
          req.blocks.clear();
          req.blocks_error.clear();
        },
        json::BadText::kRefuse);
    if (!req.blocks_error.empty()) std::vector<stream::ContentBlock>().swap(req.blocks);
    if (count == 0) req.blocks_error = "At least one content block is required";
  }
  req.webhook = WebhookFrom(j);
  if (j.is_null()) return req;
  if (auto it = j.find("message"); it != j.end() && !it->is_null()) req.message = stream::MakeJson(std::move(*it));
  if (!ReadString(j, "thread_id", &req.thread_id)) return Error::New("thread_id: not a string");
  if (auto it = j.find("stream"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::New("stream: not a boolean");
    req.stream = it->get<bool>();
  }
  if (auto it = j.find("raw_mode"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Error::New("raw_mode: not a boolean");
    req.raw_mode = it->get<bool>();
  }
  if (auto it = j.find("system"); it != j.end() && !it->is_null()) req.system = stream::MakeJson(std::move(*it));
  if (!ReadString(j, "source", &req.source)) return Error::New("source: not a string");
  if (!ReadString(j, "parent_trace_id", &req.parent_trace_id)) return Error::New("parent_trace_id: not a string");
  return req;
}

std::optional<WebhookBody> DecodeWebhookBody(std::string_view body) {
  Json j;
  if (!ParseObjectOrNull(body, &j)) return std::nullopt;
  return WebhookFrom(j);
}

std::string WebhookMessage(const WebhookBody& w) {
  std::string data = w.data ? json::MarshalIndent(*w.data) : "null";
  std::string msg = "[Webhook Event - " + w.server + "]\nEvent: " + w.event + "\n\nData:\n" + data;
  if (!w.prompt.empty()) msg += "\n\nInstructions:\n" + w.prompt;
  return msg;
}

Result<std::vector<stream::ContentBlock>> DecodeMessageBlocks(const Json& list) {
  std::vector<stream::ContentBlock> blocks;
  // A block is a few hundred bytes before its text: no growth by doubling
  // for a message of many blocks.
  if (list.is_array()) blocks.reserve(list.size());
  for (const auto& e : list) {
    stream::ContentBlock block;
    if (std::string err = DecodeMessageBlock(e, &block); !err.empty()) return Error::New(err);
    blocks.push_back(std::move(block));
  }
  if (blocks.empty()) return Error::New("At least one content block is required");
  return blocks;
}

std::string FirstBlockText(const std::vector<stream::ContentBlock>& blocks) {
  for (const auto& b : blocks) {
    if (b.type == "text" && !b.text.empty()) return b.text;
  }
  return "";
}

Json RequestBlocksToJson(const std::vector<stream::ContentBlock>& blocks) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(blocks.size());
  for (const auto& b : blocks) out.push_back(RequestBlockToJson(b));
  return out;
}

std::string EncodeRequestBlocks(const std::vector<stream::ContentBlock>& blocks) {
  std::string out = "[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += ',';
    out += json::Marshal(RequestBlockToJson(blocks[i]));
  }
  out += ']';
  return out;
}

std::string ThreadTitle(const std::string& message_text) {
  if (message_text.empty()) return "New conversation";
  if (message_text.size() > 50) return message_text.substr(0, 50) + "...";
  return message_text;
}

}  // namespace tolvex::chat
