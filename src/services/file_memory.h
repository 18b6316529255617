// The glue between the file store and long-term memory: the callbacks a file
// manager runs after it stored a file (document ingestion) and after it
// deleted one (removal of the memories taken from it). Both look up the
// memory manager at each call, so they do nothing while memory is off.
#pragma once

#include <string>
#include <vector>

#include "services/files.h"
#include "services/memory.h"
#include "services/slot.h"

namespace tolvex::services {

// The ingestion callback over a fixed list of MIME type prefixes; a file
// stored for a guest is never ingested. The start-up form logs its own
// lines. `memory` must outlive the callback.
FileStore::IngestionCallback MakeIngestHook(const Slot<MemoryManager>& memory, std::vector<std::string> types,
                                            bool startup_form);
FileStore::DeletionCallback MakeDeleteHook(const Slot<MemoryManager>& memory);

}  // namespace tolvex::services
