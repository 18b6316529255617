/*
 * Reads the agent call headers of a request into a CallContext without ever failing: a missing or
 * malformed header leaves its field at the default, which is an empty chain, depth 0 or the
 * present time as start. The origin and call id are taken as they come.
 */
#include "services/agents.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/timefmt.h"

namespace tolvex::services {

CallContext ExtractCallContext(const http::Request& r) {
  CallContext cc;
  const std::string chain = r.headers.Get("X-Agent-Call-Chain");
  if (!chain.empty()) {
    json::Json j;
    if (json::Parse(chain, &j) && j.is_array()) {
      // A list holding anything but texts counts as unparsable.
      std::vector<std::string> list;
      for (const auto& e : j) {
        if (!e.is_string()) {
          // Drops the texts gathered so far, so ["a", 1] gives an empty chain rather than a
          // shortened one.
          list.clear();
          break;
        }
        list.push_back(e.get<std::string>());
      }
      cc.call_chain = std::move(list);
    }
  }
  const std::string depth = r.headers.Get("X-Agent-Call-Depth");
  if (!depth.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(depth.c_str(), &end, 10);
    // The number must reach the end of the header: "3" is taken, "3x" leaves the depth at 0.
    if (end && *end == '\0') cc.call_depth = v;
  }
  cc.origin_agent = r.headers.Get("X-Agent-Origin");
  cc.call_id = r.headers.Get("X-Agent-Call-ID");
  // Set first, so that it stands unless the header below parses in full.
  cc.start_time_unix_nanos = Time::Now().UnixNanos();
  const std::string start = r.headers.Get("X-Agent-Start-Time");
  if (!start.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(start.c_str(), &end, 10);
    if (end && *end == '\0') cc.start_time_unix_nanos = v;
  }
  return cc;
}

}  // namespace tolvex::services
