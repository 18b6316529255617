// The chat page compiled into the program and its route handler.
#pragma once

#include <string_view>

#include "platform/http.h"

namespace tolvex::webui {

// The whole chat page: one HTML document with its style sheet and scripts
// (the Markdown renderer and the HTML sanitiser included) inlined.
std::string_view ChatPageHTML();

// Handler of "/": the exact path "/" gets the page (200, "text/html") whatever
// the method; every other path that reached it gets 404 "404 page not found".
void HandleWebInterface(http::ResponseWriter& w, http::Request& r);

}  // namespace tolvex::webui
