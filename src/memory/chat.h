// What long-term memory adds to each chat: relevant memories in front of the
// last user text, memory extraction after the reply, and the `recall` tool.
// A guest's chat gets no memories and teaches nothing (platform/context.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/db_rest.h"
#include "services/chat.h"
#include "stream/message.h"

namespace tolvex::memory {

// `extraction_rest` says, once, that extraction rests while the database
// refuses writes (db::RestWhileRefused): the capability's own.
void ContributeMemoryToChat(const services::ChatSetup& setup, services::ChatContribution& out,
                            std::shared_ptr<db::RestWhileRefused> extraction_rest);

// True when the lower-cased text holds a greeting word or phrase as a whole
// word ("hello", "hi", "hey", "good morning", "good afternoon", "how are you").
bool ContainsGreeting(std::string_view lower_text);
// The memory query of a message: its text, or the "text" of each text object
// of a generic list, each followed by one blank; "" for typed blocks.
std::string MemoryQueryOf(const stream::Message& m);
// Whether the query is worth a memory search (trimmed longer than 10 bytes,
// no greeting).
bool ShouldSearchMemory(const std::string& query);

}  // namespace tolvex::memory
