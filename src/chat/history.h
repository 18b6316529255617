// A thread's stored messages turned back into the conversation messages a
// chat request and the compaction of a long thread start from.
#pragma once

#include <vector>

#include "stream/message.h"

namespace tolvex::services::threads {
struct Message;
struct StoredMessage;
}  // namespace tolvex::services::threads

namespace tolvex::chat {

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
