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

Result<int64_t> CountDueTasks(db::Database& db) {
  // Two index range scans (one per partial index), merged by SQLite's OR
  // optimisation; only the due rows are visited.
  auto row = db.QueryRow(
      "SELECT COUNT(*) FROM tasks WHERE status = 'pending' "
      "AND (julianday(execute_at) <= julianday('now') OR julianday(next_run) <= julianday('now')) "
      "AND (executed_at IS NULL OR julianday(executed_at) < julianday('now', '-10 seconds'))");
  if (!row.ok()) return row.error();
  if (!row->has_value()) return int64_t{0};
  return (**row).Int(0);
}

}  // namespace tolvex::tasks
