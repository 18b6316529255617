// Shared by the stand-ins of capabilities that this build does not hold.
#pragma once

#include <string>

#include "platform/http.h"
#include "platform/json.h"

namespace tolvex::server::unavailable {

inline bool RequireMethod(http::ResponseWriter& w, http::Request& r, const char* method) {
  if (r.method == method) return true;
  http::Error(w, "Method not allowed", 405);
  return false;
}

// 503 {"error": "<what> not available in this build"}.
void NotAvailable(http::ResponseWriter& w, const std::string& what);

inline std::string BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace tolvex::server::unavailable
