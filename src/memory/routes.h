// /memories (GET lists, DELETE clears) and /memories/{id} (DELETE). Both
// handlers look up the current memory manager at every request.
#pragma once

#include "memory/recall.h"
#include "platform/http.h"

namespace tolvex::db {
class RefusedRequests;
}

namespace tolvex::memory {

// `refused`: where the requests refused for want of a writable database
// are said (the server's).
void RegisterRoutes(http::Router& router, memory::ManagerGetter getter, db::RefusedRequests& refused);

void HandleMemories(http::ResponseWriter& w, http::Request& r, const memory::ManagerGetter& getter,
                    db::RefusedRequests& refused);
void HandleMemoryOperations(http::ResponseWriter& w, http::Request& r, const memory::ManagerGetter& getter,
                            db::RefusedRequests& refused);

}  // namespace tolvex::memory
