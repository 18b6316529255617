// The file store as the rest of the server sees it: the engine's file
// processor (over the engine's own content blocks) plus the calls the chat
// server and memory make.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"

#include "platform/context.h"
#include "platform/error.h"
#include "stream/contracts.h"

namespace tolvex::db {
class Database;
}

namespace tolvex::services {

class FileManager : public stream::FileProcessor {
 public:
  using IngestionCallback = std::function<void(const std::string& file_id, const std::string& file_name,
                                               const std::string& mime_type, const std::string& content)>;
  using DeletionCallback = std::function<void(const std::string& file_id)>;

  // Called after a file is stored (memory's document ingestion) and after one
  // is deleted (memory's clean-up); null clears.
  virtual void SetIngestionCallback(IngestionCallback cb) = 0;
  virtual void SetDeletionCallback(DeletionCallback cb) = 0;
  virtual Error Delete(const Context& ctx, const std::string& file_id) = 0;
};

// The periodic expiry of stored files.
class CleanupJob {
 public:
  virtual ~CleanupJob() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;  // waits for a running sweep
};

// What the file store package offers start-up and the filesystem hook.
struct FileStoreFactory {
  std::function<std::shared_ptr<FileManager>(std::shared_ptr<db::Database>, const config::FileSystemConfig&)>
      make_manager;
  std::function<std::shared_ptr<CleanupJob>(std::shared_ptr<FileManager>, std::chrono::nanoseconds interval)>
      make_cleanup_job;
};

}  // namespace tolvex::services
