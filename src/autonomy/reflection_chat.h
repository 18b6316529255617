// What a chat of the reflection cycle (the source "reflection", posted by the
// cycle to the server's own /chat) gets beyond an ordinary chat: config_set,
// with which the agent edits its own configuration. Only a caller with the
// API key may name the source.
#pragma once

#include "services/chat.h"

namespace tolvex::autonomy {

inline constexpr const char* kReflectionSource = "reflection";

// Marks the reflection source privileged; an owner's request is noted in the
// log.
void CheckReflectionSource(services::ChatSourceCheck& check);

// Tool step of the capability group: config_set for the reflection source
// while setup mode is off (setup mode offers it to every chat).
void AddReflectionTools(services::ChatTools& t);

}  // namespace tolvex::autonomy
