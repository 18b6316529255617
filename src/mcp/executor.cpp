/*
 * Runs calls to external MCP tools and turns what comes back into one JSON value. Plain calls and
 * calls with progress meet in Execute, which checks that MCP has been on, lets the shared server
 * manager make the call, times and logs it, and passes the result through
 * ProcessExternalToolResult. The rest lists the manager's tools in the forms that the model and
 * the chat engine take, and EngineClient, which keeps no state, puts lookup and execution behind
 * the stream interface.
 */
#include "mcp/executor.h"

#include <atomic>

#include "mcp/section/section.h"
#include "platform/log.h"
#include "platform/timefmt.h"

namespace tolvex::mcp {

namespace {

std::atomic<bool> g_executor{false};

// Works as a latch: the first call with an enabled section sets the flag, and from then on calls
// pass whatever their section says, until ResetExecutorForTesting clears it.
bool EnsureExecutor(const std::optional<mcp::MCPConfig>& cfg) {
  if (!g_executor.load() && cfg && cfg->enabled) g_executor = true;
  return g_executor.load();
}

// Keys only, so that argument values stay out of this log line: {"a":1,"b":2} gives [a b], and
// anything but an object gives [].
std::string KeysOf(const Json& args) {
  std::string s = "[";
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) s += (s.size() > 1 ? " " : "") + it.key();
  }
  return s + "]";
}

Result<Json> Execute(const Context& ctx, const std::string& name, const Json& args,
                     const std::optional<mcp::MCPConfig>& cfg, const ProgressCallback* cb) {
  if (!EnsureExecutor(cfg)) return Error::New("MCP executor not available");
  const char* tag = cb ? " (streaming)" : "";
  log::Printf("🔧 MCP Execute{}: tool={}, params_keys={}", tag, name, KeysOf(args));
  auto start = Clock::now();
  auto& m = GetExternalServerManager();
  auto r = cb ? m.CallToolStreaming(ctx, name, args, *cb) : m.CallTool(ctx, name, args);
  if (!r.ok()) {
    log::Printf("❌ MCP Execute{}: tool={} FAILED after {}: {}", tag, name, FormatDuration(Clock::now() - start),
                r.error().message());
    return r.error();
  }
  log::Printf("✅ MCP Execute{}: tool={} completed in {}", tag, name, FormatDuration(Clock::now() - start));
  // Completed above means that the server answered. A result marked is_error is logged that way
  // too and becomes an error only in this step.
  return ProcessExternalToolResult(name, *r);
}

// find on a value that is no object gives end(), so a malformed block reads as empty texts instead
// of throwing.
std::string Str(const Json& b, const char* key) {
  auto it = b.find(key);
  return it != b.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

OrderedJson MCPTool::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["name"] = name;
  j["display_name"] = display_name;
  j["description"] = description;
  j["inputSchema"] = json::ToOrdered(input_schema);
  j["server_name"] = server_name;
  return j;
}

void ResetExecutorForTesting() { g_executor = false; }

Result<Json> ExecuteToolWithContext(const Context& ctx, const std::string& name, const Json& args,
                                    const std::optional<mcp::MCPConfig>& cfg, const std::string&) {
  return Execute(ctx, name, args, cfg, nullptr);
}

Result<Json> ExecuteToolStreamingWithContext(const Context& ctx, const std::string& name, const Json& args,
                                             const std::optional<mcp::MCPConfig>& cfg, const std::string&,
                                             const ProgressCallback& cb) {
  return Execute(ctx, name, args, cfg, cb ? &cb : nullptr);
}

// The shape depends on the blocks: a single text gives the bare value, while several texts or
// another kind of block give an object with a content list in the server's order. Empty texts are
// dropped, so "" followed by "hi" gives just "hi". With is_error set, the first non-empty text
// becomes the error message.
Result<Json> ProcessExternalToolResult(const std::string& name, const ToolCallResult& result) {
  size_t count = result.content.is_array() ? result.content.size() : 0;
  log::Printf("📋 MCP External: tool={}, isError={}, content_blocks={}", name, result.is_error, count);
  static const Json kEmpty = Json::array();
  const Json& blocks = result.content.is_array() ? result.content : kEmpty;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Json& b = blocks[i];
    std::string text = Str(b, "text");
    log::Printf("   [{}] type={} mimeType={} text_len={} data_len={} text={}", i, Str(b, "type"), Str(b, "mimeType"),
                text.size(), Str(b, "data").size(), Truncate(text, 200));
  }
  if (result.is_error) {
    for (const auto& b : blocks) {
      if (Str(b, "type") == "text" && !Str(b, "text").empty()) return Error::New(Str(b, "text"));
    }
    return Error::New("tool execution failed");
  }
  Json items = Json::array();
  std::vector<std::string> texts;
  std::vector<Json> parsed;
  bool other = false;
  for (const auto& b : blocks) {
    std::string type = Str(b, "type");
    if (type == "text") {
      std::string text = Str(b, "text");
      if (text.empty()) continue;
      texts.push_back(text);
      items.push_back(Json{{"type", "text"}, {"text", text}});
      // Only text that looks like an object or array is parsed: {"a":1} can come back as that
      // object, while 42 stays the string "42", and {} with its two characters stays text.
      if (text.size() > 2 && (text[0] == '{' || text[0] == '[')) {
        Json v;
        if (json::Parse(text, &v)) parsed.push_back(std::move(v));
      }
    } else if (type == "image") {
      items.push_back(
          Json{{"type", "image"},
               {"source", Json{{"type", "base64"}, {"media_type", Str(b, "mimeType")}, {"data", Str(b, "data")}}}});
      other = true;
    } else {
      items.push_back(
          Json{{"type", type}, {"text", Str(b, "text")}, {"mimeType", Str(b, "mimeType")}, {"data", Str(b, "data")}});
      other = true;
    }
  }
  if (other) return Json{{"content", items}};
  if (parsed.size() == 1 && texts.size() == 1) return parsed[0];
  if (texts.size() == 1) return Json(texts[0]);
  if (texts.size() >= 2) return Json{{"content", items}};
  // Reached when there was no block but empty texts: content that is no array gives null, and an
  // array goes back normalized block by block.
  if (!result.content.is_array()) return Json{{"content", nullptr}};
  Json raw = Json::array();
  for (const auto& b : result.content) raw.push_back(NormalizeContentBlock(b));
  return Json{{"content", raw}};
}

std::vector<MCPTool> GetEnabledMCPTools(const Manager& m) {
  std::vector<MCPTool> out;
  for (const auto& t : m.GetTools()) {
    out.push_back(MCPTool{t.full_name, t.name, t.description, t.input_schema, t.server_name});
  }
  return out;
}

std::vector<MCPTool> GetEnabledMCPTools() { return GetEnabledMCPTools(GetExternalServerManager()); }

// One definition per tool, in the same order: EnabledTools in capability.cpp pairs both lists by
// index, so a tool left out here would shift the pairs and overrun the shorter list.
std::vector<tools::ToolDefinition> ConvertMCPToolsToToolDefinitions(const std::vector<MCPTool>& list) {
  std::vector<tools::ToolDefinition> out;
  out.reserve(list.size());
  for (const auto& t : list) out.push_back(tools::ToolDefinition::Make(t.name, "", t.description, t.input_schema));
  return out;
}

bool IsMCPTool(const std::string& name) {
  // A name without "__", such as recall, is answered without asking the manager.
  if (name.find("__") == std::string::npos) return false;
  return GetExternalServerManager().GetTool(name).has_value();
}

namespace {

class EngineClient : public stream::MCPClient {
 public:
  // Without mcp:: the name would find this method itself and recurse without end.
  bool IsMCPTool(const std::string& name) const override { return mcp::IsMCPTool(name); }
  std::string GetToolDisplayName(const std::string& name) const override {
    return GetExternalServerManager().GetToolDisplayName(name);
  }
  Result<json::Json> ExecuteToolStreaming(const Context& ctx, const std::string& name, const json::Json& args,
                                          const std::string& thread_id,
                                          const stream::MCPProgressCallback& progress) override {
    auto cfg = config::GetConfig().Get();
    return ExecuteToolStreamingWithContext(ctx, name, args, cfg.section<mcp::MCPConfig>(), thread_id, progress);
  }
};

}  // namespace

std::shared_ptr<stream::MCPClient> MakeEngineClient() { return std::make_shared<EngineClient>(); }

}  // namespace tolvex::mcp
