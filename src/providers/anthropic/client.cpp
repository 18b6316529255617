/*
 * Turns a conversation and its tool definitions into one streaming POST to the Anthropic Messages
 * API. GetRawStream drives it: it checks the key, has BuildRequest assemble the URL, headers and
 * JSON body, logs a summary, then hands the request to PostStreaming. System messages leave the
 * list and become a separate field, while the others are serialised in order. The caller's
 * messages are changed along the way, since a tool_use without input is repaired in place, whereas
 * tool renaming touches just the outgoing copy.
 */
#include "providers/anthropic/client.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/log.h"
#include "tools/tool.h"

namespace tolvex::providers {

using stream::ContentBlock;
using stream::Message;

const char* const kParallelToolsPrompt =
    "For maximum efficiency, whenever you need to perform multiple independent operations, invoke all relevant "
    "tools simultaneously rather than sequentially. However, if one tool's input depends on another tool's output, "
    "call them sequentially — wait for the first result before making the next call.";

namespace {

// Decides both the fields BuiltinEntry writes and the beta header BuildRequest sends. A computer
// tool type missing from this list would get the web tool fields and the web-fetch header instead.
bool IsComputerType(const std::string& t) {
  return t == "computer_20250124" || t == "computer_20251124" || t == "computer";
}

// A plain JSON object (keys in ascending order when written).
Json BuiltinEntry(const config::BuiltinToolConfig& b) {
  Json j = Json::object();
  j["type"] = b.type;
  j["name"] = b.name;
  // Computer tools return early, so use limits, domain lists, citations and content limits set on
  // such an entry are not sent. The display number falls back to 1 when unset.
  if (IsComputerType(b.type)) {
    j["display_width_px"] = ComputerDisplayWidth(b.display_width_px);
    j["display_height_px"] = ComputerDisplayHeight(b.display_height_px);
    j["display_number"] = b.display_number.value_or(1);
    return j;
  }
  // Unset options are left out altogether rather than written as null or as an empty list.
  if (b.max_uses) j["max_uses"] = *b.max_uses;
  if (!b.allowed_domains.empty()) j["allowed_domains"] = b.allowed_domains;
  if (!b.blocked_domains.empty()) j["blocked_domains"] = b.blocked_domains;
  if (b.citations) j["citations"] = Json{{"enabled", b.citations->enabled}};
  if (b.max_content_tokens) j["max_content_tokens"] = *b.max_content_tokens;
  return j;
}

// Gives tool_use blocks without input an empty one, in the caller's message.
void RepairToolUse(Message& m) {
  // Content comes in two forms that need repair. Typed blocks are mutable and fixed where they
  // stand; a generic list is read through a const reference, so it has to be copied, fixed and put
  // back whole.
  if (m.content.IsBlocks()) {
    for (ContentBlock& b : m.content.Blocks()) {
      if (b.type == "tool_use" && !b.input) {
        log::Printf("🔧 Repaired tool_use block without input: {}", b.name);
        b.input = stream::EmptyObject();
      }
    }
    return;
  }
  if (!m.content.IsGenericList()) return;
  const Json& list = m.content.GenericValue();
  bool missing = false;
  for (const Json& el : list) {
    // The order of these tests matters: value() throws on anything but an object, and operator[]
    // on a const object needs the key to exist. A missing type reads as null here and fails
    // is_string(), so the lookup after it is not reached.
    if (el.is_object() && el.value("type", Json()).is_string() && el["type"] == "tool_use" && !el.contains("input")) {
      missing = true;
      break;
    }
  }
  // The first pass spares the common case a deep copy of the list, which may hold large tool
  // results.
  if (!missing) return;
  Json copy = list;
  for (Json& el : copy) {
    if (el.is_object() && el.value("type", Json()).is_string() && el["type"] == "tool_use" && !el.contains("input")) {
      log::Printf("🔧 Repaired tool_use block without input: {}",
                  el.value("name", Json("")).is_string() ? el["name"].get<std::string>() : std::string());
      el["input"] = Json::object();
    }
  }
  // This replaces the value that `list` refers to, so `list` must not be used after it.
  m.content = stream::MessageContent::Generic(stream::MakeJson(std::move(copy)));
}

// The limit n applies to the kept bytes, not to the result: 450 bytes cut at 300 give the first
// 300 followed by "... [450 chars]".
std::string Cut(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  return s.substr(0, n) + fmt::format("... [{} chars]", s.size());
}

// Serialises each message once to measure it and keeps the sizes in step with `forwarded`, so
// sizes[i] belongs to forwarded[i] in the dump below. The pointers must stay valid for the whole
// call.
void LogRequest(const std::vector<const Message*>& forwarded, size_t body_size) {
  size_t largest = 0;
  const Message* largest_msg = nullptr;
  std::vector<size_t> sizes;
  sizes.reserve(forwarded.size());
  for (const Message* m : forwarded) {
    size_t sz = json::Marshal(stream::ToJson(*m)).size();
    sizes.push_back(sz);
    // The second test lets the first message win whatever its size, so largest_msg is null only
    // for an empty list. On a tie the earlier message stays.
    if (sz > largest || !largest_msg) {
      largest = sz;
      largest_msg = m;
    }
  }
  std::string role = largest_msg ? largest_msg->role : std::string();
  if (largest_msg && largest_msg->content.IsBlocks()) {
    for (const ContentBlock& b : largest_msg->content.Blocks()) {
      // The label rests on size alone: a tool result whose printed content exceeds 100000 bytes is
      // taken to carry an image.
      if (b.type == "tool_result" && b.content && json::FormatV(*b.content).size() > 100000)
        role += " (tool_result with image)";
    }
  }
  // The token count is a rough estimate of four bytes per token: a body of 40000 bytes shows as
  // ~10000 tokens.
  log::Printf("📤 Anthropic request: {}, {} messages, ~{} tokens, largest message: {} ({})",
              FormatBytes(static_cast<int64_t>(body_size)), forwarded.size(), body_size / 4, role,
              FormatBytes(static_cast<int64_t>(largest)));

  std::string dump = "┌──── Anthropic request messages ────\n";
  std::vector<std::string> computer_calls;
  for (size_t i = 0; i < forwarded.size(); ++i) {
    const Message& m = *forwarded[i];
    dump += fmt::format("│ [{}] {} ({})\n", i, m.role, FormatBytes(static_cast<int64_t>(sizes[i])));
    if (m.content.IsText()) {
      dump += fmt::format("│    text: {}\n", Cut(m.content.Text(), 300));
      continue;
    }
    if (!m.content.IsBlocks()) continue;
    for (const ContentBlock& b : m.content.Blocks()) {
      if (b.type == "text") {
        dump += fmt::format("│    text: {}\n", Cut(b.text, 300));
      } else if (b.type == "image" || b.type == "document") {
        dump += fmt::format("│    {}: source={} media_type={} data_len={} file_id={}\n", b.type,
                            b.source ? b.source->type : "", b.source ? b.source->media_type : "",
                            b.source ? b.source->data.size() : 0, b.source ? b.source->file_id : "");
      } else if (b.type == "tool_use") {
        // The dump gets a shortened input, but computer calls are also collected with the full one
        // and logged separately after the dump.
        std::string in = b.input ? json::Marshal(*b.input) : "{}";
        dump += fmt::format("│    tool_use: name={} id={} input={}\n", b.name, b.id, Cut(in, 300));
        if (b.name == "computer") computer_calls.push_back(fmt::format("id={} input={}", b.id, in));
      } else if (b.type == "tool_result") {
        dump += fmt::format("│    tool_result: tool_use_id={} is_error={}\n", b.tool_use_id, b.is_error);
        if (b.content && b.content->is_string()) {
          dump += fmt::format("│      content: {}\n", Cut(b.content->get<std::string>(), 300));
        } else if (b.content && b.content->is_array()) {
          for (const Json& nb : *b.content) {
            std::string t =
                nb.is_object() && nb.contains("type") && nb["type"].is_string() ? nb["type"].get<std::string>() : "?";
            if (t == "text" && nb.contains("text") && nb["text"].is_string()) {
              dump += fmt::format("│      - text: {}\n", Cut(nb["text"].get<std::string>(), 200));
            } else {
              dump += fmt::format("│      - {}\n", t);
            }
          }
        }
      } else {
        dump += fmt::format("│    {}\n", b.type);
      }
    }
  }
  dump += "└────";
  log::Print(dump);
  for (const std::string& c : computer_calls) log::Printf("🖥️  Computer tool call in history: {}", c);
}

}  // namespace

AnthropicProvider::AnthropicProvider(std::string api_key, std::string base_url)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)) {}

std::shared_ptr<AnthropicProvider> NewAnthropicProvider(std::string api_key) {
  return std::make_shared<AnthropicProvider>(std::move(api_key));
}

// The messages are taken by mutable reference because RepairToolUse writes to them; the key is not
// checked here.
Result<PreparedRequest> AnthropicProvider::BuildRequest(std::vector<Message>& messages,
                                                        const stream::ToolDefinitions& tools,
                                                        const stream::BuiltinTools& builtins) const {
  // One snapshot serves the whole build, so the model in the body and the beta flag chosen for it
  // come from the same settings.
  auto llm = config::GetConfig().LLMSnapshot();

  // The same map names the offered tools and the tool_use blocks of earlier turns, which keeps the
  // two in agreement.
  const stream::ToolNameMap names = MapToolNames(tools);
  OrderedJson tool_list = OrderedJson::array();
  for (const auto& def : tools) {
    OrderedJson t = OrderedJson::object();
    t["name"] = names.Wire(def.name);
    t["description"] = def.description;
    t["input_schema"] = OrderedJson(tools::SanitizeSchemaForAnthropic(def.input_schema));
    tool_list.push_back(std::move(t));
  }
  for (const auto& b : builtins) tool_list.push_back(OrderedJson(BuiltinEntry(b)));

  std::string system;
  OrderedJson msgs = OrderedJson::array();
  std::vector<const Message*> forwarded;
  for (Message& m : messages) {
    if (m.role == "system") {
      // Plain text replaces what was gathered so far, while text blocks are appended without a
      // separator. Blocks of other types are dropped.
      if (m.content.IsText()) {
        system = m.content.Text();
      } else if (m.content.IsBlocks()) {
        for (const ContentBlock& b : m.content.Blocks()) {
          if (b.type == "text") system += b.text;
        }
      }
      continue;
    }
    RepairToolUse(m);
    // Serialised after the repair so that the copy has the input. Renaming works on this copy, and
    // the caller's message keeps its own tool names.
    OrderedJson out = stream::ToJson(m);
    // Earlier calls go by the names the tools are offered under now; a
    // tool no longer offered by its sanitised name.
    if (auto it = out.find("content"); it != out.end() && it->is_array()) {
      for (auto& item : *it) {
        if (!item.is_object()) continue;
        auto t = item.find("type");
        if (t == item.end() || !t->is_string() || t->get_ref<const std::string&>() != "tool_use") continue;
        auto n = item.find("name");
        if (n == item.end() || !n->is_string()) continue;
        const std::string name = n->get<std::string>();
        *n = names.to_wire.count(name) ? names.Wire(name) : tools::SanitizeToolName(name);
      }
    }
    msgs.push_back(std::move(out));
    forwarded.push_back(&m);
  }

  // A missing parallel_tools setting counts as enabled. Builtin tools are in tool_list too, so
  // they alone are enough to add the prompt.
  if (!tool_list.empty() && (!llm->parallel_tools || llm->parallel_tools->enabled)) {
    system = system.empty() ? std::string(kParallelToolsPrompt) : system + "\n\n" + kParallelToolsPrompt;
  }

  OrderedJson body = OrderedJson::object();
  body["model"] = llm->model;
  body["max_tokens"] = llm->max_tokens;
  body["messages"] = std::move(msgs);
  if (!system.empty()) body["system"] = system;
  body["stream"] = true;
  if (llm->temperature) body["temperature"] = *llm->temperature;
  // tool_list is moved from here, so tests for offered tools must come before this line.
  if (!tool_list.empty()) body["tools"] = std::move(tool_list);
  body["cache_control"] = OrderedJson{{"type", "ephemeral"}};

  // No tool_use may leave without "input": a last check over the body.
  bool repaired = false;
  for (auto& m : body["messages"]) {
    auto it = m.find("content");
    if (it == m.end() || !it->is_array()) continue;
    for (auto& item : *it) {
      if (item.is_object() && item.contains("type") && item["type"] == "tool_use" && !item.contains("input")) {
        item["input"] = OrderedJson::object();
        repaired = true;
      }
    }
  }

  PreparedRequest req;
  // After a late repair the body goes through Json, which writes keys in ascending order;
  // otherwise they keep the order in which they were set above. The content is the same either
  // way.
  req.body = repaired ? json::Marshal(Json(body)) : json::Marshal(body);
  req.url = base_url_ + "/v1/messages";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("X-API-Key", api_key_);
  req.headers.Set("anthropic-version", "2023-06-01");
  if (!builtins.empty()) {
    std::string beta = "web-fetch-2025-09-10";
    // The header carries a single value, and one computer tool is enough to replace the web-fetch
    // default. The flag depends on the model rather than on the tool type, so the search can stop
    // at the first match.
    for (const auto& b : builtins) {
      if (IsComputerType(b.type)) {
        beta = config::ComputerUseBetaFlag(llm->model);
        break;
      }
    }
    req.headers.Set("anthropic-beta", beta);
  }
  (void)forwarded;
  return req;
}

Result<stream::RawStream> AnthropicProvider::GetRawStream(const Context& ctx, std::vector<Message>& messages,
                                                          const stream::ToolDefinitions& tools,
                                                          const stream::BuiltinTools& builtins) {
  // Checked before BuildRequest, so without a key the messages stay untouched.
  if (api_key_.empty()) return Error::New("ANTHROPIC_API_KEY not set");
  auto req = BuildRequest(messages, tools, builtins);
  if (!req.ok()) return Error::Wrap("error preparing request", req.error());

  // Gathered after BuildRequest, so the log shows repaired messages, though with the caller's tool
  // names instead of those sent.
  std::vector<const Message*> forwarded;
  for (const Message& m : messages) {
    if (m.role != "system") forwarded.push_back(&m);
  }
  LogRequest(forwarded, req->body.size());

  // Headers and body are moved out of req here, which is why the logging that needs the body size
  // comes first.
  return PostStreaming(ctx, req->url, std::move(req->headers), std::move(req->body),
                       ErrorNames{"error calling Anthropic API", "Anthropic API error"}, nullptr,
                       [](int, const std::string& body) { log::Printf("Anthropic API error response: {}", body); });
}

}  // namespace tolvex::providers
