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
#include <vector>

#include "config/config.h"
#include "stream/message.h"

namespace tolvex::db {
class Database;
}
namespace tolvex::services::threads {
class MessageSaver;
struct Message;
struct StoredMessage;
}  // namespace tolvex::services::threads

namespace tolvex::chat {

void ScheduleSummary(std::shared_ptr<services::threads::MessageSaver> saver, std::shared_ptr<db::Database> db,
                     std::string provider, std::string thread_id, bool new_thread);
void ScheduleCompaction(std::shared_ptr<services::threads::MessageSaver> saver, std::shared_ptr<db::Database> db,
                        config::CompactionConfig settings, int64_t budget, std::string thread_id);
void ScheduleContributedFollowUp(std::function<void()> work);

// Stored messages with only their role and content.
std::vector<stream::Message> PlainMessages(const std::vector<services::threads::Message>& stored);
// The same, the contents moved out of `stored`.
std::vector<stream::Message> PlainMessages(std::vector<services::threads::Message>&& stored);

// A stored message as a conversation message with its typed blocks and
// reasoning fields; one that does not convert keeps its stored role and
// content ("Error converting message from database: %v" is logged).
stream::Message ConvertStoredMessage(const services::threads::Message& m);
// The same from the stored text: a list is read element by element, never
// held as a document. The stored text is given up.
stream::Message ConvertStoredMessage(services::threads::StoredMessage&& m);

}  // namespace tolvex::chat
