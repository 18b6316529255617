// The test's own TLS server runs asio handlers, which asio wraps in a
// std::atomic_thread_fence; ThreadSanitizer does not model the fence and GCC
// warns about it in such a build. The io_context's lock guards what they share.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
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
#include "support/loopback.h"
#include "support/raw_websocket.h"
#include "support/tls_cert.h"
#include "platform/websocket.h"

namespace tolvex::ws {
namespace {

using namespace std::chrono_literals;
using test_support::ClientFrame;
using test_support::CloseCodeOf;
using test_support::MakeSelfSignedCert;
using test_support::RawClient;
using test_support::ReadServerFrame;
using test_support::SelfSignedCert;
using test_support::ServerFrame;
using test_support::UpgradeWebSocket;

// An echo endpoint at /ws on a real server; /slow and /closing for the
// write-deadline and close tests.
class EchoServer {
 public:
  // Listen returns an Error, which tests true when it is set, so EXPECT_FALSE means success here
  // and in the write checks below. Port 0 lets the system pick a free port, which port() then
  // reports.
  EchoServer() : server_(MakeRouter()) {
    EXPECT_FALSE(server_.Listen("127.0.0.1:0"));
    server_.Start();
  }
  // Stops the server in the destructor body, while the router and the promises that the handlers
  // reach through this still exist.
  ~EchoServer() { server_.Stop(); }
  int port() const { return server_.Port(); }
  std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port()) + path; }

  // A promise takes a value once and a second set_value throws, so a server object can serve one
  // connection that sends a token or ends in a read error. Tests that need several such
  // connections make a new EchoServer for each.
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
      // Echoes each message with its own type until something ends the loop. Only a failed read
      // fulfils server_read_error; after "close-me" or a failed write the promise stays unset, and
      // waiting on it would block.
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
    // An echo with tight bounds: 1000 bytes for a message and 300 ms for one that has begun to
    // arrive. The limit and stalled-frame tests rely on these two numbers.
    router_.Handle("/limited", [this](http::ResponseWriter& w, http::Request& r) {
      auto conn = Accept(w, r);
      if (!conn.ok()) return;
      (*conn)->SetReadLimit(1000);
      (*conn)->SetMessageTimeout(300ms);
      for (;;) {
        auto m = (*conn)->Read();
        if (!m.ok()) {
          server_read_error.set_value(m.error());
          return;
        }
        if ((*conn)->Write(*m)) return;
      }
    });
    router_.Handle("/slow", [this](http::ResponseWriter& w, http::Request& r) {
      auto conn = Accept(w, r);
      if (!conn.ok()) return;
      (*conn)->SetWriteTimeout(200ms);
      // Up to 400 chunks of 256 KiB, 100 MiB in total, go to a client that does not read. The
      // socket buffers fill long before that, a write blocks, and the 200 ms deadline has to end
      // it.
      std::string chunk(256 * 1024, 'a');
      for (int i = 0; i < 400; ++i) {
        if (auto err = (*conn)->WriteBinary(chunk)) {
          slow_write_error.set_value(err);
          return;
        }
      }
      // Reached when no write failed. The empty Error makes the future ready anyway, so the test
      // fails on the message and does not sit out its wait.
      slow_write_error.set_value(Error());
    });
    return router_.AsHandler();
  }

  // Must stay declared before server_: members are initialized in declaration order, and
  // MakeRouter(), which runs while server_ is being initialized, already fills this router.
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
  // Blocks until the handler has accepted the connection and passed the header on, which shows
  // that headers from DialOptions travel with the handshake.
  EXPECT_EQ(s.token.get_future().get(), "abc");

  ASSERT_FALSE(c.WriteText("hello"));
  auto m = c.Read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->type, MessageType::kText);
  EXPECT_EQ(m->data, "hello");

  // The length is given because the data starts with a NUL byte, at which a plain literal would
  // end.
  std::string bin("\x00\x01\xff\x00", 4);
  ASSERT_FALSE(c.WriteBinary(bin));
  m = c.Read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->type, MessageType::kBinary);
  EXPECT_EQ(m->data, bin);

  // Larger than the 65535 bytes that a 16-bit frame length can express, so the long form or
  // several frames are needed on both the way out and the way back.
  std::string big(3 * 1024 * 1024 + 7, 'z');
  ASSERT_FALSE(c.WriteText(big));
  m = c.Read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data.size(), big.size());

  EXPECT_FALSE(c.Ping("p"));

  // Writers on several threads while one reader drains the echoes: every
  // message arrives whole.
  constexpr int kThreads = 4, kEach = 50;
  // Each text begins with its thread and index, such as "2:17:", so 4 * 50 = 200 reads must give
  // 200 different strings; a repeated message would make the set smaller. Reading goes on while
  // the writers run, since unread echoes would fill the buffers and finally stall both sides.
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
  // Once the close has been seen, a write reports an error instead of sending.
  EXPECT_TRUE(c.WriteText("late"));
}

TEST(WebSocket, ClientCloseReachesServerWithItsCode) {
  EchoServer s;
  auto conn = Dial(Context::Background(), s.url("/ws"));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (*conn)->Close(1001, "");
  auto err = s.server_read_error.get_future().get();
  EXPECT_EQ(CloseCode(err), 1001);
  // Without a reason the message shows the code's name in parentheses. Code 4000 above has a
  // reason but no name, and the close with 1000 in the framing test shows both together.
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
  // 1006 is reserved for a connection that ended without a close frame and is not sent by a peer;
  // it is made up locally. An error that has nothing to do with a close gives 0.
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

  // Connection is a comma-separated list in which Upgrade may be one of several tokens, and the
  // protocol name matches whatever its case. Another protocol, such as h2c, is not a WebSocket
  // upgrade.
  http::Request req;
  req.headers.Set("Connection", "keep-alive, Upgrade");
  req.headers.Set("Upgrade", "WebSocket");
  EXPECT_TRUE(IsUpgradeRequest(req));
  req.headers.Set("Upgrade", "h2c");
  EXPECT_FALSE(IsUpgradeRequest(req));

  // The request now carries the handshake headers, so what is left to fail is taking over the
  // connection. That is the server's side of the matter, hence 500 and not the 400 given to the
  // plain request above.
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
  // The request uses the sample key from RFC 6455, so the accept value is known beforehand and can
  // be compared as a constant.
  EXPECT_EQ(head.Header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto fut = s.slow_write_error.get_future();
  // The bounded wait comes before get(), which has no limit of its own: a write deadline that did
  // not work shows up here as a failed assertion.
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto err = fut.get();
  EXPECT_EQ(err.message(), "websocket: write: i/o timeout");
}

TEST(WebSocket, DialFailures) {
  EXPECT_EQ(Dial(Context::Background(), "http://127.0.0.1/").error().message(), "websocket: malformed ws or wss URL");

  // Refused: a port that was free a moment ago.
  const int port = test_support::FreeLoopbackPort();
  auto refused = Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message holds the port and the system's error text, which vary.
  EXPECT_EQ(refused.error().message().rfind("dial tcp 127.0.0.1:", 0), 0u) << refused.error().message();

  // A peer that accepts the connection but never answers the handshake.
  test_support::LoopbackSocket silent(true, 8);
  // Nobody calls accept on this socket. The kernel completes TCP connections to a listening socket
  // on its own, so Dial gets past connecting and then waits for an answer that does not come.
  ASSERT_GT(silent.port(), 0);
  std::string mute = "ws://127.0.0.1:" + std::to_string(silent.port()) + "/";

  DialOptions quick;
  quick.timeout = 300ms;
  auto timed_out = Dial(Context::Background(), mute, quick);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), "websocket handshake: i/o timeout");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The init-capture copies cancel under the same name, because C++17 does not let a lambda
  // capture a structured binding directly. The sleep gives Dial time to be waiting in the
  // handshake when the cancel arrives.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = Dial(ctx, mute);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled())) << cancelled.error().message();

  // The same silent peer for wss://: the TLS handshake is what times out or
  // is cancelled.
  std::string mute_tls = "wss://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto tls_timed_out = Dial(Context::Background(), mute_tls, quick);
  ASSERT_FALSE(tls_timed_out.ok());
  EXPECT_EQ(tls_timed_out.error().message(), "tls handshake: i/o timeout");
  // The cancel comes once the handshake is under way (its first bytes have
  // arrived), however long the connection took to come about.
  test_support::LoopbackSocket silent_tls(true, 8);
  ASSERT_GT(silent_tls.port(), 0);
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  int peer = -1;
  // Takes one byte of the client's TLS hello before cancelling, so the cancel cannot land in the
  // connecting stage. The 60 s receive timeout keeps join() below from waiting forever if the
  // client sends nothing.
  std::thread canceller2([&silent_tls, &peer, cancel2 = cancel2] {
    peer = ::accept(silent_tls.fd(), nullptr, nullptr);
    if (peer >= 0) {
      timeval tv{60, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char hello[1];
      (void)::recv(peer, hello, sizeof hello, 0);
    }
    cancel2();
  });
  auto tls_cancelled = Dial(ctx2, "wss://127.0.0.1:" + std::to_string(silent_tls.port()) + "/");
  canceller2.join();
  // Closed only after the dial has returned; closing in the thread could end the handshake through
  // the peer's hang-up instead of the cancel. The join before it also makes peer readable here
  // without a lock.
  if (peer >= 0) ::close(peer);
  ASSERT_FALSE(tls_cancelled.ok());
  EXPECT_TRUE(tls_cancelled.error().Is(ErrCanceled())) << tls_cancelled.error().message();
  EXPECT_EQ(tls_cancelled.error().message().rfind("tls handshake: ", 0), 0u) << tls_cancelled.error().message();
}

// ---- Framing ---------------------------------------------------------------

// A masked frame header with a 64-bit length of `len` and no payload.
std::string ClientHead64(uint8_t b0, uint64_t len) {
  std::string f(1, static_cast<char>(b0));
  f.push_back(static_cast<char>(0x80 | 127));
  // The length goes out highest byte first, as the protocol asks: 70000 is 0x11170, so the eight
  // bytes are 00 00 00 00 00 01 11 70. With two bytes before them and the four-byte mask key
  // after, the head is 14 bytes long.
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  f.append("\x12\x34\x56\x78", 4);
  return f;
}

// The first byte of a frame holds the final flag (0x80) and the opcode. So 0x01 opens a text
// message, 0x00 continues it and 0x80 ends it, while 0x89 is a complete ping, which may stand
// between the fragments.
TEST(WebSocket, ServerReassemblesFragmentsAndAnswersPings) {
  EchoServer s;
  RawClient c(s.port());
  ASSERT_TRUE(UpgradeWebSocket(c, "/ws"));
  // A text message in three fragments with a ping between them, all in one
  // segment: the pong comes first, then the echo of the whole message.
  c.Send(ClientFrame(0x01, "hel") + ClientFrame(0x89, "p1") + ClientFrame(0x00, "lo ") +
         ClientFrame(0x80, "w\xc3\xb6rld"));
  ServerFrame pong = ReadServerFrame(c);
  // 0x8A is a final pong and returns the ping's payload; 0x81 below is a final text frame, so the
  // three fragments come back as one.
  EXPECT_EQ(pong.op, 0x8A);
  EXPECT_EQ(pong.payload, "p1");
  ServerFrame echo = ReadServerFrame(c);
  EXPECT_EQ(echo.op, 0x81);
  EXPECT_EQ(echo.payload, "hello w\xc3\xb6rld");
  // A binary message with a 16-bit length.
  std::string bin(300, '\xfe');
  c.Send(ClientFrame(0x82, bin));
  echo = ReadServerFrame(c);
  EXPECT_EQ(echo.op, 0x82);
  EXPECT_EQ(echo.payload, bin);
  // The client's close is answered with its code, and the server's reader
  // reports it.
  c.Send(ClientFrame(0x88, std::string("\x03\xe8", 2) + "done"));
  ServerFrame answer = ReadServerFrame(c);
  // A close payload starts with its code in network byte order: 03 E8 is 3 * 256 + 232 = 1000. The
  // text after those two bytes is the reason.
  EXPECT_EQ(CloseCodeOf(answer), 1000);
  Error err = s.server_read_error.get_future().get();
  EXPECT_EQ(err.message(), "websocket: connection closed: close 1000 (normal): done");
}

// Sends one offending sequence per connection and checks both ends: the client must get a close
// frame with the right code, and the server's handler must get the matching error from Read.
TEST(WebSocket, ServerRefusesFramesThatBreakTheProtocol) {
  struct Case {
    const char* name;
    const char* path;
    std::string frames;
    int close_code;
    std::string read_error;
  };
  // 0xC1 sets a reserved bit, 0x83 uses an undefined opcode and 0x09 is a ping without the final
  // flag. 03 ED is 1005, a code that may not appear in a close frame. The cases built with
  // ClientHead64 send no payload for that frame, so the refusal must come from the announced
  // length alone. In the last case neither fragment exceeds 1000 bytes, but 600 + 401 = 1001 does.
  const std::vector<Case> cases = {
      {"unmasked", "/ws", ClientFrame(0x81, "hi", false), 1002, "websocket: read: bad unmasked frame"},
      {"reserved bits", "/ws", ClientFrame(0xC1, "hi"), 1002, "websocket: read: bad reserved bits"},
      {"unknown opcode", "/ws", ClientFrame(0x83, "hi"), 1002, "websocket: read: bad opcode"},
      {"continuation first", "/ws", ClientFrame(0x80, "hi"), 1002, "websocket: read: bad continuation"},
      {"new message inside a fragmented one", "/ws", ClientFrame(0x01, "a") + ClientFrame(0x81, "b"), 1002,
       "websocket: read: bad continuation"},
      {"fragmented ping", "/ws", ClientFrame(0x09, "p"), 1002, "websocket: read: bad control frame"},
      {"invalid UTF-8", "/ws", ClientFrame(0x81, "a\xc3("), 1007, "websocket: read: invalid UTF-8"},
      {"invalid UTF-8 after a long ASCII run", "/ws", ClientFrame(0x81, std::string(37, 'a') + "\xe2\x82"), 1007,
       "websocket: read: invalid UTF-8"},
      {"surrogate in UTF-8", "/ws", ClientFrame(0x81, "\xed\xa0\x80"), 1007, "websocket: read: invalid UTF-8"},
      {"bad close code", "/ws", ClientFrame(0x88, std::string("\x03\xed", 2)), 1002, "websocket: read: bad close code"},
      {"over the read limit", "/limited", ClientFrame(0x82, std::string(1001, 'x')), 1009,
       "websocket: read: message too big"},
      {"a header announcing 2^63-1 bytes", "/ws", ClientHead64(0x82, (uint64_t{1} << 63) - 1), 1009,
       "websocket: read: message too big"},
      {"a header over the limit", "/limited", ClientHead64(0x82, 70000), 1009, "websocket: read: message too big"},
      {"a header over the limit after a fragment", "/limited",
       ClientFrame(0x02, std::string(600, 'x')) + ClientHead64(0x80, 70000), 1009, "websocket: read: message too big"},
      {"over the limit in fragments", "/limited",
       ClientFrame(0x02, std::string(600, 'x')) + ClientFrame(0x80, std::string(401, 'x')), 1009,
       "websocket: read: message too big"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new server for each case, since the connection does not survive it and server_read_error
    // can be set only once.
    EchoServer s;
    RawClient c(s.port());
    ASSERT_TRUE(UpgradeWebSocket(c, tc.path));
    c.Send(tc.frames);
    // The close has to be the first frame back, so nothing of the offending message may be echoed
    // before it.
    ServerFrame f = ReadServerFrame(c);
    EXPECT_EQ(CloseCodeOf(f), tc.close_code);
    EXPECT_EQ(s.server_read_error.get_future().get().message(), tc.read_error);
  }
  // Exactly at the limit passes.
  EchoServer s;
  RawClient c(s.port());
  ASSERT_TRUE(UpgradeWebSocket(c, "/limited"));
  c.Send(ClientFrame(0x82, std::string(1000, 'y')));
  EXPECT_EQ(ReadServerFrame(c).payload.size(), 1000u);
}

// A frame that begins and then stops coming ends the read once the message
// time has passed since its first byte (a part-read head or message holds
// the connection and memory); waiting longer than that for a message to
// begin does not.
TEST(WebSocket, FrameThatStopsComingEndsTheRead) {
  const std::string long_head = ClientHead64(0x82, 70000);
  // Each entry stops inside a different part of a frame. A 500-byte payload has a head of 2 + 2 +
  // 4 bytes, so 20 bytes leave 12 of payload and 2 bytes leave out the length. Ten bytes of
  // long_head end just before the mask key, and 7 bytes of the ping hold one payload byte.
  const struct {
    std::string name, sent;
  } cases[] = {
      {"a payload cut short", ClientFrame(0x82, std::string(500, 'x')).substr(0, 20)},
      {"the first byte of a head", "\x82"},
      {"a head without its 16-bit length", ClientFrame(0x82, std::string(500, 'x')).substr(0, 2)},
      {"a head without its mask key", long_head.substr(0, 10)},
      {"a ping between messages cut short", ClientFrame(0x89, "ping").substr(0, 7)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EchoServer s;
    RawClient c(s.port());
    ASSERT_TRUE(UpgradeWebSocket(c, "/limited"));
    std::this_thread::sleep_for(600ms);  // idle, twice the message time
    c.Send(ClientFrame(0x82, "after a pause"));
    EXPECT_EQ(ReadServerFrame(c).payload, "after a pause");
    // Sent after a complete exchange, so the timeout must be counted for this frame and not from
    // the start of the connection.
    c.Send(tc.sent);
    auto err = s.server_read_error.get_future();
    ASSERT_EQ(err.wait_for(20s), std::future_status::ready) << "the read still waits for the rest";
    EXPECT_EQ(err.get().message(), "websocket: read: i/o timeout");
    EXPECT_TRUE(c.ClosedByPeer(10000));
  }
}

// A one-connection server that answers the handshake with `answer` (where
// {accept} is replaced by the right Sec-WebSocket-Accept) in one write.
class RawHandshakeServer {
 public:
  explicit RawHandshakeServer(std::string answer) {
    // The answer is captured by value because the thread outlives the constructor's parameter. The
    // listener is a member with its own initializer and is ready before the thread starts, so
    // url() can be dialed at once.
    thread_ = std::thread([this, answer] {
      int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      std::string req;
      char buf[4096];
      // The request may arrive in pieces, so reading goes on until the blank line that ends the
      // headers.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string key;
      size_t at = req.find("Sec-WebSocket-Key: ");
      // 19 is the length of "Sec-WebSocket-Key: ", and 24 is the length of 16 random bytes in
      // base64. The search is case-sensitive and so depends on the client spelling the header this
      // way.
      if (at != std::string::npos) key = req.substr(at + 19, 24);
      // The protocol defines the accept value as the base64 of the SHA-1 of the key followed by
      // this fixed GUID. The 20-byte digest becomes 28 characters, which fits b64 with its closing
      // NUL.
      std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int mdlen = 0;
      EVP_Digest(in.data(), in.size(), md, &mdlen, EVP_sha1(), nullptr);
      unsigned char b64[64];
      int b64len = EVP_EncodeBlock(b64, md, static_cast<int>(mdlen));
      std::string out = answer;
      size_t p = out.find("{accept}");
      if (p != std::string::npos) out.replace(p, 8, std::string(reinterpret_cast<char*>(b64), b64len));
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      // Hold the connection until the client is done.
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    });
  }
  // Shutdown comes first for a thread that is still waiting in accept. A thread that has its
  // client stays in recv until that client closes, so the dialed connection must go away before
  // this object does; the tests declare it after the server for that.
  ~RawHandshakeServer() {
    listener_.Shutdown();
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

 private:
  test_support::LoopbackSocket listener_{true, 1};
  std::thread thread_;
};

TEST(WebSocket, DialChecksTheAnswerAndKeepsWhatCameWithIt) {
  const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  // Two frames sent in the same segment as the handshake answer.
  std::string early = std::string("\x81\x05") + "early" + std::string("\x82\x02\x00\x01", 4);
  {
    RawHandshakeServer srv(head + "Sec-WebSocket-Accept: {accept}\r\n\r\n" + early);
    auto conn = Dial(Context::Background(), srv.url());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    // The server sends the answer and both frames with one call, so Dial may have read frame bytes
    // along with the headers. They must be passed on to the connection, or these reads would wait
    // for data that has already come.
    auto m = (*conn)->Read();
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->type, MessageType::kText);
    EXPECT_EQ(m->data, "early");
    m = (*conn)->Read();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->type, MessageType::kBinary);
    EXPECT_EQ(m->data, std::string("\x00\x01", 2));
  }
  struct Case {
    std::string answer;
    std::string error;
  };
  // One flaw per answer: a wrong accept value, a correct one without the Upgrade header, and a
  // status other than 101. Each has its own message.
  const std::vector<Case> cases = {
      {head + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
       "websocket handshake: bad Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: {accept}\r\n\r\n",
       "websocket handshake: bad upgrade answer"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno", "websocket: bad handshake (HTTP 403)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    RawHandshakeServer srv(tc.answer);
    auto conn = Dial(Context::Background(), srv.url());
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), tc.error);
  }
}

// A refused handshake's body, when the caller asks for it: as long as its
// length says, or its chunks put together; the dial fails all the same.
TEST(WebSocket, DialHandsBackTheBodyOfARefusal) {
  struct Case {
    std::string answer;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n"
       "{\"error\":\"nope\"}and more",
       "{\"error\":\"nope\"}"},
      {"HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nno k\r\n3\r\ney!\r\n0\r\n\r\n", "no key!"},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer);
    // This server keeps the connection open after its answer, so the end of the body must be found
    // from the length or the chunks, not from the end of the stream. A length of 16 takes exactly
    // the JSON object and leaves "and more" out; chunks of 4 and 3 bytes join to "no key!".
    RawHandshakeServer srv(tc.answer);
    // Differs from each expected body, so a body that Dial did not touch fails the comparison.
    std::string body = "not set";
    DialOptions opts;
    opts.refusal_body = &body;
    auto conn = Dial(Context::Background(), srv.url(), opts);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message().rfind("websocket: bad handshake (HTTP ", 0), 0u) << conn.error().message();
    EXPECT_EQ(body, tc.body);
  }
}

// A server-side Close with no reader running reads the client's answer
// itself; later writes fail.
TEST(WebSocket, CloseWithoutReaderTakesThePeersAnswer) {
  std::promise<void> closed;
  http::Router router;
  router.Handle("/ws", [&](http::ResponseWriter& w, http::Request& r) {
    auto conn = Accept(w, r);
    if (!conn.ok()) return;
    (*conn)->WriteText("bye soon");
    (*conn)->Close(4001, "done");
    EXPECT_TRUE((*conn)->WriteText("after"));
    closed.set_value();
  });
  http::Server server(router.AsHandler());
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  server.Start();
  auto conn = Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws");
  ASSERT_TRUE(conn.ok());
  auto m = (*conn)->Read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data, "bye soon");
  auto end = (*conn)->Read();  // reads the close frame and answers it
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().message(), "websocket: connection closed: close 4001: done");
  // Waits until the handler is past its last write check before the server stops and the locals it
  // uses by reference go out of scope.
  closed.get_future().get();
  server.Stop();
}

// ---- TLS -------------------------------------------------------------------

// A TLS WebSocket echo server for a fixed number of connections.
class TLSEchoServer {
 public:
  TLSEchoServer(const SelfSignedCert& kp, int connections) {
    namespace net = boost::asio;
    tls_.use_certificate_chain(net::buffer(kp.cert_pem));
    tls_.use_private_key(net::buffer(kp.key_pem), net::ssl::context::pem);
    acceptor_.open(net::ip::tcp::v4());
    // Port 0 asks for a free port, which is read back below. Binding and listening happen before
    // the thread starts, so a client can connect as soon as the constructor returns.
    acceptor_.bind({net::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, connections] {
      // Connections are served one after another on this thread. A failed TLS handshake uses up
      // one of them as well, so the count must include dials that are meant to fail.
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
          // Makes the reply text or binary to match the message just read.
          ws.text(ws.got_text());
          ws.write(buf.data(), ec);
        }
      }
    });
  }
  ~TLSEchoServer() {
    // Set before the extra connection is made, so that the accept it wakes sees the flag and
    // returns. Exceptions from that connection are swallowed because one leaving a destructor
    // would end the process; join() must run in either case.
    stop_ = true;
    try {
      RawClient poke(port_);  // wakes a pending accept
    } catch (...) {
    }
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Declared before acceptor_, whose initializer uses it, and so destroyed after it.
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stop_{false};
  int port_ = 0;
  std::thread thread_;
};

TEST(WebSocket, EchoOverTLSWithVerification) {
  SelfSignedCert kp = MakeSelfSignedCert();
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/tolvex-ws-ca-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string ca = dir + "/ca.pem";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // dial reads it.
  std::ofstream(ca) << kp.cert_pem;

  // Three connections: the untrusted dial, then one for each of the two host names.
  TLSEchoServer server(kp, 3);
  std::string port = std::to_string(server.port());

  SetExtraCAFileForTesting("");
  // The certificate is self-signed and its file has not been registered yet, so the dial must
  // fail, and in the TLS stage, as the message prefix shows.
  auto untrusted = Dial(Context::Background(), "wss://127.0.0.1:" + port + "/");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().message().rfind("tls handshake: ", 0), 0u) << untrusted.error().message();

  SetExtraCAFileForTesting(ca);
  // The same certificate has to be accepted for the address and for the name, so verification is
  // tried with both kinds of host.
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
    // Writers on several threads while the reader waits for records: the
    // session is shared, every message arrives whole.
    constexpr int kThreads = 4, kEach = 40;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&c = **conn, t] {
        for (int i = 0; i < kEach; ++i)
          EXPECT_FALSE(c.WriteText(fmt::format("{}:{}:{}", t, i, std::string(3000, 's'))));
      });
    }
    std::set<std::string> got;
    // Reads 4 * 40 = 160 echoes while the writers are still sending; different prefixes again make
    // a repeated message visible as a smaller set.
    for (int i = 0; i < kThreads * kEach; ++i) {
      auto e = (*conn)->Read();
      ASSERT_TRUE(e.ok()) << e.error().message();
      got.insert(e->data);
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
    (*conn)->Close();
  }
  SetExtraCAFileForTesting("");
  std::filesystem::remove_all(dir);
}

// A wss:// peer for one connection that completes the TLS and WebSocket
// handshakes and then resets the connection (RST): after `before` bytes of
// what the client sends, or when Reset() is called when `before` is 0.
class TLSResetServer {
 public:
  TLSResetServer(const SelfSignedCert& kp, size_t before) {
    ctx_ = test_support::NewServerContext(kp);
    thread_ = std::thread([this, before] { Serve(before); });
  }
  // Reset() frees a thread waiting for its turn to reset, and Shutdown() is for one still in
  // accept. The context is freed after the join because Serve() uses it.
  ~TLSResetServer() {
    Reset();
    listener_.Shutdown();
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  // The flag keeps the request: if this runs before Serve() reaches its wait, the wait finds
  // reset_ set and returns at once.
  void Reset() {
    std::lock_guard<std::mutex> lk(mu_);
    reset_ = true;
    cv_.notify_all();
  }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

 private:
  void Serve(size_t before) {
    int fd = ::accept(listener_.fd(), nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string req;
      char buf[65536];
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string key;
      if (size_t at = req.find("Sec-WebSocket-Key: "); at != std::string::npos) key = req.substr(at + 19, 24);
      std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int mdlen = 0;
      EVP_Digest(in.data(), in.size(), md, &mdlen, EVP_sha1(), nullptr);
      unsigned char b64[64];
      int b64len = EVP_EncodeBlock(b64, md, static_cast<int>(mdlen));
      std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(b64len)) + "\r\n\r\n";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      if (before > 0) {
        size_t got = 0;
        // Counts decrypted bytes, the WebSocket frame head included, and may overshoot by up to
        // one read. A failed read also ends the loop, and the reset below follows either way.
        while (got < before) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
      } else {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [this] { return reset_; });
      }
    }
    // Lingering switched on with a time of zero makes close() drop unsent data and reset the
    // connection. There is no SSL_shutdown before it, so the client gets no orderly end of the TLS
    // session.
    linger hard{1, 0};  // close sends RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    // Does not close fd a second time, because SSL_set_fd leaves the descriptor with the caller.
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  test_support::LoopbackSocket listener_{true, 1};
  std::mutex mu_;
  std::condition_variable cv_;
  bool reset_ = false;
  std::thread thread_;
};

// Writes to wss:// peers that reset the connection; 0 when every write failed
// with an error and the process lived on, else the number of the step that
// went wrong.
int WritesToResettingPeers(const std::string& ca) {
  SelfSignedCert kp = MakeSelfSignedCert();
  std::ofstream(ca) << kp.cert_pem;
  SetExtraCAFileForTesting(ca);
  {
    // The reader meets the reset first and takes the socket's error, so the
    // large write that follows finds the connection shut for sending.
    TLSResetServer peer(kp, 0);
    auto conn = Dial(Context::Background(), peer.url());
    if (!conn.ok()) return 1;
    std::thread reader([&] { (void)(*conn)->Read(); });
    peer.Reset();
    // Joining before the write makes sure that the reader has already taken the socket's error.
    reader.join();
    Error err = (*conn)->WriteBinary(std::string(4 << 20, 'a'));
    if (!err) return 2;
    std::fprintf(stderr, "after the reset: %s\n", err.message().c_str());
  }
  for (int i = 0; i < 3; ++i) {
    // The reset comes while a large frame is on its way, a reader waiting.
    TLSResetServer peer(kp, 256 << 10);
    auto conn = Dial(Context::Background(), peer.url());
    if (!conn.ok()) return 3;
    std::thread reader([&] { (void)(*conn)->Read(); });
    // The peer resets after about 256 KiB of a 32 MiB payload, 128 times as much, so the bulk of
    // the frame is still to be sent. The timing differs from run to run, hence three rounds.
    Error err = (*conn)->WriteBinary(std::string(32 << 20, 'b'));
    // Joined before the result is checked, since returning with a joinable thread would terminate
    // the process.
    reader.join();
    if (!err) return 4;
    std::fprintf(stderr, "during the write: %s\n", err.message().c_str());
  }
  SetExtraCAFileForTesting("");
  return 0;
}

TEST(WebSocket, PeerResetDuringTLSWriteFailsTheWriteNotTheProcess) {
  char tmpl[] = "/tmp/tolvex-ws-reset-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string ca = dir + "/ca.pem";
  // Run where SIGPIPE has its default action (ending the process), as in a
  // program that does not ignore it: only the platform's own care keeps the
  // writer alive.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sets SIGPIPE to its default action and unblocks it, because an inherited ignore or
  // mask would hide the signal. If a write raised it, the child would die by signal and not exit
  // with 0, and the expectation would fail. The threadsafe style starts the child by running the
  // test binary anew, which avoids forking a process with threads in an unknown state.
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &pipe_set, nullptr);
        std::fflush(nullptr);
        std::_Exit(WritesToResettingPeers(ca));
      },
      ::testing::ExitedWithCode(0), "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvex::ws
