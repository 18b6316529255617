// /memories (GET lists, DELETE clears) and /memories/{id} (DELETE). Both
// handlers look up the current memory manager at every request.
#pragma once

#include "memory/recall.h"
#include "platform/http.h"

namespace tolvex::memory {

void RegisterRoutes(http::Router& router, memory::ManagerGetter getter);

void HandleMemories(http::ResponseWriter& w, http::Request& r, const memory::ManagerGetter& getter);
void HandleMemoryOperations(http::ResponseWriter& w, http::Request& r, const memory::ManagerGetter& getter);

}  // namespace tolvex::memory
