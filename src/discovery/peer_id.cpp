/*
 * Filters peer ids before a peer is listed: the check itself is silent, and the accepting wrapper
 * adds one log line for a refused id.
 */
#include "discovery/peer_id.h"

#include "platform/json.h"
#include "platform/log.h"

namespace tolvex::discovery {

bool IsSafeAgentID(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  // An embedded NUL would end the name early in C file calls.
  if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos) return false;
  if (id.find("..") != std::string::npos) return false;
  return true;
}

bool AcceptPeerID(std::string_view method, const std::string& id) {
  if (IsSafeAgentID(id)) return true;
  // Quoted: the id may hold anything, line breaks included.
  log::Printf("🔍 {}: ignoring peer with unsafe agent id {}", method, json::Quote(id.substr(0, 256)));
  return false;
}

}  // namespace tolvex::discovery
