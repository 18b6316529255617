#include "memory/chat.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "events/event.h"
#include "memory/section/section.h"
#include "platform/db_rest.h"
#include "platform/json.h"
#include "platform/log.h"
#include "services/services.h"
#include "services/threads/store.h"
#include "tools/tool.h"

namespace tolvex::memory {

using json::Json;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsWordChar(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

std::string TruncateForLog(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  return s.substr(0, n) + "...";
}

// Puts the block in front of the last user message when that one is a text;
// answers whether it did.
bool PutInFrontOfLastUserText(std::vector<stream::Message>& messages, const std::string& block) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    if (!it->content.IsText()) return false;
    it->content = stream::MessageContent(block + "\n\n" + it->content.Text());
    return true;
  }
  return false;
}

// Relevant memories in front of the last user text. Memories hold what
// owners said: none reaches a guest's prompt.
void InjectMemories(services::ChatHistory& h, services::MemoryManager& memory) {
  if (IsGuest(h.ctx)) return;
  if (!h.cfg.section<memory::MemoryConfig>() || !h.cfg.section<memory::MemoryConfig>()->enabled || h.messages.empty())
    return;
  const std::string query = MemoryQueryOf(h.messages.back());
  if (!ShouldSearchMemory(query)) return;
  log::Printf("[Memory] Searching for relevant memories, query: {}, thread: {}", json::Quote(query, false),
              h.thread_id);
  auto found =
      memory.RetrieveRelevant(query, h.thread_id, h.cfg.section<memory::MemoryConfig>()->max_memories_per_query);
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
  const std::string block = memory.FormatMemoryContext(*found);
  log::Printf("[Memory] Injecting {} memories into chat context", found->size());
  // Announced only when the block went into a message.
  if (!PutInFrontOfLastUserText(h.messages, block)) return;
  auto ev = events::NewEvent(events::kCategoryMemory, events::kTypeMemoriesInjected, events::kLevelInfo);
  ev.thread_id = h.thread_id;
  ev.data["count"] = found->size();
  events::GetEventBus().Publish(std::move(ev));
}

// The text of the last user message of the history ("" when it has none):
// a text, or the text blocks of a list joined by line breaks.
std::string LastUserText(const std::vector<stream::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    if (it->content.IsText()) return it->content.Text();
    std::string text;
    auto add = [&](const std::string& t) {
      if (t.empty()) return;
      if (!text.empty()) text += "\n";
      text += t;
    };
    if (it->content.IsBlocks()) {
      for (const auto& b : it->content.Blocks()) {
        if (b.type == "text") add(b.text);
      }
    } else if (it->content.IsGenericList()) {
      for (const auto& e : it->content.GenericValue()) {
        if (e.is_object() && json::GetString(e, "type") == "text") add(json::GetString(e, "text"));
      }
    }
    return text;
  }
  return "";
}

// Whether a guest started the thread (a thread that cannot be looked up
// counts as one).
bool GuestThread(services::Services& s, const std::string& thread_id) {
  if (!s.db) return false;
  auto creator = services::threads::LookUpThreadCreator(*s.db, thread_id);
  return !creator.ok() || *creator == services::threads::ThreadCreator::kGuest;
}

// Memory extraction after the reply: from the whole thread, or, in a thread
// a guest started (an owner answering there), from the owner's own text of
// this request alone: the guest's texts, and the replies made of them, are
// never learnt from. It rests while the database refuses writes: its
// embedding and decision calls would make memories that could not be
// stored (asked again before the store, whose embedding calls come after
// the decision's).
void ExtractMemories(services::Services& s, db::RestWhileRefused& rest, const std::string& thread_id,
                     const std::optional<std::string>& own) {
  auto saver = s.message_saver;
  if (!saver || rest.Rests(s.db)) return;
  auto stored = saver->GetThreadMessages(thread_id);
  if (!stored.ok()) return;
  std::shared_ptr<services::MemoryManager> mm = s.memory.Get();
  if (!mm) return;
  std::vector<stream::JsonPtr> list;
  if (own) {
    if (!own->empty()) list.push_back(stream::MakeJson(Json{{"role", "user"}, {"content", *own}}));
  } else {
    list.reserve(stored->size());
    // The contents are moved into the list, not copied.
    for (auto& m : *stored) {
      Json entry = Json::object();
      entry["role"] = m.role;
      entry["content"] = std::move(m.content.get());
      list.push_back(stream::MakeJson(std::move(entry)));
    }
  }
  if (list.empty()) return;
  auto candidates = mm->ShouldRemember(list, thread_id);
  if (!candidates.ok() || candidates->empty() || rest.Rests(s.db)) return;
  std::string message_id = stored->empty() ? "" : stored->back().id;
  if (Error err = mm->StoreMemories(*candidates, thread_id, message_id)) {
    log::Printf("Failed to store memories: {}", err.message());
    return;
  }
  log::Printf("Stored {} new memories for thread {}", candidates->size(), thread_id);
}

}  // namespace

void ContributeMemoryToChat(const services::ChatSetup& setup, services::ChatContribution& out,
                            std::shared_ptr<db::RestWhileRefused> extraction_rest) {
  services::Services* s = setup.services;
  if (s) {
    out.history.push_back([s, rest = std::move(extraction_rest)](services::ChatHistory& h) {
      // The manager that memories come from is the one extraction uses.
      std::shared_ptr<services::MemoryManager> memory = s->memory.Get();
      // Nothing is learnt from a guest's chat: it would reach every owner's
      // prompt. Reflection and test mode learn nothing either. In a guest's
      // thread an owner's chat teaches only the owner's own text (taken
      // before memories are put in front of it).
      const bool extract = memory && memory::IsAutoExtractMemoriesEnabled(h.cfg.section<memory::MemoryConfig>()) &&
                           h.source != "reflection" && !h.cfg.test_mode && !IsGuest(h.ctx);
      std::optional<std::string> own;
      if (extract && GuestThread(*s, h.thread_id)) own = LastUserText(h.messages);
      if (memory) InjectMemories(h, *memory);
      if (extract) {
        h.follow_ups.push_back([s, rest, thread_id = h.thread_id, own] { ExtractMemories(*s, *rest, thread_id, own); });
      }
    });
  }
  // recall is offered whenever the registry has it (a guest's recall
  // searches only the guest's own thread).
  out.tools.emplace_back(services::ToolGroup::kStanding, [](services::ChatTools& t) {
    if (std::any_of(t.defs.begin(), t.defs.end(), [](const tools::ToolDefinition& d) { return d.name == "recall"; }))
      return;
    if (auto tool = tools::GetTool("recall"); tool.ok()) {
      t.defs.push_back(tools::DefinitionOf(**tool));
      log::Print("🔍 Recall tool auto-added");
    }
  });
}

bool ContainsGreeting(std::string_view text) {
  static const char* const kGreetings[] = {"hello", "hi", "hey", "good morning", "good afternoon", "how are you"};
  for (const char* g : kGreetings) {
    std::string_view word(g);
    size_t pos = 0;
    while ((pos = text.find(word, pos)) != std::string_view::npos) {
      const bool left = pos == 0 || !IsWordChar(static_cast<unsigned char>(text[pos - 1]));
      const size_t end = pos + word.size();
      const bool right = end == text.size() || !IsWordChar(static_cast<unsigned char>(text[end]));
      if (left && right) return true;
      ++pos;
    }
  }
  return false;
}

std::string MemoryQueryOf(const stream::Message& m) {
  if (m.content.IsText()) return m.content.Text();
  if (m.content.IsGenericList()) {
    std::string q;
    for (const auto& e : m.content.GenericValue()) {
      if (!e.is_object()) continue;
      if (json::GetString(e, "type") != "text") continue;
      q += json::GetString(e, "text") + " ";
    }
    return q;
  }
  return "";
}

bool ShouldSearchMemory(const std::string& query) {
  size_t b = 0, e = query.size();
  while (b < e && std::isspace(static_cast<unsigned char>(query[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(query[e - 1]))) --e;
  if (e - b <= 10) return false;
  return !ContainsGreeting(Lower(query));
}

}  // namespace tolvex::memory
