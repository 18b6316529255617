// The named schema steps, in their order, and the run of them at every
// start (the back-fills of threads.type: backfills.h; the observability read
// path: usage_rollup.h).
#include "migrations/schema.h"

#include <string>
#include <vector>

#include "migrations/backfills.h"
#include "migrations/usage_rollup.h"
#include "platform/db.h"
#include "platform/log.h"

namespace tolvex::migrations {

const std::vector<MigrationStep>& MigrationSteps() {
  static const std::vector<MigrationStep> steps = {
      {"tasks_add_source", "ALTER TABLE tasks ADD COLUMN source TEXT DEFAULT 'user'"},
      {"tasks_add_delegator_id", "ALTER TABLE tasks ADD COLUMN delegator_id TEXT"},
      {"threads_add_activity", "ALTER TABLE threads ADD COLUMN activity TEXT"},
      {"tasks_add_context_id", "ALTER TABLE tasks ADD COLUMN context_id TEXT"},
      {"tasks_add_a2a_task_id", "ALTER TABLE tasks ADD COLUMN a2a_task_id TEXT"},
      {"tasks_add_artifacts", "ALTER TABLE tasks ADD COLUMN artifacts TEXT"},
      {"tasks_add_history", "ALTER TABLE tasks ADD COLUMN history TEXT"},
      {"tasks_add_push_config", "ALTER TABLE tasks ADD COLUMN push_config TEXT"},
      {"threads_add_type", "ALTER TABLE threads ADD COLUMN type TEXT DEFAULT 'chat'"},
      {"threads_add_parent_id", "ALTER TABLE threads ADD COLUMN parent_id TEXT"},
      Backfill("threads_backfill_type_scheduler", "scheduler", "id LIKE 'scheduler_%' AND type = 'chat'"),
      Backfill("threads_backfill_type_task", "task", "id LIKE 'task_%' AND type = 'chat'"),
      Backfill("threads_backfill_type_reflection", "reflection", "id LIKE 'reflection_%' AND type = 'chat'"),
      // Read path of the observability views (usage_rollup.h).
      ObservabilityIndexesStep(),
      // The chat road's reads: one thread's history, in order, without a
      // scan of every stored message.
      {"chat_road_indexes",
       "CREATE INDEX IF NOT EXISTS idx_messages_thread_created ON messages(thread_id, created_at)"},
      // The newest reflection memories for the system prompt (when
      // reflection is on) without a scan of every memory: the partial index
      // holds reflection memories only, and the query's own LIKE term
      // selects it.
      {"reflection_memories_index",
       "CREATE INDEX IF NOT EXISTS idx_memories_reflection_created ON memories(created_at) "
       "WHERE thread_id LIKE 'reflection_%'"},
      // How each message's content is read back: "text" (stored as it
      // stands) or "json" (a value stored as its JSON encoding). Rows of
      // older files keep NULL and are read as before.
      {"messages_add_content_kind", "ALTER TABLE messages ADD COLUMN content_kind TEXT"},
      // Who created a thread: "guest" for a chat started without the API key;
      // older rows and every other writer read as "owner".
      {"threads_add_created_by", "ALTER TABLE threads ADD COLUMN created_by TEXT DEFAULT 'owner'"},
      // Who a file was stored for: "guest" for a file a guest's chat brought
      // (an upload, or a file made by a tool the guest ran); older rows and
      // every other writer read as "owner".
      {"files_add_created_by", "ALTER TABLE files ADD COLUMN created_by TEXT DEFAULT 'owner'"},
      // Indexes no query reads (see kTracingIndexes), in files made before.
      {"unread_indexes_dropped",
       "DROP INDEX IF EXISTS idx_spans_parent; DROP INDEX IF EXISTS idx_spans_thread; "
       "DROP INDEX IF EXISTS idx_spans_status; DROP INDEX IF EXISTS idx_spans_task; "
       "DROP INDEX IF EXISTS idx_events_thread; DROP INDEX IF EXISTS idx_events_type"},
  };
  return steps;
}

void RunMigrations(db::Database& db) {
  for (const auto& step : MigrationSteps()) {
    // On the writer, as every statement of the schema: no read connection
    // is opened before the schema is complete.
    Error err = db.Transaction([&](db::Tx& tx) -> Error {
      std::string sql = step.prepare;
      if (!step.fill.empty()) {
        // When the question cannot be answered, the fill runs: it starts by
        // emptying what it fills.
        bool filled = false;
        const Error asked = tx.Query(step.filled, {}, [&](const db::Row&) {
          filled = true;
          return false;
        });
        if (asked || !filled) sql += step.fill;
      }
      sql += step.sql;
      auto r = tx.Exec(sql);
      return r.ok() ? Error() : r.error();
    });
    if (err) {
      log::Printf("Migration {}: already applied", step.name);
    } else {
      log::Printf("Migration {}: applied successfully", step.name);
    }
  }
}

}  // namespace tolvex::migrations
