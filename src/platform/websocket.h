// WebSocket: the server side on a taken-over HTTP connection and the client
// side for ws:// and wss:// (TLS by OpenSSL). Connections read and write on
// the calling thread: one blocking reader, writers serialised by a lock, each
// write with its own deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

namespace tolvex::ws {

enum class MessageType { kText, kBinary };

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Blocks for the next data message; error when closed. A close by the peer
  // gives "websocket: connection closed: close <code> (<name>)[: <reason>]"
  // (1006 "abnormal closure" when the connection ended without a close frame);
  // CloseCode() reads the code back.
  virtual Result<Message> Read() = 0;
  // Like Read, but the message must also begin, and arrive whole, within
  // `limit` from now; else the read fails with "websocket: read: i/o
  // timeout" and the connection ends.
  virtual Result<Message> ReadWithin(std::chrono::milliseconds limit) = 0;
  // Sends one message, written whole from the calling thread. Thread-safe
  // against other writers; at most one reader at a time.
  virtual Error Write(MessageType type, std::string_view data) = 0;
  Error Write(const Message& m) { return Write(m.type, m.data); }
  Error WriteText(std::string_view s) { return Write(MessageType::kText, s); }
  Error WriteBinary(std::string_view s) { return Write(MessageType::kBinary, s); }
  virtual Error Ping(std::string payload = {}) = 0;
  // Sends a close frame (waiting up to 5 s for the peer's answer) and shuts
  // the connection down. Later reads and writes fail.
  virtual void Close(int code = 1000, std::string reason = {}) = 0;
  // Deadline applied to each later write (zero: none). A write that misses it
  // fails with "websocket: write: i/o timeout" and breaks the connection.
  virtual void SetWriteTimeout(std::chrono::milliseconds t) = 0;
  // Largest message that later reads accept (default 128 MiB); a larger one
  // fails the read with "websocket: read: message too big" and ends the
  // connection. Call it before reading.
  virtual void SetReadLimit(size_t bytes) = 0;
  // Time within which a frame and its message must arrive whole once the
  // frame's first byte is in (zero: none; a server-side connection starts
  // with kServerMessageTimeout); a later one fails the read with
  // "websocket: read: i/o timeout" and ends the connection. Waiting for a
  // message to begin is not bounded by it.
  virtual void SetMessageTimeout(std::chrono::milliseconds t) = 0;
};

inline constexpr std::chrono::milliseconds kServerMessageTimeout = std::chrono::seconds(60);

// Upgrades an HTTP request (Upgrade: websocket) by taking over its connection.
// On failure an HTTP error has been written to w.
Result<std::unique_ptr<Conn>> Accept(http::ResponseWriter& w, http::Request& r);
bool IsUpgradeRequest(const http::Request& r);

struct DialOptions {
  http::Headers headers;
  std::chrono::milliseconds timeout{30000};
  // When given: a server that answers the handshake with another status than
  // 101 (the dial fails with "websocket: bad handshake (HTTP <status>)") has
  // the body of that answer put here, as far as it arrives within the time
  // left (at most 5 s) and 64 KiB: the service's own words on why.
  std::string* refusal_body = nullptr;
};
// Connects to ws://host[:port]/path or wss://... (TLS verified).
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& url, const DialOptions& opts = {});

// The close code carried by an error of Read (1000 normal, 1001 going away,
// 1005 no status, 1006 abnormal closure, ...); 0 when the error is no close.
int CloseCode(const Error& err);

// Tests: trust an extra CA (PEM file) for wss://.
void SetExtraCAFileForTesting(const std::string& path);

}  // namespace tolvex::ws
