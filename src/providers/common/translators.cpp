/*
 * Turns the content of conversation messages into the JSON that chat-completions services and
 * Gemini take. Typed blocks and generic JSON lists end up on the same path: a generic element is
 * first decoded to a content block, then handled by its type, and what does not decode or has no
 * counterpart is dropped. On the OpenAI side one part generator serves both the document form and
 * the encoded form, so the two agree. The Gemini side remembers the name of each tool call it
 * translates, so one translator has to see the messages in conversation order for a result to find
 * its call.
 */
#include "providers/common/translators.h"

#include <nlohmann/json.hpp>

#include "platform/log.h"

namespace tolvex::providers {

using stream::ContentBlock;
using stream::MessageContent;

std::string DataURL(const std::string& media_type, const std::string& data) {
  std::string out;
  // 13 is the length of the fixed text, 5 for "data:" and 8 for ";base64,". With "image/png" and 4
  // characters of data the result has 9 + 4 + 13 = 26 characters and fits the one reservation.
  out.reserve(media_type.size() + data.size() + 13);
  out += "data:";
  out += media_type;
  out += ";base64,";
  out += data;
  return out;
}

std::vector<ContentBlock> ListBlocks(const MessageContent& content, std::vector<const Json*>* generic_inputs) {
  std::vector<ContentBlock> out;
  if (content.IsBlocks()) {
    out = content.Blocks();
    // Typed blocks carry their input themselves. The nulls keep the two lists equally long, so a
    // caller may index both with the same i.
    if (generic_inputs) generic_inputs->assign(out.size(), nullptr);
    return out;
  }
  // Text, null and generic values that are no list give no blocks, and generic_inputs is then left
  // as it came.
  if (!content.IsGenericList()) return out;
  for (const Json& el : content.GenericValue()) {
    auto b = stream::DecodeContentBlock(el);
    // A skipped element adds to neither list, so block i and input i still belong together
    // although both may lag behind the element's index in the source.
    if (!b.ok()) continue;
    out.push_back(std::move(*b));
    if (generic_inputs) {
      const Json* in = nullptr;
      // The pointer leads into the JSON held by content, so it is valid only as long as that
      // content lives unchanged. Entries are appended, so the caller passes an empty vector.
      if (auto it = el.find("input"); it != el.end() && it->is_object()) in = &*it;
      generic_inputs->push_back(in);
    }
  }
  return out;
}

namespace {

// A string goes out as it is, without quotes; any other JSON value goes out encoded, and a result
// without content becomes the text null.
std::string ToolResultText(const ContentBlock& b) {
  if (b.content && b.content->is_string()) return b.content->get<std::string>();
  if (!b.content) return "null";
  return json::Marshal(*b.content);
}

}  // namespace

// Content parts are plain JSON objects: keys in ascending order.
OrderedJson TextPart(std::string text) { return OrderedJson{{"text", std::move(text)}, {"type", "text"}}; }
OrderedJson ImagePart(std::string url) {
  return OrderedJson{{"image_url", OrderedJson{{"url", std::move(url)}}}, {"type", "image_url"}};
}

namespace {

// Calls `emit` with each content part of a message of blocks, in order.
template <class Emit>
void ForEachOpenAIPart(const MessageContent& c, Emit&& emit) {
  // Emits at most one part per block. Types without a branch, such as tool_use, emit nothing, and
  // so does an image whose source is missing or of another type than url or base64.
  auto one = [&](const ContentBlock& b) {
    if (b.type == "text") {
      emit(TextPart(b.text));
    } else if (b.type == "image") {
      if (!b.source) return;
      std::string url;
      if (b.source->type == "url") {
        url = b.source->url;
      } else if (b.source->type == "base64") {
        url = DataURL(b.source->media_type, b.source->data);
      } else {
        return;
      }
      emit(ImagePart(std::move(url)));
    } else if (b.type == "document") {
      if (b.source && b.source->media_type == "application/pdf") {
        emit(
            TextPart("[PDF document provided - OpenAI does not support native PDF processing. Please use Anthropic "
                     "provider for PDF support.]"));
      }
    } else if (b.type == "tool_result") {
      emit(TextPart(ToolResultText(b)));
    }
  };
  if (c.IsBlocks()) {
    for (const ContentBlock& b : c.Blocks()) one(b);
    return;
  }
  // Reached for anything that is not typed blocks, so callers first check that the content is one
  // of the two list kinds.
  for (const Json& el : c.GenericValue()) {
    auto b = stream::DecodeContentBlock(el);
    if (b.ok()) one(*b);
  }
}

}  // namespace

OrderedJson OpenAITranslator::TranslateMessage(const stream::Message& msg) const {
  const MessageContent& c = msg.content;
  if (c.IsText()) return OrderedJson(c.Text());
  if (c.IsBlocks() || c.IsGenericList()) {
    // Stays an empty array when every block is dropped; the content is then [] and not a text.
    OrderedJson parts = OrderedJson::array();
    ForEachOpenAIPart(c, [&](OrderedJson part) { parts.push_back(std::move(part)); });
    return parts;
  }
  if (c.IsGeneric()) return OrderedJson(json::FormatV(c.GenericValue()));
  return OrderedJson("<nil>");
}

void OpenAITranslator::AppendMessageContent(const stream::Message& msg, std::string* out) const {
  const MessageContent& c = msg.content;
  if (c.IsBlocks() || c.IsGenericList()) {
    out->push_back('[');
    bool first = true;
    ForEachOpenAIPart(c, [&](const OrderedJson& part) {
      // The comma goes in front of each part but the first. Dropped blocks never reach this
      // callback, so they leave no stray comma.
      if (!first) out->push_back(',');
      first = false;
      out->append(json::Marshal(part));
    });
    out->push_back(']');
    return;
  }
  out->append(json::Marshal(TranslateMessage(msg)));
}

OrderedJson GeminiTranslator::TranslateMessage(const std::string& role, const MessageContent& content,
                                               const std::string& /*reasoning_content*/,
                                               const stream::JsonPtr& /*reasoning_details*/) {
  // May stay empty when nothing is usable; GeminiProvider::BuildRequest leaves such entries out of
  // the conversation.
  OrderedJson parts = OrderedJson::array();
  if (content.IsText()) {
    parts.push_back(OrderedJson{{"text", content.Text()}});
  } else if (content.IsBlocks() || content.IsGenericList()) {
    const bool generic = content.IsGenericList();
    std::vector<const Json*> inputs;
    std::vector<ContentBlock> blocks = ListBlocks(content, &inputs);
    for (size_t i = 0; i < blocks.size(); ++i) {
      const ContentBlock& b = blocks[i];
      if (b.type == "text") {
        parts.push_back(OrderedJson{{"text", b.text}});
      } else if (b.type == "image" || b.type == "audio" || b.type == "video" || b.type == "document") {
        // Only inline data is sent on; media given by URL adds no part.
        if (b.source && b.source->type == "base64") {
          parts.push_back(
              OrderedJson{{"inlineData", OrderedJson{{"mimeType", b.source->media_type}, {"data", b.source->data}}}});
        }
      } else if (b.type == "tool_use") {
        // Recorded before any result is looked up, since the result block refers to its call by id
        // while Gemini's functionResponse is matched by name.
        tool_call_names_[b.id] = b.name;
        // For a generic list the arguments come from the source element, where an input that is no
        // object counts as absent and is sent as null.
        const Json* args = generic ? inputs[i] : (b.input ? b.input.get() : nullptr);
        if (generic) {
          log::Printf("🔍 Gemini Translator tool_use (interface): name={}, id={}, hasThoughtSignature={}, len={}",
                      b.name, b.id, !b.thought_signature.empty(), b.thought_signature.size());
        } else {
          log::Printf("🔍 Gemini Translator tool_use: name={}, id={}, hasThoughtSignature={}, len={}", b.name, b.id,
                      !b.thought_signature.empty(), b.thought_signature.size());
        }
        OrderedJson part = OrderedJson::object();
        part["functionCall"] =
            OrderedJson{{"name", b.name}, {"args", args ? OrderedJson(*args) : OrderedJson(nullptr)}};
        if (!b.thought_signature.empty()) part["thoughtSignature"] = b.thought_signature;
        parts.push_back(std::move(part));
      } else if (b.type == "tool_result") {
        OrderedJson response;
        if (b.content && b.content->is_object()) {
          response = OrderedJson(*b.content);
        } else if (b.content && b.content->is_string()) {
          const std::string& text = b.content->get_ref<const std::string&>();
          // Parsing without exceptions: bad JSON comes back as a discarded value. The text
          // {"ok":true} becomes the response itself, while [1,2] or plain words are wrapped as
          // {"result": text}, so that the response is an object either way.
          Json parsed = Json::parse(text, nullptr, false);
          if (!parsed.is_discarded() && parsed.is_object()) {
            response = OrderedJson(parsed);
          } else {
            response = OrderedJson{{"result", text}};
          }
        } else {
          response = OrderedJson{{"result", b.content ? json::Marshal(*b.content) : std::string("null")}};
        }
        std::string name;
        // An unknown id or an empty recorded name falls back to the name on the result block
        // itself.
        if (auto it = tool_call_names_.find(b.tool_use_id); it != tool_call_names_.end() && !it->second.empty()) {
          name = it->second;
        } else {
          name = b.name;
        }
        parts.push_back(OrderedJson{
            {"functionResponse", OrderedJson{{"name", std::move(name)}, {"response", std::move(response)}}}});
      }
    }
  } else if (content.IsGeneric()) {
    parts.push_back(OrderedJson{{"text", json::FormatV(content.GenericValue())}});
  } else {
    parts.push_back(OrderedJson{{"text", "<nil>"}});
  }
  return OrderedJson{{"role", role == "assistant" ? std::string("model") : role}, {"parts", std::move(parts)}};
}

}  // namespace tolvex::providers
