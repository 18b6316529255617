// sendJSON lives apart from the encoder so that code which only encodes does
// not pull in the HTTP layer.
#include "platform/http.h"
#include "platform/json.h"

namespace tolvex::json {

void SendJSON(http::ResponseWriter& w, int status, const Json& body) {
  std::string text = Marshal(body);
  text.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(text);
}

void SendJSON(http::ResponseWriter& w, int status, const OrderedJson& body) {
  std::string text = Marshal(body);
  text.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(text);
}

}  // namespace tolvex::json
