#include "server/unavailable/common.h"

#include <nlohmann/json.hpp>

namespace tolvex::server::unavailable {

void NotAvailable(http::ResponseWriter& w, const std::string& what) {
  json::SendJSON(w, 503, json::Json{{"error", what + " not available in this build"}});
}

}  // namespace tolvex::server::unavailable
