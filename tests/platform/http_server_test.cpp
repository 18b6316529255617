#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http.h"
#include "platform/http_body.h"
#include "support/raw_client.h"
#include "support/wait.h"

namespace tolvex::http {
namespace {

using tolvex::test_support::RawClient;
using namespace std::chrono_literals;

// A server on 127.0.0.1 with an ephemeral port, stopped with the fixture.
class ServerFixture {
 public:
  explicit ServerFixture(Handler h, ServerOptions opts = {}) : server_(std::move(h), std::move(opts)) {
    auto err = server_.Listen("127.0.0.1:0");
    EXPECT_FALSE(err) << err.message();
    server_.Start();
  }
  ~ServerFixture() { server_.Stop(); }
  int port() const { return server_.Port(); }
  Server& server() { return server_; }

 private:
  Server server_;
};

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::mutex mu;
  std::vector<std::string> remotes;
  ServerFixture s([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard<std::mutex> lk(mu);
      remotes.push_back(r.remote_addr);
    }
    w.Header().Set("Content-Type", "application/json");
    w.Write(r.method + " " + r.path + " q=" + r.Query("q") + " raw=" + r.raw_path + " body=" + r.body +
            " host=" + r.host + " x=" + r.headers.Get("x-thing"));
  });
  RawClient c(s.port());
  auto r1 = c.Do("GET", "/threads/a%20b/messages?q=two+words&z=1", "", "X-Thing: yes\r\n");
  ASSERT_TRUE(r1.ok);
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(r1.body, "GET /threads/a b/messages q=two words raw=/threads/a%20b/messages body= host=127.0.0.1 x=yes");
  EXPECT_EQ(r1.Header("content-type"), "application/json");
  EXPECT_EQ(r1.Header("content-length"), std::to_string(r1.body.size()));
  EXPECT_FALSE(r1.Header("date").empty());

  auto r2 = c.Do("POST", "/chat", "{\"message\":\"hi\"}");
  ASSERT_TRUE(r2.ok);
  EXPECT_EQ(r2.body, "POST /chat q= raw= body={\"message\":\"hi\"} host=127.0.0.1 x=");
  auto r3 = c.Do("DELETE", "/x");
  ASSERT_TRUE(r3.ok);
  EXPECT_EQ(s.server().OpenConnections(), 1);

  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(remotes.size(), 3u);
  EXPECT_EQ(remotes[0], remotes[2]);  // the same connection served all three
  EXPECT_EQ(remotes[0].rfind("127.0.0.1:", 0), 0u);
}

TEST(HttpServer, DefaultsAndFraming) {
  ServerFixture s([](ResponseWriter& w, Request& r) {
    if (r.path == "/empty") return;
    if (r.path == "/big") {
      w.Write(std::string(10000, 'x'));  // more than is kept back: chunked
      return;
    }
    if (r.path == "/declared") {
      w.Header().Set("Content-Length", "5");
      w.Write("hello");
      EXPECT_FALSE(w.Write("more"));  // beyond the declared length
      return;
    }
    if (r.path == "/nocontent") {
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("x"));
      return;
    }
    if (r.path == "/close") w.Header().Set("Connection", "close");
    w.WriteHeader(201);
    w.WriteHeader(500);  // ignored
    w.Write("plain");
  });
  RawClient c(s.port());
  auto empty = c.Do("GET", "/empty");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.Header("content-length"), "0");
  EXPECT_EQ(empty.Header("content-type"), "");

  auto plain = c.Do("GET", "/plain");
  EXPECT_EQ(plain.status, 201);
  EXPECT_EQ(plain.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain.body, "plain");

  auto big = c.Do("GET", "/big");
  EXPECT_EQ(big.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(big.body, std::string(10000, 'x'));

  auto head = c.Do("HEAD", "/plain");
  EXPECT_EQ(head.status, 201);
  EXPECT_EQ(head.Header("content-length"), "5");

  auto declared = c.Do("GET", "/declared");
  EXPECT_EQ(declared.body, "hello");

  auto nc = c.Do("GET", "/nocontent");
  EXPECT_EQ(nc.status, 204);
  EXPECT_EQ(nc.Header("content-length"), "");

  auto closing = c.Do("GET", "/close");
  EXPECT_EQ(closing.body, "plain");
  EXPECT_EQ(closing.Header("connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST(HttpServer, FlushedEventReachesClientBeforeHandlerReturns) {
  std::promise<void> client_saw_first;
  auto saw = client_saw_first.get_future();
  std::atomic<bool> released_by_client{false};
  ServerFixture s([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("data: {\"type\":\"start\"}\n\n");
    EXPECT_TRUE(w.Flush());
    // Only a client that already holds the first event can release us.
    released_by_client = saw.wait_for(5s) == std::future_status::ready;
    w.Write("data: {\"type\":\"done\"}\n\n");
    w.Flush();
  });
  RawClient c(s.port());
  c.Send("POST /chat HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  RawClient::Response head;
  ASSERT_TRUE(c.ReadHead(&head));
  EXPECT_EQ(head.Header("content-type"), "text/event-stream");
  EXPECT_EQ(head.Header("transfer-encoding"), "chunked");
  std::string chunk;
  ASSERT_TRUE(c.ReadChunk(&chunk, 3000));
  EXPECT_EQ(chunk, "data: {\"type\":\"start\"}\n\n");
  client_saw_first.set_value();
  ASSERT_TRUE(c.ReadChunk(&chunk));
  EXPECT_EQ(chunk, "data: {\"type\":\"done\"}\n\n");
  EXPECT_FALSE(c.ReadChunk(&chunk));  // terminating chunk
  EXPECT_TRUE(released_by_client);
}

TEST(HttpServer, ClientClosingMidStreamCancelsHandlerContext) {
  std::promise<bool> cancelled_early;
  auto cancelled = cancelled_early.get_future();
  ServerFixture s([&](ResponseWriter& w, Request& r) {
    w.Write("data: one\n\n");
    w.Flush();
    // Blocks without writing: only the hang-up watcher can end this early.
    const bool slept_fully = r.ctx.SleepFor(120s);
    cancelled_early.set_value(!slept_fully);
    EXPECT_TRUE(r.ctx.Err().Is(ErrCanceled()));
  });
  auto c = std::make_unique<RawClient>(s.port());
  c->Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  RawClient::Response head;
  ASSERT_TRUE(c->ReadHead(&head));
  std::string chunk;
  ASSERT_TRUE(c->ReadChunk(&chunk));
  c.reset();
  EXPECT_TRUE(cancelled.get()) << "context was not cancelled";
}

TEST(HttpServer, ContextIsCancelledWhenHandlerReturns) {
  std::mutex mu;
  Context seen;
  ServerFixture s([&](ResponseWriter& w, Request& r) {
    EXPECT_FALSE(r.ctx.Done());
    std::lock_guard<std::mutex> lk(mu);
    seen = r.ctx;
    w.Write("ok");
  });
  RawClient c(s.port());
  ASSERT_TRUE(c.Do("GET", "/").ok);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_TRUE(seen.Done());
}

TEST(HttpServer, MalformedAndOversizedRequests) {
  ServerFixture s([](ResponseWriter& w, Request& /*r*/) { w.Write("ok"); });
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage", "NOT A REQUEST\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"body too large",
       "POST /chat HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kMaxRequestBody + 1) + "\r\n\r\n", 413},
      {"header too large", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(s.port());
    try {
      c.Send(tc.request);
    } catch (...) {
      // The server may answer and close before it has read everything.
    }
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.Header("connection"), "close");
  }
}

TEST(HttpServer, ExpectContinueAndChunkedRequestBody) {
  ServerFixture s([](ResponseWriter& w, Request& r) { w.Write("got " + r.body); });
  RawClient c(s.port());
  c.Send("POST /chat HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.ReadResponse();
  EXPECT_EQ(interim.status, 100);
  c.Send("hello");
  auto r = c.ReadResponse();
  EXPECT_EQ(r.body, "got hello");
  c.Send("POST /chat HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "got abcde");
}

// Collects what a streamed body brought, piece by piece.
class PieceReader : public BodyReader {
 public:
  void Write(std::string_view data) override {
    std::lock_guard<std::mutex> lk(mu);
    text.append(data);
    ++pieces;
  }
  std::mutex mu;
  std::string text;
  int pieces = 0;
};

// Bodies of the routes that asked for it go to their reader as they arrive
// (Request::body stays empty), whatever the framing and however the bytes are
// cut; every other request, on the same connection too, gets its body
// collected as before; the body limit holds for streamed bodies as well.
TEST(HttpServer, BodyReadersTakeBodiesAsTheyArrive) {
  Router router;
  router.Handle("/up", [](ResponseWriter& w, Request& r) {
    auto* pr = dynamic_cast<PieceReader*>(r.body_reader.get());
    w.Write(pr ? "streamed " + pr->text + " body=" + r.body : "collected " + r.body);
  });
  router.Handle("/other", [](ResponseWriter& w, Request& r) {
    w.Write(std::string(r.body_reader ? "streamed" : "collected") + " " + r.body);
  });
  std::atomic<int> made{0};
  router.HandleBodies("/up", [&](const Request& head) -> std::shared_ptr<BodyReader> {
    if (head.method != "POST" || head.headers.Get("X-Stream") != "yes") return nullptr;
    ++made;
    return std::make_shared<PieceReader>();
  });
  ServerOptions opts;
  opts.body_reader = [&router](const Request& head) { return router.BodyReaderFor(head); };
  Server server(router.AsHandler(), opts);
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  server.Start();
  struct Stop {
    Server& s;
    ~Stop() { s.Stop(); }
  } stop{server};

  RawClient c(server.Port());
  // Content-Length, sent in several writes.
  c.Send("POST /up HTTP/1.1\r\nHost: t\r\nX-Stream: yes\r\nContent-Length: 11\r\n\r\nhel");
  std::this_thread::sleep_for(20ms);
  c.Send("lo wo");
  std::this_thread::sleep_for(20ms);
  c.Send("rld");
  EXPECT_EQ(c.ReadResponse().body, "streamed hello world body=");
  // Chunked, with Expect: 100-continue.
  c.Send(
      "POST /up HTTP/1.1\r\nHost: t\r\nX-Stream: yes\r\nTransfer-Encoding: chunked\r\n"
      "Expect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().status, 100);
  c.Send("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "streamed abcde body=");
  // The factory says no, another route, a path that is redirected: collected.
  EXPECT_EQ(c.Do("POST", "/up", "plain").body, "collected plain");
  EXPECT_EQ(c.Do("POST", "/other", "x", "X-Stream: yes\r\n").body, "collected x");
  EXPECT_EQ(c.Do("POST", "/a/../up", "y", "X-Stream: yes\r\n").status, 301);
  EXPECT_EQ(made.load(), 2);
  // An empty streamed body reaches the handler with its reader.
  EXPECT_EQ(c.Do("POST", "/up", "", "X-Stream: yes\r\n").body, "streamed  body=");

  RawClient big(server.Port());
  try {
    big.Send("POST /up HTTP/1.1\r\nHost: t\r\nX-Stream: yes\r\nContent-Length: " + std::to_string(kMaxRequestBody + 1) +
             "\r\n\r\n");
  } catch (...) {
  }
  EXPECT_EQ(big.ReadResponse().status, 413);
}

// Counts a body's bytes and hands the count over.
class CountingReader : public BodyReaderOf<size_t> {
 public:
  void Write(std::string_view data) override { n_ += data.size(); }
  size_t Finish() override { return n_; }

 private:
  size_t n_ = 0;
};

// A handler takes what its route's reader made of the body by the kind of
// value alone; asked for another kind, or for a body that was collected or
// went to a reader that hands nothing over, it gets null.
TEST(HttpServer, HandlersTakeTheirReadersResultByItsType) {
  Router router;
  router.Handle("/", [](ResponseWriter& w, Request& r) {
    auto* count = BodyReaderAs<size_t>(r);
    std::string reply = count ? "counted " + std::to_string(count->Finish()) : "none";
    reply += BodyReaderAs<std::string>(r) ? " text" : " -";
    w.Write(reply + " body=" + r.body);
  });
  router.HandleBodies("/", [](const Request& head) -> std::shared_ptr<BodyReader> {
    if (head.path == "/count") return std::make_shared<CountingReader>();
    if (head.path == "/pieces") return std::make_shared<PieceReader>();
    return nullptr;
  });
  ServerOptions opts;
  opts.body_reader = [&router](const Request& head) { return router.BodyReaderFor(head); };
  Server server(router.AsHandler(), opts);
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  server.Start();
  struct Stop {
    Server& s;
    ~Stop() { s.Stop(); }
  } stop{server};

  RawClient c(server.Port());
  const struct {
    const char* path;
    std::string body, reply;
  } cases[] = {
      {"/count", "hello world", "counted 11 - body="},
      {"/count", "", "counted 0 - body="},
      {"/pieces", "abc", "none - body="},
      {"/plain", "abc", "none - body=abc"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.Do("POST", k.path, k.body).body, k.reply) << k.path;
}

TEST(HttpServer, HandlerExceptionClosesOnlyThatConnection) {
  ServerFixture s([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.Write("fine");
  });
  {
    RawClient c(s.port());
    c.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  RawClient c2(s.port());
  EXPECT_EQ(c2.Do("GET", "/").body, "fine");
}

TEST(HttpServer, HijackHandsOverSocketAndBufferedBytes) {
  ServerFixture s([](ResponseWriter& w, Request& /*r*/) {
    auto hc = w.Hijack();
    ASSERT_TRUE(hc);
    EXPECT_EQ(w.Hijack(), nullptr);
    std::string reply = "RAW:" + hc->buffered();
    ::send(hc->fd(), reply.data(), reply.size(), MSG_NOSIGNAL);
  });
  RawClient c(s.port());
  // The bytes after the request arrive together with it.
  c.Send("GET /voice HTTP/1.1\r\nHost: t\r\n\r\nextra");
  std::string got;
  ASSERT_TRUE(c.ReadN(9, &got));
  EXPECT_EQ(got, "RAW:extra");
  EXPECT_TRUE(c.ClosedByPeer());  // the HijackedConn closed it, not the server
}

// A drain closes the listener, refuses a request on a connection already
// open with 503, lets the request under way run for its time and then
// cancels it; Serve keeps blocking until Stop.
TEST(HttpServer, DrainRefusesNewRequestsAndCancelsWhatOutlivesItsTime) {
  std::promise<bool> slow_cancelled;
  ServerFixture s([&](ResponseWriter& w, Request& r) {
    if (r.path != "/slow") {
      w.Write("ok");
      return;
    }
    w.Write("started");
    w.Flush();
    slow_cancelled.set_value(!r.ctx.SleepFor(60s));
  });
  RawClient idle(s.port());
  ASSERT_EQ(idle.Do("GET", "/").status, 200);
  RawClient slow(s.port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  RawClient::Response head;
  ASSERT_TRUE(slow.ReadHead(&head));

  auto drained = std::async(std::launch::async, [&] { return s.server().Drain(300ms, 5s); });
  // The listener goes first.
  bool refused = false;
  for (int i = 0; i < 5000 && !refused; ++i) {
    try {
      RawClient probe(s.port());
      std::this_thread::sleep_for(1ms);
    } catch (const std::exception&) {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  auto r = idle.Do("GET", "/");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_EQ(r.body, "503 Service Unavailable: server is stopping");

  auto result = drained.get();
  EXPECT_EQ(result.cancelled, 1);
  EXPECT_EQ(result.still_running, 0);
  EXPECT_TRUE(slow_cancelled.get_future().get());
  // Nothing left: a second drain returns at once.
  auto again = s.server().Drain(0ms, 0ms);
  EXPECT_EQ(again.cancelled, 0);
}

// Short deadlines, so that the tests see them pass.
ServerOptions ShortDeadlines() {
  ServerOptions o;
  o.write_timeout = 300ms;
  o.read_timeout = 300ms;
  o.request_timeout = 1s;
  return o;
}

// A client that stops reading is cut off after the write deadline, whether
// the reply goes out through Write or piece by piece as the client takes it;
// the handler learns it from the failed write and the cancelled context.
TEST(HttpServer, ClientThatStopsReadingIsCutOffAfterTheWriteDeadline) {
  struct Outcome {
    std::promise<bool> write_failed;
    std::promise<bool> cancelled;
  };
  Outcome whole, pieces;
  std::atomic<int64_t> taken_in_pieces{0};
  ServerFixture s(
      [&](ResponseWriter& w, Request& r) {
        const std::string block(64 * 1024, 'x');
        if (r.path == "/whole") {
          bool failed = false;
          for (int i = 0; i < 1024 && !failed; ++i) failed = !w.Write(block);  // 64 MiB
          whole.write_failed.set_value(failed);
          whole.cancelled.set_value(r.ctx.Done());
          return;
        }
        w.Header().Set("Content-Length", std::to_string(1024 * block.size()));
        bool failed = false;
        for (int i = 0; i < 1024 && !failed;) {
          int64_t took = w.WriteWithin(block, 10ms);
          if (took < 0) break;
          taken_in_pieces += took;
          if (took == static_cast<int64_t>(block.size())) {
            ++i;
          } else {
            failed = !w.AwaitWritable();  // the unsent rest is dropped here; enough for the test
          }
        }
        pieces.write_failed.set_value(failed);
        pieces.cancelled.set_value(r.ctx.Done());
      },
      ShortDeadlines());
  for (auto* path : {"/whole", "/pieces"}) {
    SCOPED_TRACE(path);
    RawClient c(s.port(), 4096);
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    Outcome& o = std::string(path) == "/whole" ? whole : pieces;
    auto failed = o.write_failed.get_future();
    ASSERT_EQ(failed.wait_for(20s), std::future_status::ready) << "the handler is still writing";
    EXPECT_TRUE(failed.get());
    EXPECT_TRUE(test_support::WaitFor([&] { return s.server().OpenConnections() == 0; }));
    // What was sent before the cut arrives, then the end of the connection.
    RawClient::Response head;
    EXPECT_TRUE(c.ReadHead(&head));
    while (c.Fill(2000)) c.buffered().clear();
    EXPECT_TRUE(o.cancelled.get_future().get());
  }
  EXPECT_GT(taken_in_pieces.load(), 0);
}

// Requests that arrive too slowly: a body that stops coming, or one that
// trickles in for longer than a request may take, gets 408 and the
// connection closed; a connection on which nothing arrives is closed
// without a word.
TEST(HttpServer, RequestsThatArriveTooSlowlyEndTheirConnection) {
  std::atomic<int> handled{0};
  ServerFixture s(
      [&](ResponseWriter& w, Request& r) {
        ++handled;
        w.Write("got " + std::to_string(r.body.size()));
      },
      ShortDeadlines());
  struct Case {
    const char* name;
    std::string head;
    int trickle;  // bytes sent one at a time, 50 ms apart, after the head, until an answer comes
    int status;   // 0: closed without an answer
  };
  const Case cases[] = {
      {"body stops", "POST /chat HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789", 0, 408},
      {"body trickles", "POST /chat HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n", 100, 408},
      {"head stops", "GET / HTTP/1.1\r\nHost:", 0, 408},
      {"nothing sent", "", 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient c(s.port());
    if (!tc.head.empty()) c.Send(tc.head);
    for (int i = 0; i < tc.trickle; ++i) {
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 0) break;  // the answer came
      c.Send("x");
    }
    if (tc.status != 0) {
      auto r = c.ReadResponse(false, 10000);
      EXPECT_EQ(r.status, tc.status);
      EXPECT_EQ(r.Header("connection"), "close");
    }
    EXPECT_TRUE(c.ClosedByPeer(10000));
  }
  EXPECT_EQ(handled.load(), 0);
  // A request that keeps to the deadlines is served.
  RawClient ok(s.port());
  EXPECT_EQ(ok.Do("POST", "/chat", "hello").body, "got 5");
}

TEST(HttpServer, ListenErrorsAndStop) {
  Server a([](ResponseWriter&, Request&) {});
  ASSERT_FALSE(a.Listen("127.0.0.1:0"));
  Server b([](ResponseWriter&, Request&) {});
  auto err = b.Listen("127.0.0.1:" + std::to_string(a.Port()));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("bind: address already in use"), std::string::npos) << err.message();

  // Stop ends a handler that waits for its client.
  std::atomic<bool> ended{false};
  Server c([&](ResponseWriter& w, Request& r) {
    w.Flush();
    r.ctx.SleepFor(30s);
    ended = true;
  });
  ASSERT_FALSE(c.Listen(":0"));  // all interfaces
  c.Start();
  RawClient client(c.Port());
  client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  RawClient::Response head;
  ASSERT_TRUE(client.ReadHead(&head));
  c.Stop();
  EXPECT_TRUE(ended);
  EXPECT_EQ(c.OpenConnections(), 0);
}

// ---- helpers ---------------------------------------------------------------

TEST(HttpCommon, HeadersAreCanonical) {
  Headers h;
  h.Set("content-type", "a");
  h.Add("CONTENT-TYPE", "b");
  h.Add("x-api-key", "k");
  EXPECT_EQ(h.Get("Content-Type"), "a");
  EXPECT_EQ(h.Values("content-type"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.Has("X-Api-Key"));
  EXPECT_EQ(h.All().count("X-Api-Key"), 1u);
  h.Del("X-API-KEY");
  EXPECT_FALSE(h.Has("x-api-key"));
  EXPECT_EQ(Headers::CanonicalKey("sec-websocket-key"), "Sec-Websocket-Key");
  EXPECT_EQ(Headers::CanonicalKey("bad key"), "bad key");
}

TEST(HttpCommon, QueryAndEscaping) {
  auto q = ParseQuery("a=1&b=two+words&a=2&c&d=%zz&e=%41;x=y&=v");
  EXPECT_EQ(q.count("a"), 2u);
  EXPECT_EQ(q.find("b")->second, "two words");
  EXPECT_EQ(q.find("c")->second, "");
  EXPECT_EQ(q.count("d"), 0u);  // bad escape dropped
  EXPECT_EQ(q.count("e"), 0u);  // semicolon pair dropped
  EXPECT_EQ(q.find("")->second, "v");

  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c?d"), "a%20b%2Fc%3Fd");
  EXPECT_EQ(EscapePath("/a b/c?d:e"), "/a%20b/c%3Fd:e");
  std::string out;
  EXPECT_TRUE(Unescape("a%20b+c", &out, false));
  EXPECT_EQ(out, "a b+c");
  EXPECT_TRUE(Unescape("a%20b+c", &out, true));
  EXPECT_EQ(out, "a b c");
  EXPECT_FALSE(Unescape("a%2", &out, false));
  EXPECT_FALSE(Unescape("%g0", &out, false));

  Request r;
  r.path = "/a b";
  r.raw_query = "x=1";
  EXPECT_EQ(r.RequestURI(), "/a%20b?x=1");
  EXPECT_EQ(r.Query("x"), "1");
  EXPECT_FALSE(r.HasQuery("y"));
}

TEST(HttpCommon, HTTPTimes) {
  EXPECT_EQ(FormatHTTPTime(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  int64_t t = 0;
  for (const char* s :
       {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006"}) {
    ASSERT_TRUE(ParseHTTPTime(s, &t)) << s;
    EXPECT_EQ(t, 1136214245) << s;
  }
  EXPECT_FALSE(ParseHTTPTime("2006-01-02T15:04:05Z", &t));
  EXPECT_FALSE(ParseHTTPTime("Mon, 02 Jan 2006 15:04:05 UTC", &t));
}

TEST(HttpCommon, ReplyHelpers) {
  RecordingWriter w;
  Request r;
  r.method = "GET";
  r.path = "/x";
  w.Header().Set("Content-Length", "99");
  Error(w, "Method not allowed", 405);
  EXPECT_EQ(w.Status(), 405);
  EXPECT_EQ(w.body(), "Method not allowed\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.headers().Has("Content-Length"));

  RecordingWriter nf;
  NotFound(nf, r);
  EXPECT_EQ(nf.Status(), 404);
  EXPECT_EQ(nf.body(), "404 page not found\n");

  RecordingWriter rd;
  r.path = "/a/b";
  Redirect(rd, r, "c/../d?x=1", 302);
  EXPECT_EQ(rd.Status(), 302);
  EXPECT_EQ(rd.headers().Get("Location"), "/a/d?x=1");
  EXPECT_EQ(rd.body(), "<a href=\"/a/d?x=1\">Found</a>.\n\n");

  RecordingWriter post;
  r.method = "POST";
  Redirect(post, r, "https://example.com/é", 307);
  EXPECT_EQ(post.headers().Get("Location"), "https://example.com/%C3%A9");
  EXPECT_EQ(post.body(), "");
  EXPECT_FALSE(post.headers().Has("Content-Type"));

  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(299), "");
}

}  // namespace
}  // namespace tolvex::http
