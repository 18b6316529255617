// The work that follows a chat reply: the thread's title and activity
// summary (after 2 s), the compaction check (after 3 s) and the work the
// capabilities hand in, such as memory extraction (after 2 s). Each piece goes into one process-wide timer queue served
// by a small bounded pool of workers (handler.h has its waits, stop and test seams); none of it is on the reply's path,
// and each reads the thread afresh when its time comes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"

namespace tolvex::db {
class Database;
}
namespace tolvex::services::threads {
class MessageSaver;
}  // namespace tolvex::services::threads

namespace tolvex::chat {

void ScheduleSummary(std::shared_ptr<services::threads::MessageSaver> saver, std::shared_ptr<db::Database> db,
                     std::string provider, std::string thread_id, bool new_thread);
void ScheduleCompaction(std::shared_ptr<services::threads::MessageSaver> saver, std::shared_ptr<db::Database> db,
                        config::CompactionConfig settings, int64_t budget, std::string thread_id);
void ScheduleContributedFollowUp(std::function<void()> work);

}  // namespace tolvex::chat
