// HTTP routes over the stored threads: GET /threads and
// GET /threads/{id}/messages.
#pragma once

#include <memory>

#include "platform/db.h"
#include "platform/http.h"

namespace tolvex::threads {

// "/threads" (exact) and everything under "/threads/".
void RegisterRoutes(http::Router& router, std::shared_ptr<db::Database> db);

http::Handler ThreadsHandler(std::shared_ptr<db::Database> db);
http::Handler ThreadMessagesHandler(std::shared_ptr<db::Database> db);

}  // namespace tolvex::threads
