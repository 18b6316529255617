#include "chat/context.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/log.h"
#include "chat/files.h"
#include "chat/handler.h"
#include "chat/request.h"
#include "stream/compaction.h"
#include "stream/context_manager.h"
#include "stream/prompt.h"
#include "tools/config_tool.h"
#include "tools/loader.h"

namespace tolvex::chat {

using json::Json;

namespace {

// Stored file references of one message back to data, each preceded by a
// note naming the stored file (the model can use the id with the file tools).
void ExpandMessageFiles(services::FileStore& fm, stream::Message& msg, size_t m) {
  std::vector<stream::ContentBlock> collected;
  const bool typed = msg.content.IsBlocks();
  if (typed) {
    const auto& blocks = msg.content.Blocks();
    log::Printf("📁 Message {} has {} typed content blocks", m, blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      stream::ContentBlock fb = blocks[i];
      if (fb.source) {
        log::Printf("📁 Message {} Block {}: type={}, sourceType={}, fileID={}, URL={}", m, i, fb.type, fb.source->type,
                    fb.source->file_id, fb.source->url);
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
      note.text = "[Uploaded file stored in filesystem]\n- File ID: " + it->second.file_id +
                  "\n- Type: " + it->second.media_type;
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

// Context preparation of one request, as its steps fill it in.
struct ContextWork {
  ContextWork(const ContextInputs& i, std::vector<stream::Message> h)
      : in(i),
        deps(*i.deps),
        added(i.contribution ? *i.contribution : kNothingAdded),
        llm(*i.llm),
        cfg(config::GetConfig().Get()),
        history(std::move(h)) {}

  static inline const services::ChatContribution kNothingAdded{};

  const ContextInputs& in;
  const ChatDeps& deps;
  const services::ChatContribution& added;  // the capabilities' steps
  const config::LLMConfig& llm;
  const config::AgentConfig cfg;
  std::vector<stream::Message> history;     // becomes the model's messages
  std::string summary;                      // the stored compaction summary
  stream::PromptParts parts;                // the capabilities' sections
  Json system;                              // the system value
  std::vector<tools::ToolDefinition> defs;  // the whole tool set
  PreparedContext out;

  // The system prompt's text (the first message), when it is text.
  std::string* SystemText() {
    if (history.empty() || history[0].role != "system" || !history[0].content.IsText()) return nullptr;
    return &history[0].content.Text();
  }
};

// The budget: the configured maximum, else 80 % of the model's window.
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

// An existing compaction summary goes into the system value; the messages it
// covers are not sent again.
void ApplyCompactionSummary(ContextWork& w) {
  if (!w.cfg.context || !w.cfg.context->compaction || !w.cfg.context->compaction->enabled) return;
  w.out.compaction = *w.cfg.context->compaction;
  stream::Compactor compactor(*w.cfg.context->compaction, w.out.budget, w.deps.db);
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

// Truncation to the budget, then tool results whose call was cut away are
// dropped (a provider refuses a result without its call).
void TruncateHistory(ContextWork& w) {
  if (w.cfg.context) {
    stream::ContextManager cm(w.cfg.context->max_messages, w.out.budget, w.cfg.context->keep_images);
    w.history = cm.TruncateMessages(std::move(w.history));
  }
  w.history = stream::StripOrphanedToolResults(std::move(w.history));
}

// File references back to data: the model reads the stored files.
void ExpandFileReferences(ContextWork& w) {
  std::shared_ptr<services::FileStore> fm = w.added.file_store ? w.added.file_store() : nullptr;
  if (!fm || !fm->IsEnabled()) return;
  log::Printf("📁 Expanding file references for {} messages", w.history.size());
  for (size_t m = 0; m < w.history.size(); ++m) ExpandMessageFiles(*fm, w.history[m], m);
}

// What the capabilities put into the history (memories in front of the last
// user text), and the work they start on leaving.
void RunHistorySteps(ContextWork& w) {
  services::ChatHistory h{w.in.ctx, w.in.thread_id, w.cfg, w.in.source, w.history, w.out.follow_ups};
  for (const auto& step : w.added.history) step(h);
}

// The system value: the request's, with the compaction summary.
void BuildSystemValue(ContextWork& w) {
  w.system = w.in.system ? *w.in.system : Json(nullptr);
  if (w.summary.empty()) return;
  const std::string section = "## Previous Conversation Context\n\n" + w.summary;
  if (w.system.is_string() && !w.system.get<std::string>().empty()) {
    w.system = w.system.get<std::string>() + "\n\n" + section;
  } else if (w.system.is_array()) {
    w.system.push_back(section);
  } else {
    w.system = section;
  }
}

// The texts of the capabilities' sections at `places`, each written for this
// caller (a guest is given only those meant for guests), in the order of
// PromptPlace, those of one place in the order they were added.
std::vector<std::pair<services::PromptPlace, std::string>> WriteSectionsAt(
    ContextWork& w, const std::function<bool(services::PromptPlace)>& places) {
  const bool guest = IsGuest(w.in.ctx);
  // A guest is offered the tools its request keeps (the tool set is built
  // before the sections) and any registered tool declared for guests.
  auto offered = [guest, &defs = w.defs](std::string_view name) {
    if (!guest || tools::DefaultRegistry().OfferedToGuests(name)) return true;
    return std::any_of(defs.begin(), defs.end(), [&](const tools::ToolDefinition& d) { return d.name == name; });
  };
  services::PromptReader reader{w.in.ctx, w.cfg, guest, offered};
  std::vector<std::pair<services::PromptPlace, std::string>> texts;
  for (const auto& section : w.added.sections) {
    if (!places(section.place)) continue;
    if (guest && !section.for_guests) continue;
    if (!section.write) continue;
    std::string text = section.write(reader);
    if (!text.empty()) texts.emplace_back(section.place, std::move(text));
  }
  std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return texts;
}

// The sections that go into the prompt as it is built: to their places, and
// those of the additional context into the system value.
void WriteSections(ContextWork& w) {
  auto texts = WriteSectionsAt(w, [](services::PromptPlace p) { return p != services::PromptPlace::kAfterPrompt; });
  using P = services::PromptPlace;
  for (auto& [place, text] : texts) {
    if (place <= P::kIdentityNote) {  // the identity, up to its closing note
      w.parts.identity += text;
    } else if (place <= P::kInsights) {  // the sections after the identity
      w.parts.sections += text;
    } else if (place == P::kBeforeContext) {
      w.system = w.system.is_string() ? Json(text + w.system.get<std::string>()) : Json(text);
    } else if (place == P::kAfterContext) {
      w.system = w.system.is_string() ? Json(w.system.get<std::string>() + text) : Json(text);
    }
  }
}

// The system prompt as the first message.
void BuildSystemPrompt(ContextWork& w) {
  w.history = stream::PrepareMessagesWithPrompt(std::move(w.history), w.cfg.name, w.cfg.description, w.llm, w.parts,
                                                w.system.is_null() ? nullptr : &w.system);
}

// The sections that close the finished prompt (a note to a peer agent that
// calls), written now: only a prompt that is a text takes them.
void AddClosingSections(ContextWork& w) {
  if (!w.SystemText()) return;
  auto texts = WriteSectionsAt(w, [](services::PromptPlace p) { return p == services::PromptPlace::kAfterPrompt; });
  for (auto& [place, text] : texts) *w.SystemText() += text;
}

// A request in test mode: the model is told of it (stream/prompt.h).
void AddTestModeNote(ContextWork& w) {
  const bool* flag = w.in.ctx.Value(tools::kTestModeKey);
  if (!flag || !*flag) return;
  if (std::string* text = w.SystemText()) *text += std::string("\n\n") + stream::kRequestTestModeNote;
}

// The registry tools the configuration names.
void AddConfiguredTools(ContextWork& w) {
  if (w.llm.tools.empty()) return;
  w.defs = tools::GetToolsForNames(w.llm.tools);
  log::Printf("🔧 Tools configured: {}, resolved: {} tools", json::FormatListV(w.llm.tools), w.defs.size());
  for (const auto& d : w.defs) log::Printf("   - {}", d.name);
}

// config_set in setup mode (the agent then edits its own configuration);
// added without looking whether the list has it. A capability may offer it
// to a source of its own when setup mode is off.
void AddConfigSetTool(ContextWork& w) {
  if (!w.cfg.setup_mode) return;
  w.defs.push_back(tools::ConfigSetDefinition());
  log::Print("🔧 Setup mode: Added config tools (config_set)");
}

// The capabilities' tools, group by group (services/chat.h: a switched-on
// capability's own tools, tools every chat has, tools of outside servers).
void AddContributedTools(ContextWork& w) {
  services::ChatTools t{w.in.ctx, w.cfg, w.in.source, w.defs, w.added.wanted_external};
  for (auto group :
       {services::ToolGroup::kCapability, services::ToolGroup::kStanding, services::ToolGroup::kExternal}) {
    for (const auto& [g, step] : w.added.tools) {
      if (g == group) step(t);
    }
  }
}

// A guest's chat keeps only the tools their owners offer to guests (the
// registry's tools say so themselves, Tool::OfferedToGuests; a capability
// says so of a definition it makes): every other tool is withheld, whatever
// the configuration offers.
void WithholdFromGuests(ContextWork& w) {
  if (!IsGuest(w.in.ctx)) return;
  const size_t before = w.defs.size();
  std::erase_if(w.defs, [](const tools::ToolDefinition& d) { return !d.for_guests; });
  log::Printf("🔒 Guest request: {} of {} tools offered", w.defs.size(), before);
}

// The tools offered: all of them, or in on-demand mode those loaded for the
// message, with a manifest of all in the system prompt (the model can ask
// for the others by name).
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
  RunHistorySteps(w);
  // The tool set first: the sections are written for what the caller is
  // offered.
  AddConfiguredTools(w);
  AddConfigSetTool(w);
  AddContributedTools(w);
  WithholdFromGuests(w);
  BuildSystemValue(w);
  WriteSections(w);
  BuildSystemPrompt(w);
  AddClosingSections(w);
  AddTestModeNote(w);
  OfferTools(w);
  w.out.messages = std::move(w.history);
  return std::move(w.out);
}

}  // namespace tolvex::chat
