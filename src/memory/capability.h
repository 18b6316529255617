// Long-term memory as a capability of the server.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "memory/memory.h"
#include "memory/section/section.h"
#include "platform/db_rest.h"
#include "services/capability.h"
#include "services/memory.h"

namespace tolvex::memory {

// The chat road's view of a memory manager.
class ServiceMemory : public services::MemoryManager {
 public:
  explicit ServiceMemory(std::shared_ptr<memory::MemoryManager> m) : m_(std::move(m)) {}
  const std::shared_ptr<memory::MemoryManager>& impl() const { return m_; }

  Result<std::vector<services::RetrievedMemory>> RetrieveRelevant(const std::string& query,
                                                                  const std::string& thread_id, int64_t limit) override;
  std::string FormatMemoryContext(const std::vector<services::RetrievedMemory>& memories) override;
  Result<std::vector<stream::JsonPtr>> ShouldRemember(const std::vector<stream::JsonPtr>& messages,
                                                      const std::string& thread_id) override;
  Error StoreMemories(const std::vector<stream::JsonPtr>& candidates, const std::string& thread_id,
                      const std::string& message_id) override;
  Result<int> IngestFile(const std::string& file_id, const std::string& file_name, const std::string& mime_type,
                         const std::string& content) override;
  Result<int> DeleteMemoriesBySourceID(const std::string& source_id) override;
  void UpdateSettings(const memory::MemoryConfig& section) override { m_->UpdateSettings(section); }

 private:
  std::shared_ptr<memory::MemoryManager> m_;
};

// What the capability keeps of one manager: the manager as the others see it
// and, when it is the memory package's own, the manager itself (the routes
// and the `recall` tool work on it).
struct BuiltMemory {
  std::shared_ptr<services::MemoryManager> service;
  std::shared_ptr<memory::MemoryManager> manager;
};
using MemoryMaker = std::function<Result<BuiltMemory>(std::shared_ptr<db::Database>, const memory::MemoryConfig&)>;

// Long-term memory's whole life: the manager built at start-up or when a
// configuration change switches memory on, dropped when it switches memory
// off and rebuilt after /reset; the memory callbacks of the file store while
// it runs; the `recall` tool, the /memories routes and the banner flag. The
// manager is offered to the others as services::Services::memory.
class MemoryCapability : public services::Capability, public std::enable_shared_from_this<MemoryCapability> {
 public:
  // `make` builds a manager (default: the memory package's, over the event bus).
  explicit MemoryCapability(MemoryMaker make = nullptr);
  std::string Name() const override { return "memory"; }
  services::Places Order() const override { return {.start = 20, .reconfigure = 10, .reset = 10}; }
  std::vector<services::BannerFlag> BannerFlags() const override { return {{"CORE FEATURES", 1, "Memory"}}; }
  // The `memory` section.
  std::vector<const config::SectionDecl*> ConfigSections() const override { return {&MemoryConfig::Section()}; }
  void Provide(services::Services& s) override { s_ = &s; }
  void Start(services::Services& s) override;
  void RegisterRoutes(http::Router& router, services::Services& s) override;
  void Features(services::FeatureFlags& f, services::Services& s) override;
  // Switching `memory.enabled` on builds a manager when none runs and hands
  // the file store its callbacks; switching it off drops the manager and
  // clears them. A running manager takes the saved settings either way.
  void Reconfigure(const services::ConfigChange& change) override;
  void ContributeToChat(const services::ChatSetup& setup, services::ChatContribution& out) override;
  std::vector<services::ResetTable> ResetTables() const override { return {{"memories", false}}; }
  void AfterReset(services::Services& s) override;

  // The memory package's manager in use (null while memory is off).
  std::shared_ptr<memory::MemoryManager> Current() const;

 private:
  Result<BuiltMemory> Build(const memory::MemoryConfig& section);
  void Set(BuiltMemory built);
  Error SwitchOn(const ::tolvex::config::AgentConfig& cfg);
  void SwitchOff();

  MemoryMaker make_;
  services::Services* s_ = nullptr;
  mutable std::mutex mu_;
  std::shared_ptr<memory::MemoryManager> manager_;
  // Whether memory extraction has said that it rests (shared with the
  // extractions the chats queue).
  std::shared_ptr<db::RestWhileRefused> extraction_rest_ = std::make_shared<db::RestWhileRefused>("Memory extraction");
};

std::shared_ptr<MemoryCapability> MakeMemoryCapability(MemoryMaker make = nullptr);

}  // namespace tolvex::memory
