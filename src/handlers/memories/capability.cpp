/*
 * Adapts the memory manager to the interface the other services use, and registers what depends on
 * it. ServiceMemory forwards each call and converts the records, candidates and errors between the
 * two sides. The capability publishes the factory that builds such an adapter, and gives the
 * recall tool and the routes getters that look up the current adapter and unwrap it. The manager
 * can therefore appear, change or vanish while tool and routes stay registered, and a getter may
 * return null.
 */
#include "handlers/memories/capability.h"

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "handlers/memories/chat.h"
#include "handlers/memories/routes.h"
#include "memory/recall.h"
#include "platform/log.h"
#include "services/services.h"
#include "tools/tool.h"

namespace tolvex::handlers::memories {

using json::Json;

Result<std::vector<services::RetrievedMemory>> ServiceMemory::RetrieveRelevant(const std::string& query,
                                                                              const std::string& thread_id,
                                                                              int64_t limit) {
  std::vector<services::RetrievedMemory> out;
  for (auto& m : m_->RetrieveRelevant(query, thread_id, limit)) {
    services::RetrievedMemory r;
    // The strings are moved out, as the retrieved records are not used again after the loop.
    r.content = std::move(m.content);
    r.source = std::move(m.source);
    r.category = std::move(m.category);
    // A memory without a similarity is reported with 0, which the caller cannot tell from a real
    // score of 0.
    r.similarity = m.similarity.value_or(0.0f);
    r.source_name = std::move(m.source_name);
    r.chunk_index = m.chunk_index;
    r.total_chunks = m.total_chunks;
    r.mcp_server_name = std::move(m.mcp_server_name);
    out.push_back(std::move(r));
  }
  return out;
}

// Converts back to the memory package's own records so that its formatter can be used. The
// similarity is not carried over, so the text cannot depend on it.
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
  return memory::FormatMemoryContext(list);
}

Result<std::vector<stream::JsonPtr>> ServiceMemory::ShouldRemember(const std::vector<stream::JsonPtr>& messages,
                                                                  const std::string& thread_id) {
  std::vector<Json> list;
  list.reserve(messages.size());
  // A null pointer becomes a JSON null instead of being skipped, so the list keeps the length and
  // order of `messages`.
  for (const auto& m : messages) list.push_back(m ? *m : Json());
  auto r = m_->ShouldRemember(list, thread_id);
  if (!r.ok()) return r.error();
  std::vector<stream::JsonPtr> out;
  for (const auto& c : *r) {
    Json j;
    // The candidate is written out as text and parsed again to obtain the Json type that is handed
    // to MakeJson.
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
    // Null pointers and candidates that cannot be read are dropped without an error; the rest are
    // still stored.
    if (c && memory::CandidateFromJson(*c, &mc)) list.push_back(std::move(mc));
  }
  m_->StoreMemories(list, thread_id, message_id);
  // The result is an empty Error on every path, so it does not tell the caller how many candidates
  // were kept.
  return Error();
}

Result<int> ServiceMemory::IngestFile(const std::string& file_id, const std::string& file_name,
                                      const std::string& mime_type, const std::string& content) {
  auto r = m_->IngestFile(file_id, file_name, mime_type, content);
  if (!r.ok()) return r.error();
  // Of the ingestion result only the number of chunks is passed on, narrowed to int.
  return static_cast<int>(r->chunks_count);
}

Result<int> ServiceMemory::DeleteMemoriesBySourceID(const std::string& source_id) {
  auto r = m_->DeleteMemoriesBySourceID(source_id);
  if (!r.ok()) return r.error();
  return static_cast<int>(*r);
}

// Gives null for a null pointer and for a manager that is not a ServiceMemory, so callers must
// check the result.
std::shared_ptr<memory::MemoryManager> Unwrap(const std::shared_ptr<services::MemoryManager>& m) {
  auto s = std::dynamic_pointer_cast<ServiceMemory>(m);
  return s ? s->impl() : nullptr;
}

Result<std::shared_ptr<services::MemoryManager>> NewServiceMemory(std::shared_ptr<db::Database> db,
                                                                  const ::tolvex::config::MemoryConfig& section) {
  // The manager gets the address of the shared event bus, not a bus of its own. If it cannot be
  // built, the error is returned and no adapter is made.
  auto m = memory::MemoryManager::New(std::move(db), section, &events::GetEventBus());
  if (!m.ok()) return m.error();
  return std::shared_ptr<services::MemoryManager>(std::make_shared<ServiceMemory>(*m));
}

namespace {

class MemoryCapability : public services::Capability {
 public:
  std::string Name() const override { return "memory"; }
  // Only stores the factory; no manager is created at this point.
  void Provide(services::Services& s) override { s.memory_factory = NewServiceMemory; }
  void Start(services::Services& s) override {
    // The tool finds the current manager and database at every call.
    services::Services* sp = &s;
    // Both getters hold a plain pointer to the services, which must therefore outlive the
    // registered tool.
    tools::RegisterTool(std::make_shared<memory::RecallTool>([sp] { return Unwrap(sp->memory.Get()); },
                                                             [sp] { return sp->db; }));
    log::Print("🔍 Recall tool enabled");
  }
  void RegisterRoutes(http::Router& router, services::Services& s) override {
    services::Services* sp = &s;
    // The routes are registered whether or not a manager exists, and their getter returns null
    // while there is none.
    memories::RegisterRoutes(router, [sp] { return Unwrap(sp->memory.Get()); });
  }
  // Tells whether a manager exists at this moment, not what the configuration asks for.
  void Features(services::FeatureFlags& f, services::Services& s) override { f.memory = s.memory.Get() != nullptr; }
  void ContributeToChat(const services::ChatSetup& setup, services::ChatContribution& out) override {
    ContributeMemoryToChat(setup, out);
  }
};

}  // namespace

std::shared_ptr<services::Capability> MakeMemoryCapability() { return std::make_shared<MemoryCapability>(); }

}  // namespace tolvex::handlers::memories
