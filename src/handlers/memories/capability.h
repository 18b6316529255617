// Long-term memory as a capability of the server: the memory factory that
// start-up, /reset and the configuration hook use, the `recall` tool, the
// /memories routes and the banner flag.
#pragma once

#include <memory>

#include "memory/memory.h"
#include "services/capability.h"
#include "services/memory.h"

namespace tolvex::handlers::memories {

// The chat road's view of a memory manager.
class ServiceMemory : public services::MemoryManager {
 public:
  explicit ServiceMemory(std::shared_ptr<memory::MemoryManager> m) : m_(std::move(m)) {}
  const std::shared_ptr<memory::MemoryManager>& impl() const { return m_; }

  Result<std::vector<services::RetrievedMemory>> RetrieveRelevant(const std::string& query,
                                                                  const std::string& thread_id,
                                                                  int64_t limit) override;
  std::string FormatMemoryContext(const std::vector<services::RetrievedMemory>& memories) override;
  Result<std::vector<stream::JsonPtr>> ShouldRemember(const std::vector<stream::JsonPtr>& messages,
                                                      const std::string& thread_id) override;
  Error StoreMemories(const std::vector<stream::JsonPtr>& candidates, const std::string& thread_id,
                      const std::string& message_id) override;
  Result<int> IngestFile(const std::string& file_id, const std::string& file_name, const std::string& mime_type,
                         const std::string& content) override;
  Result<int> DeleteMemoriesBySourceID(const std::string& source_id) override;
  void UpdateSettings(const ::tolvex::config::MemoryConfig& section) override { m_->UpdateSettings(section); }

 private:
  std::shared_ptr<memory::MemoryManager> m_;
};

// The memory package's manager behind a services slot (none when the slot is
// empty or holds another kind of manager).
std::shared_ptr<memory::MemoryManager> Unwrap(const std::shared_ptr<services::MemoryManager>& m);

// Builds a manager for the services (NewMemoryManager of the chat server).
Result<std::shared_ptr<services::MemoryManager>> NewServiceMemory(std::shared_ptr<db::Database> db,
                                                                  const ::tolvex::config::MemoryConfig& section);

std::shared_ptr<services::Capability> MakeMemoryCapability();

}  // namespace tolvex::handlers::memories
