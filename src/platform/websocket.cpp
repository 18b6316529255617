// WebSocket connections over Beast. Each connection runs its socket on an
// io_context of its own, driven by one thread; the blocking calls of Conn post
// an operation there and wait for it. This keeps one reader and one writer
// (plus pings and the close handshake) safe to run at the same time.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/websocket.h"

namespace tolvex::ws {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using Millis = std::chrono::milliseconds;

constexpr size_t kMaxMessage = 128 * 1024 * 1024;
constexpr Millis kAcceptTimeout{10000};
constexpr Millis kCloseTimeout{5000};

std::mutex g_ca_mu;
std::string g_extra_ca;

std::string CloseCodeText(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

Error CloseError(int code, std::string_view text) {
  std::string s = fmt::format("websocket: connection closed: close {}", code);
  std::string name = CloseCodeText(code);
  if (!name.empty()) s += " (" + name + ")";
  if (!text.empty()) {
    s += ": ";
    s += text;
  }
  return Error::New(std::move(s));
}

bool IsEOFLike(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == ssl::error::stream_truncated;
}

bool HeaderHasToken(const http::Headers& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    size_t i = 0;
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

// State of one posted operation, shared with its timer.
struct OpState {
  std::promise<beast::error_code> promise;
  bool done = false;
  bool timed_out = false;
};

struct OpResult {
  beast::error_code ec;
  bool timed_out = false;
};

template <class Next>
class WsConn final : public Conn {
 public:
  static constexpr bool kTLS = !std::is_same_v<Next, tcp::socket>;

  explicit WsConn(std::shared_ptr<ssl::context> tls) : tls_(std::move(tls)), guard_(net::make_work_guard(ioc_)) {
    if constexpr (kTLS) {
      ws_.emplace(ioc_, *tls_);
    } else {
      ws_.emplace(ioc_);
    }
    ws_->read_message_max(kMaxMessage);
    ws_->auto_fragment(false);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~WsConn() override {
    net::post(ioc_, [this] { CloseSocket(); });
    guard_.reset();
    thread_.join();
  }

  websocket::stream<Next>& ws() { return *ws_; }
  tcp::resolver& resolver() { return resolver_; }
  net::io_context& ioc() { return ioc_; }

  // Runs `start(done)` on the connection's thread and waits for done(ec).
  // When `timeout` passes first the socket is closed.
  template <class Start>
  OpResult Run(Start start, Millis timeout = Millis{0}) {
    auto st = std::make_shared<OpState>();
    auto fut = st->promise.get_future();
    net::post(ioc_, [this, st, start = std::move(start), timeout]() mutable {
      std::shared_ptr<net::steady_timer> timer;
      if (timeout.count() > 0) {
        timer = std::make_shared<net::steady_timer>(ioc_, timeout);
        timer->async_wait([this, st](beast::error_code ec) {
          if (ec || st->done) return;
          st->timed_out = true;
          Abort();
        });
      }
      start([st, timer](beast::error_code ec) {
        if (st->done) return;
        st->done = true;
        if (timer) timer->cancel();
        st->promise.set_value(ec);
      });
    });
    OpResult r;
    r.ec = fut.get();
    r.timed_out = st->timed_out;
    return r;
  }

  // Stops everything in flight (on the connection's thread).
  void Abort() {
    beast::error_code ec;
    resolver_.cancel();
    CloseSocket();
  }
  void PostAbort() {
    net::post(ioc_, [this] { Abort(); });
  }

  Result<Message> Read() override {
    std::lock_guard<std::mutex> lk(read_mu_);
    beast::flat_buffer buf;
    bool text = false;
    websocket::close_reason reason;
    OpResult r = Run([&](auto done) {
      ws_->async_read(buf, [&, done](beast::error_code ec, size_t) {
        text = ws_->got_text();
        reason = ws_->reason();
        done(ec);
      });
    });
    if (!r.ec) {
      return Message{text ? MessageType::kText : MessageType::kBinary, beast::buffers_to_string(buf.data())};
    }
    if (r.ec == websocket::error::closed) {
      int code = reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
      return CloseError(code, std::string_view(reason.reason.data(), reason.reason.size()));
    }
    if (IsEOFLike(r.ec)) return CloseError(1006, "unexpected EOF");
    if (closing_.load()) return Error::New("websocket: connection closed");
    return Error::New("websocket: read: " + r.ec.message());
  }

  Error Write(const Message& m) override {
    std::lock_guard<std::timed_mutex> lk(write_mu_);
    if (write_err_) return write_err_;
    if (closing_.load()) return Error::New("websocket: connection closed");
    OpResult r = Run(
        [&](auto done) {
          ws_->text(m.type == MessageType::kText);
          ws_->async_write(net::buffer(m.data), [done](beast::error_code ec, size_t) { done(ec); });
        },
        Millis{write_timeout_ms_.load()});
    return WriteResult(r);
  }

  Error Ping(std::string payload) override {
    std::lock_guard<std::timed_mutex> lk(write_mu_);
    if (write_err_) return write_err_;
    if (closing_.load()) return Error::New("websocket: connection closed");
    if (payload.size() > 125) payload.resize(125);
    OpResult r = Run(
        [&](auto done) {
          ws_->async_ping(websocket::ping_data(payload.data(), payload.size()),
                          [done](beast::error_code ec) { done(ec); });
        },
        Millis{write_timeout_ms_.load()});
    return WriteResult(r);
  }

  void Close(int code, std::string reason) override {
    if (closing_.exchange(true)) return;
    std::unique_lock<std::timed_mutex> lk(write_mu_, std::defer_lock);
    if (!lk.try_lock_for(kCloseTimeout)) {
      // A writer is stuck on a peer that does not read: no close frame then.
      Run([this](auto done) {
        CloseSocket();
        done({});
      });
      return;
    }
    bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    if (!valid) code = 1000;
    if (reason.size() > 123) reason.resize(123);
    if (!write_err_) {
      Run(
          [&](auto done) {
            websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
            ws_->async_close(cr, [done](beast::error_code ec) { done(ec); });
          },
          kCloseTimeout);
    }
    Run([this](auto done) {
      CloseSocket();
      done({});
    });
  }

  void SetWriteTimeout(std::chrono::milliseconds t) override { write_timeout_ms_.store(t.count()); }

  void SetReadLimit(size_t bytes) override {
    std::lock_guard<std::mutex> lk(read_mu_);
    Run([&](auto done) {
      ws_->read_message_max(bytes);
      done({});
    });
  }

 private:
  void CloseSocket() {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(*ws_);
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }

  Error WriteResult(const OpResult& r) {
    if (r.timed_out) {
      write_err_ = Error::New("websocket: write: i/o timeout");
      return write_err_;
    }
    if (!r.ec) return {};
    if (r.ec == websocket::error::closed) return Error::New("websocket: connection closed");
    write_err_ = Error::New("websocket: write: " + r.ec.message());
    return write_err_;
  }

  std::shared_ptr<ssl::context> tls_;
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> guard_;
  tcp::resolver resolver_{ioc_};
  std::optional<websocket::stream<Next>> ws_;
  std::thread thread_;

  std::mutex read_mu_;
  std::timed_mutex write_mu_;
  Error write_err_;
  std::atomic<bool> closing_{false};
  std::atomic<int64_t> write_timeout_ms_{0};
};

using PlainConn = WsConn<tcp::socket>;
using TLSConn = WsConn<ssl::stream<tcp::socket>>;

struct ParsedURL {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;
  std::string host_header;  // as written in the URL
  std::string target;       // path and query
};

bool ParseWSURL(const std::string& url, ParsedURL* out) {
  std::string_view u = url;
  auto starts = [&](std::string_view p) {
    return u.size() >= p.size() && beast::iequals(u.substr(0, p.size()), p);
  };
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

bool IsIPLiteral(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

template <class C>
void ApplyOptionsForClient(C& conn, const DialOptions& opts) {
  http::Headers headers = opts.headers;
  conn.ws().set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, values] : headers.All()) {
      bool first = true;
      for (const auto& v : values) {
        if (first) {
          req.set(name, v);
          first = false;
        } else {
          req.insert(name, v);
        }
      }
    }
  }));
}

template <class C>
Result<std::unique_ptr<Conn>> DialWith(std::unique_ptr<C> conn, const Context& ctx, const ParsedURL& u,
                                       const DialOptions& opts) {
  ApplyOptionsForClient(*conn, opts);
  C* c = conn.get();
  std::string stage = "dial tcp " + u.host_header;
  websocket::response_type res;
  OpResult r;
  {
    DoneCallback on_cancel(ctx, [c] { c->PostAbort(); });
    r = c->Run(
        [&](auto done) {
          c->resolver().async_resolve(u.host, u.port, [&, done](beast::error_code ec, tcp::resolver::results_type results) {
            if (ec) return done(ec);
            net::async_connect(beast::get_lowest_layer(c->ws()), results,
                               [&, done](beast::error_code ec, const tcp::endpoint&) {
                                 if (ec) return done(ec);
                                 beast::get_lowest_layer(c->ws()).set_option(tcp::no_delay(true), ec);
                                 auto ws_handshake = [&, done]() {
                                   stage = "websocket handshake";
                                   c->ws().async_handshake(res, u.host_header, u.target,
                                                           [done](beast::error_code ec) { done(ec); });
                                 };
                                 if constexpr (C::kTLS) {
                                   stage = "tls handshake";
                                   SSL* ssl = c->ws().next_layer().native_handle();
                                   X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
                                   X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                                   if (IsIPLiteral(u.host)) {
                                     X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str());
                                   } else {
                                     SSL_set_tlsext_host_name(ssl, u.host.c_str());
                                     X509_VERIFY_PARAM_set1_host(param, u.host.c_str(), 0);
                                   }
                                   c->ws().next_layer().async_handshake(
                                       ssl::stream_base::client, [ws_handshake, done](beast::error_code ec) {
                                         if (ec) return done(ec);
                                         ws_handshake();
                                       });
                                 } else {
                                   ws_handshake();
                                 }
                               });
          });
        },
        opts.timeout);
  }
  if (!r.ec) return std::unique_ptr<Conn>(std::move(conn));
  if (ctx.Done()) return Error::WithCause(fmt::format("{}: {}", stage, ctx.Err().message()), ctx.Err());
  if (r.timed_out) return Error::New(fmt::format("{}: i/o timeout", stage));
  if (stage == "websocket handshake" &&
      (r.ec == websocket::error::upgrade_declined || (res.result_int() != 101 && !IsEOFLike(r.ec)))) {
    return Error::New(fmt::format("websocket: bad handshake (HTTP {})", res.result_int()));
  }
  return Error::New(fmt::format("{}: {}", stage, r.ec.message()));
}

}  // namespace

bool IsUpgradeRequest(const http::Request& r) {
  return HeaderHasToken(r.headers, "Connection", "upgrade") && HeaderHasToken(r.headers, "Upgrade", "websocket");
}

Result<std::unique_ptr<Conn>> Accept(http::ResponseWriter& w, http::Request& r) {
  auto refuse = [&](int status, const std::string& reason) -> Error {
    w.Header().Set("Sec-Websocket-Version", "13");
    http::Error(w, http::StatusText(status), status);
    return Error::New(reason);
  };
  if (!HeaderHasToken(r.headers, "Connection", "upgrade")) {
    return refuse(400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header");
  }
  if (!HeaderHasToken(r.headers, "Upgrade", "websocket")) {
    return refuse(400, "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header");
  }
  if (r.method != "GET") {
    return refuse(405, "websocket: the client is not using the websocket protocol: request method is not GET");
  }
  if (!HeaderHasToken(r.headers, "Sec-Websocket-Version", "13")) {
    return refuse(400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  std::string key = r.headers.Get("Sec-Websocket-Key");
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') {
    return refuse(400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length");
  }
  std::unique_ptr<http::HijackedConn> hc = w.Hijack();
  if (!hc) {
    http::Error(w, http::StatusText(500), 500);
    return Error::New("websocket: response does not implement http.Hijacker");
  }
  std::string raw = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", r.RequestURI(), r.host);
  for (const auto& [name, values] : r.headers.All()) {
    for (const auto& v : values) raw += name + ": " + v + "\r\n";
  }
  raw += "\r\n";
  raw += hc->buffered();

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(hc->fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  auto conn = std::make_unique<PlainConn>(nullptr);
  beast::error_code ec;
  beast::get_lowest_layer(conn->ws()).assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), hc->fd(), ec);
  if (ec) return Error::New("websocket: " + ec.message());
  hc->Release();
  conn->ws().set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.erase(bhttp::field::server); }));
  PlainConn* c = conn.get();
  OpResult res = c->Run(
      [&](auto done) {
        c->ws().async_accept(net::buffer(raw), [done](beast::error_code ec) { done(ec); });
      },
      kAcceptTimeout);
  if (res.timed_out) return Error::New("websocket: handshake: i/o timeout");
  if (res.ec) return Error::New("websocket: handshake: " + res.ec.message());
  return std::unique_ptr<Conn>(std::move(conn));
}

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& url, const DialOptions& opts) {
  ParsedURL u;
  if (!ParseWSURL(url, &u)) return Error::New("websocket: malformed ws or wss URL");
  if (ctx.Done()) return ctx.Err();
  if (!u.tls) return DialWith(std::make_unique<PlainConn>(nullptr), ctx, u, opts);

  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  tls->set_default_verify_paths(ec);
  std::string extra;
  {
    std::lock_guard<std::mutex> lk(g_ca_mu);
    extra = g_extra_ca;
  }
  if (!extra.empty()) {
    tls->load_verify_file(extra, ec);
    if (ec) return Error::New("websocket: loading CA file: " + ec.message());
  }
  tls->set_verify_mode(ssl::verify_peer);
  return DialWith(std::make_unique<TLSConn>(tls), ctx, u, opts);
}

void SetExtraCAFileForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_ca_mu);
  g_extra_ca = path;
}

int CloseCode(const Error& err) {
  if (!err) return 0;
  const std::string& m = err.message();
  constexpr std::string_view kMark = "websocket: connection closed: close ";
  size_t at = m.find(kMark);
  if (at == std::string::npos) return 0;
  int code = 0;
  for (size_t i = at + kMark.size(); i < m.size() && m[i] >= '0' && m[i] <= '9'; ++i) code = code * 10 + (m[i] - '0');
  return code;
}

}  // namespace tolvex::ws
