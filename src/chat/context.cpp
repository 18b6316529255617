#include "chat/context.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "events/event.h"
#include "platform/json.h"
#include "platform/log.h"
#include "chat/files.h"
#include "chat/handler.h"
#include "chat/request.h"
#include "skills/skills.h"
#include "stream/compaction.h"
#include "stream/context_manager.h"
#include "stream/prompt.h"
#include "tools/config_tool.h"
#include "tools/loader.h"

namespace tolvex::chat {

using json::Json;

const char* const kTestModeNote =
    "[TEST MODE ACTIVE] You are in test mode. All tool calls return simulated results and take no real "
    "actions. The only exception is agent-to-agent calls (call_agent, delegate_task) which execute for real. "
    "Do not rely on tool results reflecting real state. Focus on demonstrating your reasoning and tool usage flow.";

const std::vector<GuestTool> kGuestTools = {
    {"get_time", "reads the clock"},
    {"ping", "answers \"pong\"; touches nothing"},
    {"wait", "pauses the guest's own reply (at most 5 minutes, ended when the request is)"},
    {"send_notification", "simulated: the notification comes back as the result and goes nowhere"},
    {"generate_test_image", "draws a picture in memory and returns it in the reply"},
    {"generate_test_pdf", "builds a PDF in memory and returns it in the reply"},
    {"document_search", "searches a fixed set of built-in sample documents, no stored data"},
    {"recall", "for a guest it searches only the guest's own thread and no memories"},
};

const std::vector<GuestTool> kGuestBuiltinTools = {
    {"web_search", "runs at the model provider and reaches nothing of ours"},
};

bool OfferedToGuests(std::string_view tool_name) {
  return std::any_of(kGuestTools.begin(), kGuestTools.end(),
                     [&](const GuestTool& t) { return tool_name == t.name; });
}

void KeepGuestBuiltinTools(std::vector<config::BuiltinToolConfig>& builtins) {
  std::erase_if(builtins, [](const config::BuiltinToolConfig& b) {
    if (b.type.find("computer") != std::string::npos) return true;
    return std::none_of(kGuestBuiltinTools.begin(), kGuestBuiltinTools.end(),
                        [&](const GuestTool& t) { return b.name == t.name; });
  });
}

namespace {

const char* const kOperatorSessionTools[] = {"create_operator_session", "connect_operator_session",
                                             "list_operator_sessions", "close_operator_session",
                                             "high_quality_screenshot"};

bool HasTool(const std::vector<tools::ToolDefinition>& defs, std::string_view name) {
  return std::any_of(defs.begin(), defs.end(), [&](const tools::ToolDefinition& d) { return d.name == name; });
}

// Step 5: stored file references of one message back to data, each preceded
// by a note naming the stored file.
void ExpandMessageFiles(FileManager& fm, stream::Message& msg, size_t m) {
  std::vector<stream::ContentBlock> collected;
  const bool typed = msg.content.IsBlocks();
  if (typed) {
    const auto& blocks = msg.content.Blocks();
    log::Printf("📁 Message {} has {} typed content blocks", m, blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      stream::ContentBlock fb = blocks[i];
      if (fb.source) {
        log::Printf("📁 Message {} Block {}: type={}, sourceType={}, fileID={}, URL={}", m, i, fb.type,
                    fb.source->type, fb.source->file_id, fb.source->url);
      }
      collected.push_back(std::move(fb));
    }
  } else if (msg.content.IsGenericList()) {
    for (const auto& e : msg.content.GenericValue()) {
      if (!e.is_object()) continue;
      auto b = stream::DecodeContentBlock(e);
      if (!b.ok()) continue;
      stream::ContentBlock fb = std::move(*b);
      if (auto it = e.find("input"); it != e.end() && it->is_object()) fb.input = stream::MakeJson(*it);
      collected.push_back(std::move(fb));
    }
  }
  if (collected.empty()) return;

  struct FileNote {
    std::string file_id, url, media_type;
  };
  std::map<size_t, FileNote> notes;
  for (size_t i = 0; i < collected.size(); ++i) {
    const auto& s = collected[i].source;
    if (s && s->type == "file" && !s->file_id.empty()) {
      notes[i] = FileNote{s->file_id, s->url, s->media_type};
      log::Printf("📎 Captured metadata for block {}: fileID={}, URL={}", i, s->file_id, s->url);
    }
  }
  auto expanded = fm.ExpandFileReferences(collected);
  if (!expanded.ok()) {
    log::Printf("⚠️  File expansion error: {}", expanded.error().message());
    return;
  }
  std::vector<stream::ContentBlock> out;
  for (size_t p = 0; p < expanded->size(); ++p) {
    if (auto it = notes.find(p); it != notes.end()) {
      stream::ContentBlock note;
      note.type = "text";
      note.text = "[Uploaded file stored in filesystem]\n- File ID: " + it->second.file_id + "\n- Type: " +
                  it->second.media_type;
      if (!it->second.url.empty()) note.text += "\n- URL: " + it->second.url;
      note.text += "\n(You can reference this file by its ID in filesystem tools)";
      out.push_back(std::move(note));
      log::Printf("📎 Injected file metadata for {} ({})", it->second.file_id, it->second.media_type);
    }
    const stream::ContentBlock& fb = (*expanded)[p];
    stream::ContentBlock b;
    b.type = fb.type;
    b.text = fb.text;
    b.source = fb.source;
    b.id = fb.id;
    b.name = fb.name;
    b.tool_use_id = fb.tool_use_id;
    b.is_error = fb.is_error;
    b.input = fb.input;
    b.content = fb.content;
    if (typed && p < msg.content.Blocks().size()) {
      const auto& own = msg.content.Blocks()[p];
      if (own.input) b.input = own.input;
      if (own.content) b.content = own.content;
      b.thought_signature = own.thought_signature;
    }
    out.push_back(std::move(b));
  }
  const size_t n = expanded->size();
  msg.content = stream::MessageContent(std::move(out));
  log::Printf("✅ Expanded {} file references in message {}", n, m);
}

std::string TruncateForLog(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  return s.substr(0, n) + "...";
}

}  // namespace

namespace {

// Context preparation of one request, as its steps fill it in.
struct ContextWork {
  ContextWork(const ContextInputs& i, std::vector<stream::Message> h)
      : in(i), deps(*i.deps), llm(*i.llm), cfg(config::GetConfig().Get()), history(std::move(h)) {}

  const ContextInputs& in;
  const ChatDeps& deps;
  const config::LLMConfig& llm;
  const config::AgentConfig cfg;
  std::vector<stream::Message> history;  // becomes the model's messages
  std::string summary;                    // 2: the stored compaction summary
  std::shared_ptr<MemoryManager> memory;  // 6
  std::vector<config::AgentInfo> peers;   // 7
  std::string caller_id, caller_name;     // 7
  Json system;                            // 8
  std::vector<tools::ToolDefinition> defs;  // 13: the whole tool set
  PreparedContext out;

  // The system prompt's text (the first message), when it is text.
  std::string* SystemText() {
    if (history.empty() || history[0].role != "system" || !history[0].content.IsText()) return nullptr;
    return &history[0].content.Text();
  }
};

// 1. Budget: the configured maximum, else 80 % of the model's window.
void FixBudget(ContextWork& w) {
  if (w.cfg.context && w.cfg.context->max_tokens != 0) {
    w.out.budget = w.cfg.context->max_tokens;
    return;
  }
  const int64_t window = config::GetModelContextWindow(w.cfg.llm.provider, w.cfg.llm.model);
  w.out.budget = static_cast<int64_t>(static_cast<double>(window) * 0.8);
  log::Printf("📊 Auto-derived context budget: {} tokens (80% of {} for {}/{})", w.out.budget, window,
              w.cfg.llm.provider, w.cfg.llm.model);
}

// 2. An existing compaction summary; the messages it covers are skipped.
void ApplyCompactionSummary(ContextWork& w) {
  if (!w.cfg.context || !w.cfg.context->compaction || !w.cfg.context->compaction->enabled) return;
  w.out.compaction = *w.cfg.context->compaction;
  const char* key = std::getenv("ANTHROPIC_API_KEY");
  stream::Compactor compactor(*w.cfg.context->compaction, w.out.budget, w.deps.db, key ? key : "");
  auto existing = compactor.GetExistingCompaction(w.in.thread_id);
  if (!existing.ok() || !existing->has_value() || (*existing)->summary.empty()) return;
  const auto& c = **existing;
  w.summary = c.summary;
  const int64_t n = c.messages_compacted;
  const size_t before = w.history.size();
  if (n > 0 && n < static_cast<int64_t>(before)) {
    std::vector<stream::Message> rest(w.history.begin() + n, w.history.end());
    w.history = stream::StripOrphanedToolResults(rest);
    log::Printf("📦 Loaded compaction summary ({} chars), skipped {} already-compacted messages ({} → {})",
                w.summary.size(), n, before, w.history.size());
  } else {
    log::Printf("📦 Loaded compaction summary ({} chars)", w.summary.size());
  }
}

// 3-4. Truncation, orphaned tool results.
void TruncateHistory(ContextWork& w) {
  if (w.cfg.context) {
    stream::ContextManager cm(w.cfg.context->max_messages, w.out.budget, w.cfg.context->keep_images);
    w.history = cm.TruncateMessages(std::move(w.history));
  }
  w.history = stream::StripOrphanedToolResults(std::move(w.history));
}

// 5. File references back to data.
void ExpandFileReferences(ContextWork& w) {
  std::shared_ptr<FileManager> fm = w.deps.file_manager ? w.deps.file_manager() : nullptr;
  if (!fm || !fm->IsEnabled()) return;
  log::Printf("📁 Expanding file references for {} messages", w.history.size());
  for (size_t m = 0; m < w.history.size(); ++m) ExpandMessageFiles(*fm, w.history[m], m);
}

// 6. Relevant memories in front of the last user text.
void InjectMemories(ContextWork& w) {
  w.memory = w.deps.memory_manager ? w.deps.memory_manager() : nullptr;
  // Memories hold what owners said: none reaches a guest's prompt.
  if (IsGuest(w.in.ctx)) return;
  if (!w.memory || !w.cfg.memory || !w.cfg.memory->enabled || w.history.empty()) return;
  const std::string query = MemoryQueryOf(w.history.back());
  if (!ShouldSearchMemory(query)) return;
  log::Printf("[Memory] Searching for relevant memories, query: {}, thread: {}", json::Quote(query, false),
              w.in.thread_id);
  auto found = w.memory->RetrieveRelevant(query, w.in.thread_id, w.cfg.memory->max_memories_per_query);
  if (!found.ok()) {
    log::Printf("[Memory] Failed to retrieve memories: {}", found.error().message());
    return;
  }
  if (found->empty()) {
    log::Print("[Memory] No relevant memories found for query");
    return;
  }
  log::Printf("[Memory] Found {} memories for query", found->size());
  for (size_t i = 0; i < found->size(); ++i) {
    const auto& mem = (*found)[i];
    log::Printf("[Memory] #{}: similarity={:.3f}, source={}, category={}, preview={}", i + 1, mem.similarity,
                mem.source, mem.category, json::Quote(TruncateForLog(mem.content, 100), false));
  }
  const std::string block = w.memory->FormatMemoryContext(*found);
  log::Printf("[Memory] Injecting {} memories into chat context", found->size());
  bool injected = false;
  for (auto it = w.history.rbegin(); it != w.history.rend(); ++it) {
    if (it->role != "user") continue;
    if (it->content.IsText()) {
      it->content = stream::MessageContent(block + "\n\n" + it->content.Text());
      injected = true;
    }
    break;
  }
  // Announced only when the block went into a message.
  if (injected) {
    auto ev = events::NewEvent(events::kCategoryMemory, events::kTypeMemoriesInjected, events::kLevelInfo);
    ev.thread_id = w.in.thread_id;
    ev.data["count"] = found->size();
    events::GetEventBus().Publish(std::move(ev));
  }
}

// 7. Peer agents, without the agent that calls.
void ListPeerAgents(ContextWork& w) {
  const bool injection = config::IsAgentInjectionEnabled(w.cfg.agents);
  std::shared_ptr<DiscoveryService> discovery = w.deps.discovery ? w.deps.discovery() : nullptr;
  const bool running = discovery && discovery->IsRunning();
  log::Printf("🤝 DEBUG injection check: injectionEnabled={}, discoveryService={}, discoveryRunning={}", injection,
              discovery ? fmt::format("{}", fmt::ptr(discovery.get())) : std::string("<nil>"), running);
  w.caller_id = w.in.request ? w.in.request->headers.Get("X-Agent-Caller-ID") : "";
  w.caller_name = w.in.request ? w.in.request->headers.Get("X-Agent-Caller-Name") : "";
  if (!injection || !running) {
    log::Printf("🤝 Agent injection skipped: enabled={}, discovery_running={}", injection, running);
    return;
  }
  w.peers = discovery->GetAgents();
  if (!w.caller_id.empty()) {
    const size_t before = w.peers.size();
    w.peers.erase(std::remove_if(w.peers.begin(), w.peers.end(),
                                 [&](const config::AgentInfo& a) { return a.id == w.caller_id; }),
                  w.peers.end());
    log::Printf("🤝 Agent injection: filtered caller {} ({}), {} -> {} agents", w.caller_name, w.caller_id, before,
                w.peers.size());
  }
  log::Printf("🤝 Agent injection: {} agents available for prompt", w.peers.size());
  for (const auto& a : w.peers) log::Printf("🤝 DEBUG   agent: id={}, name={}, url={}", a.id, a.name, a.url);
}

// 8. System value: the request's, with the summary, setup and skills.
void BuildSystemValue(ContextWork& w) {
  w.system = w.in.system ? *w.in.system : Json(nullptr);
  if (!w.summary.empty()) {
    const std::string section = "## Previous Conversation Context\n\n" + w.summary;
    if (w.system.is_string() && !w.system.get<std::string>().empty()) {
      w.system = w.system.get<std::string>() + "\n\n" + section;
    } else if (w.system.is_array()) {
      w.system.push_back(section);
    } else {
      w.system = section;
    }
  }
  if (w.cfg.setup_mode) {
    const std::string prefix = tools::GetSetupModeSystemPromptPrefix(w.cfg);
    w.system = w.system.is_string() ? Json(prefix + w.system.get<std::string>()) : Json(prefix);
    log::Print("🔧 Setup mode: Injected config into system prompt");
  }
  auto& skills_mgr = skills::GetManager();
  if (skills_mgr.IsEnabled() && skills_mgr.Count() > 0) {
    const std::string section = skills_mgr.BuildAllSkillsPrompt();
    w.system = w.system.is_string() ? Json(w.system.get<std::string>() + section) : Json(section);
    log::Printf("🎯 Skills: Injected {} skills into system prompt", skills_mgr.Count());
  }
}

// 9. System prompt as the first message. A guest's goes without the
// insights of past reflection sessions: they are memories too.
void BuildSystemPrompt(ContextWork& w) {
  const std::string insights = IsGuest(w.in.ctx) ? stream::BuildReflectionContext() : std::string();
  w.history = stream::PrepareMessagesWithFullConfig(std::move(w.history), w.cfg.name, w.cfg.description, w.cfg.mcp,
                                                    w.cfg.tasks, w.llm, w.cfg.scheduler,
                                                    w.system.is_null() ? nullptr : &w.system, w.peers);
  if (insights.empty()) return;
  if (std::string* text = w.SystemText()) {
    if (size_t at = text->find(insights); at != std::string::npos) text->erase(at, insights.size());
  }
}

// 10. Agent-to-agent note.
void AddCallerNote(ContextWork& w) {
  if (w.caller_id.empty()) return;
  std::string* text = w.SystemText();
  if (!text) return;
  const std::string label = w.caller_name.empty() ? w.caller_id : w.caller_name;
  *text += "\n\n[AGENT-TO-AGENT CALL] You are being called by agent \"" + label + "\" (ID: " + w.caller_id +
           "). No human user is present.\n"
           "- Respond directly to their request. Be concise and factual.\n"
           "- Do NOT call \"" +
           label +
           "\" back — they are waiting for YOUR response.\n"
           "- Do NOT ask clarifying questions. Use your best judgment.\n"
           "- You may call OTHER agents if needed, but never the caller.";
  log::Printf("🤝 Injected agent-to-agent context: caller={} ({})", label, w.caller_id);
}

// 11. Test-mode note.
void AddTestModeNote(ContextWork& w) {
  const bool* flag = w.in.ctx.Value(tools::kTestModeKey);
  if (!flag || !*flag) return;
  if (std::string* text = w.SystemText()) *text += std::string("\n\n") + kTestModeNote;
}

// 12. Memory extraction on leaving.
void DecideMemoryExtraction(ContextWork& w) {
  // Nothing is learnt from a guest's chat: it would reach every owner's prompt.
  w.out.extract_memories = w.memory && config::IsAutoExtractMemoriesEnabled(w.cfg.memory) &&
                           w.in.source != "reflection" && !w.cfg.test_mode && !IsGuest(w.in.ctx);
}

// 13.1. The configured registry tools.
void AddConfiguredTools(ContextWork& w) {
  if (w.llm.tools.empty()) return;
  w.defs = tools::GetToolsForNames(w.llm.tools);
  log::Printf("🔧 Tools configured: {}, resolved: {} tools", json::FormatListV(w.llm.tools), w.defs.size());
  for (const auto& d : w.defs) log::Printf("   - {}", d.name);
}

// 13.2. config_set in setup mode or for reflection.
void AddConfigSetTool(ContextWork& w) {
  auto config_set_def = [] {
    auto found = tools::GetToolsForNames({"config_set"});
    if (!found.empty()) return found[0];
    return tools::DefinitionOf(*tools::NewConfigSetTool());
  };
  if (w.cfg.setup_mode) {
    w.defs.push_back(config_set_def());
    log::Print("🔧 Setup mode: Added config tools (config_set)");
  } else if (w.in.source == "reflection") {
    w.defs.push_back(config_set_def());
    log::Print("🪞 Reflection mode: Added config_set tool for self-modification");
  }
}

// 13.3. Operator-session tools.
void AddOperatorTools(ContextWork& w) {
  if (!w.cfg.operator_ || !w.cfg.operator_->enabled) return;
  int added = 0;
  const std::vector<tools::ToolDefinition> present = w.defs;
  for (const char* name : kOperatorSessionTools) {
    if (HasTool(present, name)) continue;
    auto tool = tools::GetTool(name);
    if (!tool.ok()) continue;
    w.defs.push_back(tools::DefinitionOf(**tool));
    ++added;
  }
  if (added > 0) log::Printf("🖥️ Operator mode: Added {} session tools", added);
}

// 13.4. recall, whenever the registry has it.
void AddRecallTool(ContextWork& w) {
  if (HasTool(w.defs, "recall")) return;
  if (auto tool = tools::GetTool("recall"); tool.ok()) {
    w.defs.push_back(tools::DefinitionOf(**tool));
    log::Print("🔍 Recall tool auto-added");
  }
}

// 13.5. Enabled MCP tools, and those that enabled skills name.
void AddMCPTools(ContextWork& w) {
  const config::AgentConfig cfg = config::GetConfig().Get();  // read again
  if (!cfg.mcp || !cfg.mcp->enabled) return;
  std::vector<MCPToolInfo> mcp = w.deps.mcp_tools ? w.deps.mcp_tools(*cfg.mcp) : std::vector<MCPToolInfo>{};
  log::Printf("🔧 MCP tools enabled: {} (external)", mcp.size());
  std::set<std::string> mcp_names;
  for (const auto& t : mcp) {
    log::Printf("   - {} ({})", t.name, t.server_name);
    w.defs.push_back(t.definition);
    mcp_names.insert(t.definition.name);
  }
  auto& skills_mgr = skills::GetManager();
  if (!skills_mgr.IsEnabled() || skills_mgr.Count() == 0) return;
  std::vector<std::string> wanted;
  for (const auto& s : skills_mgr.GetAll()) {
    for (const auto& n : s.tools) {
      if (std::find(wanted.begin(), wanted.end(), n) == wanted.end()) wanted.push_back(n);
    }
  }
  std::vector<std::string> extra;
  for (const auto& n : wanted) {
    if (!mcp_names.count(n)) extra.push_back(n);
  }
  if (extra.empty() || !w.deps.mcp_tools) return;
  config::MCPConfig widened = *cfg.mcp;
  widened.tools.insert(widened.tools.end(), extra.begin(), extra.end());
  for (const auto& t : w.deps.mcp_tools(widened)) {
    if (mcp_names.count(t.definition.name)) continue;
    w.defs.push_back(t.definition);
    mcp_names.insert(t.definition.name);
  }
  log::Printf("🎯 Skills: Auto-enabled {} additional MCP tools: {}", extra.size(), json::FormatListV(extra));
}

// A guest's chat keeps only the tools of kGuestTools.
void WithholdFromGuests(ContextWork& w) {
  if (!IsGuest(w.in.ctx)) return;
  const size_t before = w.defs.size();
  std::erase_if(w.defs, [](const tools::ToolDefinition& d) { return !OfferedToGuests(d.name); });
  log::Printf("🔒 Guest request: {} of {} tools offered", w.defs.size(), before);
}

// 13.6-7. The tools offered: all of them, or in on-demand mode those loaded
// for the message, with a manifest of all in the system prompt.
void OfferTools(ContextWork& w) {
  log::Printf("🔧 Total tools available: {}", w.defs.size());
  for (const auto& d : w.defs) w.out.callable_tools.push_back(d.name);
  if (!w.llm.tool_loading || w.llm.tool_loading->mode != "on_demand") {
    log::Printf("🔧 Full mode: loading all {} tools", w.defs.size());
    w.out.tools = std::move(w.defs);
    return;
  }
  log::Printf("🔧 On-demand mode: strategy={}, message={}", w.llm.tool_loading->strategy,
              json::Quote(w.in.message_text, false));
  w.out.tools = tools::LoadToolsForMessage(w.in.message_text, w.defs);
  log::Printf("🔧 Tools after filtering: {} (from {})", w.out.tools.size(), w.defs.size());
  for (const auto& d : w.out.tools) log::Printf("   - {}", d.name);
  const std::string manifest = tools::GenerateToolManifest(w.defs);
  if (manifest.empty()) return;
  if (!w.history.empty() && w.history[0].content.IsText()) {
    w.history[0].content.Text() +=
        "\n\n## Available Tools\nYou have access to these tools. Only the most relevant ones are loaded for this "
        "request, but you can request others by name:\n" +
        manifest;
  }
  log::Printf("🔧 Injecting tool manifest into system prompt ({} tools)", w.defs.size());
}

}  // namespace

PreparedContext PrepareChatContext(const ContextInputs& in, std::vector<stream::Message> history) {
  ContextWork w(in, std::move(history));
  FixBudget(w);
  ApplyCompactionSummary(w);
  TruncateHistory(w);
  ExpandFileReferences(w);
  InjectMemories(w);
  ListPeerAgents(w);
  BuildSystemValue(w);
  BuildSystemPrompt(w);
  AddCallerNote(w);
  AddTestModeNote(w);
  DecideMemoryExtraction(w);
  AddConfiguredTools(w);
  AddConfigSetTool(w);
  AddOperatorTools(w);
  AddRecallTool(w);
  AddMCPTools(w);
  WithholdFromGuests(w);
  OfferTools(w);
  w.out.messages = std::move(w.history);
  return std::move(w.out);
}

}  // namespace tolvex::chat
