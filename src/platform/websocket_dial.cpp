// The client's dial: resolves and connects with asio on the calling thread
// (time-out and cancellation as the options and the context say), runs the
// TLS handshake for wss:// and the opening handshake.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>

// The handlers that asio runs here (the connect, the time-out, the
// cancellation posted from another thread) are wrapped in its fenced block, a
// std::atomic_thread_fence, which ThreadSanitizer does not model and GCC
// warns about in a ThreadSanitizer build. What those handlers share is also
// guarded by the io_context's own lock, which it does model: the warning says
// nothing about this code.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/ids.h"
#include "platform/websocket_internal.h"

namespace tolvex::ws {

namespace {

using namespace internal;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

struct ParsedURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // as written in the URL
  std::string target;       // path and query
};

bool ParseWSURL(const std::string& url, ParsedURL* out) {
  std::string_view u = url;
  auto starts = [&](std::string_view p) { return u.size() >= p.size() && beast::iequals(u.substr(0, p.size()), p); };
  if (starts("wss://")) {
    out->tls = true;
    u.remove_prefix(6);
  } else if (starts("ws://")) {
    u.remove_prefix(5);
  } else {
    return false;
  }
  size_t end = u.find_first_of("/?#");
  std::string_view authority = u.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : u.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return false;
  out->host_header = std::string(authority);
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out->host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      out->port = std::string(after.substr(1));
    }
  } else {
    size_t colon = authority.rfind(':');
    out->host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out->port = std::string(authority.substr(colon + 1));
  }
  if (out->host.empty()) return false;
  if (out->port.empty()) out->port = out->tls ? "443" : "80";
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  out->target = rest.empty() || rest[0] == '?' ? "/" + std::string(rest) : std::string(rest);
  return true;
}

// Checks the server's answer to our upgrade request.
Error CheckUpgradeAnswer(const bhttp::response<bhttp::empty_body>& res, const std::string& key) {
  if (res.result_int() != 101) return Error::New(fmt::format("websocket: bad handshake (HTTP {})", res.result_int()));
  http::Headers h;
  for (const auto& field : res) h.Add(std::string(field.name_string()), std::string(field.value()));
  if (!HeaderHasToken(h, "Upgrade", "websocket") || !HeaderHasToken(h, "Connection", "upgrade")) {
    return Error::New("websocket handshake: bad upgrade answer");
  }
  if (h.Get("Sec-WebSocket-Accept") != AcceptKey(key)) {
    return Error::New("websocket handshake: bad Sec-WebSocket-Accept");
  }
  return {};
}

// The opening handshake request: the caller's headers follow ours, but for
// those the handshake sets itself; a header that would break the request
// fails the dial.
Result<std::string> UpgradeRequest(const ParsedURL& u, const std::string& key, const http::Headers& headers) {
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n",
      u.target, u.host_header, key);
  for (const auto& [name, values] : headers.All()) {
    if (beast::iequals(name, "Host") || beast::iequals(name, "Upgrade") || beast::iequals(name, "Connection") ||
        beast::iequals(name, "Sec-WebSocket-Key") || beast::iequals(name, "Sec-WebSocket-Version")) {
      continue;
    }
    for (const auto& v : values) {
      if (v.find_first_of("\r\n") != std::string::npos || name.find_first_of("\r\n: ") != std::string::npos) {
        return Error::New("websocket: invalid header " + name);
      }
      req += name + ": " + v + "\r\n";
    }
  }
  req += "\r\n";
  return req;
}

// One dial, step by step: connect (and for ws:// the handshake) with asio,
// then for wss:// the TLS handshake and the opening handshake over it. The
// socket and whatever arrived after the handshake answer go to the
// connection. Errors name the stage that failed ("dial tcp host:port",
// "tls handshake", "websocket handshake").
class Dialer {
 public:
  Dialer(const Context& ctx, const ParsedURL& u, std::string key, std::string req, const DialOptions& opts)
      : ctx_(ctx),
        u_(u),
        key_(std::move(key)),
        req_(std::move(req)),
        refusal_body_(opts.refusal_body),
        stage_("dial tcp " + u.host_header) {
    if (opts.timeout.count() > 0) deadline_ = Clock::now() + opts.timeout;
    parser_.skip(true);  // the answer to an upgrade has no body
  }

  Result<std::unique_ptr<Conn>> Run() {
    auto fd = Connect();
    if (!fd.ok()) return fd.error();
    if (!u_.tls) return FinishPlain(*fd);
    return FinishTLS(*fd);
  }

 private:
  Result<int> Connect();
  Result<std::unique_ptr<Conn>> FinishPlain(int fd);
  Result<std::unique_ptr<Conn>> FinishTLS(int fd);
  Error Handshake(TLSSession& t, std::string* pending);
  Error ReadAnswer(TLSSession& t, std::string* pending);
  Error Failed(IO r, int err, const std::string& what) const;
  // The body of an answer that refused the upgrade: `have` is what came
  // after its header, `more` appends what arrives next (false at its end or
  // on a failure, or once `until` has passed).
  std::string RefusalBody(std::string have, const std::function<bool(std::string&, Clock::time_point until)>& more);
  bool Refused() const {
    return refusal_body_ != nullptr && parser_.is_header_done() && parser_.get().result_int() != 101;
  }
  Clock::time_point RefusalDeadline() const {
    Clock::time_point until = Clock::now() + std::chrono::seconds(5);
    return deadline_ && *deadline_ < until ? *deadline_ : until;
  }

  Error Cancelled() const { return Error::WithCause(fmt::format("{}: {}", stage_, ctx_.Err().message()), ctx_.Err()); }

  const Context& ctx_;
  const ParsedURL& u_;
  const std::string key_;
  const std::string req_;
  std::string* const refusal_body_;
  std::optional<Clock::time_point> deadline_;
  std::string stage_;  // what is being done, for errors
  beast::flat_buffer buf_;
  bhttp::response_parser<bhttp::empty_body> parser_;
};

// Resolves and connects with asio on the calling thread, with the time-out
// and cancellation; for ws:// also sends the request and reads the answer's
// header. Answers the bare socket.
Result<int> Dialer::Connect() {
  net::io_context ioc{1};
  tcp::resolver resolver(ioc);
  tcp::socket sock(ioc);
  net::steady_timer timer(ioc);
  bool finished = false, timed_out = false;
  beast::error_code result;
  auto abort = [&] {
    beast::error_code ig;
    resolver.cancel();
    sock.close(ig);
  };
  auto finish = [&](beast::error_code ec) {
    if (finished) return;
    finished = true;
    result = ec;
    timer.cancel();
  };
  if (deadline_) {
    timer.expires_at(*deadline_);
    timer.async_wait([&](beast::error_code ec) {
      if (ec || finished) return;
      timed_out = true;
      abort();
    });
  }
  resolver.async_resolve(u_.host, u_.port, [&](beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) return finish(ec);
    net::async_connect(sock, results, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec || u_.tls) return finish(ec);  // TLS goes on below, on the bare socket
      stage_ = "websocket handshake";
      net::async_write(sock, net::buffer(req_), [&](beast::error_code ec, size_t) {
        if (ec) return finish(ec);
        bhttp::async_read_header(sock, buf_, parser_, [&](beast::error_code ec, size_t) { finish(ec); });
      });
    });
  });
  {
    DoneCallback on_cancel(ctx_, [&] { net::post(ioc, abort); });
    ioc.run();
  }
  if (ctx_.Done()) return Cancelled();
  if (timed_out) return Error::New(fmt::format("{}: i/o timeout", stage_));
  if (result) return Error::New(fmt::format("{}: {}", stage_, result.message()));
  beast::error_code ec;
  int fd = sock.release(ec);
  if (ec) return Error::New("websocket: " + ec.message());
  return fd;
}

Result<std::unique_ptr<Conn>> Dialer::FinishPlain(int fd) {
  if (Error err = CheckUpgradeAnswer(parser_.get(), key_)) {
    if (Refused()) {
      *refusal_body_ =
          RefusalBody(beast::buffers_to_string(buf_.data()), [fd](std::string& into, Clock::time_point until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) return true;
            if (ready <= 0) return false;
            char chunk[4096];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;
            into.append(chunk, static_cast<size_t>(n));
            return true;
          });
    }
    ::close(fd);
    return err;
  }
  return NewClientConn(fd, beast::buffers_to_string(buf_.data()), nullptr);
}

// wss://: handshakes on the calling thread within what is left of the time.
Result<std::unique_ptr<Conn>> Dialer::FinishTLS(int fd) {
  auto tls = NewClientTLS(u_.host, fd);
  if (!tls.ok()) {
    ::close(fd);
    return tls.error();
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  Error failure;
  std::string pending;
  {
    DoneCallback on_cancel(ctx_, [fd] { ::shutdown(fd, SHUT_RDWR); });
    failure = Handshake(*tls.value(), &pending);
  }
  if (ctx_.Done()) failure = Cancelled();
  if (failure) {
    tls.value().reset();
    ::close(fd);
    return failure;
  }
  return NewClientConn(fd, pending, std::move(tls.value()));
}

// The TLS handshake, then the opening handshake through the session.
Error Dialer::Handshake(TLSSession& t, std::string* pending) {
  int err = 0;
  stage_ = "tls handshake";
  if (IO r = t.Connect(deadline_, &err); r != IO::kOK)
    return Failed(r, err, r == IO::kEOF ? "connection closed" : t.Failure(err));
  stage_ = "websocket handshake";
  if (IO w = t.Write(req_.data(), req_.size(), deadline_, &err); w != IO::kOK) return Failed(w, err, "");
  return ReadAnswer(t, pending);
}

// The answer's header, checked; what came after it is the connection's.
Error Dialer::ReadAnswer(TLSSession& t, std::string* pending) {
  std::string in;
  char chunk[4096];
  size_t end = std::string::npos;
  int err = 0;
  while (end == std::string::npos) {
    size_t got = 0;
    IO r = t.Read(chunk, sizeof chunk, deadline_, &got, &err);
    if (r != IO::kOK) return Failed(r, err, r == IO::kEOF ? "end of stream" : "");
    in.append(chunk, got);
    end = in.find("\r\n\r\n");
    if (end == std::string::npos && in.size() > 64 * 1024) {
      return Error::New("websocket handshake: answer header too large");
    }
  }
  beast::error_code pec;
  parser_.put(net::buffer(in.data(), end + 4), pec);
  if (pec || !parser_.is_header_done()) {
    return Error::New("websocket handshake: " + (pec ? pec.message() : std::string("bad answer")));
  }
  Error failure = CheckUpgradeAnswer(parser_.get(), key_);
  *pending = in.substr(end + 4);
  if (failure && Refused()) {
    *refusal_body_ = RefusalBody(*pending, [&t](std::string& into, Clock::time_point until) {
      char chunk[4096];
      size_t got = 0;
      int err = 0;
      if (t.Read(chunk, sizeof chunk, until, &got, &err) != IO::kOK) return false;
      into.append(chunk, got);
      return true;
    });
  }
  return failure;
}

// Reads on until the body is whole by its length (or its last chunk, or the
// end of the connection when it gives neither), within the time and size
// bounds of DialOptions::refusal_body.
std::string Dialer::RefusalBody(std::string have,
                                const std::function<bool(std::string&, Clock::time_point until)>& more) {
  constexpr size_t kMax = 64 * 1024;
  const auto& res = parser_.get();
  std::optional<size_t> length;
  if (auto it = res.find(bhttp::field::content_length); it != res.end()) {
    const std::string_view v = it->value();
    size_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && end == v.data() + v.size()) length = std::min(n, kMax);
  }
  const bool chunked = !length && res.chunked();
  auto whole = [&] {
    if (length) return have.size() >= *length;
    if (chunked) return have.rfind("0\r\n", 0) == 0 || have.find("\r\n0\r\n") != std::string::npos;
    return false;
  };
  const Clock::time_point until = RefusalDeadline();
  while (!whole() && have.size() < kMax && more(have, until)) {
  }
  if (length && have.size() > *length) have.resize(*length);
  if (chunked) {
    // The chunks' data, as far as they are whole.
    std::string body;
    size_t at = 0;
    for (;;) {
      size_t eol = have.find("\r\n", at);
      if (eol == std::string::npos) break;
      size_t n = 0;
      bool any = false;
      for (size_t i = at; i < eol; ++i) {
        char c = have[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) break;  // a chunk extension, or not hex
        n = n * 16 + static_cast<size_t>(d);
        any = true;
        if (n > kMax) break;
      }
      if (!any || n == 0 || n > kMax || eol + 2 + n > have.size()) break;
      body.append(have, eol + 2, n);
      at = eol + 2 + n + 2;
    }
    have = std::move(body);
  }
  if (have.size() > kMax) have.resize(kMax);
  return have;
}

Error Dialer::Failed(IO r, int err, const std::string& what) const {
  if (r == IO::kTimeout) return Error::New(fmt::format("{}: i/o timeout", stage_));
  return Error::New(fmt::format("{}: {}", stage_, what.empty() ? std::string(std::strerror(err)) : what));
}

}  // namespace

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& url, const DialOptions& opts) {
  ParsedURL u;
  if (!ParseWSURL(url, &u)) return Error::New("websocket: malformed ws or wss URL");
  if (ctx.Done()) return ctx.Err();
  std::string key = ids::Base64Encode(ids::RandomBytes(16));
  auto req = UpgradeRequest(u, key, opts.headers);
  if (!req.ok()) return req.error();
  return Dialer(ctx, u, std::move(key), std::move(*req), opts).Run();
}

}  // namespace tolvex::ws
