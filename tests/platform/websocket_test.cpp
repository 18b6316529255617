#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <fmt/core.h>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http.h"
#include "platform/net_test_util.h"
#include "platform/websocket.h"

namespace tolvex::ws {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::RawClient;

// An echo endpoint at /ws on a real server; /slow and /closing for the
// write-deadline and close tests.
class EchoServer {
 public:
  EchoServer() : server_(MakeRouter()) {
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    server_.Start();
  }
  ~EchoServer() { server_.Stop(); }
  int port() const { return server_.Port(); }
  std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port()) + path; }

  std::promise<std::string> token;
  std::promise<Error> server_read_error;
  std::promise<Error> slow_write_error;

 private:
  http::Handler MakeRouter() {
    router_.Handle("/ws", [this](http::ResponseWriter& w, http::Request& r) {
      std::string tok = r.headers.Get("X-Token");
      auto conn = Accept(w, r);
      if (!conn.ok()) return;
      if (!tok.empty()) token.set_value(tok);
      for (;;) {
        auto m = (*conn)->Read();
        if (!m.ok()) {
          server_read_error.set_value(m.error());
          return;
        }
        if (m->data == "close-me") {
          (*conn)->Close(4000, "bye");
          return;
        }
        if ((*conn)->Write(*m)) return;
      }
    });
    router_.Handle("/slow", [this](http::ResponseWriter& w, http::Request& r) {
      auto conn = Accept(w, r);
      if (!conn.ok()) return;
      (*conn)->SetWriteTimeout(200ms);
      std::string chunk(256 * 1024, 'a');
      for (int i = 0; i < 400; ++i) {
        if (auto err = (*conn)->WriteBinary(chunk)) {
          slow_write_error.set_value(err);
          return;
        }
      }
      slow_write_error.set_value(Error());
    });
    return router_.AsHandler();
  }

  http::Router router_;
  http::Server server_;
};

TEST(WebSocket, EchoOverPlainConnection) {
  EchoServer s;
  DialOptions opts;
  opts.headers.Set("X-Token", "abc");
  auto conn = Dial(Context::Background(), s.url("/ws?x=1"), opts);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto& c = **conn;
  EXPECT_EQ(s.token.get_future().get(), "abc");

  ASSERT_FALSE(c.WriteText("hello"));
  auto m = c.Read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->type, MessageType::kText);
  EXPECT_EQ(m->data, "hello");

  std::string bin("\x00\x01\xff\x00", 4);
  ASSERT_FALSE(c.WriteBinary(bin));
  m = c.Read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->type, MessageType::kBinary);
  EXPECT_EQ(m->data, bin);

  std::string big(3 * 1024 * 1024 + 7, 'z');
  ASSERT_FALSE(c.WriteText(big));
  m = c.Read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data.size(), big.size());

  EXPECT_FALSE(c.Ping("p"));

  // Writers on several threads while one reader drains the echoes: every
  // message arrives whole.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&c, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(c.WriteText(fmt::format("{}:{}:{}", t, i, std::string(1000, 'x'))));
    });
  }
  std::set<std::string> got;
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto e = c.Read();
    ASSERT_TRUE(e.ok()) << e.error().message();
    got.insert(e->data);
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));

  // The server closes with a code and a reason.
  ASSERT_FALSE(c.WriteText("close-me"));
  auto end = c.Read();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(CloseCode(end.error()), 4000);
  EXPECT_EQ(end.error().message(), "websocket: connection closed: close 4000: bye");
  EXPECT_TRUE(c.WriteText("late"));
}

TEST(WebSocket, ClientCloseReachesServerWithItsCode) {
  EchoServer s;
  auto conn = Dial(Context::Background(), s.url("/ws"));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (*conn)->Close(1001, "");
  auto err = s.server_read_error.get_future().get();
  EXPECT_EQ(CloseCode(err), 1001);
  EXPECT_EQ(err.message(), "websocket: connection closed: close 1001 (going away)");
  EXPECT_TRUE((*conn)->Read().error());
  EXPECT_TRUE((*conn)->WriteText("after close"));
}

TEST(WebSocket, DroppedConnectionIsAbnormalClosure) {
  EchoServer s;
  auto conn = Dial(Context::Background(), s.url("/ws"));
  ASSERT_TRUE(conn.ok());
  conn->reset();  // destroyed without a close frame
  auto err = s.server_read_error.get_future().get();
  EXPECT_EQ(CloseCode(err), 1006);
  EXPECT_EQ(CloseCode(Error::New("something else")), 0);
}

TEST(WebSocket, RefusesPlainRequests) {
  EchoServer s;
  RawClient c(s.port());
  auto r = c.Do("GET", "/ws");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Bad Request\n");
  EXPECT_EQ(r.Header("sec-websocket-version"), "13");

  http::Request req;
  req.headers.Set("Connection", "keep-alive, Upgrade");
  req.headers.Set("Upgrade", "WebSocket");
  EXPECT_TRUE(IsUpgradeRequest(req));
  req.headers.Set("Upgrade", "h2c");
  EXPECT_FALSE(IsUpgradeRequest(req));

  http::RecordingWriter w;  // no connection to take over
  req.method = "GET";
  req.headers.Set("Upgrade", "websocket");
  req.headers.Set("Sec-Websocket-Version", "13");
  req.headers.Set("Sec-Websocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  auto res = Accept(w, req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(res.error().message(), "websocket: response does not implement http.Hijacker");
}

TEST(WebSocket, WriteDeadlineFailsSlowClient) {
  EchoServer s;
  RawClient c(s.port(), 4096);  // a small window that is never read
  c.Send(
      "GET /slow HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  RawClient::Response head;
  ASSERT_TRUE(c.ReadHead(&head));
  EXPECT_EQ(head.status, 101);
  EXPECT_EQ(head.Header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto fut = s.slow_write_error.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto err = fut.get();
  EXPECT_EQ(err.message(), "websocket: write: i/o timeout");
}

TEST(WebSocket, DialFailures) {
  EXPECT_EQ(Dial(Context::Background(), "http://127.0.0.1/").error().message(),
            "websocket: malformed ws or wss URL");

  // Refused: a port that was free a moment ago.
  int port;
  {
    http::Server tmp([](http::ResponseWriter&, http::Request&) {});
    ASSERT_FALSE(tmp.Listen("127.0.0.1:0"));
    port = tmp.Port();
  }
  auto refused = Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("dial tcp 127.0.0.1:", 0), 0u) << refused.error().message();

  // A peer that accepts the connection but never answers the handshake.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string mute = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";

  DialOptions quick;
  quick.timeout = 300ms;
  auto timed_out = Dial(Context::Background(), mute, quick);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), "websocket handshake: i/o timeout");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = Dial(ctx, mute);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled())) << cancelled.error().message();
  ::close(lfd);
}

// ---- TLS -------------------------------------------------------------------

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

KeyPair MakeSelfSigned() {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, pkey, EVP_sha256());
  auto to_string = [](BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  KeyPair kp{to_string(cb), to_string(kb)};
  X509_free(x);
  EVP_PKEY_free(pkey);
  return kp;
}

// A TLS WebSocket echo server for a fixed number of connections.
class TLSEchoServer {
 public:
  TLSEchoServer(const KeyPair& kp, int connections) {
    namespace net = boost::asio;
    tls_.use_certificate_chain(net::buffer(kp.cert_pem));
    tls_.use_private_key(net::buffer(kp.key_pem), net::ssl::context::pem);
    acceptor_.open(net::ip::tcp::v4());
    acceptor_.bind({net::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        boost::system::error_code ec;
        net::ip::tcp::socket sock(ioc_);
        acceptor_.accept(sock, ec);
        if (ec || stop_) return;
        boost::beast::websocket::stream<net::ssl::stream<net::ip::tcp::socket>> ws(std::move(sock), tls_);
        ws.next_layer().handshake(net::ssl::stream_base::server, ec);
        if (ec) continue;
        ws.accept(ec);
        while (!ec) {
          boost::beast::flat_buffer buf;
          ws.read(buf, ec);
          if (ec) break;
          ws.text(ws.got_text());
          ws.write(buf.data(), ec);
        }
      }
    });
  }
  ~TLSEchoServer() {
    stop_ = true;
    try {
      RawClient poke(port_);  // wakes a pending accept
    } catch (...) {
    }
    thread_.join();
  }
  int port() const { return port_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stop_{false};
  int port_ = 0;
  std::thread thread_;
};

TEST(WebSocket, EchoOverTLSWithVerification) {
  KeyPair kp = MakeSelfSigned();
  char tmpl[] = "/tmp/tolvex-ws-ca-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string ca = dir + "/ca.pem";
  std::ofstream(ca) << kp.cert_pem;

  TLSEchoServer server(kp, 3);
  std::string port = std::to_string(server.port());

  SetExtraCAFileForTesting("");
  auto untrusted = Dial(Context::Background(), "wss://127.0.0.1:" + port + "/");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().message().rfind("tls handshake: ", 0), 0u) << untrusted.error().message();

  SetExtraCAFileForTesting(ca);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto conn = Dial(Context::Background(), "wss://" + host + ":" + port + "/echo");
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    ASSERT_FALSE((*conn)->WriteText("secure hello"));
    auto m = (*conn)->Read();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->data, "secure hello");
    ASSERT_FALSE((*conn)->WriteBinary(std::string(100000, '\x01')));
    m = (*conn)->Read();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->type, MessageType::kBinary);
    EXPECT_EQ(m->data.size(), 100000u);
    (*conn)->Close();
  }
  SetExtraCAFileForTesting("");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvex::ws
