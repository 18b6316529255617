// The chat page compiled into the program and its route handler.
#pragma once

#include <string>
#include <string_view>

#include "platform/http.h"

namespace tolvex::webui {

// The whole chat page: one HTML document with its style sheet and scripts
// (the Markdown renderer and the HTML sanitiser included) inlined.
std::string_view ChatPageHTML();

// Handler of "/": the exact path "/" gets the page (200, "text/html") whatever
// the method; every other path that reached it gets 404 "404 page not found".
void HandleWebInterface(http::ResponseWriter& w, http::Request& r);

// Handler of the exact path "/web": 301 to "/web/" with the request's query,
// less every `api_key` parameter (a key given in the address goes no further).
void HandleWebRedirect(http::ResponseWriter& w, http::Request& r);

// The raw query without its `api_key` parameters (the name compared after
// decoding); the other parameters are kept as they came.
std::string QueryWithoutAPIKey(std::string_view raw_query);

}  // namespace tolvex::webui
