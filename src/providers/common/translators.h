// Message translators: the content of an OpenAI chat-completions message, and
// a whole Gemini content entry, from one message of the conversation model.
// Neither fails: content that cannot be used is dropped part by part.
#pragma once

#include <map>
#include <string>

#include "platform/json.h"
#include "stream/message.h"

namespace tolvex::providers {

using json::Json;
using json::OrderedJson;

// The blocks of a list content, typed or generic. Generic elements are read
// back as content blocks (stream::DecodeContentBlock); one that does not read
// is skipped. `generic_inputs`, when given, receives for each returned block
// the element's "input" member when that is an object (else null).
std::vector<stream::ContentBlock> ListBlocks(const stream::MessageContent& content,
                                             std::vector<const Json*>* generic_inputs = nullptr);

// "data:<media type>;base64,<data>"
std::string DataURL(const std::string& media_type, const std::string& data);

// {"text":…,"type":"text"} and {"image_url":{"url":…},"type":"image_url"}.
OrderedJson TextPart(std::string text);
OrderedJson ImagePart(std::string url);

class OpenAITranslator {
 public:
  // The "content" of the message's chat-completions form: a text, or a list
  // of {"type":"text","text"} / {"type":"image_url","image_url":{"url"}} parts.
  OrderedJson TranslateMessage(const stream::Message& msg) const;
  // The same content appended to `out` in its encoded form (json::Marshal of
  // TranslateMessage), one part at a time: a message of many blocks is never
  // held as a document as well as its text.
  void AppendMessageContent(const stream::Message& msg, std::string* out) const;
};

class GeminiTranslator {
 public:
  // {"role", "parts"}: "assistant" becomes "model"; tool calls become
  // functionCall parts (with their thought signature), tool results
  // functionResponse parts named after the call they answer.
  OrderedJson TranslateMessage(const std::string& role, const stream::MessageContent& content,
                               const std::string& reasoning_content = "",
                               const stream::JsonPtr& reasoning_details = nullptr);

  const std::map<std::string, std::string>& ToolCallNames() const { return tool_call_names_; }

 private:
  std::map<std::string, std::string> tool_call_names_;  // call id -> function name
};

inline GeminiTranslator NewGeminiTranslator() { return GeminiTranslator(); }

}  // namespace tolvex::providers
