#include "webui/webui.h"

#include <cstddef>

namespace tolvex::webui {

namespace generated {
// Written at build time from web/chat/ (see cmake/embed_web.cmake).
extern const unsigned char kChatPage[];
extern const std::size_t kChatPageSize;
}  // namespace generated

std::string_view ChatPageHTML() {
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

}  // namespace tolvex::webui
