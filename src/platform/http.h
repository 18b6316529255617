// HTTP server side: requests, response writers, handlers, the router and the
// static file server. The implementation (Boost.Beast, blocking, one kept
// thread per connection) stays out of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace tolvex::http {

// Header fields with case-insensitive names (canonicalised: the first letter
// and each letter after a hyphen upper-cased, the rest lower-cased,
// "content-type" -> "Content-Type"; a name with characters a header name
// cannot hold stays as given), each name with a list of values.
class Headers {
 public:
  // First value of the field, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Canonical name -> values, in sorted order.
  const std::map<std::string, std::vector<std::string>>& All() const { return fields_; }

  static std::string CanonicalKey(std::string_view name);

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

// Query text helpers ("a=1&b=two%20words").
std::multimap<std::string, std::string> ParseQuery(std::string_view raw_query);
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// Percent-decoding; false when the text holds a bad escape.
bool Unescape(std::string_view in, std::string* out, bool plus_as_space);
// Escapes a whole path ("/a b/c?d" -> "/a%20b/c%3Fd"), keeping slashes.
std::string EscapePath(std::string_view path);

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"). ParseHTTPTime also accepts the
// RFC 850 and asctime forms; false when the text is none of them.
std::string FormatHTTPTime(int64_t unix_seconds);
bool ParseHTTPTime(std::string_view text, int64_t* unix_seconds);

// Takes a request's body as it arrives, in place of the server collecting it
// in Request::body (which then stays empty). Made for a request whose head
// has been read, by the server's `body_reader` option; the handler finds it
// in Request::body_reader once the whole body went through it. The server's
// body limit (413) still applies.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next bytes of the body, in order.
  virtual void Write(std::string_view data) = 0;
};

struct Request;
// A BodyReader for a request whose head has been read (no body yet), or null
// to collect the body in Request::body as usual.
using BodyReaderFactory = std::function<std::shared_ptr<BodyReader>(const Request& head)>;

struct Request {
  std::string method;
  std::string path;       // decoded path, e.g. "/threads/a b/messages"
  std::string raw_path;   // as sent, still escaped ("" when equal to path)
  std::string raw_query;  // after "?", without it
  std::string proto = "HTTP/1.1";
  std::string host;
  std::string remote_addr;  // "ip:port"
  Headers headers;
  std::string body;
  // Set when the body went to a reader instead of `body`.
  std::shared_ptr<BodyReader> body_reader;
  // Cancelled when the client goes away or the handler has returned.
  Context ctx;

  // First value of a query parameter, "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  std::multimap<std::string, std::string> QueryValues() const { return ParseQuery(raw_query); }
  // "path?query" as sent.
  std::string RequestURI() const;
};

// A taken-over connection (for WebSocket; see websocket.h): the socket and the
// bytes the server had already read past the request. The socket is closed
// with the object unless Release() took it.
class HijackedConn {
 public:
  HijackedConn() = default;
  HijackedConn(int fd, std::string buffered) : fd_(fd), buffered_(std::move(buffered)) {}
  virtual ~HijackedConn();
  HijackedConn(const HijackedConn&) = delete;
  HijackedConn& operator=(const HijackedConn&) = delete;

  int fd() const { return fd_; }
  const std::string& buffered() const { return buffered_; }
  // Hands the socket over to the caller (-1 when there is none).
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  std::string buffered_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status line and headers (once; later calls are ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (sending a 200 header first when none was sent).
  // Returns false when the client is gone.
  virtual bool Write(std::string_view data) = 0;
  // Sends everything buffered to the client now. False when the writer
  // cannot flush (a capturing writer) or the client is gone.
  virtual bool Flush() = 0;
  virtual bool CanFlush() const { return true; }
  // For a reply sent in pieces as the client takes them (a large file): sends
  // what of `data` the client takes within `wait` (0: only what goes at once,
  // never longer than the server's write deadline) and returns how many bytes
  // that was, -1 when the client is gone. With a declared Content-Length the
  // bytes go out as they are taken; any other reply takes all or nothing
  // (Write). The header goes out first when it has not.
  virtual int64_t WriteWithin(std::string_view data, std::chrono::milliseconds /*wait*/) {
    return Write(data) ? static_cast<int64_t>(data.size()) : -1;
  }
  // Waits until the client can take more bytes, up to the server's write
  // deadline; false when it is gone or took nothing for that long (the
  // connection is then cut off).
  virtual bool AwaitWritable() { return true; }
  // Takes the connection away from the HTTP server. Null when not possible.
  virtual std::unique_ptr<HijackedConn> Hijack() { return nullptr; }
  // Status sent (0 before the header went out) and body bytes written.
  virtual int Status() const = 0;
  virtual int64_t BytesWritten() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Convenience writers.
void WriteText(ResponseWriter& w, int status, std::string_view body);  // text/plain; charset=utf-8
// An error reply: text/plain, nosniff, the message plus a line feed.
void Error(ResponseWriter& w, std::string_view message, int status);
void NotFound(ResponseWriter& w, Request& r);  // "404 page not found"
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);
// Standard reason phrase ("Not Found"); "" for unknown codes.
std::string_view StatusText(int code);

// Who may call a route, said where it is registered (Router::Handle). By
// default only a caller that presents the server's key; a key-free route
// (KeyFree) is also served to a caller without it (a guest), for `method`
// only when one is named (any other method needs the key); a route open to
// a guest for its own request only (GuestOwnOnly) is key-free for the
// requests `own` accepts, asked per request, and any other request on it
// needs the key. The key check in front of the router reads these from
// Router::KeyFreeRoutes.
struct RouteAccess {
  bool key_free = false;
  std::string method;  // "": every method
  std::function<bool(const Request&)> own = nullptr;
};
inline RouteAccess KeyRequired() { return {}; }
inline RouteAccess KeyFree(std::string method = "") { return {true, std::move(method), nullptr}; }
inline RouteAccess GuestOwnOnly(std::string method, std::function<bool(const Request&)> own) {
  return {true, std::move(method), std::move(own)};
}

// A route a caller without the key may use (as a guest), as registered: a
// `path` that ends in "/" covers every path below it, except the root "/",
// which covers only itself; an empty `method` covers every method. With
// `when`, only the requests it accepts (asked per request) are key-free.
struct KeyFreeRoute {
  std::string method;
  std::string path;
  std::function<bool(const Request&)> when = nullptr;
  bool Covers(const std::string& request_method, const std::string& request_path) const;
};

// Router with exact patterns ("/health") and subtree patterns ("/web/"); the
// longest matching pattern wins; "/" takes every unmatched path; a path that
// lacks only the trailing slash of a subtree pattern (and matches no exact
// pattern) is redirected (301) to it; unclean paths ("//a", "/a/../b") are
// redirected to their clean form.
class Router {
 public:
  // `access`: who may call the route (RouteAccess; the key by default).
  void Handle(std::string pattern, Handler h, RouteAccess access = KeyRequired());
  void HandleFunc(std::string pattern, Handler h, RouteAccess access = KeyRequired()) {
    Handle(std::move(pattern), std::move(h), std::move(access));
  }
  void Serve(ResponseWriter& w, Request& r) const;
  // The handler as a value (for wrapping in middleware).
  Handler AsHandler() const;
  // The pattern that would serve a path ("" when none, i.e. 404). Redirects
  // are not considered: the path is looked up as given.
  std::string Match(std::string_view path) const;
  // Bodies of requests that a pattern's handler reads as they arrive: the
  // factory is asked for a request whose clean path that pattern serves.
  void HandleBodies(std::string pattern, BodyReaderFactory readers);
  // The reader for a request head (null when its route has none).
  std::shared_ptr<BodyReader> BodyReaderFor(const Request& head) const;
  // Paths below the subtree `pattern` that are unclean only by empty
  // segments ("/requests//cancel") reach its handler as they are, so that it
  // can answer an empty id itself; "." and ".." segments are still cleaned.
  void KeepEmptySegments(std::string pattern);
  // The routes registered key-free, in the order of their registration.
  const std::vector<KeyFreeRoute>& KeyFreeRoutes() const { return key_free_; }

 private:
  bool KeepsUnclean(std::string_view path) const;

  std::vector<std::string> keep_empty_segments_;
  std::map<std::string, BodyReaderFactory> body_readers_;
  std::map<std::string, Handler> exact_;
  std::vector<std::pair<std::string, Handler>> subtree_;  // sorted longest first
  std::vector<KeyFreeRoute> key_free_;
};

// The path with "." and ".." elements and repeated slashes resolved, rooted
// at "/", keeping a trailing slash.
std::string CleanPath(std::string_view p);

// Serves files below `root` for the request path `rel` (already stripped of the
// route prefix): content type by extension, Last-Modified/If-Modified-Since,
// Range, index.html for directories, 404 when missing.
void ServeDir(ResponseWriter& w, Request& r, const std::string& root, std::string_view rel);
// Serves one file the same way (404 when missing).
void ServeFile(ResponseWriter& w, Request& r, const std::string& file);
// Content type for a file name by its extension ("" when unknown).
std::string ContentTypeByExtension(std::string_view filename);

struct ServerOptions {
  // Stack of each connection thread (connections are served on kept
  // threads, platform/thread_pool.h).
  size_t thread_stack_bytes = 256 * 1024;
  // A client that takes no byte of a reply for this long is cut off: its
  // connection is closed and the request's context cancelled. Each wait for
  // room to write counts anew.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // A connection on which no byte arrives for this long, while a request
  // (head or body) is under way or between the requests of a kept
  // connection, is closed (408 when a request had begun).
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  // The whole of one request, head and body, arrives within this (408 and
  // closed otherwise), whatever pace it keeps.
  std::chrono::milliseconds request_timeout = std::chrono::minutes(10);
  // Chooses a reader for each request's body (unset: every body is collected
  // in Request::body).
  BodyReaderFactory body_reader;
};

// Largest request body read before the handler runs; larger bodies get 413.
inline constexpr size_t kMaxRequestBody = 64 * 1024 * 1024;

// A listening HTTP/1.1 server. Listen binds at once (so port 0 can be read
// back); Serve blocks until Stop.
class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // addr: ":4015", "127.0.0.1:0", "4015".
  tolvex::Error Listen(const std::string& addr);
  int Port() const;
  // Blocks serving connections; returns an error when accepting fails.
  tolvex::Error Serve();
  // Serve on a background thread.
  void Start();
  void Stop();
  // The start of an orderly end: the listener is closed (new connections
  // are refused), every request that arrives from now on, also on a
  // connection already open, is answered 503 and its connection closed, and
  // the requests under way go on. Waits until they have finished, for at
  // most `finish`; the contexts of those still running then are cancelled
  // and they get `after_cancel` more to return. Serve keeps blocking (it
  // returns once Stop is called). Later calls wait again.
  struct DrainResult {
    int cancelled = 0;      // requests still running when `finish` ran out
    int still_running = 0;  // of which still running after `after_cancel`
  };
  DrainResult Drain(std::chrono::milliseconds finish, std::chrono::milliseconds after_cancel);
  // Connections currently open.
  int OpenConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A ResponseWriter that keeps everything in memory (tests, captured replies).
class RecordingWriter : public ResponseWriter {
 public:
  explicit RecordingWriter(bool can_flush = true) : can_flush_(can_flush) {}
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!status_) status_ = status;
  }
  bool Write(std::string_view data) override {
    if (!status_) status_ = 200;
    body_.append(data);
    return true;
  }
  bool Flush() override {
    if (can_flush_) ++flushes_;
    return can_flush_;
  }
  bool CanFlush() const override { return can_flush_; }
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return static_cast<int64_t>(body_.size()); }

  const std::string& body() const { return body_; }
  const Headers& headers() const { return headers_; }
  int flushes() const { return flushes_; }

 private:
  bool can_flush_;
  Headers headers_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

}  // namespace tolvex::http
