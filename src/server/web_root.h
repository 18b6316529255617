// "/": the built-in chat page at exactly "/", 404 for every other path.
#pragma once

#include "platform/http.h"

namespace tolvex::server {
void HandleWebRoot(http::ResponseWriter& w, http::Request& r);
}
