// What the WebSocket files of this library share: the connection and its
// frame codec (websocket.cpp), the TLS session under wss:// connections
// (websocket_tls.cpp), the server's accept (websocket_accept.cpp) and the
// client's dial (websocket_dial.cpp). Not for use outside platform/.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/error.h"
#include "platform/http.h"
#include "platform/websocket.h"

namespace tolvex::ws::internal {

using Millis = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Outcome of a socket wait or transfer.
enum class IO { kOK, kEOF, kTimeout, kErrno };

int PollMillis(const std::optional<Clock::time_point>& deadline);

// Waits until fd is ready for `events` (or hung up) or the deadline passes.
IO WaitFd(int fd, short events, const std::optional<Clock::time_point>& deadline);

// A TLS session on a non-blocking socket, shared by one reader and the
// writers: every OpenSSL call on it is made under mu_ and every wait for the
// socket outside it, so a reader waiting for data never holds up a write.
class TLSSession {
 public:
  TLSSession(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~TLSSession() { SSL_free(ssl_); }
  TLSSession(const TLSSession&) = delete;
  TLSSession& operator=(const TLSSession&) = delete;

  SSL* ssl() const { return ssl_; }

  IO Read(char* p, size_t n, const std::optional<Clock::time_point>& deadline, size_t* got, int* err) {
    const int len = static_cast<int>(std::min<size_t>(n, INT32_MAX));
    for (;;) {
      int ssl_err = 0, sys_err = 0;
      int r = Call([&] { return SSL_read(ssl_, p, len); }, &ssl_err, &sys_err);
      if (r > 0) {
        *got = static_cast<size_t>(r);
        return IO::kOK;
      }
      if (IO w = Wait(ssl_err, sys_err, deadline, err); w != IO::kOK) return w;
    }
  }

  IO Write(const char* p, size_t n, const std::optional<Clock::time_point>& deadline, int* err) {
    size_t off = 0;
    while (off < n) {
      const int len = static_cast<int>(std::min<size_t>(n - off, INT32_MAX));
      int ssl_err = 0, sys_err = 0;
      int r = Call([&] { return SSL_write(ssl_, p + off, len); }, &ssl_err, &sys_err);
      if (r > 0) {
        off += static_cast<size_t>(r);
        continue;
      }
      IO w = Wait(ssl_err, sys_err, deadline, err);
      if (w == IO::kEOF) {
        *err = EPIPE;
        return IO::kErrno;
      }
      if (w != IO::kOK) return w;
    }
    return IO::kOK;
  }

  // The client handshake, within the deadline.
  IO Connect(const std::optional<Clock::time_point>& deadline, int* err) {
    for (;;) {
      int ssl_err = 0, sys_err = 0;
      if (Call([&] { return SSL_connect(ssl_); }, &ssl_err, &sys_err) > 0) return IO::kOK;
      if (IO w = Wait(ssl_err, sys_err, deadline, err); w != IO::kOK) return w;
    }
  }

  // Why the last call failed, in words.
  std::string Failure(int err) const {
    long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(v));
    if (last_error_ != 0) {
      char buf[256];
      ERR_error_string_n(last_error_, buf, sizeof buf);
      return buf;
    }
    return err ? std::strerror(err) : "connection closed";
  }

 private:
  template <class Op>
  int Call(Op op, int* ssl_err, int* sys_err) {
    std::lock_guard<std::mutex> lk(mu_);
    ERR_clear_error();
    errno = 0;
    int r = op();
    *sys_err = errno;
    if (r > 0) return r;
    *ssl_err = SSL_get_error(ssl_, r);
    last_error_ = ERR_peek_error();
    return r;
  }

  IO Wait(int ssl_err, int sys_err, const std::optional<Clock::time_point>& deadline, int* err) {
    switch (ssl_err) {
      case SSL_ERROR_WANT_READ:
        return WaitFd(fd_, POLLIN, deadline);
      case SSL_ERROR_WANT_WRITE:
        return WaitFd(fd_, POLLOUT, deadline);
      case SSL_ERROR_ZERO_RETURN:
        return IO::kEOF;
      case SSL_ERROR_SYSCALL:
        if (sys_err == 0 || sys_err == ECONNRESET || sys_err == EPIPE) return IO::kEOF;
        *err = sys_err;
        return IO::kErrno;
      default:
        *err = EPROTO;
        return IO::kErrno;
    }
  }

  SSL* const ssl_;
  const int fd_;
  std::mutex mu_;
  unsigned long last_error_ = 0;
};

// The client TLS session on fd for a connection to host: the system's
// trusted roots (and the test CA), the host name or address checked, SNI for
// names.
Result<std::unique_ptr<TLSSession>> NewClientTLS(const std::string& host, int fd);

// Whether a comma-separated header of that name lists the token (any case).
bool HeaderHasToken(const http::Headers& h, std::string_view name, std::string_view token);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

// The client end of a connection whose handshake is done: `pending` holds
// the bytes read past the handshake answer, `tls` the session for wss://
// (none for ws://).
std::unique_ptr<Conn> NewClientConn(int fd, std::string_view pending, std::unique_ptr<TLSSession> tls);

// The server end: sends the handshake answer within the timeout, then
// answers the connection; `pending` holds the bytes read past the request.
Result<std::unique_ptr<Conn>> NewServerConn(int fd, std::string_view pending, std::string_view answer, Millis timeout);

}  // namespace tolvex::ws::internal
