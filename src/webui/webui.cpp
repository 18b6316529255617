/*
 * Serves the chat page from bytes linked into the program and redirects visitors to its address,
 * with the API key filtered out of the query on the way.
 */
#include "webui/webui.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvex::webui {

namespace generated {
// Written at build time from web/chat/ (see cmake/embed_web.cmake).
extern const unsigned char kChatPage[];
extern const std::size_t kChatPageSize;
}  // namespace generated

std::string_view ChatPageHTML() {
  // The view points into static storage, so no copy is made and it stays valid.
  return {reinterpret_cast<const char*>(generated::kChatPage), generated::kChatPageSize};
}

void HandleWebInterface(http::ResponseWriter& w, http::Request& r) {
  if (r.path != "/") {
    http::NotFound(w, r);
    return;
  }
  w.Header().Set("Content-Type", "text/html");
  w.WriteHeader(200);
  w.Write(ChatPageHTML());
}

std::string QueryWithoutAPIKey(std::string_view raw_query) {
  std::string out;
  size_t start = 0;
  // Copies the kept segments as sent: a=1&api%5Fkey=k&b=2 gives a=1&b=2, because the name is
  // decoded before it is compared.
  while (start <= raw_query.size()) {
    size_t amp = raw_query.find('&', start);
    std::string_view seg =
        raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::string_view name = seg.substr(0, seg.find('='));
    std::string decoded;
    // A name with a broken escape is compared as written.
    if (!http::Unescape(name, &decoded, true)) decoded = std::string(name);
    if (!seg.empty() && decoded != "api_key") {
      if (!out.empty()) out.push_back('&');
      out.append(seg);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

void HandleWebRedirect(http::ResponseWriter& w, http::Request& r) {
  std::string location = "/web/";
  const std::string query = QueryWithoutAPIKey(r.raw_query);
  if (!query.empty()) location += "?" + query;
  http::Redirect(w, r, location, 301);
}

}  // namespace tolvex::webui
