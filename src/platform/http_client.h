// Outbound HTTP(S) over libcurl. A response's status and headers arrive before
// its body; the body can be read whole (capped) or line by line in pull style
// and closed early, which aborts the transfer. A cancelled context aborts a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"

namespace tolvex::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Zero: no time-out of the client's own (the context still applies).
  std::chrono::milliseconds timeout{0};
  // Public addresses only (platform/netaddr.h), for URLs that a guest or a
  // discovered peer chose. The host is looked up once and every address it
  // has must be public; the connection is a new one (never pooled, never
  // through a proxy) to the address that was checked, and the address of the
  // socket is checked again. Redirects are followed by the client itself, each
  // target checked the same way. A refusal reads "<Method> \"<url>\":
  // destination is not a public address", with net::ErrNotPublicAddress() as
  // its cause.
  bool public_only = false;
};

class ResponseBody;

struct ClientResponse {
  int status = 0;
  Headers headers;
  // Open body; read it or close it (the destructor closes it).
  std::unique_ptr<ResponseBody> body;

  // Reads the whole body, at most `cap` bytes (error beyond).
  Result<std::string> ReadAll(size_t cap = 32 * 1024 * 1024);
};

class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Next line without its "\n" (and without a "\r" before it). Returns false at
  // the end of the body or on error (see error()). Lines longer than
  // max_line bytes end the read with an error.
  virtual bool ReadLine(std::string* line, size_t max_line = 2 * 1024 * 1024) = 0;
  // Up to n bytes appended to *out; 0 at the end or on error.
  virtual size_t Read(std::string* out, size_t n) = 0;
  virtual tolvex::Error error() const = 0;
  // Aborts the transfer; later reads return nothing.
  virtual void Close() = 0;
};

// True for an http:// or https:// URL; schemes are case-insensitive, so
// "HTTP://" counts as well. Requests accept these schemes only.
bool IsHTTPURL(std::string_view url);

// Performs a request. The returned response has its status and headers; the
// body streams. Redirects are followed (at most 10); TLS peers are verified.
// A status of 400 and above is a response, not an error. Errors read
// "<Method> \"<url>\": <detail>" (credential-looking query values masked):
// a refused connection's detail contains "connection refused", the request's
// time-out "timeout", a reply cut short "EOF"/"unexpected EOF", and a done
// context gives its own error ("context canceled", "context deadline
// exceeded") as the cause. Errors while reading the body: the context's error,
// "unexpected EOF (...)", "request timeout while reading body: ...",
// "bufio.Scanner: token too long".
Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req);
// The same, sending the request's body without copying it.
Result<ClientResponse> Do(const Context& ctx, ClientRequest&& req);

// Convenience: request and read the whole body (capped).
struct SimpleResponse {
  int status = 0;
  Headers headers;
  std::string body;
};
Result<SimpleResponse> Fetch(const Context& ctx, const ClientRequest& req, size_t cap = 32 * 1024 * 1024);
Result<SimpleResponse> Fetch(const Context& ctx, ClientRequest&& req, size_t cap = 32 * 1024 * 1024);

// The reason an error reply's body gives for itself: its `error` when that
// is a text, else `error.message` (a JSON-RPC error's among them), `message`
// or `detail`, of the body or of its first element when the body is a list;
// a body of another shape is its own text. Trimmed, invalid UTF-8 replaced,
// and at most max_bytes of it (cut on a character, "…" after). Empty when
// the body says nothing.
std::string ReplyReason(std::string_view body, size_t max_bytes = 500);

// A reply whose status the caller did not want, as an error text: "HTTP
// <status>", then ": " and the ReplyReason of the first 64 KiB of its body
// when that says something. The values of the request's credential headers
// (names holding "key", "token", "auth", ...) are blotted out of it, should
// the body echo them. Reads that much of the body and closes it.
std::string StatusError(const ClientRequest& req, ClientResponse& resp);

// For tests: trust an extra CA certificate file (PEM) for TLS verification
// of requests started afterwards ("" to stop).
void SetExtraCAFileForTesting(const std::string& path);

}  // namespace tolvex::http
