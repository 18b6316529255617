/*
 * Builds, publishes, replaces and drops the long-term memory manager, and adapts it to the
 * interface the other services use. Build makes a pair and Set publishes it: the manager in
 * manager_ for the routes and the recall tool, the service in the shared memory slot for everyone
 * else; an empty pair means memory is off. Start, Reconfigure and AfterReset all change the state
 * through these two. Users look the manager up at each call, so a swap needs no new registration.
 * The services pointer s_ has to be set before a switch or a reset runs.
 */
#include "memory/capability.h"

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "memory/chat.h"
#include "memory/recall.h"
#include "memory/routes.h"
#include "memory/section/section.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "services/file_memory.h"
#include "services/services.h"
#include "tools/tool.h"

namespace tolvex::memory {

using json::Json;

Result<std::vector<services::RetrievedMemory>> ServiceMemory::RetrieveRelevant(const std::string& query,
                                                                               const std::string& thread_id,
                                                                               int64_t limit) {
  std::vector<services::RetrievedMemory> out;
  for (auto& m : m_->RetrieveRelevant(query, thread_id, limit)) {
    services::RetrievedMemory r;
    r.content = std::move(m.content);
    r.source = std::move(m.source);
    r.category = std::move(m.category);
    // A memory without a score gets 0, which then looks the same as a real score of 0.
    r.similarity = m.similarity.value_or(0.0f);
    r.source_name = std::move(m.source_name);
    r.chunk_index = m.chunk_index;
    r.total_chunks = m.total_chunks;
    r.mcp_server_name = std::move(m.mcp_server_name);
    out.push_back(std::move(r));
  }
  return out;
}

// Converts back to the package's own type so that its formatter can be used. The similarity is not
// carried over.
std::string ServiceMemory::FormatMemoryContext(const std::vector<services::RetrievedMemory>& memories) {
  std::vector<memory::Memory> list;
  list.reserve(memories.size());
  for (const auto& r : memories) {
    memory::Memory m;
    m.content = r.content;
    m.source = r.source;
    m.category = r.category;
    m.source_name = r.source_name;
    m.chunk_index = r.chunk_index;
    m.total_chunks = r.total_chunks;
    m.mcp_server_name = r.mcp_server_name;
    list.push_back(std::move(m));
  }
  // The qualifier is needed: the plain name would find this member, which takes the other type.
  return memory::FormatMemoryContext(list);
}

Result<std::vector<stream::JsonPtr>> ServiceMemory::ShouldRemember(const std::vector<stream::JsonPtr>& messages,
                                                                   const std::string& thread_id) {
  std::vector<Json> list;
  list.reserve(messages.size());
  // A null pointer becomes a JSON null instead of being skipped, so positions in the list still
  // match those in messages.
  for (const auto& m : messages) list.push_back(m ? *m : Json());
  auto r = m_->ShouldRemember(list, thread_id);
  if (!r.ok()) return r.error();
  std::vector<stream::JsonPtr> out;
  for (const auto& c : *r) {
    Json j;
    // The trip through text gives a plain Json value, the form that StoreMemories later reads back
    // with CandidateFromJson.
    json::Parse(json::Marshal(memory::ToJson(c)), &j);
    out.push_back(stream::MakeJson(std::move(j)));
  }
  return out;
}

Error ServiceMemory::StoreMemories(const std::vector<stream::JsonPtr>& candidates, const std::string& thread_id,
                                   const std::string& message_id) {
  std::vector<memory::MemoryCandidate> list;
  for (const auto& c : candidates) {
    memory::MemoryCandidate mc;
    // Null candidates and those that cannot be read are dropped silently; the rest are still
    // stored, and the call reports success either way.
    if (c && memory::CandidateFromJson(*c, &mc)) list.push_back(std::move(mc));
  }
  m_->StoreMemories(list, thread_id, message_id);
  return Error();
}

Result<int> ServiceMemory::IngestFile(const std::string& file_id, const std::string& file_name,
                                      const std::string& mime_type, const std::string& content) {
  auto r = m_->IngestFile(file_id, file_name, mime_type, content);
  if (!r.ok()) return r.error();
  return static_cast<int>(r->chunks_count);
}

Result<int> ServiceMemory::DeleteMemoriesBySourceID(const std::string& source_id) {
  auto r = m_->DeleteMemoriesBySourceID(source_id);
  if (!r.ok()) return r.error();
  return static_cast<int>(*r);
}

MemoryCapability::MemoryCapability(MemoryMaker make) : make_(std::move(make)) {}

// Only makes the pair; nothing is visible to others until Set. On failure the manager in use is
// untouched, and the caller decides whether to keep it.
Result<BuiltMemory> MemoryCapability::Build(const memory::MemoryConfig& section) {
  std::shared_ptr<db::Database> db = s_ ? s_->db : nullptr;
  if (make_) return make_(std::move(db), section);
  auto m = memory::MemoryManager::New(std::move(db), section, &events::GetEventBus());
  if (!m.ok()) return m.error();
  // Both halves share one manager, so settings changed through the service also reach the routes
  // and the recall tool.
  return BuiltMemory{std::make_shared<ServiceMemory>(*m), *m};
}

// An empty pair switches memory off for both kinds of user. The lock covers manager_ alone; the
// slot is filled after its release, so the two are not swapped as one step.
void MemoryCapability::Set(BuiltMemory built) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    manager_ = built.manager;
  }
  if (s_) s_->memory.Set(std::move(built.service));
}

// Returns a shared pointer, so a caller in the middle of a request keeps its manager alive even if
// Set replaces it meanwhile.
std::shared_ptr<memory::MemoryManager> MemoryCapability::Current() const {
  std::lock_guard<std::mutex> lk(mu_);
  return manager_;
}

void MemoryCapability::Start(services::Services& s) {
  s_ = &s;
  auto cfg = ::tolvex::config::GetConfig().Get();
  if (cfg.section<memory::MemoryConfig>() && cfg.section<memory::MemoryConfig>()->enabled) {
    auto t0 = std::chrono::steady_clock::now();
    auto built = Build(*cfg.section<memory::MemoryConfig>());
    if (!built.ok()) {
      // A failed start leaves memory off but does not stop the server; a later configuration
      // change that gives the memory section can try again.
      Set({});
      log::Printf("⚠️  Memory init failed: {}", built.error().message());
    } else {
      Set(std::move(*built));
      log::Printf("⏱️  Memory initialized in {}", FormatDuration(std::chrono::steady_clock::now() - t0));
    }
  }
  // The tool finds the current manager and database at every call.
  std::weak_ptr<MemoryCapability> weak = weak_from_this();
  // A raw pointer: the services object must outlive the registered tool. The capability itself is
  // held weakly, and once it is gone the tool gets a null manager.
  services::Services* sp = &s;
  tools::RegisterTool(std::make_shared<memory::RecallTool>(
      [weak]() -> std::shared_ptr<memory::MemoryManager> {
        auto self = weak.lock();
        return self ? self->Current() : nullptr;
      },
      [sp] { return sp->db; }));
  log::Print("🔍 Recall tool enabled");
}

// Registered whether or not memory is on, since the manager is looked up through the callback and
// may appear or vanish later.
void MemoryCapability::RegisterRoutes(http::Router& router, services::Services& s) {
  std::weak_ptr<MemoryCapability> weak = weak_from_this();
  memory::RegisterRoutes(
      router,
      [weak]() -> std::shared_ptr<memory::MemoryManager> {
        auto self = weak.lock();
        return self ? self->Current() : nullptr;
      },
      s.refused_requests);
}

void MemoryCapability::Features(services::FeatureFlags& f, services::Services& s) {
  // Reads the slot and not the configuration, so memory that is enabled but failed to build shows
  // as off.
  f.Set("Memory", s.memory.Get() != nullptr);
}

namespace {
bool MemoryOn(const ::tolvex::config::AgentConfig& c) {
  // A missing section counts as off.
  return c.section<memory::MemoryConfig>() && c.section<memory::MemoryConfig>()->enabled;
}
// The settings the embedding service is made from.
bool EmbedderDiffers(const memory::MemoryConfig& a, const memory::MemoryConfig& b) {
  // A change in any one of these calls for a new manager; other settings reach the running one
  // through UpdateSettings.
  return a.embedding_provider != b.embedding_provider || a.embedding_model != b.embedding_model ||
         a.embedding_dimensions != b.embedding_dimensions || a.ollama_url != b.ollama_url;
}
}  // namespace

Error MemoryCapability::SwitchOn(const ::tolvex::config::AgentConfig& cfg) {
  // With a manager already in the slot this does nothing, so giving the switch again with the
  // value it had is harmless.
  if (!cfg.section<memory::MemoryConfig>() || s_->memory.Get()) return Error();
  auto built = Build(*cfg.section<memory::MemoryConfig>());
  if (!built.ok()) {
    Set({});
    return Error::Wrap("failed to initialize memory manager", built.error());
  }
  Set(std::move(*built));
  log::Print("✅ Memory manager enabled dynamically");
  auto fm = s_->file_store.Get();
  // The file store gets its callbacks only after the manager is published, because they reach it
  // through the slot.
  if (fm && fm->IsEnabled()) {
    if (cfg.section<memory::MemoryConfig>()->enabled && cfg.section<memory::MemoryConfig>()->auto_ingest_files) {
      fm->SetIngestionCallback(services::MakeIngestHook(
          s_->memory, memory::GetMemoryIngestTypes(*cfg.section<memory::MemoryConfig>()), false));
      log::Print("✅ File ingestion callback wired up for memory");
    }
    // Set whatever auto_ingest_files says: that setting governs taking files in, not removing
    // their memories.
    fm->SetDeletionCallback(services::MakeDeleteHook(s_->memory));
  }
  return Error();
}

void MemoryCapability::SwitchOff() {
  // When nothing runs, the file store's callbacks are left as they are.
  if (!s_->memory.Get()) return;
  Set({});
  if (auto fm = s_->file_store.Get()) {
    fm->SetIngestionCallback(nullptr);
    fm->SetDeletionCallback(nullptr);
  }
  log::Print("✅ Memory manager disabled");
}

// Works in three steps: the on/off switch, a rebuild if the embedding settings changed, then the
// remaining settings for whichever manager is in the slot by then. For example, a change from off
// to on that also names a new model builds once, because ran_before is false.
void MemoryCapability::Reconfigure(const services::ConfigChange& change) {
  if (!s_) return;
  const ::tolvex::config::AgentConfig& after = change.after;
  // A manager built by the switch below is made with the new settings already.
  const bool ran_before = Current() != nullptr;
  // The switch acts when it changed, and when given even with the value it
  // had: on builds a manager when none runs (one dropped after a failed
  // build, say).
  if (change.given.Has("memory") || MemoryOn(change.before) != MemoryOn(after)) {
    // SwitchOn returns an empty error on success, so the else branch logs only a failure.
    if (!MemoryOn(after)) {
      SwitchOff();
    } else if (auto err = SwitchOn(after)) {
      log::Printf("⚠️  Failed to update memory manager: {}", err.message());
    }
  }
  // The embedding service is made with the manager: a new one means a
  // manager made afresh (the file callbacks find it through the slot).
  if (ran_before && MemoryOn(change.before) && MemoryOn(after) && Current() &&
      EmbedderDiffers(*change.before.section<memory::MemoryConfig>(), *after.section<memory::MemoryConfig>())) {
    auto built = Build(*after.section<memory::MemoryConfig>());
    if (!built.ok()) {
      // Unlike a failed switch-on, a failed rebuild keeps the old manager in place, and it still
      // receives the other settings below.
      log::Printf("⚠️  Failed to update memory manager: {}", built.error().message());
    } else {
      Set(std::move(*built));
      log::Print("🔄 Memory manager rebuilt for the new embedding settings");
    }
  }
  // The running manager reads its other settings from its next use on.
  if (auto mm = s_->memory.Get(); mm && after.section<memory::MemoryConfig>())
    mm->UpdateSettings(*after.section<memory::MemoryConfig>());
}

void MemoryCapability::AfterReset(services::Services& s) {
  s_ = &s;
  // A fresh manager over the emptied table.
  if (!s.memory.Get()) return;
  auto cfg = ::tolvex::config::GetConfig().Snapshot();
  // Without a section the defaults are used, so a manager that was running is still replaced.
  memory::MemoryConfig section =
      cfg->section<memory::MemoryConfig>() ? *cfg->section<memory::MemoryConfig>() : memory::MemoryConfig{};
  auto built = Build(section);
  // If the build fails, the empty pair takes the old manager out of use and memory is off.
  Set(built.ok() ? std::move(*built) : BuiltMemory{});
}

std::shared_ptr<MemoryCapability> MakeMemoryCapability(MemoryMaker make) {
  // Shared ownership is required: weak_from_this gives an empty pointer for an object no
  // shared_ptr owns, and the tool and routes would then never find a manager.
  return std::make_shared<MemoryCapability>(std::move(make));
}

void MemoryCapability::ContributeToChat(const services::ChatSetup& setup, services::ChatContribution& out) {
  // The same extraction_rest_ goes to each chat, so its state carries over from one chat to the
  // next.
  ContributeMemoryToChat(setup, out, extraction_rest_);
}

}  // namespace tolvex::memory
