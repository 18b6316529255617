// Helpers shared by the task store, task execution and the scheduler.
#pragma once

#include <string>

#include "platform/context.h"
#include "platform/db.h"
#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::tasks {

// Adds the indexes behind the due-task query (pending rows by the instant of
// execute_at and of next_run); idempotent, failures only logged.
void EnsureTaskIndexes(db::Database& db);

// Number of pending tasks that are due now: execute_at or next_run at or
// before the current instant, and not started within the last 10 seconds.
// Every stored form of a time (offset, "Z", none = UTC; "T" or blank) is
// compared as an instant.
Result<int64_t> CountDueTasks(db::Database& db);

namespace detail {
// A stored time column as RFC 3339 (the zero time for unreadable text).
std::string TimeText(const db::Row& row, size_t i);
// Now, as a stored time text of the local zone.
std::string NowStored();
// Publishes a TASK event.
void Publish(const Context& ctx, const char* type, const char* level, const std::string& task_id,
             const std::string& thread_id, json::Json data);
}  // namespace detail

}  // namespace tolvex::tasks
