// The rule every peer id must follow, whatever method found the peer: the
// id names the peer's registry file, so it must be usable as a file name.
#pragma once

#include <string>
#include <string_view>

namespace tolvex::discovery {

// An agent id usable as a file name: not empty, at most 200 bytes, no "/",
// no "..", no NUL.
bool IsSafeAgentID(const std::string& id);

// Whether a peer announced under this id may be listed; logs the peers that
// are dropped ("<method>" names the discovery method in the log line).
bool AcceptPeerID(std::string_view method, const std::string& id);

}  // namespace tolvex::discovery
