// The server's side of the opening handshake: checks the upgrade request,
// takes the connection over from the HTTP server and answers it.
#include <openssl/evp.h>

#include <boost/beast/core/string.hpp>

#include "platform/ids.h"
#include "platform/websocket_internal.h"

namespace tolvex::ws {

namespace {

namespace beast = boost::beast;

constexpr internal::Millis kAcceptTimeout{10000};

}  // namespace

namespace internal {

// A header may be repeated and each value may list several tokens, so every value is split at
// commas, trimmed of blanks and tabs and compared whole, ignoring case: "keep-alive, Upgrade"
// holds "upgrade", but "upgrade-insecure" does not. The client's dial uses it too, on the server's
// answer.
bool HeaderHasToken(const http::Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    size_t i = 0;
    // With i equal to the size, the last pass sees an empty token, as for an empty value or a
    // trailing comma; i then becomes size + 1 and the loop ends.
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      std::string_view t(v.data() + i, j - i);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (beast::iequals(t, token)) return true;
      i = j + 1;
    }
  }
  return false;
}

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The key is hashed as the text it came in, not decoded first. SHA-1 gives 20 bytes, so the
  // result has 28 Base64 characters.
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return ids::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace internal

using internal::HeaderHasToken;

bool IsUpgradeRequest(const http::Request& r) {
  return HeaderHasToken(r.headers, "Connection", "upgrade") && HeaderHasToken(r.headers, "Upgrade", "websocket");
}

Result<std::unique_ptr<Conn>> Accept(http::ResponseWriter& w, http::Request& r) {
  // Answers through w, so it can serve only until the connection has been taken over.
  auto refuse = [&](int status, const std::string& reason) -> Error {
    w.Header().Set("Sec-Websocket-Version", "13");
    http::Error(w, http::StatusText(status), status);
    return Error::New(reason);
  };
  // Tested apart from IsUpgradeRequest so that each missing token gets its own reason.
  if (!HeaderHasToken(r.headers, "Connection", "upgrade")) {
    return refuse(
        400,
        "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!HeaderHasToken(r.headers, "Upgrade", "websocket")) {
    return refuse(
        400,
        "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (r.method != "GET") {
    return refuse(405, "websocket: the client is not using the websocket protocol: request method is not GET");
  }
  if (!HeaderHasToken(r.headers, "Sec-Websocket-Version", "13")) {
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  std::string key = r.headers.Get("Sec-Websocket-Key");
  // Sixteen bytes are five groups of three and one byte over: 5 * 4 + 4 = 24 characters, the last
  // two being padding.
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') {
    return refuse(400,
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of "
                  "16-byte in length");
  }
  std::unique_ptr<http::HijackedConn> hc = w.Hijack();
  if (!hc) {
    http::Error(w, http::StatusText(500), 500);
    return Error::New("websocket: response does not implement http.Hijacker");
  }
  // Bytes already read past the request belong to the new connection, so they are copied out
  // before the descriptor is released.
  std::string pending = hc->buffered();
  int fd = hc->Release();
  std::string answer = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
      "{}\r\n\r\n",
      internal::AcceptKey(key));
  return internal::NewServerConn(fd, pending, answer, kAcceptTimeout);
}

}  // namespace tolvex::ws
