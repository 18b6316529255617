/*
 * Passes the root request on unchanged to webui::HandleWebInterface; no path or method is checked
 * here.
 */
#include "server/web_root.h"

#include "webui/webui.h"

namespace tolvex::server {

void HandleWebRoot(http::ResponseWriter& w, http::Request& r) { webui::HandleWebInterface(w, r); }

}  // namespace tolvex::server
