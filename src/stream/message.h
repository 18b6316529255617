// The conversation message model: every conversation held with a model lives
// in this provider-neutral form, and every provider client translates it into
// its own wire format.
//
// JSON values (tool inputs, tool results, reasoning items, generic blocks) are
// held as std::shared_ptr<const json::Json>: immutable and cheap to copy; a null
// pointer means "absent". To change one, build a new value and replace the
// pointer. Implementations include <nlohmann/json.hpp> in their .cpp files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::stream {

using json::Json;
using json::OrderedJson;
using JsonPtr = std::shared_ptr<const Json>;

// A shared immutable copy of a JSON value.
JsonPtr MakeJson(const Json& v);
JsonPtr MakeJson(Json&& v);
// A shared empty JSON object {}.
JsonPtr EmptyObject();

// Where a block's media comes from.
// JSON: {"type", "media_type"?, "data"?, "url"?, "file_id"?} (empty texts left out).
struct ContentSource {
  std::string type;        // "base64", "url" or "file"
  std::string media_type;  // e.g. "image/png", "application/pdf"
  std::string data;        // base64 text of the bytes
  std::string url;         // address of the media (also the download URL of a "file")
  std::string file_id;     // id of a stored file
};

// One part of a message.
struct ContentBlock {
  std::string type;  // "text", "image", "document", "audio", "video", "tool_use", "tool_result"
  std::string text;
  std::optional<ContentSource> source;  // media of image/document/audio/video blocks; may be absent
  std::string id;                       // call id of a "tool_use"
  std::string name;                     // tool name of a "tool_use"
  JsonPtr input;                        // arguments (an object) of a "tool_use"; may be absent
  std::string thought_signature;        // opaque signature a provider attached to a call
  std::string tool_use_id;              // call answered by a "tool_result"
  JsonPtr content;                      // result of a "tool_result": text or list of block objects; may be absent
  bool is_error = false;
};

// The content of a message in one of its forms:
//  - absent (null),
//  - a text,
//  - a list of ContentBlock,
//  - a generic JSON value: normally a list of objects with the keys of a
//    content block (any other JSON value is carried as is and rendered
//    in its plain text form, json::FormatV, where a text is needed).
class MessageContent {
 public:
  MessageContent() = default;                                                  // absent
  MessageContent(std::string text) : v_(std::move(text)) {}                    // NOLINT(implicit)
  MessageContent(const char* text) : v_(std::string(text)) {}                  // NOLINT(implicit)
  MessageContent(std::vector<ContentBlock> blocks) : v_(std::move(blocks)) {}  // NOLINT(implicit)
  // A generic value; a null pointer or a JSON null gives absent content.
  static MessageContent Generic(JsonPtr value);
  static MessageContent Generic(const Json& value);

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  bool IsBlocks() const { return std::holds_alternative<std::vector<ContentBlock>>(v_); }
  bool IsGeneric() const { return std::holds_alternative<JsonPtr>(v_); }
  // A generic value that is a JSON array (the "list of generic objects" form).
  bool IsGenericList() const;

  const std::string& Text() const { return std::get<std::string>(v_); }
  std::string& Text() { return std::get<std::string>(v_); }
  const std::vector<ContentBlock>& Blocks() const { return std::get<std::vector<ContentBlock>>(v_); }
  std::vector<ContentBlock>& Blocks() { return std::get<std::vector<ContentBlock>>(v_); }
  const Json& GenericValue() const { return *std::get<JsonPtr>(v_); }
  const JsonPtr& GenericPtr() const { return std::get<JsonPtr>(v_); }

 private:
  std::variant<std::monostate, std::string, std::vector<ContentBlock>, JsonPtr> v_;
};

// One message of a conversation.
// JSON: {"role", "content" (null when absent), "reasoning_content"?, "reasoning_details"?}.
struct Message {
  std::string role;  // "system", "user" or "assistant"
  MessageContent content;
  std::string reasoning_content;  // reasoning text of an assistant message
  JsonPtr reasoning_details;      // provider's structured reasoning items (a JSON array); may be absent

  // True when reasoning_details is a non-empty array.
  bool HasReasoningDetails() const;
};

// A tool call queued by the streamed turn for the parallel executor.
// JSON: {"id", "name", "input" (null when absent), "thought_signature"?}.
struct ToolCall {
  std::string id;
  std::string name;
  JsonPtr input;
  std::string thought_signature;
};

// The outcome of one queued tool call.
// JSON: {"id", "name", "content", "content_blocks"?, "input", "duration" (ns)};
// the error is never written.
struct ToolResult {
  std::string id;
  std::string name;
  std::string content;     // the result as JSON text, or "Error: " + error text
  JsonPtr content_blocks;  // the tool's result value itself; absent on failure
  JsonPtr input;           // arguments as the tool received them (engine parameters included)
  Error error;             // absent on success
  std::chrono::nanoseconds duration{0};
};

// Token counts of one model turn (no JSON form).
struct TokenUsageResult {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_creation_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t reasoning_tokens = 0;

  int64_t GetCacheCreation() const { return cache_creation_tokens; }
  int64_t GetCacheRead() const { return cache_read_tokens; }
  int64_t GetReasoning() const { return reasoning_tokens; }
};

// ---------------------------------------------------------------------------
// JSON writers (key order and omission rules of each record).

OrderedJson ToJson(const ContentSource& s);
// The block writer: type always; text, id, name, thought_signature,
// tool_use_id left out when empty; source and content left out when absent;
// is_error left out when false; input written only for "tool_use" blocks, as
// the last key, and then always ({} when absent).
OrderedJson ToJson(const ContentBlock& b);
OrderedJson ToJson(const std::vector<ContentBlock>& blocks);
// null, a text, a list of blocks, or the generic value unchanged.
OrderedJson ToJson(const MessageContent& c);
OrderedJson ToJson(const Message& m);
OrderedJson ToJson(const ToolCall& c);
OrderedJson ToJson(const ToolResult& r);

// Compact JSON text of a block ("<", ">", "&" escaped, as json::Marshal does).
std::string MarshalJSON(const ContentBlock& b);
std::string MarshalJSON(const Message& m);

// ---------------------------------------------------------------------------
// Readers.

// Reads a generic block object into a ContentBlock: every key by its exact
// JSON name; the "input" member is NOT read
// (it has no JSON mapping of its own). A value of the wrong kind for a key
// (e.g. a number for "text") fails the whole block, as does a non-object.
Result<ContentBlock> DecodeContentBlock(const Json& obj);
Result<ContentSource> DecodeContentSource(const Json& obj);

// Reads "type", "text" and "source" of a generic block object, taking what
// it can: a key whose value is not a text reads as empty, a "source" that is
// not an object as none, and no other key is read. The stored-message
// converter reads the call and result keys on top of these.
ContentBlock ReadBlockBasics(const Json& obj);

// The generic JSON form of a message content (blocks through their writer):
// what a provider's generic handling sees.
Json ContentToGeneric(const MessageContent& c);

}  // namespace tolvex::stream
