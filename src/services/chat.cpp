/*
 * Gives the default answer, kNotMine, which leaves the event to other capabilities; it is defined
 * here because capability.h only forward-declares ChatEventAnswer.
 */
#include "services/chat.h"

#include "services/capability.h"

namespace tolvex::services {

ChatEventAnswer Capability::AnswerChatEvent(const ChatEvent& /*event*/) { return {}; }

}  // namespace tolvex::services
