// The streamed reply of a scripted OpenAI-compatible chat model (what Ollama
// serves at /v1/chat/completions): server-sent event chunks.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tolvex::test_support {

// The blank line ends the event. dump() without an indent escapes line breaks inside strings, so
// the payload stays on its one "data: " line whatever text it carries.
inline std::string Chunk(const nlohmann::json& j) { return "data: " + j.dump() + "\n\n"; }
inline std::string TextChunk(const std::string& text) {
  using nlohmann::json;
  return Chunk(json{{"id", "c1"},
                    {"object", "chat.completion.chunk"},
                    {"choices", json::array({json{{"index", 0}, {"delta", json{{"content", text}}}}})}});
}
inline std::string FinishChunk(const std::string& reason) {
  using nlohmann::json;
  return Chunk(
      json{{"id", "c1"},
           {"choices", json::array({json{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}})}});
}
inline std::string ToolCallChunk(const std::string& id, const std::string& name, const std::string& args) {
  using nlohmann::json;
  // `arguments` is a JSON string holding JSON text, not a nested object: args of {"a":1} goes out
  // as "{\"a\":1}", so a client parses it a second time.
  json call{{"index", 0}, {"id", id}, {"type", "function"}, {"function", json{{"name", name}, {"arguments", args}}}};
  return Chunk(
      json{{"id", "c1"},
           {"choices", json::array({json{{"index", 0}, {"delta", json{{"tool_calls", json::array({call})}}}}})}});
}
// `choices` is empty here, so a reader must not index its first element. TextReply and ToolReply
// don't send usage; a test that wants it puts this chunk before kDone. UsageChunk(10, 5) reports a
// total of 15.
inline std::string UsageChunk(int in, int out) {
  using nlohmann::json;
  return Chunk(json{{"id", "c1"},
                    {"choices", json::array()},
                    {"usage", json{{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}}}});
}
// Written out by hand because the marker is not JSON and Chunk would quote it.
inline const std::string kDone = "data: [DONE]\n\n";

// One whole reply: a text answer.
inline std::string TextReply(const std::string& text) { return TextChunk(text) + FinishChunk("stop") + kDone; }
// One whole reply: a tool call.
inline std::string ToolReply(const std::string& name, const nlohmann::json& args, const std::string& id = "call_1") {
  return ToolCallChunk(id, name, args.dump()) + FinishChunk("tool_calls") + kDone;
}

}  // namespace tolvex::test_support
