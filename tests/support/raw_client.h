// A raw HTTP/1.1 client over a loopback socket, for server tests that need to
// see exact bytes, keep one connection open or hang up mid-response.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>

#include "support/loopback.h"

namespace tolvex::test_support {

class RawClient {
 public:
  // rcvbuf > 0: a receive buffer this small, for a client that takes bytes
  // slowly.
  explicit RawClient(int port, int rcvbuf = 0) {
    fd_ = ConnectLoopback(port, true, rcvbuf);
    if (fd_ < 0) throw std::runtime_error("connect failed");
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Send(const std::string& s) {
    if (!SendAll(fd_, s)) throw std::runtime_error("send failed");
  }

  // Waits up to timeout_ms for more bytes; false on EOF, error or time-out.
  bool Fill(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  bool ReadLine(std::string* line, int timeout_ms = 5000) {
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        *line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      if (!Fill(timeout_ms)) return false;
    }
  }

  bool ReadN(size_t n, std::string* out, int timeout_ms = 5000) {
    while (buf_.size() < n) {
      if (!Fill(timeout_ms)) return false;
    }
    *out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }

  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names; repeated ones joined by ", "
    std::string body;
    bool ok = false;
    std::string Header(const std::string& lower) const {
      auto it = headers.find(lower);
      return it == headers.end() ? "" : it->second;
    }
  };

  // Reads the status line and header fields.
  bool ReadHead(Response* r, int timeout_ms = 5000) {
    std::string line;
    if (!ReadLine(&line, timeout_ms)) return false;
    if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return false;
    r->status = std::stoi(line.substr(9, 3));
    for (;;) {
      if (!ReadLine(&line, timeout_ms)) return false;
      if (line.empty()) break;
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      auto& slot = r->headers[name];
      slot = slot.empty() ? value : slot + ", " + value;
    }
    return true;
  }

  // One chunk of a chunked body; false at the last chunk or on failure.
  bool ReadChunk(std::string* data, int timeout_ms = 5000) {
    std::string line;
    if (!ReadLine(&line, timeout_ms)) return false;
    size_t n = std::stoul(line, nullptr, 16);
    if (n == 0) {
      ReadLine(&line, timeout_ms);  // the blank line after the last chunk
      return false;
    }
    if (!ReadN(n, data, timeout_ms)) return false;
    return ReadLine(&line, timeout_ms);
  }

  // A whole response (Content-Length, chunked, or up to the connection's end).
  Response ReadResponse(bool head_request = false, int timeout_ms = 5000) {
    Response r;
    if (!ReadHead(&r, timeout_ms)) return r;
    if (head_request || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
      r.ok = true;
      return r;
    }
    if (r.Header("transfer-encoding") == "chunked") {
      std::string c;
      while (ReadChunk(&c, timeout_ms)) r.body += c;
    } else if (!r.Header("content-length").empty()) {
      if (!ReadN(std::stoul(r.Header("content-length")), &r.body, timeout_ms)) return r;
    } else {
      while (Fill(timeout_ms)) {
      }
      r.body = buf_;
      buf_.clear();
    }
    r.ok = true;
    return r;
  }

  // Sends one request and reads the response.
  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& extra_headers = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    Send(req);
    return ReadResponse(method == "HEAD");
  }

  // True when the server closed the connection (EOF within the time).
  bool ClosedByPeer(int timeout_ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

  std::string& buffered() { return buf_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace tolvex::test_support
