#include "platform/log.h"
#include "tasks/store_util.h"

namespace tolvex::tasks {

void EnsureTaskIndexes(db::Database& db) {
  static const char* const kIndexes[] = {
      "CREATE INDEX IF NOT EXISTS idx_tasks_pending_execute_due ON tasks(julianday(execute_at)) "
      "WHERE status = 'pending'",
      "CREATE INDEX IF NOT EXISTS idx_tasks_pending_next_due ON tasks(julianday(next_run)) "
      "WHERE status = 'pending'",
  };
  for (const char* sql : kIndexes) {
    auto r = db.Exec(sql);
    if (!r.ok()) log::Printf("Failed to create task index: {}", r.error().message());
  }
}

namespace {

// One range search per partial index (the planner would otherwise walk
// every pending row through the status index); UNION drops a task that is
// due by both times.
constexpr const char* kDueQuery =
    "SELECT COUNT(*) FROM ("
    "SELECT id FROM tasks INDEXED BY idx_tasks_pending_execute_due WHERE status = 'pending' "
    "AND julianday(execute_at) <= julianday('now') "
    "AND (executed_at IS NULL OR julianday(executed_at) < julianday('now', '-10 seconds')) "
    "UNION "
    "SELECT id FROM tasks INDEXED BY idx_tasks_pending_next_due WHERE status = 'pending' "
    "AND julianday(next_run) <= julianday('now') "
    "AND (executed_at IS NULL OR julianday(executed_at) < julianday('now', '-10 seconds')))";

}  // namespace

Result<int64_t> CountDueTasks(db::Database& db) {
  auto row = db.QueryRow(kDueQuery);
  if (!row.ok() && row.error().message().find("no such index") != std::string::npos) {
    EnsureTaskIndexes(db);
    row = db.QueryRow(kDueQuery);
  }
  if (!row.ok()) return row.error();
  if (!row->has_value()) return int64_t{0};
  return (**row).Int(0);
}

}  // namespace tolvex::tasks
