/*
 * Turns the conversation model into JSON and back. The ToJson overloads call one another from the
 * outside in, message to content to blocks to source, and MarshalJSON makes text of the result.
 * The strict readers fail on a value of the wrong kind, while ReadBlockBasics takes what fits and
 * reports nothing. JSON values are held through pointers to const, so copies of a message may
 * share them.
 */
#include "stream/message.h"

#include <nlohmann/json.hpp>

namespace tolvex::stream {

JsonPtr MakeJson(const Json& v) { return std::make_shared<const Json>(v); }
JsonPtr MakeJson(Json&& v) { return std::make_shared<const Json>(std::move(v)); }

// Built on the first call, which C++ guards against concurrent callers. Later calls hand out the
// same object, so a caller must not rely on the pointer being its own.
JsonPtr EmptyObject() {
  static const JsonPtr empty = std::make_shared<const Json>(Json::object());
  return empty;
}

MessageContent MessageContent::Generic(JsonPtr value) {
  MessageContent c;
  // Refusing null here means the generic form starts out with a real value behind its pointer,
  // which GenericValue relies on because it dereferences without a check.
  if (value && !value->is_null()) c.v_ = std::move(value);
  return c;
}

MessageContent MessageContent::Generic(const Json& value) {
  if (value.is_null()) return MessageContent();
  return Generic(MakeJson(value));
}

bool MessageContent::IsGenericList() const {
  const JsonPtr* p = std::get_if<JsonPtr>(&v_);
  // The pointer is tested again because content that was moved from still counts as generic but
  // holds a null pointer.
  return p && *p && (*p)->is_array();
}

bool Message::HasReasoningDetails() const {
  return reasoning_details && reasoning_details->is_array() && !reasoning_details->empty();
}

// ---------------------------------------------------------------------------
// Writers

OrderedJson ToJson(const ContentSource& s) {
  // OrderedJson keeps keys in the order they are added, so the order of these assignments is the
  // order in the output. Moving a line changes the written text.
  OrderedJson j = OrderedJson::object();
  j["type"] = s.type;
  if (!s.media_type.empty()) j["media_type"] = s.media_type;
  if (!s.data.empty()) j["data"] = s.data;
  if (!s.url.empty()) j["url"] = s.url;
  if (!s.file_id.empty()) j["file_id"] = s.file_id;
  return j;
}

OrderedJson ToJson(const ContentBlock& b) {
  OrderedJson j = OrderedJson::object();
  j["type"] = b.type;
  if (!b.text.empty()) j["text"] = b.text;
  if (b.source) j["source"] = ToJson(*b.source);
  if (!b.id.empty()) j["id"] = b.id;
  if (!b.name.empty()) j["name"] = b.name;
  if (!b.thought_signature.empty()) j["thought_signature"] = b.thought_signature;
  if (!b.tool_use_id.empty()) j["tool_use_id"] = b.tool_use_id;
  if (b.content && !b.content->is_null()) j["content"] = OrderedJson(*b.content);
  if (b.is_error) j["is_error"] = true;
  // An input that is present but not an object, such as a list, is also written as {}, so a reader
  // of a tool_use block finds an object here in either case.
  if (b.type == "tool_use") {
    if (b.input && b.input->is_object()) {
      j["input"] = OrderedJson(*b.input);
    } else {
      j["input"] = OrderedJson::object();
    }
  }
  return j;
}

OrderedJson ToJson(const std::vector<ContentBlock>& blocks) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& b : blocks) arr.push_back(ToJson(b));
  return arr;
}

OrderedJson ToJson(const MessageContent& c) {
  if (c.IsText()) return OrderedJson(c.Text());
  if (c.IsBlocks()) return ToJson(c.Blocks());
  if (c.IsGeneric()) return OrderedJson(c.GenericValue());
  return OrderedJson(nullptr);
}

OrderedJson ToJson(const Message& m) {
  OrderedJson j = OrderedJson::object();
  j["role"] = m.role;
  j["content"] = ToJson(m.content);
  if (!m.reasoning_content.empty()) j["reasoning_content"] = m.reasoning_content;
  if (m.HasReasoningDetails()) j["reasoning_details"] = OrderedJson(*m.reasoning_details);
  return j;
}

OrderedJson ToJson(const ToolCall& c) {
  OrderedJson j = OrderedJson::object();
  j["id"] = c.id;
  j["name"] = c.name;
  // An absent input is written as null rather than left out, unlike the empty signature below,
  // which has no key at all.
  j["input"] = c.input ? OrderedJson(*c.input) : OrderedJson(nullptr);
  if (!c.thought_signature.empty()) j["thought_signature"] = c.thought_signature;
  return j;
}

OrderedJson ToJson(const ToolResult& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["content"] = r.content;
  if (r.content_blocks && !r.content_blocks->is_null()) j["content_blocks"] = OrderedJson(*r.content_blocks);
  j["input"] = r.input ? OrderedJson(*r.input) : OrderedJson(nullptr);
  // The count is in nanoseconds, so a call of 2 ms is written as 2000000.
  j["duration"] = static_cast<int64_t>(r.duration.count());
  return j;
}

std::string MarshalJSON(const ContentBlock& b) { return json::Marshal(ToJson(b)); }
std::string MarshalJSON(const Message& m) { return json::Marshal(ToJson(m)); }

// ---------------------------------------------------------------------------
// Readers (null leaves the zero value, a wrong kind fails)

namespace {

// A number found under "text" gives "json: cannot unmarshal number into Go struct field text of
// type string".
Error WrongKind(std::string_view key, const Json& v, std::string_view want) {
  return Error::New(std::string("json: cannot unmarshal ") + std::string(v.type_name()) + " into Go struct field " +
                    std::string(key) + " of type " + std::string(want));
}

// A missing key and a null both count as success and leave *out as it was. An Error that tests
// true in the callers' if means failure.
Error ReadString(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return WrongKind(key, *it, "string");
  *out = it->get<std::string>();
  return Error();
}

}  // namespace

Result<ContentSource> DecodeContentSource(const Json& obj) {
  if (!obj.is_object()) return WrongKind("source", obj, "ContentSource");
  ContentSource s;
  // The first pair spells out its type because the loop deduces the element type from it; the
  // shorter entries after it could not supply one.
  for (auto [key, dst] : {std::pair<const char*, std::string*>{"type", &s.type},
                          {"media_type", &s.media_type},
                          {"data", &s.data},
                          {"url", &s.url},
                          {"file_id", &s.file_id}}) {
    // The first bad key ends the read, and the partly filled source is dropped with it.
    if (Error e = ReadString(obj, key, dst)) return e;
  }
  return s;
}

Result<ContentBlock> DecodeContentBlock(const Json& obj) {
  if (!obj.is_object()) return WrongKind("block", obj, "ContentBlock");
  ContentBlock b;
  for (auto [key, dst] : {std::pair<const char*, std::string*>{"type", &b.type},
                          {"text", &b.text},
                          {"id", &b.id},
                          {"name", &b.name},
                          {"thought_signature", &b.thought_signature},
                          {"tool_use_id", &b.tool_use_id}}) {
    if (Error e = ReadString(obj, key, dst)) return e;
  }
  if (auto it = obj.find("source"); it != obj.end() && !it->is_null()) {
    auto src = DecodeContentSource(*it);
    if (!src.ok()) return src.error();
    b.source = std::move(*src);
  }
  // Content is kept whatever its JSON kind, so code that uses it has to test for a text or a list
  // itself.
  if (auto it = obj.find("content"); it != obj.end() && !it->is_null()) b.content = MakeJson(*it);
  if (auto it = obj.find("is_error"); it != obj.end() && !it->is_null()) {
    if (!it->is_boolean()) return WrongKind("is_error", *it, "bool");
    b.is_error = it->get<bool>();
  }
  return b;
}

namespace {

std::string TextOr(const Json& o, const char* key) {
  auto it = o.find(key);
  return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

ContentBlock ReadBlockBasics(const Json& obj) {
  ContentBlock b;
  // A value that is not an object gives a block with an empty type instead of an error, so a
  // caller that must tell the two apart has to check beforehand.
  if (!obj.is_object()) return b;
  b.type = TextOr(obj, "type");
  b.text = TextOr(obj, "text");
  if (auto s = obj.find("source"); s != obj.end() && s->is_object()) {
    ContentSource src;
    src.type = TextOr(*s, "type");
    src.media_type = TextOr(*s, "media_type");
    src.data = TextOr(*s, "data");
    src.url = TextOr(*s, "url");
    src.file_id = TextOr(*s, "file_id");
    b.source = std::move(src);
  }
  return b;
}

Json ContentToGeneric(const MessageContent& c) {
  if (c.IsText()) return Json(c.Text());
  // Blocks take the path through their writer, so the omission rules for empty fields apply here
  // too.
  if (c.IsBlocks()) return Json(ToJson(c.Blocks()));
  if (c.IsGeneric()) return c.GenericValue();
  return Json(nullptr);
}

}  // namespace tolvex::stream
