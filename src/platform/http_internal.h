// Internal helpers shared by the HTTP server and client and the WebSocket
// code. Not for use outside src/platform.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/errno_text.h"

namespace tolvex::http::internal {

// "ip:port" of a socket's peer ("[v6]:port"; IPv4-mapped addresses as IPv4).
std::string PeerAddress(int fd);

// The text of errno, as our error chains print system errors
// ("connection refused").
using ::tolvex::ErrnoText;

// Whether a query parameter or header of this name looks like it carries a
// credential ("api_key", "X-API-Key", "Authorization", "token", ...): its
// value is kept out of error texts.
bool LooksSecret(std::string_view name);

}  // namespace tolvex::http::internal

#include <memory>
#include <utility>
#include <vector>

namespace tolvex::http::internal {

// One request as read off a connection, or why none could be read.
struct RawRequest {
  // 0: a request was read. -1: the client went away or sent nothing usable
  // that deserves an answer (close quietly). Otherwise the status to answer
  // with before closing (400, 413, 431, 501); `reason` follows "400 Bad
  // Request: " when set.
  int status = 0;
  std::string reason;

  std::string method;
  std::string target;
  int version = 11;  // 10 or 11
  bool keep_alive = true;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, as sent (no trailers)
  std::string body;
};

// Reads requests one after another from a byte source. Nothing it is fed can
// make it throw: every failure comes back as a status in RawRequest.
class RequestReader {
 public:
  // read: fills up to n bytes, returns the count, 0 at end of input, <0 on error.
  using ReadFn = std::function<long(char* buf, size_t n)>;
  RequestReader(ReadFn read, size_t max_header_bytes, size_t max_body_bytes);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Where a body goes instead of RawRequest::body (null: collected there).
  using BodySink = std::function<void(std::string_view)>;
  // on_continue runs when an HTTP/1.1 client waits for "100 Continue" before
  // sending its body. on_head, when given, runs once the head of a request is
  // read and valid, before its body; the sink it returns takes the body.
  RawRequest Next(const std::function<void()>& on_continue = nullptr,
                  const std::function<BodySink(const RawRequest& head)>& on_head = nullptr);
  // Bytes read past the last request (handed over when a connection is taken over).
  std::string TakeBuffered();
  // Whether bytes past the last request have been read already.
  bool Buffered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The answer written when a request could not be read: "<status> <status
// text>: <reason>" as its status line and plain-text body (for 501,
// "Unsupported transfer encoding"), with "Connection: close".
std::string RequestErrorResponse(int status, std::string_view reason);

}  // namespace tolvex::http::internal
