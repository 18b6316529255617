// The file store as the chat road sees it: the interface lives in services/;
// the chat reaches the current store through its contribution (services/
// chat.h) and runs without one when there is none.
#pragma once

#include "services/files.h"

namespace tolvex::chat {

using services::FileManager;

}  // namespace tolvex::chat
