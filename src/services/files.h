// The file store as the rest of the server sees it: the engine's file
// processor (over the engine's own content blocks) plus the calls the chat
// server and memory make.
#pragma once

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

class FileStore : public stream::FileProcessor {
 public:
  // stored_by_guest: the file was stored because of a guest's request.
  using IngestionCallback =
      std::function<void(const std::string& file_id, const std::string& file_name, const std::string& mime_type,
                         const std::string& content, bool stored_by_guest)>;
  using DeletionCallback = std::function<void(const std::string& file_id)>;

  // Called after a file is stored (memory's document ingestion) and after one
  // is deleted (memory's clean-up); null clears.
  virtual void SetIngestionCallback(IngestionCallback cb) = 0;
  virtual void SetDeletionCallback(DeletionCallback cb) = 0;
  virtual Error Delete(const Context& ctx, const std::string& file_id) = 0;
};

}  // namespace tolvex::services
