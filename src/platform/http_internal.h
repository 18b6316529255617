// Internal helpers shared by the HTTP server and the WebSocket code. Not for
// use outside src/platform.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tolvex::http::internal {

// Starts a detached thread with the given stack size (rounded up to the
// system minimum; larger under AddressSanitizer). False when it could not be
// created.
bool StartDetachedThread(size_t stack_bytes, std::function<void()> fn);

// "ip:port" of a socket's peer ("[v6]:port"; IPv4-mapped addresses as IPv4).
std::string PeerAddress(int fd);

// Lower-case text of errno, as Go prints system errors ("connection refused").
std::string ErrnoText(int err);

}  // namespace tolvex::http::internal
