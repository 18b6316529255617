/*
 * Links stored files to the memory manager through two closures, one run for a stored file and one
 * for a deleted file. Each closure keeps a pointer to the slot, not to a manager, so a manager set
 * or cleared later takes effect at the next call. An ingestion passes the guest check, the manager
 * check and the MIME check before its content reaches IngestFile. The file id passed there is also
 * what the delete hook uses to remove the memories. Neither closure returns anything, so a failure
 * can at most be logged.
 */
#include "services/file_memory.h"

#include <string_view>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/refused_write.h"

namespace tolvex::services {

FileStore::IngestionCallback MakeIngestHook(const Slot<MemoryManager>& memory, std::vector<std::string> types,
                                            bool startup_form) {
  const Slot<MemoryManager>* slot = &memory;
  return [slot, types = std::move(types), startup_form](const std::string& file_id, const std::string& file_name,
                                                        const std::string& mime, const std::string& content,
                                                        bool stored_by_guest) {
    // Nothing is learnt from what a guest brings: its memories would reach
    // every owner's prompt.
    if (stored_by_guest) {
      log::Printf("[Ingest] ⏭️  Skipping {} - stored for a guest", file_name);
      return;
    }
    // Read once, so that the rest of the call works on one manager: the shared pointer keeps it
    // alive even if the slot is replaced in the middle of an ingestion.
    auto mm = slot->Get();
    if (startup_form) {
      if (!mm) {
        log::Printf("[Ingest] ⏭️  Skipping {} - memory manager not ready", file_name);
        return;
      }
      log::Printf("[Ingest] Callback triggered for: {} (mime: {})", file_name, mime);
    } else {
      log::Printf("[Ingest] Callback triggered for: {} (mime: {})", file_name, mime);
      if (!mm) return;
    }
    const std::string* match = nullptr;
    for (const auto& t : types) {
      // Each type is a prefix: "text/" takes "text/plain" and "text/csv" alike. The first hit
      // wins, and an empty list ingests nothing.
      if (std::string_view(mime).starts_with(t)) {
        match = &t;
        break;
      }
    }
    if (!match) {
      if (startup_form) {
        log::Printf("[Ingest] ⏭️  Skipping {} - mime {} not in ingest_types {}", file_name, mime,
                    json::FormatListV(types));
      } else {
        log::Printf("[Ingest] ⏭️  Skipping {} - mime {} not in ingest_types", file_name, mime);
      }
      return;
    }
    if (startup_form) log::Printf("[Ingest] ✓ Mime type matched: {} -> {}", mime, *match);
    Result<int> res = mm->IngestFile(file_id, file_name, mime, content);
    if (!res.ok()) {
      if (startup_form) {
        log::Printf("[Ingest] ⚠️ Failed to ingest file {}: {}", file_name, res.error().message());
      } else {
        log::Printf("[Ingest] ⚠️ Failed: {}", res.error().message());
      }
      return;
    }
    if (startup_form) {
      log::Printf("[Ingest] ✅ File ingested: {} ({} chunks)", file_name, *res);
    } else {
      log::Printf("[Ingest] ✅ Done: {} ({} chunks)", file_name, *res);
    }
  };
}

FileStore::DeletionCallback MakeDeleteHook(const Slot<MemoryManager>& memory) {
  const Slot<MemoryManager>* slot = &memory;
  return [slot](const std::string& file_id) {
    auto mm = slot->Get();
    if (!mm) return;
    auto res = mm->DeleteMemoriesBySourceID(file_id);
    if (!res.ok()) {
      // A refused write is said by the request that deletes the file.
      if (!db::IsRefusedWrite(res.error())) {
        log::Printf("[Delete] ⚠️ Failed to delete memories for file {}: {}", file_id, res.error().message());
      }
      return;
    }
    if (*res > 0) log::Printf("[Delete] ✅ Cleaned up {} memories for file: {}", *res, file_id);
  };
}

}  // namespace tolvex::services
