/*
 * Turns one parsed stream event into an ordered JSON object, writing four keys for each event and
 * the optional ones just when they hold something.
 */
#include "stream/contracts.h"

#include <nlohmann/json.hpp>

namespace tolvex::stream {

OrderedJson ToJson(const StreamEvent& e) {
  OrderedJson j = OrderedJson::object();
  j["type"] = e.type;
  j["content"] = e.content;
  if (e.content_blocks && !e.content_blocks->is_null()) j["content_blocks"] = OrderedJson(*e.content_blocks);
  if (!e.tool_name.empty()) j["tool_name"] = e.tool_name;
  if (!e.tool_display_name.empty()) j["tool_display_name"] = e.tool_display_name;
  if (!e.tool_id.empty()) j["tool_id"] = e.tool_id;
  // Unlike the other optional values this one is written as null when absent, so its key can be
  // relied on.
  j["tool_input"] = e.tool_input ? OrderedJson(*e.tool_input) : OrderedJson(nullptr);
  if (e.tool_result && !e.tool_result->is_null()) j["tool_result"] = OrderedJson(*e.tool_result);
  if (!e.thought_signature.empty()) j["thought_signature"] = e.thought_signature;
  j["timestamp"] = e.timestamp;
  if (e.input_tokens) j["input_tokens"] = e.input_tokens;
  if (e.output_tokens) j["output_tokens"] = e.output_tokens;
  if (e.total_tokens) j["total_tokens"] = e.total_tokens;
  if (e.cache_creation_tokens) j["cache_creation_tokens"] = e.cache_creation_tokens;
  if (e.cache_read_tokens) j["cache_read_tokens"] = e.cache_read_tokens;
  if (e.reasoning_tokens) j["reasoning_tokens"] = e.reasoning_tokens;
  // reply_end itself is not written.
  if (!e.stop_reason.empty()) j["stop_reason"] = e.stop_reason;
  // Tested for presence and not for emptiness: an empty argument text is still written, as "".
  if (e.partial_input) j["partial_input"] = *e.partial_input;
  return j;
}

}  // namespace tolvex::stream
