// A memory manager for capability tests: it finds and stores nothing and
// records the files it was asked to ingest or forget and the settings it was
// handed.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "memory/section/section.h"
#include "services/memory.h"

namespace tolvex::test_support {

// Stands in for a memory manager without storing or searching anything. Lookups succeed with empty
// results, while ingesting, deleting and settings updates append to public vectors under `mu`.
// Tests read `ingested` and `deleted` directly, without the lock, so they must do so only when no
// other thread is calling in.
class FakeMemory : public services::MemoryManager {
 public:
  Result<std::vector<services::RetrievedMemory>> RetrieveRelevant(const std::string&, const std::string&,
                                                                  int64_t) override {
    return std::vector<services::RetrievedMemory>{};
  }
  std::string FormatMemoryContext(const std::vector<services::RetrievedMemory>&) override { return ""; }
  Result<std::vector<stream::JsonPtr>> ShouldRemember(const std::vector<stream::JsonPtr>&,
                                                      const std::string&) override {
    return std::vector<stream::JsonPtr>{};
  }
  Error StoreMemories(const std::vector<stream::JsonPtr>&, const std::string&, const std::string&) override {
    return Error();
  }
  Result<int> IngestFile(const std::string& /*id*/, const std::string& name, const std::string& mime,
                         const std::string& content) override {
    std::lock_guard<std::mutex> lk(mu);
    // Joined into one string so a test can compare whole calls, as in
    // "doc.pdf|application/pdf|PDF"; the id is left out.
    ingested.push_back(name + "|" + mime + "|" + content);
    // A fixed count whatever the content; log lines expecting "(3 chunks)" depend on it.
    return 3;
  }
  Result<int> DeleteMemoriesBySourceID(const std::string& id) override {
    std::lock_guard<std::mutex> lk(mu);
    deleted.push_back(id);
    return 2;
  }
  void UpdateSettings(const memory::MemoryConfig& section) override {
    std::lock_guard<std::mutex> lk(mu);
    settings.push_back(section);
  }
  std::optional<memory::MemoryConfig> LastSettings() {
    std::lock_guard<std::mutex> lk(mu);
    // Before the first update there is nothing to return, and `back()` on an empty vector is
    // undefined.
    if (settings.empty()) return std::nullopt;
    return settings.back();
  }
  std::mutex mu;
  std::vector<std::string> ingested, deleted;
  std::vector<memory::MemoryConfig> settings;
};

}  // namespace tolvex::test_support
