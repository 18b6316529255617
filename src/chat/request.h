// The /chat request body: decoding with the JSON reader's type rules, the
// webhook form, content blocks, and the small text rules of intake.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "stream/message.h"

namespace tolvex::chat {

// The body an outside service posts for an event the agent subscribed to
// (the webhook form).
struct WebhookBody {
  std::string type;
  std::string server;
  std::string event;
  stream::JsonPtr data;  // object, or null
  std::string prompt;
};
// None when the body does not decode in this form.
std::optional<WebhookBody> DecodeWebhookBody(std::string_view body);

struct ChatRequest {
  stream::JsonPtr message;  // null when absent or JSON null
  std::string thread_id;
  std::optional<bool> stream;
  bool raw_mode = false;
  stream::JsonPtr system;  // null when absent or JSON null
  std::string source;
  std::string parent_trace_id;
  // The same body read as a webhook body (DecodeWebhookBody's answer), from
  // the one decoding: a large body is never decoded twice.
  std::optional<WebhookBody> webhook;
  // A message given as a list is decoded into content blocks as the body is
  // read, and `message` holds the list empty: a message of many blocks is
  // never held as a document. `blocks_error` is the reply text for the list
  // (see DecodeMessageBlocks) when it does not decode.
  std::vector<stream::ContentBlock> blocks;
  std::string blocks_error;
};

// Fails (the caller answers "Invalid JSON") when the body is not one JSON
// value (text that is not UTF-8 is none), is neither an object nor null, or a
// known key has a value of the wrong kind. Unknown keys are ignored. The
// message is moved out of the decoded document, not copied.
Result<ChatRequest> DecodeChatRequest(std::string_view body);
// "[Webhook Event - <server>]\nEvent: <event>\n\nData:\n<data, indented>"
// plus "\n\nInstructions:\n<prompt>" when there is a prompt.
std::string WebhookMessage(const WebhookBody& w);

// The message as content blocks. Errors carry the reply texts: "Invalid
// content block format", "Invalid content block", "Invalid content block
// structure", "At least one content block is required".
Result<std::vector<stream::ContentBlock>> DecodeMessageBlocks(const json::Json& list);
// The text of the first "text" block whose text is not empty.
std::string FirstBlockText(const std::vector<stream::ContentBlock>& blocks);
// The saved form of request blocks: type, text, source, id, name, input,
// tool_use_id, content, is_error, with empty keys left out.
json::Json RequestBlocksToJson(const std::vector<stream::ContentBlock>& blocks);
// The same as its JSON text (json::Marshal of RequestBlocksToJson), written
// block by block.
std::string EncodeRequestBlocks(const std::vector<stream::ContentBlock>& blocks);

// A new thread's title: the text, cut to 50 bytes plus "..." when longer;
// "New conversation" when empty.
std::string ThreadTitle(const std::string& message_text);

}  // namespace tolvex::chat
