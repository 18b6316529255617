/*
 * Rebuilds conversation messages from their stored form: a content string becomes a text message,
 * a list becomes typed blocks, and reasoning fields come from the metadata. Both entry points run
 * each list element through the same block conversion, one from a parsed value and one from JSON
 * text read in two passes. That conversion puts tool inputs into object form and passes block
 * content through the server tool rewriting, which turns web search and fetch items into plain
 * text blocks. No state is kept between calls.
 */
#include "stream/convert.h"

#include <nlohmann/json.hpp>

#include "platform/json_select.h"
#include "platform/log.h"

namespace tolvex::stream {

namespace {

// A missing key and a value of another type both give an empty string.
std::string StrOf(const Json& o, const char* key) {
  auto it = o.find(key);
  return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

void LogToolResultContentDebug(const std::string& id, const Json* content) {
  if (!content) return;
  if (content->is_array()) {
    int text = 0, images = 0;
    int64_t bytes = 0;
    for (const auto& e : *content) {
      if (!e.is_object()) continue;
      const std::string t = StrOf(e, "type");
      if (t == "text") ++text;
      if (t == "image") {
        ++images;
        // This sums the length of the data strings as stored, not the size after decoding.
        if (auto s = e.find("source"); s != e.end() && s->is_object()) bytes += StrOf(*s, "data").size();
      }
    }
    if (images > 0)
      log::Printf("📋 History tool_result (id={}): {} blocks ({} text, {} images, ~{} image data)", id, content->size(),
                  text, images, FormatDataSize(bytes));
  } else if (content->is_string()) {
    log::Printf("📋 History tool_result (id={}): string, {} chars", id, content->get_ref<const std::string&>().size());
  }
}

}  // namespace

std::string GoTypeName(const Json& v) {
  if (v.is_object()) return "map[string]interface {}";
  if (v.is_array()) return "[]interface {}";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "float64";
  return "<nil>";
}

// Units are powers of 1024, with one decimal above bytes: 1023 gives "1023B", 1536 gives "1.5KB"
// and 1048576 gives "1.0MB".
std::string FormatDataSize(int64_t n) {
  if (n >= 1048576) return fmt::format("{:.1f}MB", static_cast<double>(n) / 1048576.0);
  if (n < 1024) return fmt::format("{}B", n);
  return fmt::format("{:.1f}KB", static_cast<double>(n) / 1024.0);
}

Json ConvertServerToolResultItem(const Json& item) {
  auto t = item.find("type");
  // Items without a string type, and at the end those of a type not handled here, go back
  // unchanged.
  if (t == item.end() || !t->is_string()) return item;
  const std::string& type = t->get_ref<const std::string&>();
  if (type == "web_search_result") {
    const std::string title = StrOf(item, "title");
    std::string text = fmt::format("**{}**\nURL: {}", title, StrOf(item, "url"));
    const std::string age = StrOf(item, "page_age");
    if (!age.empty()) text += "\nDate: " + age;
    log::Printf("📝 Converting web_search_result to text: {}", title);
    return Json{{"type", "text"}, {"text", text}};
  }
  if (type == "web_fetch_result") {
    std::string text;
    // Only a string content is taken; a structured one, such as a nested object, falls through to
    // the title and then to the fixed text.
    if (auto c = item.find("content"); c != item.end() && c->is_string())
      text = c->get<std::string>();
    else if (auto ti = item.find("title"); ti != item.end() && ti->is_string())
      text = ti->get<std::string>();
    else
      text = "[web fetch result]";
    log::Print("📝 Converting web_fetch_result to text");
    return Json{{"type", "text"}, {"text", text}};
  }
  if (type == "web_fetch_tool_result_error") {
    std::string text;
    if (auto e = item.find("error"); e != item.end() && e->is_string())
      text = fmt::format("[Web fetch error: {}]", e->get<std::string>());
    else if (auto m = item.find("message"); m != item.end() && m->is_string())
      text = fmt::format("[Web fetch error: {}]", m->get<std::string>());
    else
      text = "[Web fetch failed]";
    log::Print("📝 Converting web_fetch_tool_result_error to text");
    return Json{{"type", "text"}, {"text", text}};
  }
  return item;
}

Json ConvertServerToolResultContent(const Json& v) {
  // A lone object comes back as a list of one, even when the item itself needed no rewriting,
  // while strings and other scalars keep their form.
  if (v.is_object()) return Json::array({ConvertServerToolResultItem(v)});
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(e.is_object() ? ConvertServerToolResultItem(e) : e);
    return out;
  }
  return v;
}

namespace {

// The reasoning fields a stored message's metadata carries.
void ReadStoredReasoning(const Json* metadata, Message* out) {
  if (!metadata || !metadata->is_object()) return;
  if (auto rc = metadata->find("reasoning_content");
      rc != metadata->end() && rc->is_string() && !rc->get_ref<const std::string&>().empty()) {
    out->reasoning_content = rc->get<std::string>();
    log::Printf("🧠 Loaded reasoning_content from metadata: {} chars", out->reasoning_content.size());
  }
  if (auto rd = metadata->find("reasoning_details"); rd != metadata->end() && rd->is_array() && !rd->empty()) {
    out->reasoning_details = MakeJson(*rd);
    log::Printf("🧠 Loaded reasoning_details from metadata: {} items", rd->size());
  }
}

// One element of a stored list as a typed block; false for an element that
// is no object (it is left out).
bool ConvertStoredBlock(const Json& e, ContentBlock* out) {
  if (!e.is_object()) return false;
  ContentBlock b = ReadBlockBasics(e);
  b.id = StrOf(e, "id");
  b.name = StrOf(e, "name");
  b.tool_use_id = StrOf(e, "tool_use_id");
  if (auto in = e.find("input"); in != e.end()) {
    if (in->is_object()) {
      b.input = MakeJson(*in);
    } else {
      // A null input is replaced without a log line; a string, number or list is logged by type
      // first. Either way the block ends up with an empty object and the stored value is not kept.
      if (!in->is_null()) log::Printf("Unexpected input type for tool_use {}: {}", b.id, GoTypeName(*in));
      b.input = EmptyObject();
    }
  } else if (b.type == "tool_use") {
    log::Printf("Tool use {} had no input field, adding empty map", b.id);
    b.input = EmptyObject();
  }
  if (auto c = e.find("content"); c != e.end()) {
    // The rewriting applies to content of any block type, not just tool_result. A JSON null sets
    // nothing here.
    if (!c->is_null()) b.content = MakeJson(ConvertServerToolResultContent(*c));
    if (b.type == "tool_result") LogToolResultContentDebug(b.tool_use_id, b.content.get());
  }
  if (auto ie = e.find("is_error"); ie != e.end() && ie->is_boolean()) b.is_error = ie->get<bool>();
  if (b.type == "tool_use")
    log::Printf("Converted tool_use block: name={}, id={}, input={}", b.name, b.id,
                b.input ? json::Marshal(*b.input) : "null");
  *out = std::move(b);
  return true;
}

void LogConverted(const std::string& role, const Message& m) {
  log::Printf("Converted {} message: content type {}", role, m.content.IsText() ? "string" : "[]stream.ContentBlock");
}

}  // namespace

// content and metadata must not live inside *out, which is reset before either is read. Elements
// that are no objects are dropped, so ["a", {"type":"text"}] gives one block, and an empty list
// gives an empty block list rather than an error.
Error ConvertDatabaseMessageToStreamMessageWithMetadata(const std::string& role, const Json& content,
                                                        const Json* metadata, Message* out) {
  *out = Message{};
  out->role = role;
  ReadStoredReasoning(metadata, out);
  if (content.is_string()) {
    out->content = MessageContent(content.get<std::string>());
  } else if (content.is_array()) {
    std::vector<ContentBlock> blocks;
    blocks.reserve(content.size());
    for (const auto& e : content) {
      ContentBlock b;
      if (ConvertStoredBlock(e, &b)) blocks.push_back(std::move(b));
    }
    out->content = MessageContent(std::move(blocks));
  } else {
    return Error::New("unsupported content type: " + GoTypeName(content));
  }
  LogConverted(role, *out);
  return Error();
}

bool ConvertStoredListText(const std::string& role, std::string_view text, const Json* metadata, Message* out) {
  // A first reading counts the elements, so that the blocks go into a list
  // of the exact size: a growing list would hold its old and new storage at
  // once, and blocks gathered elsewhere first would be held twice.
  size_t count = 0;
  Json rest;
  // The last index plus one leaves the total in count, e.g. 3 after indexes 0, 1 and 2;
  // non-objects are counted too, so it is an upper bound for the blocks. Text that parses but is
  // no list is turned away here, before any block is built.
  if (!json::ParseWithListElements(
          text, "", [&](Json&, size_t index) { count = index + 1; }, &rest) ||
      !rest.is_array()) {
    return false;
  }
  std::vector<ContentBlock> blocks;
  blocks.reserve(count);
  bool ok = json::ParseWithListElements(
      text, "",
      [&](Json& e, size_t) {
        ContentBlock b;
        if (ConvertStoredBlock(e, &b)) blocks.push_back(std::move(b));
      },
      &rest);
  // *out is first touched past this point, so a failed read leaves it as it was.
  if (!ok) return false;
  *out = Message{};
  out->role = role;
  ReadStoredReasoning(metadata, out);
  out->content = MessageContent(std::move(blocks));
  LogConverted(role, *out);
  return true;
}

}  // namespace tolvex::stream
