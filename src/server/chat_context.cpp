/*
 * Turns a thread's stored history and the settings into the messages and tool list for one model
 * call. The history passes through the numbered steps in turn: it is shortened, its file
 * references are expanded, memories are added, and then the system message is put together. Later
 * steps append their notes to that message, so they must run after step 9. The tool set is
 * gathered last, since on-demand loading may also write a manifest into the first message.
 * Failures to expand files or fetch memories are logged and the preparation goes on.
 */
#include "server/chat_context.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "events/event.h"
#include "platform/json.h"
#include "platform/log.h"
#include "server/chat_files.h"
#include "server/chat_handler.h"
#include "server/chat_request.h"
#include "skills/skills.h"
#include "stream/compaction.h"
#include "stream/context_manager.h"
#include "stream/prompt.h"
#include "tools/config_tool.h"
#include "tools/loader.h"

namespace tolvex::server {

using json::Json;

const char* const kTestModeNote =
    "[TEST MODE ACTIVE] You are in test mode. All tool calls return simulated results and take no real "
    "actions. The only exception is agent-to-agent calls (call_agent, delegate_task) which execute for real. "
    "Do not rely on tool results reflecting real state. Focus on demonstrating your reasoning and tool usage flow.";

namespace {

// Looked up by name in step 13; a name that is not registered is passed over.
const char* const kOperatorSessionTools[] = {"create_operator_session", "connect_operator_session",
                                             "list_operator_sessions", "close_operator_session",
                                             "high_quality_screenshot"};

bool HasTool(const std::vector<tools::ToolDefinition>& defs, std::string_view name) {
  return std::any_of(defs.begin(), defs.end(), [&](const tools::ToolDefinition& d) { return d.name == name; });
}

// Step 5: stored file references of one message back to data, each preceded
// by a note naming the stored file.
void ExpandMessageFiles(FileManager& fm, stream::Message& msg, size_t m) {
  // Both content forms are brought into one list of blocks. Plain text content matches neither
  // branch, leaves the list empty and so returns with the message untouched.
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
      // List entries that are not objects or cannot be decoded are left out of the rebuilt
      // message.
      if (!e.is_object()) continue;
      auto b = stream::DecodeContentBlock(e);
      if (!b.ok()) continue;
      stream::ContentBlock fb = std::move(*b);
      // An object under "input" is taken from the raw JSON and replaces whatever the decoder put
      // there.
      if (auto it = e.find("input"); it != e.end() && it->is_object()) fb.input = stream::MakeJson(*it);
      collected.push_back(std::move(fb));
    }
  }
  if (collected.empty()) return;

  struct FileNote {
    std::string file_id, url, media_type;
  };
  // Keyed by position in the collected list and filled before the expansion, so the notes do not
  // depend on what an expanded block still says about its file. This relies on the expansion
  // keeping the number and order of blocks.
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
    // The message keeps its original content, file references included.
    return;
  }
  std::vector<stream::ContentBlock> out;
  for (size_t p = 0; p < expanded->size(); ++p) {
    // The note goes in front of its block: for blocks [text, file] the result is [text, note,
    // file]. The output positions therefore shift, while p keeps counting the expanded blocks.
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
    // Typed messages take the tool input, content and thought signature from the original block at
    // the same position. The message must keep its old content until this loop ends, which is why
    // the new list is assigned afterwards.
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

// Counts bytes: with n = 100, a 250-byte text gives 103 bytes with the dots, and a 100-byte text
// is returned whole.
std::string TruncateForLog(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  return s.substr(0, n) + "...";
}

}  // namespace

PreparedContext PrepareChatContext(const ContextInputs& in, std::vector<stream::Message> history) {
  // The dependencies and the model settings must be given, as they are used without a check; the
  // request and the system value may be null.
  const ChatDeps& deps = *in.deps;
  const config::LLMConfig& llm = *in.llm;
  // A copy, so a configuration change during the preparation does not affect the steps that use
  // it. Tool names and the loading mode come from the caller's model settings instead.
  const config::AgentConfig cfg = config::GetConfig().Get();
  PreparedContext out;

  // 1. Budget.
  int64_t budget = 0;
  // A limit of 0 means it is derived from the configured model: a window of 200000 tokens gives
  // 160000. The remaining fifth leaves room beyond the history.
  if (cfg.context && cfg.context->max_tokens != 0) {
    budget = cfg.context->max_tokens;
  } else {
    const int64_t window = config::GetModelContextWindow(cfg.llm.provider, cfg.llm.model);
    budget = static_cast<int64_t>(static_cast<double>(window) * 0.8);
    log::Printf("📊 Auto-derived context budget: {} tokens (80% of {} for {}/{})", budget, window, cfg.llm.provider,
                cfg.llm.model);
  }
  out.budget = budget;

  // 2. Compaction summary.
  std::string summary;
  if (cfg.context && cfg.context->compaction && cfg.context->compaction->enabled) {
    // Handed back even when no summary is stored yet.
    out.compaction = *cfg.context->compaction;
    const char* key = std::getenv("ANTHROPIC_API_KEY");
    // An unset variable gives a null pointer, which must not be made into a string, hence the
    // fallback to an empty key.
    stream::Compactor compactor(*cfg.context->compaction, budget, deps.db, key ? key : "");
    auto existing = compactor.GetExistingCompaction(in.thread_id);
    if (existing.ok() && existing->has_value() && !(*existing)->summary.empty()) {
      const auto& c = **existing;
      summary = c.summary;
      const int64_t n = c.messages_compacted;
      const size_t before = history.size();
      // The count refers to the oldest messages, so the history must start where the thread
      // starts. With 30 messages and 20 compacted, the last 10 remain. A count that covers the
      // whole history removes nothing, so the new message is not lost; the summary is used either
      // way.
      if (n > 0 && n < static_cast<int64_t>(before)) {
        std::vector<stream::Message> rest(history.begin() + n, history.end());
        // The cut may fall between a tool call and its result, and a result without its call has
        // to go.
        history = stream::StripOrphanedToolResults(rest);
        log::Printf("📦 Loaded compaction summary ({} chars), skipped {} already-compacted messages ({} → {})",
                    summary.size(), n, before, history.size());
      } else {
        log::Printf("📦 Loaded compaction summary ({} chars)", summary.size());
      }
    }
  }

  // 3-4. Truncation, orphaned tool results.
  if (cfg.context) {
    stream::ContextManager cm(cfg.context->max_messages, budget, cfg.context->keep_images);
    history = cm.TruncateMessages(history);
  }
  // Runs again because the truncation can separate calls from results too, and also when there are
  // no context settings.
  history = stream::StripOrphanedToolResults(history);

  // 5. File references.
  std::shared_ptr<FileManager> fm = deps.file_manager ? deps.file_manager() : nullptr;
  // Comes after the truncation, so files of dropped messages are not loaded. The getter may be
  // unset or return null, and then the references stay as they are.
  if (fm && fm->IsEnabled()) {
    log::Printf("📁 Expanding file references for {} messages", history.size());
    for (size_t m = 0; m < history.size(); ++m) ExpandMessageFiles(*fm, history[m], m);
  }

  // 6. Memories.
  std::shared_ptr<MemoryManager> mm = deps.memory_manager ? deps.memory_manager() : nullptr;
  if (mm && cfg.memory && cfg.memory->enabled && !history.empty()) {
    // The query is taken from the last message, whatever its role.
    const std::string query = MemoryQueryOf(history.back());
    if (ShouldSearchMemory(query)) {
      log::Printf("[Memory] Searching for relevant memories, query: {}, thread: {}", json::Quote(query, false),
                  in.thread_id);
      auto found = mm->RetrieveRelevant(query, in.thread_id, cfg.memory->max_memories_per_query);
      if (!found.ok()) {
        log::Printf("[Memory] Failed to retrieve memories: {}", found.error().message());
      } else if (found->empty()) {
        log::Print("[Memory] No relevant memories found for query");
      } else {
        log::Printf("[Memory] Found {} memories for query", found->size());
        for (size_t i = 0; i < found->size(); ++i) {
          const auto& mem = (*found)[i];
          log::Printf("[Memory] #{}: similarity={:.3f}, source={}, category={}, preview={}", i + 1, mem.similarity,
                      mem.source, mem.category, json::Quote(TruncateForLog(mem.content, 100), false));
        }
        const std::string block = mm->FormatMemoryContext(*found);
        log::Printf("[Memory] Injecting {} memories into chat context", found->size());
        // Walks back to the latest user message and puts the memories in front of its text. The
        // search ends there even if that message holds blocks and is left unchanged; an older one
        // is not tried.
        for (auto it = history.rbegin(); it != history.rend(); ++it) {
          if (it->role != "user") continue;
          if (it->content.IsText()) it->content = stream::MessageContent(block + "\n\n" + it->content.Text());
          break;
        }
        auto ev = events::NewEvent(events::kCategoryMemory, events::kTypeMemoriesInjected, events::kLevelInfo);
        ev.thread_id = in.thread_id;
        ev.data["count"] = found->size();
        events::GetEventBus().Publish(std::move(ev));
      }
    }
  }

  // 7. Peer agents.
  std::vector<config::AgentInfo> peers;
  const bool injection = config::IsAgentInjectionEnabled(cfg.agents);
  std::shared_ptr<DiscoveryService> discovery = deps.discovery ? deps.discovery() : nullptr;
  const bool running = discovery && discovery->IsRunning();
  log::Printf("🤝 DEBUG injection check: injectionEnabled={}, discoveryService={}, discoveryRunning={}", injection,
              discovery ? fmt::format("{}", fmt::ptr(discovery.get())) : std::string("<nil>"), running);
  // Without a request both are empty, which means that no agent is calling.
  const std::string caller_id = in.request ? in.request->headers.Get("X-Agent-Caller-ID") : "";
  const std::string caller_name = in.request ? in.request->headers.Get("X-Agent-Caller-Name") : "";
  if (injection && running) {
    peers = discovery->GetAgents();
    // The caller is taken out by ID, so the prompt does not offer it as an agent to call while it
    // waits for this answer.
    if (!caller_id.empty()) {
      const size_t before = peers.size();
      peers.erase(std::remove_if(peers.begin(), peers.end(),
                                 [&](const config::AgentInfo& a) { return a.id == caller_id; }),
                  peers.end());
      log::Printf("🤝 Agent injection: filtered caller {} ({}), {} -> {} agents", caller_name, caller_id, before,
                  peers.size());
    }
    log::Printf("🤝 Agent injection: {} agents available for prompt", peers.size());
    for (const auto& a : peers) log::Printf("🤝 DEBUG   agent: id={}, name={}, url={}", a.id, a.name, a.url);
  } else {
    log::Printf("🤝 Agent injection skipped: enabled={}, discovery_running={}", injection, running);
  }

  // 8. System value.
  Json system = in.system ? *in.system : Json(nullptr);
  if (!summary.empty()) {
    const std::string section = "## Previous Conversation Context\n\n" + summary;
    // A non-empty string is joined to the summary by a blank line and an array gets it as one more
    // element; null or an empty string is replaced by it.
    if (system.is_string() && !system.get<std::string>().empty()) {
      system = system.get<std::string>() + "\n\n" + section;
    } else if (system.is_array()) {
      system.push_back(section);
    } else {
      system = section;
    }
  }
  if (cfg.setup_mode) {
    const std::string prefix = tools::GetSetupModeSystemPromptPrefix(cfg);
    system = system.is_string() ? Json(prefix + system.get<std::string>()) : Json(prefix);
    log::Print("🔧 Setup mode: Injected config into system prompt");
  }
  auto& skills_mgr = skills::GetManager();
  if (skills_mgr.IsEnabled() && skills_mgr.Count() > 0) {
    const std::string section = skills_mgr.BuildAllSkillsPrompt();
    // Joined without a separator, so any break before the section has to come from the section
    // itself.
    system = system.is_string() ? Json(system.get<std::string>() + section) : Json(section);
    log::Printf("🎯 Skills: Injected {} skills into system prompt", skills_mgr.Count());
  }

  // 9. System prompt.
  history = stream::PrepareMessagesWithFullConfig(std::move(history), cfg.name, cfg.description, cfg.mcp, cfg.tasks,
                                                  llm, cfg.scheduler, system.is_null() ? nullptr : &system, peers);
  // Finds the text afresh on each call and gives null when the first message is not a system
  // message with plain text; the notes below are then left out.
  auto system_text = [&]() -> std::string* {
    if (history.empty() || history[0].role != "system" || !history[0].content.IsText()) return nullptr;
    return &history[0].content.Text();
  };

  // 10. Agent-to-agent note.
  if (!caller_id.empty()) {
    if (std::string* text = system_text()) {
      // The ID stands in when the caller sent no name.
      const std::string label = caller_name.empty() ? caller_id : caller_name;
      *text += "\n\n[AGENT-TO-AGENT CALL] You are being called by agent \"" + label + "\" (ID: " + caller_id +
               "). No human user is present.\n"
               "- Respond directly to their request. Be concise and factual.\n"
               "- Do NOT call \"" +
               label +
               "\" back — they are waiting for YOUR response.\n"
               "- Do NOT ask clarifying questions. Use your best judgment.\n"
               "- You may call OTHER agents if needed, but never the caller.";
      log::Printf("🤝 Injected agent-to-agent context: caller={} ({})", label, caller_id);
    }
  }

  // 11. Test-mode note.
  const bool* flag = in.ctx.Value(tools::kTestModeKey);
  // The key may be absent from the context, which gives null, or be present and false; the note
  // needs a true value.
  if (flag && *flag) {
    if (std::string* text = system_text()) *text += std::string("\n\n") + kTestModeNote;
  }

  // 12. Memory extraction on leaving.
  out.extract_memories = mm && config::IsAutoExtractMemoriesEnabled(cfg.memory) && in.source != "reflection" &&
                         !cfg.test_mode;

  // 13. Tool set.
  std::vector<tools::ToolDefinition> defs;
  if (!llm.tools.empty()) {
    defs = tools::GetToolsForNames(llm.tools);
    log::Printf("🔧 Tools configured: {}, resolved: {} tools", json::FormatListV(llm.tools), defs.size());
    for (const auto& d : defs) log::Printf("   - {}", d.name);
  }
  // Falls back to a newly built tool when the registry has none, so that the settings can be
  // changed even where config_set was not registered.
  auto config_set_def = [] {
    auto found = tools::GetToolsForNames({"config_set"});
    if (!found.empty()) return found[0];
    return tools::DefinitionOf(*tools::NewConfigSetTool());
  };
  if (cfg.setup_mode) {
    defs.push_back(config_set_def());
    log::Print("🔧 Setup mode: Added config tools (config_set)");
  } else if (in.source == "reflection") {
    defs.push_back(config_set_def());
    log::Print("🪞 Reflection mode: Added config_set tool for self-modification");
  }
  if (cfg.operator_ && cfg.operator_->enabled) {
    int added = 0;
    // Compared against the list as it stood before the loop, which is enough because the five
    // names differ from one another.
    std::vector<tools::ToolDefinition> present = defs;
    for (const char* name : kOperatorSessionTools) {
      if (HasTool(present, name)) continue;
      auto tool = tools::GetTool(name);
      if (!tool.ok()) continue;
      defs.push_back(tools::DefinitionOf(**tool));
      ++added;
    }
    if (added > 0) log::Printf("🖥️ Operator mode: Added {} session tools", added);
  }
  // Offered even when the model settings do not name it, provided that it is registered.
  if (!HasTool(defs, "recall")) {
    if (auto tool = tools::GetTool("recall"); tool.ok()) {
      defs.push_back(tools::DefinitionOf(**tool));
      log::Print("🔍 Recall tool auto-added");
    }
  }
  // Read again, so the MCP part follows the settings as they are now and not the copy made at the
  // start.
  const config::AgentConfig cfg2 = config::GetConfig().Get();
  if (cfg2.mcp && cfg2.mcp->enabled) {
    std::vector<MCPToolInfo> mcp = deps.mcp_tools ? deps.mcp_tools(*cfg2.mcp) : std::vector<MCPToolInfo>{};
    log::Printf("🔧 MCP tools enabled: {} (external)", mcp.size());
    std::set<std::string> mcp_names;
    for (const auto& t : mcp) {
      log::Printf("   - {} ({})", t.name, t.server_name);
      defs.push_back(t.definition);
      // Holds the names under which the model sees the tools; the skills' tool names are compared
      // with these.
      mcp_names.insert(t.definition.name);
    }
    if (skills_mgr.IsEnabled() && skills_mgr.Count() > 0) {
      std::vector<std::string> wanted;
      for (const auto& s : skills_mgr.GetAll()) {
        for (const auto& n : s.tools) {
          // Several skills may name the same tool; it is kept once, at its first mention.
          if (std::find(wanted.begin(), wanted.end(), n) == wanted.end()) wanted.push_back(n);
        }
      }
      std::vector<std::string> extra;
      for (const auto& n : wanted) {
        if (!mcp_names.count(n)) extra.push_back(n);
      }
      if (!extra.empty() && deps.mcp_tools) {
        // Widens a copy, so the extra names apply to this call only and the shared settings stay
        // unchanged.
        config::MCPConfig widened = *cfg2.mcp;
        widened.tools.insert(widened.tools.end(), extra.begin(), extra.end());
        for (const auto& t : deps.mcp_tools(widened)) {
          // The second listing may repeat tools from the first. If the first gave a and b and the
          // skills want b and c, only c is extra; should the second give a, b and c, only c is
          // added.
          if (mcp_names.count(t.definition.name)) continue;
          defs.push_back(t.definition);
          mcp_names.insert(t.definition.name);
        }
        log::Printf("🎯 Skills: Auto-enabled {} additional MCP tools: {}", extra.size(), json::FormatListV(extra));
      }
    }
  }
  log::Printf("🔧 Total tools available: {}", defs.size());
  if (llm.tool_loading && llm.tool_loading->mode == "on_demand") {
    log::Printf("🔧 On-demand mode: strategy={}, message={}", llm.tool_loading->strategy,
                json::Quote(in.message_text, false));
    out.tools = tools::LoadToolsForMessage(in.message_text, defs);
    log::Printf("🔧 Tools after filtering: {} (from {})", out.tools.size(), defs.size());
    for (const auto& d : out.tools) log::Printf("   - {}", d.name);
    // Made from the full set and not the filtered one, so the model also learns the names of the
    // tools that were not loaded and can ask for them.
    const std::string manifest = tools::GenerateToolManifest(defs);
    if (!manifest.empty()) {
      if (!history.empty() && history[0].content.IsText()) {
        history[0].content.Text() +=
            "\n\n## Available Tools\nYou have access to these tools. Only the most relevant ones are loaded for "
            "this request, but you can request others by name:\n" +
            manifest;
      }
      log::Printf("🔧 Injecting tool manifest into system prompt ({} tools)", defs.size());
    }
  } else {
    log::Printf("🔧 Full mode: loading all {} tools", defs.size());
    out.tools = std::move(defs);
  }
  out.messages = std::move(history);
  return out;
}

}  // namespace tolvex::server
