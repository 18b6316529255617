/*
 * Runs the HTTP client against real sockets on the loopback address, with a plain and a TLS server
 * living in the same process. Each test starts its own server, sends requests through Do, Fetch or
 * DoReleasingBody, and compares the result with what the chosen endpoint is scripted to send. The
 * target path picks the behaviour: a fixed reply, a redirect, a slow stream, a body cut short, or
 * silence until the client leaves. The plain server also reports back what it saw (the last
 * request, accepted connections, clients gone), so a test can check the effect of a close or
 * cancel from the other end.
 */
#include "platform/http_client.h"
#include "platform/http_upload.h"
#include "support/loopback.h"
#include "support/tls_cert.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::http {
namespace {

using namespace std::chrono_literals;
using test_support::SendAll;

// A small blocking HTTP/1.1 server on 127.0.0.1 with a few fixed endpoints.
// One thread per connection; keep-alive.
class TestServer {
 public:
  // The thread starts in the body, not in an initialiser, because AcceptLoop uses mu_ and
  // conn_threads_, which are declared after accept_thread_ and would not be constructed yet.
  TestServer() {
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  // The order matters: stop_ is set first so that the failing accept is taken as the end, and the
  // accept thread is joined before conn_threads_ is taken, so no connection can be added
  // afterwards. The connection threads are joined without mu_ held, since they lock it themselves
  // and would otherwise deadlock.
  ~TestServer() {
    stop_ = true;
    listener_.Shutdown();
    accept_thread_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lk(mu_);
      conns.swap(conn_threads_);
    }
    for (auto& t : conns) t.join();
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }

  // Waits (bounded) until `n` clients have gone away from /hold or /slow.
  bool WaitDisconnects(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    // The count covers the server's whole life and is never reset, so a test's second wait asks
    // for 2, not 1. The predicate is tested before sleeping, so a disconnect that came before the
    // call is not missed.
    return cv_.wait_for(lk, 10s, [&] { return disconnects_ >= n; });
  }
  // Counts accepted sockets, not requests: several requests on one kept-alive connection count
  // once.
  int connections() const { return connections_; }

  // Returns a copy made under the lock, because connection threads overwrite the string with each
  // request. It is empty until the first request has been read.
  std::string last_request() {
    std::lock_guard<std::mutex> lk(mu_);
    return last_request_;
  }

 private:
  struct Req {
    std::string method, target, head, body;
  };

  void AcceptLoop() {
    while (!stop_) {
      int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      // Ids start at 1 and stay with the connection; /conn sends the id back so a test can tell
      // whether two requests shared a socket.
      int id = ++connections_;
      std::lock_guard<std::mutex> lk(mu_);
      // The thread owns fd and closes it when Serve returns, which is how an endpoint hangs up.
      // Finished threads stay in the vector until the destructor joins them.
      conn_threads_.emplace_back([this, fd, id] {
        Serve(fd, id);
        ::close(fd);
      });
    }
  }

  // One piece in chunked transfer coding, its size in hex: "data: one\n" is 10 bytes and becomes
  // "a\r\ndata: one\n\r\n". An empty piece would come out as the chunk that ends the body, so
  // callers pass none.
  static std::string Chunk(std::string_view s) {
    char len[32];
    snprintf(len, sizeof len, "%zx\r\n", s.size());
    return std::string(len) + std::string(s) + "\r\n";
  }

  // Takes one request off the front of `in`, reading more as needed. Bytes past its end stay in
  // `in` for the next call, so the same buffer must be passed for the whole connection. False
  // means the peer left or the server is stopping.
  bool ReadRequest(int fd, std::string& in, Req* req) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(fd, in)) return false;
    }
    req->head = in.substr(0, end);
    in.erase(0, end + 4);
    // For "GET /hello HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // index 4.
    size_t sp1 = req->head.find(' ');
    size_t sp2 = req->head.find(' ', sp1 + 1);
    req->method = req->head.substr(0, sp1);
    req->target = req->head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t cl = 0;
    // Header names ignore case, so the search runs on a lowered copy; the head itself is kept as
    // sent, for tests that check the spelling.
    std::string lower = req->head;
    for (auto& c : lower) c = static_cast<char>(tolower(c));
    size_t p = lower.find("\r\ncontent-length:");
    // 17 is the length of "\r\ncontent-length:"; stoul skips the space after it and stops at the
    // line's end. Without the header the body counts as empty.
    if (p != std::string::npos) cl = std::stoul(lower.substr(p + 17));
    while (in.size() < cl) {
      if (!Fill(fd, in)) return false;
    }
    req->body = in.substr(0, cl);
    in.erase(0, cl);
    return true;
  }

  bool Fill(int fd, std::string& in) {
    char buf[8192];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The short poll lets the thread notice stop_ on an idle kept-alive connection; a plain
      // blocking recv there would hang the destructor's join.
      int r = ::poll(&p, 1, 50);
      if (stop_) return false;
      if (r == 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  // Blocks until the peer closes the connection (or the server stops).
  void AwaitClose(int fd, std::chrono::milliseconds limit) {
    // Giving up after `limit` does not count as a disconnect. Bytes that arrive meanwhile are read
    // and dropped.
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[256];
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // An orderly close (0) and a reset (-1) both mean that the client is gone.
        if (n <= 0) {
          std::lock_guard<std::mutex> lk(mu_);
          ++disconnects_;
          cv_.notify_all();
          return;
        }
      }
    }
  }

  void Serve(int fd, int id) {
    std::string in;
    Req req;
    while (!stop_ && ReadRequest(fd, in, &req)) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Recorded before the answer goes out, so a client that has its response finds its own
        // request here, and a test can see that /slow was reached although it never answers.
        last_request_ = req.head + "\r\n\r\n" + req.body;
      }
      const std::string& t = req.target;
      if (t == "/hello") {
        if (!SendAll(fd,
                     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Test: yes\r\nX-Multi: a\r\nX-Multi: b\r\n\r\nhello"))
          return;
      } else if (t == "/conn") {
        std::string body = std::to_string(id);
        if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
          return;
      } else if (t == "/status500") {
        if (!SendAll(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nboom")) return;
      } else if (t == "/redirect307") {
        // A 307 requires the same method and body at the new address, so /echo shows whether the
        // client sent them again.
        if (!SendAll(fd, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /echo\r\nContent-Length: 0\r\n\r\n")) return;
      } else if (t == "/redirect") {
        // The redirect has a body of its own, which must not end up in the final response.
        if (!SendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /hello\r\nContent-Length: 3\r\n\r\nbye")) return;
      } else if (t == "/stream") {
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
        // The pieces cover both line endings, a line split over two chunks, an empty line and a
        // last line without a newline. The pause between them makes it likely that they arrive
        // separately.
        for (const char* piece : {"data: one\n", "data: two\r\n", "partial", " line\n", "\n", "last-no-newline"}) {
          if (!SendAll(fd, Chunk(piece))) return;
          std::this_thread::sleep_for(20ms);
        }
        if (!SendAll(fd, "0\r\n\r\n")) return;
      } else if (t == "/hold") {
        // The closing zero-size chunk is never sent, so the client has a head and one line but no
        // end of body.
        SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("first\n"));
        AwaitClose(fd, 20s);
        return;
      } else if (t == "/slow") {
        AwaitClose(fd, 20s);
        return;
      } else if (t.rfind("/big?n=", 0) == 0) {
        size_t n = std::stoul(t.substr(7));
        if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n")) return;
        std::string block;
        for (size_t off = 0; off < n;) {
          size_t k = std::min<size_t>(65536, n - off);
          block.resize(k);
          // The pattern repeats every 23 bytes and runs on across blocks: 65536 leaves 9 when
          // divided by 23, so the second block starts with 'j', not 'a'. A block lost or repeated
          // therefore shifts what follows and shows.
          for (size_t i = 0; i < k; ++i) block[i] = static_cast<char>('a' + (off + i) % 23);
          if (!SendAll(fd, block)) return;
          off += k;
        }
      } else if (t == "/cut") {
        // Promises 100 bytes, sends 10, and closes by returning.
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        return;
      } else if (t == "/longline") {
        std::string body(1000, 'x');
        body += "\nshort\n";
        if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
          return;
      } else if (t == "/echo") {
        std::string body = req.method + "\n" + req.body;
        if (!SendAll(fd, "HTTP/1.1 201 Created\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
          return;
      } else {
        if (!SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) return;
      }
    }
  }

  test_support::LoopbackSocket listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  // Guards conn_threads_, disconnects_ and last_request_. stop_ and connections_ are atomics and
  // are read without it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> conn_threads_;
  int disconnects_ = 0;
  std::string last_request_;
};

ClientRequest Get(const std::string& url) {
  ClientRequest r;
  r.url = url;
  return r;
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(HttpClient, FetchesStatusHeadersAndBody) {
  TestServer srv;
  auto r = Fetch(Context::Background(), Get(srv.URL("/hello")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // The server sends "X-Test", so this also checks that lookup ignores case.
  EXPECT_EQ(r->headers.Get("x-test"), "yes");
  EXPECT_EQ(r->headers.Values("X-Multi"), (std::vector<std::string>{"a", "b"}));

  auto err = Fetch(Context::Background(), Get(srv.URL("/status500")));
  ASSERT_TRUE(err.ok()) << "a 500 is a response, not a failure";
  EXPECT_EQ(err->status, 500);
  EXPECT_EQ(err->body, "boom");

  auto redirected = Fetch(Context::Background(), Get(srv.URL("/redirect")));
  ASSERT_TRUE(redirected.ok()) << redirected.error().message();
  EXPECT_EQ(redirected->status, 200);
  EXPECT_EQ(redirected->body, "hello");
  // The headers are those of the final response alone, not merged with the redirect's.
  EXPECT_FALSE(redirected->headers.Has("Location"));
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  TestServer srv;
  ClientRequest req;
  req.method = "PATCH";
  req.url = srv.URL("/echo");
  // The length is given because the body holds a NUL: 7 bytes of JSON, the NUL and "tail" make 12.
  // Without it the string would end after the 7.
  req.body = std::string("{\"a\":1}\0tail", 12);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("X-API-Key", "k1");
  auto r = Fetch(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "PATCH\n" + req.body);
  std::string seen = srv.last_request();
  EXPECT_TRUE(Contains(seen, "Content-Type: application/json\r\n")) << seen;
  // Set as "X-API-Key" but sent in canonical case, with only the first letter of each part in
  // capitals.
  EXPECT_TRUE(Contains(seen, "X-Api-Key: k1\r\n")) << seen;
  // This server sends no interim 100 response, so a client that asked for one would hold its body
  // back waiting for it.
  EXPECT_FALSE(Contains(seen, "Expect:")) << seen;

  ClientRequest post;
  post.method = "POST";
  post.url = srv.URL("/echo");
  auto p = Fetch(Context::Background(), post);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->body, "POST\n");
  // A request without a body or a type of its own must not be given a default Content-Type.
  EXPECT_FALSE(Contains(srv.last_request(), "Content-Type")) << srv.last_request();

  ClientRequest bad = Get(srv.URL("/echo"));
  // Sent as it is, the line break in the value would start a second header line, so Do has to fail
  // instead.
  bad.headers.Set("X-Evil", "a\r\nInjected: yes");
  auto b = Do(Context::Background(), bad);
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(Contains(b.error().message(), "invalid header field value")) << b.error().message();
}

TEST(HttpClient, HeadersArriveBeforeBodyAndCloseAbortsTransfer) {
  TestServer srv;
  // /hold sends its head and one line, then keeps the body open until the
  // client leaves: Do must return while the body is still streaming.
  auto r = Do(Context::Background(), Get(srv.URL("/hold")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  std::string line;
  ASSERT_TRUE(r->body->ReadLine(&line));
  EXPECT_EQ(line, "first");
  r->body->Close();
  EXPECT_TRUE(srv.WaitDisconnects(1)) << "server never saw the client go away";
  // After Close the reads end at once rather than block, although the body never reached its end.
  EXPECT_FALSE(r->body->ReadLine(&line));
  std::string out;
  EXPECT_EQ(r->body->Read(&out, 10), 0u);

  // Dropping an unread response closes it as well.
  {
    auto r2 = Do(Context::Background(), Get(srv.URL("/hold")));
    ASSERT_TRUE(r2.ok()) << r2.error().message();
  }
  EXPECT_TRUE(srv.WaitDisconnects(2));
}

TEST(HttpClient, ReadsLinesAsTheyStream) {
  TestServer srv;
  auto r = Do(Context::Background(), Get(srv.URL("/stream")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/event-stream");
  std::vector<std::string> lines;
  std::string line;
  while (r->body->ReadLine(&line)) lines.push_back(line);
  // ReadLine returns false both at the end and on failure; only error() tells them apart.
  EXPECT_FALSE(r->body->error()) << r->body->error().message();
  EXPECT_EQ(lines, (std::vector<std::string>{"data: one", "data: two", "partial line", "", "last-no-newline"}));
}

TEST(HttpClient, LineLongerThanLimitEndsWithError) {
  TestServer srv;
  auto r = Do(Context::Background(), Get(srv.URL("/longline")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string line;
  EXPECT_FALSE(r->body->ReadLine(&line, 100));
  ASSERT_TRUE(r->body->error());
  EXPECT_TRUE(Contains(r->body->error().message(), "too long"));

  auto ok = Do(Context::Background(), Get(srv.URL("/longline")));
  ASSERT_TRUE(ok.ok());
  // The limit is inclusive and leaves out the newline: a line of exactly 1000 characters passes at
  // 1000.
  ASSERT_TRUE(ok->body->ReadLine(&line, 1000));
  EXPECT_EQ(line.size(), 1000u);
  ASSERT_TRUE(ok->body->ReadLine(&line, 1000));
  EXPECT_EQ(line, "short");
}

TEST(HttpClient, CancellationAbortsWhileWaitingForHeaders) {
  TestServer srv;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancels once the server holds the request (a slow machine may take
  // longer than any fixed pause to get there).
  std::thread canceller([c = cancel, &srv] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (srv.last_request().find("/slow") == std::string::npos && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    // The server having the request does not yet mean that the client is waiting for the head; the
    // pause gives it time to get there.
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto r = Do(ctx, Get(srv.URL("/slow")));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().message();
  EXPECT_EQ(r.error().message(), "Get \"" + srv.URL("/slow") + "\": context canceled");
  EXPECT_TRUE(srv.WaitDisconnects(1));

  // An already cancelled context never starts the request.
  auto again = Do(ctx, Get(srv.URL("/hello")));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrCanceled()));
}

TEST(HttpClient, CancellationAbortsWhileReadingBody) {
  TestServer srv;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto r = Do(ctx, Get(srv.URL("/hold")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string line;
  ASSERT_TRUE(r->body->ReadLine(&line));
  // The only line /hold sends has been read already, so the next ReadLine has nothing to return
  // and can end only through this cancel.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  EXPECT_FALSE(r->body->ReadLine(&line));  // blocks until the cancel
  canceller.join();
  EXPECT_TRUE(r->body->error().Is(ErrCanceled())) << r->body->error().message();
  EXPECT_TRUE(srv.WaitDisconnects(1));
}

TEST(HttpClient, TimeoutsAndDeadlines) {
  TestServer srv;
  ClientRequest req = Get(srv.URL("/slow"));
  req.timeout = 150ms;
  auto r = Do(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Contains(r.error().message(), "timeout")) << r.error().message();

  // The request's own time-out also bounds reading the body (the head
  // comes at once; the bound leaves room for a loaded machine to send it).
  ClientRequest hold = Get(srv.URL("/hold"));
  hold.timeout = 3s;
  auto h = Do(Context::Background(), hold);
  ASSERT_TRUE(h.ok()) << h.error().message();
  auto all = h->ReadAll();
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(Contains(all.error().message(), "timeout")) << all.error().message();

  // A deadline on the context gives ErrDeadlineExceeded, where the request's own time-out above is
  // checked by its text.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 150ms);
  auto d = Do(ctx, Get(srv.URL("/slow")));
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(ErrDeadlineExceeded())) << d.error().message();
  // One each for the two /slow requests and the /hold: a transfer that timed out must drop its
  // connection.
  EXPECT_TRUE(srv.WaitDisconnects(3));
}

// A body given back once sent arrives whole; a redirect that would send it
// again fails, where an ordinary request sends it again.
TEST(HttpClient, BodyGivenBackOnceSent) {
  TestServer srv;
  std::string body(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 19);
  ClientRequest req;
  req.method = "POST";
  req.url = srv.URL("/echo");
  // A copy, since req is moved away below and the original is needed for the comparison.
  req.body = body;
  auto r = DoReleasingBody(Context::Background(), std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto got = r->ReadAll(16u << 20);
  ASSERT_TRUE(got.ok());
  // A plain comparison in EXPECT_TRUE, because EXPECT_EQ would print both strings of 3 MiB on
  // failure.
  EXPECT_TRUE(*got == "POST\n" + body);

  ClientRequest redirected;
  redirected.method = "POST";
  redirected.url = srv.URL("/redirect307");
  redirected.body = "payload";
  auto plain = Fetch(Context::Background(), redirected);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->body, "POST\npayload");
  // The first send has given the payload back, so nothing is left for the second one that the 307
  // asks for.
  EXPECT_FALSE(DoReleasingBody(Context::Background(), std::move(redirected)).ok());
}

TEST(HttpClient, LargeBodiesAndTheCap) {
  TestServer srv;
  const size_t n = 8 * 1024 * 1024 + 123;
  // The cap is tested on both sides of its edge: one byte below the body's size fails, and exactly
  // its size, further down, succeeds.
  auto capped = Fetch(Context::Background(), Get(srv.URL("/big?n=" + std::to_string(n))), n - 1);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message(), "response body too large");

  auto exact = Fetch(Context::Background(), Get(srv.URL("/big?n=" + std::to_string(n))), n);
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  ASSERT_EQ(exact->body.size(), n);
  bool pattern_ok = true;
  for (size_t i = 0; i < n && pattern_ok; ++i) pattern_ok = exact->body[i] == static_cast<char>('a' + i % 23);
  EXPECT_TRUE(pattern_ok);

  // A slow reader in small pieces (the transfer pauses and resumes).
  auto r = Do(Context::Background(), Get(srv.URL("/big?n=" + std::to_string(n))));
  ASSERT_TRUE(r.ok());
  std::string got;
  size_t reads = 0;
  // Read appends to `got`, which is why the whole body can be compared afterwards. 4093 does not
  // divide the server's 65536-byte blocks, so reads also straddle their borders.
  while (r->body->Read(&got, 4093) > 0) {
    if (++reads % 256 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(r->body->error());
  ASSERT_EQ(got.size(), n);
  EXPECT_EQ(got, exact->body);
}

TEST(HttpClient, FailuresCarryRecognisableTexts) {
  TestServer srv;
  // A port nobody listens on: bound but not listening, and held for the
  // whole test so that no other process can take it meanwhile.
  test_support::LoopbackSocket held(false);
  const int dead_port = held.port();

  // The key's value must be kept out of the error text, which may well be logged, while the
  // harmless model parameter stays readable.
  std::string url = "http://127.0.0.1:" + std::to_string(dead_port) + "/v1/x?key=SECRET123&model=m";
  ClientRequest req = Get(url);
  req.method = "POST";
  auto refused = Do(Context::Background(), req);
  ASSERT_FALSE(refused.ok());
  const std::string& msg = refused.error().message();
  EXPECT_TRUE(Contains(msg, "connection refused")) << msg;
  EXPECT_EQ(msg.rfind("Post \"http://127.0.0.1:", 0), 0u) << msg;
  EXPECT_FALSE(Contains(msg, "SECRET123")) << msg;
  EXPECT_TRUE(Contains(msg, "model=m")) << msg;

  // A body shorter than its Content-Length has to be a failure; otherwise the 10 bytes would pass
  // for a whole response.
  auto cut = Fetch(Context::Background(), Get(srv.URL("/cut")));
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(Contains(cut.error().message(), "unexpected EOF")) << cut.error().message();

  auto scheme = Do(Context::Background(), Get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(scheme.ok());
  EXPECT_TRUE(Contains(scheme.error().message(), "unsupported protocol scheme \"ftp\""));
}

TEST(HttpClient, ReusesConnections) {
  TestServer srv;
  // Fetch reads the body to its end, which leaves the connection free for the second request.
  // Equal bodies mean equal connection ids.
  auto a = Fetch(Context::Background(), Get(srv.URL("/conn")));
  auto b = Fetch(Context::Background(), Get(srv.URL("/conn")));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->body, b->body);
  EXPECT_EQ(srv.connections(), 1);
}

TEST(HttpClient, ConcurrentRequests) {
  TestServer srv;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        // Each thread makes five requests of either kind. A /stream reply takes at least 120 ms
        // (six pauses of 20 ms), so transfers overlap across the threads.
        auto r = Fetch(Context::Background(), Get(srv.URL(j % 2 ? "/hello" : "/stream")));
        if (r.ok() && r->status == 200) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

// Answers every TLS connection with "ok" and closes it.
class TlsServer {
 public:
  explicit TlsServer(const test_support::SelfSignedCert& cert) {
    ctx_ = test_support::NewServerContext(cert);
    thread_ = std::thread([this] { Loop(); });
  }
  // The context is freed only after the join, since Loop makes a new SSL object from it for each
  // connection.
  ~TlsServer() {
    stop_ = true;
    listener_.Shutdown();
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }

 private:
  // Serves one connection at a time on the single thread. The accept that fails after Shutdown
  // leads back to the loop condition, which then sees stop_.
  void Loop() {
    while (!stop_) {
      int c = ::accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) continue;
      // Bounds each read to 5 seconds: a client that connects and goes silent would otherwise hold
      // up the loop and the destructor's join.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that rejects the certificate breaks off the handshake; its connection is then
      // just released and the loop goes on to the next one.
      if (SSL_accept(ssl) == 1) {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      // SSL_free does not close a descriptor given through SSL_set_fd, so the socket is closed
      // separately.
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  test_support::LoopbackSocket listener_{true, 16};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HttpClient, VerifiesTlsPeersAndTrustsAnExtraCA) {
  test_support::SelfSignedCert cert = test_support::MakeSelfSignedCert();
  TlsServer srv(cert);
  // Has to come before the extra CA is set, or the certificate would be accepted here too.
  auto untrusted = Fetch(Context::Background(), Get(srv.URL()));
  ASSERT_FALSE(untrusted.ok()) << "a self-signed certificate must not be accepted";
  EXPECT_TRUE(Contains(untrusted.error().message(), "certificate")) << untrusted.error().message();

  std::string ca_path =
      (std::filesystem::temp_directory_path() / ("tolvex-ca-" + std::to_string(::getpid()) + ".pem")).string();
  {
    // The inner scope closes the stream, so the whole certificate is on disk before the client is
    // pointed at the file.
    std::ofstream f(ca_path);
    f << cert.cert_pem;
  }
  // The certificate is self-signed, so it serves as its own CA.
  SetExtraCAFileForTesting(ca_path);
  auto trusted = Fetch(Context::Background(), Get(srv.URL()));
  SetExtraCAFileForTesting("");
  // The clean-up comes before the checks because a failed ASSERT_TRUE returns from the test at
  // once and would leave the file behind.
  std::remove(ca_path.c_str());
  ASSERT_TRUE(trusted.ok()) << trusted.error().message();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "ok");
}

}  // namespace
}  // namespace tolvex::http
