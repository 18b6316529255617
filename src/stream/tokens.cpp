/*
 * Estimates token counts from byte lengths and JSON encodings under two sets of rules.
 * EstimateMessageTokens rounds each field down and adds fixed costs per message, block and image.
 * The attribution path, from CalculateTokenAttribution through EstimateTokensFromInterface to the
 * block functions, rounds text up and has no block cost. Both paths read content in typed or
 * generic JSON form, so each has a pair of matching block functions. A value that fails to encode
 * as JSON counts as zero instead of ending the estimate with an exception.
 */
#include "stream/tokens.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/log.h"
#include "tools/tool.h"

namespace tolvex::stream {

size_t JsonTextLength(const Json& v) {
  try {
    return json::Marshal(v).size();
  } catch (...) {
    return 0;
  }
}

namespace {

// Rounds down where BasicTokenEstimate rounds up: 7 bytes give 1 here and 2 there. Fields are
// divided one by one, so two 3-byte fields add 0, not 1.
int64_t Quarter(size_t n) { return static_cast<int64_t>(n / 4); }

// Returns a reference into `o` or to `fallback`, so both must outlive the result. A string literal
// as fallback would leave it dangling, hence the static kNone in EstimateObject.
const std::string& StringOr(const Json& o, const char* key, const std::string& fallback) {
  auto it = o.find(key);
  return (it != o.end() && it->is_string()) ? it->get_ref<const std::string&>() : fallback;
}

// A tool_use block with a 9-byte name, a 12-byte id and 20 bytes of input JSON gives 3 + 2 + 3 + 5
// = 13 with ids and 10 without.
int64_t EstimateBlock(const ContentBlock& b, bool ids) {
  if (b.type == "text") return Quarter(b.text.size()) + 3;
  if (b.type == "image") return 1003;
  if (b.type == "tool_use") {
    int64_t n = 3 + Quarter(b.name.size());
    if (ids) n += Quarter(b.id.size());
    if (b.input) n += Quarter(JsonTextLength(*b.input));
    return n;
  }
  if (b.type == "tool_result") {
    int64_t n = 3;
    if (ids) n += Quarter(b.tool_use_id.size());
    if (b.content) {
      if (b.content->is_string())
        n += Quarter(b.content->get_ref<const std::string&>().size());
      else
        n += Quarter(JsonTextLength(*b.content));
    }
    return n;
  }
  return 3;
}

// Generic counterpart of EstimateBlock: change both together, or a message's size would depend on
// the form that holds its content. A non-object counts 0, an object of unknown type 3.
int64_t EstimateObject(const Json& o, bool ids) {
  if (!o.is_object()) return 0;
  static const std::string kNone;
  const std::string& type = StringOr(o, "type", kNone);
  if (type == "text") return Quarter(StringOr(o, "text", kNone).size()) + 3;
  if (type == "image") return 1003;
  if (type == "tool_use") {
    int64_t n = 3 + Quarter(StringOr(o, "name", kNone).size());
    if (ids) n += Quarter(StringOr(o, "id", kNone).size());
    if (auto in = o.find("input"); in != o.end()) n += Quarter(JsonTextLength(*in));
    return n;
  }
  if (type == "tool_result") {
    int64_t n = 3;
    if (ids) n += Quarter(StringOr(o, "tool_use_id", kNone).size());
    // A null content is skipped like an absent one; encoded, its four bytes would add 1.
    if (auto c = o.find("content"); c != o.end() && !c->is_null()) {
      if (c->is_string())
        n += Quarter(c->get_ref<const std::string&>().size());
      else
        n += Quarter(JsonTextLength(*c));
    }
    return n;
  }
  return 3;
}

int64_t BasicOfJson(const Json& v) {
  try {
    return BasicTokenEstimate(json::Marshal(v).size());
  } catch (...) {
    return 0;
  }
}

int64_t BasicOfOrdered(const OrderedJson& v) {
  try {
    return BasicTokenEstimate(json::Marshal(v).size());
  } catch (...) {
    return 0;
  }
}

}  // namespace

// Adds the text's estimate whatever the type, then the fields of that type. Ids are left out: a
// 9-byte name with 20 bytes of input JSON and no text gives 3 + 5 = 8.
int64_t EstimateContentBlockTokens(const ContentBlock& b) {
  int64_t n = BasicTokenEstimate(b.text.size());
  if (b.type == "tool_use") {
    n += BasicTokenEstimate(b.name.size());
    if (b.input) n += BasicOfJson(*b.input);
  } else if (b.type == "tool_result") {
    if (b.content) {
      if (b.content->is_string())
        n += BasicTokenEstimate(b.content->get_ref<const std::string&>().size());
      else
        n += BasicOfJson(*b.content);
    }
  } else if (b.type == "image" && b.source) {
    // Grows with the data, 300 bytes giving 100, unlike the flat 1003 in EstimateBlock.
    n += static_cast<int64_t>(b.source->data.size() / 3);
  }
  return n;
}

int64_t EstimateMapBlockTokens(const Json& m) {
  if (!m.is_object()) return 0;
  int64_t n = 0;
  if (auto t = m.find("text"); t != m.end() && t->is_string())
    n += BasicTokenEstimate(t->get_ref<const std::string&>().size());
  auto ty = m.find("type");
  if (ty == m.end() || !ty->is_string()) return n;
  const std::string& type = ty->get_ref<const std::string&>();
  if (type == "tool_use") {
    if (auto nm = m.find("name"); nm != m.end() && nm->is_string())
      n += BasicTokenEstimate(nm->get_ref<const std::string&>().size());
    if (auto in = m.find("input"); in != m.end()) n += BasicOfJson(*in);
  } else if (type == "tool_result") {
    if (auto c = m.find("content"); c != m.end()) {
      if (c->is_string())
        n += BasicTokenEstimate(c->get_ref<const std::string&>().size());
      else
        n += BasicOfJson(*c);
    }
  } else if (type == "image") {
    if (auto s = m.find("source"); s != m.end() && s->is_object()) {
      if (auto d = s->find("data"); d != s->end() && d->is_string())
        n += static_cast<int64_t>(d->get_ref<const std::string&>().size() / 3);
    }
  }
  return n;
}

// Ten bytes of plain text give 4 + 2 = 6; the same text as one block gives 9 because of the
// block's 3. Content that is neither text nor a list stays at 4.
int64_t EstimateMessageTokens(const Message& m, ToolIds ids) {
  const bool with_ids = ids == ToolIds::kCounted;
  int64_t n = 4;
  if (m.content.IsText()) {
    n += Quarter(m.content.Text().size());
  } else if (m.content.IsBlocks()) {
    for (const auto& b : m.content.Blocks()) n += EstimateBlock(b, with_ids);
  } else if (m.content.IsGenericList()) {
    for (const auto& o : m.content.GenericValue()) n += EstimateObject(o, with_ids);
  }
  return n;
}

int64_t EstimateTokensFromInterface(const MessageContent& c) {
  if (c.IsText()) return BasicTokenEstimate(c.Text().size());
  if (c.IsBlocks()) {
    int64_t n = 0;
    for (const auto& b : c.Blocks()) n += EstimateContentBlockTokens(b);
    return n;
  }
  if (c.IsGenericList()) {
    int64_t n = 0;
    for (const auto& e : c.GenericValue()) n += EstimateMapBlockTokens(e);
    return n;
  }
  if (c.IsGeneric()) return BasicOfJson(c.GenericValue());
  return 1;  // no content: "null"
}

int64_t EstimateToolDefinitionsTokens(const ToolDefinitions& defs, const BuiltinTools& builtins) {
  int64_t n = 0;
  for (const auto& d : defs) n += BasicOfOrdered(tools::ToJson(d));
  for (const auto& b : builtins) n += BasicOfOrdered(config::ToJson(b));
  return n;
}

TokenAttribution CalculateTokenAttribution(const std::vector<Message>& messages, const ToolDefinitions& defs,
                                           const BuiltinTools& builtins, int64_t memory_size) {
  TokenAttribution a;
  const Message* system = nullptr;
  const Message* user = nullptr;
  int last_user = -1;
  // The last user message must be known before the main loop, since earlier user messages belong
  // to the history.
  for (int i = 0; i < static_cast<int>(messages.size()); ++i)
    if (messages[i].role == "user") last_user = i;
  for (int i = 0; i < static_cast<int>(messages.size()); ++i) {
    const Message& m = messages[i];
    if (m.role == "system") {
      system = &m;
    } else if (i == last_user) {
      user = &m;
    } else {
      a.conversation_history += EstimateTokensFromInterface(m.content) + 2;
    }
  }
  // EstimateTokensFromInterface gives 1 for missing content, so the null check keeps such a system
  // message at 0.
  if (system && !system->content.IsNull()) a.system_prompt = EstimateTokensFromInterface(system->content);
  a.tool_definitions = EstimateToolDefinitionsTokens(defs, builtins);
  if (user) {
    const int64_t u = EstimateTokensFromInterface(user->content);
    if (memory_size >= 1) {
      // The memory block lies inside the user message, so its share is taken out of `u` to avoid
      // counting it twice: u = 100 and memory_size = 90 give 23 for memory and 77 for the user. A
      // larger memory share leaves the user part at 0, not negative.
      a.memory_context = (memory_size + 3) / 4;
      a.user_message = u > a.memory_context ? u - a.memory_context : 0;
    } else {
      a.user_message = u;
    }
  }
  a.estimated_total = a.system_prompt + a.tool_definitions + a.conversation_history + a.memory_context + a.user_message;
  log::Printf("📊 Token attribution: system={}, tools={}, history={}, memory={}, user={}, total={}", a.system_prompt,
              a.tool_definitions, a.conversation_history, a.memory_context, a.user_message, a.estimated_total);
  return a;
}

Json TokenAttributionToJson(const TokenAttribution& a) {
  return Json{{"system_prompt", a.system_prompt},
              {"tool_definitions", a.tool_definitions},
              {"conversation_history", a.conversation_history},
              {"memory_context", a.memory_context},
              {"user_message", a.user_message},
              {"estimated_total", a.estimated_total}};
}

}  // namespace tolvex::stream
