// Long-term memory as the rest of the server sees it: retrieval and the
// context block for the chat road, remembering after a chat, and the file
// store's ingest and delete calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/error.h"
#include "stream/message.h"

namespace tolvex::db {
class Database;
}

namespace tolvex::memory {
struct MemoryConfig;
}  // namespace tolvex::memory

namespace tolvex::services {

struct RetrievedMemory {
  std::string content;
  std::string source;
  std::string category;
  float similarity = 0;  // the similarity recorded in the memory's metadata (0 when none)
  // Where a document or resource memory came from (for the context block).
  std::string source_name;
  int64_t chunk_index = 0;
  int64_t total_chunks = 0;
  std::string mcp_server_name;
};

class MemoryManager {
 public:
  virtual ~MemoryManager() = default;
  // Never fails towards the chat road in practice (an empty list).
  virtual Result<std::vector<RetrievedMemory>> RetrieveRelevant(const std::string& query, const std::string& thread_id,
                                                                int64_t limit) = 0;
  // The memory context block put in front of the user's message.
  virtual std::string FormatMemoryContext(const std::vector<RetrievedMemory>& memories) = 0;
  // Candidates to remember from the thread's messages ({role, content} objects).
  virtual Result<std::vector<stream::JsonPtr>> ShouldRemember(const std::vector<stream::JsonPtr>& messages,
                                                              const std::string& thread_id) = 0;
  virtual Error StoreMemories(const std::vector<stream::JsonPtr>& candidates, const std::string& thread_id,
                              const std::string& message_id) = 0;
  // Document ingestion of a stored file: the number of chunks stored.
  virtual Result<int> IngestFile(const std::string& /*file_id*/, const std::string& /*file_name*/,
                                 const std::string& /*mime_type*/, const std::string& /*content*/) {
    return Error::New("memory manager cannot ingest files");
  }
  // Removes the memories taken from one file: the number removed.
  virtual Result<int> DeleteMemoriesBySourceID(const std::string& /*source_id*/) {
    return Error::New("memory manager cannot ingest files");
  }
  // Settings changed in the configuration, in force from the next store,
  // recall or ingestion on.
  virtual void UpdateSettings(const memory::MemoryConfig& /*section*/) {}
};

}  // namespace tolvex::services
