// The work that follows a chat reply: the thread's title and activity
// summary (after 2 s), the compaction check (after 3 s) and the work the
// capabilities hand in, such as memory extraction (after 2 s). Each piece
// goes to the server's follow-up work (services/follow_up_work.h), which the
// chat's ChatDeps names; none of it is on the reply's path, and each reads
// the thread afresh when its time comes. Work refused by a server that stops
// is dropped with a line in the log. The title and summary and the
// compaction rest while the database refuses writes (db::RestWhileRefused):
// a run then calls no provider, and the first run of each kind that rests
// says so.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "platform/db_rest.h"

namespace tolvex::db {
class Database;
}
namespace tolvex::services {
class FollowUpWork;
}  // namespace tolvex::services
namespace tolvex::services::threads {
class MessageSaver;
}  // namespace tolvex::services::threads

namespace tolvex::chat {

// Whether each kind of the chat's own follow-up work has said that it
// rests: the chat handler holds one, and hands it to the work it queues.
struct FollowUpRests {
  db::RestWhileRefused summary{"The thread title and summary"};
  db::RestWhileRefused compaction{"Compaction"};
};

void ScheduleSummary(services::FollowUpWork& work, std::shared_ptr<FollowUpRests> rests,
                     std::shared_ptr<services::threads::MessageSaver> saver, std::shared_ptr<db::Database> db,
                     std::string provider, std::string thread_id, bool new_thread);
void ScheduleCompaction(services::FollowUpWork& work, std::shared_ptr<FollowUpRests> rests,
                        std::shared_ptr<services::threads::MessageSaver> saver, std::shared_ptr<db::Database> db,
                        config::CompactionConfig settings, int64_t budget, std::string thread_id);
void ScheduleContributedFollowUp(services::FollowUpWork& work, std::function<void()> fn);

}  // namespace tolvex::chat
