// The task routes: /tasks (list, create), /tasks/{id} (get, update, delete),
// /tasks/{id}/execute (background run) and /tools/available.
#pragma once

#include <memory>

#include "platform/http.h"
#include "tasks/tasks.h"
#include "tools/tool.h"

namespace tolvex::db {
class RefusedRequests;
}

namespace tolvex::autonomy {

class TaskRoutes {
 public:
  // registry: the tool registry whose tools /tools/available lists;
  // refused: where the requests refused for want of a writable database
  // are said (the server's).
  TaskRoutes(std::shared_ptr<tolvex::tasks::TaskService> service, tools::Registry* registry,
             db::RefusedRequests& refused);

  void RegisterRoutes(http::Router& router);

  void HandleTasks(http::ResponseWriter& w, http::Request& r);
  void HandleTaskOperations(http::ResponseWriter& w, http::Request& r);
  void HandleAvailableTools(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<tolvex::tasks::TaskService> svc_;
  tools::Registry* registry_;
  db::RefusedRequests& refused_;
};

}  // namespace tolvex::autonomy
