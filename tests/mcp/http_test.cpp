// The HTTP transport against our fixture, server-everything, and a
// loopback stub for the exchanges a real server rarely shows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "mcp/http_client.h"
#include "mcp_test_util.h"
#include "support/log_capture.h"

namespace tolvex::mcp {
namespace {

using testing::Reply;

std::string FirstText(const ToolCallResult& r) {
  if (!r.content.is_array() || r.content.empty()) return "";
  return r.content[0].value("text", "");
}

TEST(HTTP, FixtureSessionPagingProgressAndErrors) {
  SKIP_WITHOUT_PEERS();
  auto peer = testing::StartFixtureHTTP();
  ASSERT_TRUE(peer);
  HTTPClient c("fx", peer->URL(), {}, std::chrono::seconds(30));
  ASSERT_FALSE(c.Initialize());
  EXPECT_FALSE(c.SessionID().empty());
  EXPECT_EQ(c.GetServerInfo()->name, "fixture-server");
  auto tools = c.ListTools();
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  EXPECT_EQ(tools->size(), 14u);

  auto r = c.CallTool(Context::Background(), "add", Json{{"a", 2}, {"b", 5}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(FirstText(*r), R"({"sum":7})");

  std::vector<std::string> seen;
  auto p = c.CallToolStreaming(Context::Background(), "progress", Json{{"steps", 2}},
                               [&](const std::string& kind, const std::string& msg, const std::string&, double progress,
                                   double) { seen.push_back(kind + ":" + msg + ":" + json::FormatVFloat(progress)); });
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(FirstText(*p), "progress done");
  EXPECT_EQ(seen, (std::vector<std::string>{"log:starting:0", "progress:step 1:0.5", "progress:step 2:1"}));

  auto f = c.CallTool(Context::Background(), "fail", Json::object());
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->is_error);

  // Cancellation aborts the request; the client goes on.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto fut = std::async(std::launch::async, [&, ctx = ctx] { return c.CallTool(ctx, "slow", Json{{"ms", 20000}}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel();
  auto cr = fut.get();
  ASSERT_FALSE(cr.ok());
  // Aborted while waiting for headers or while reading the stream.
  EXPECT_EQ(cr.error().message().rfind("tools/call failed: ", 0), 0u) << cr.error().message();
  EXPECT_NE(cr.error().message().find("context canceled"), std::string::npos) << cr.error().message();
  EXPECT_TRUE(c.CallTool(Context::Background(), "echo", Json{{"text", "x"}}).ok());

  c.Close();
  EXPECT_TRUE(c.SessionID().empty());
}

TEST(HTTP, ServerEverythingStreamableHTTP) {
  SKIP_WITHOUT_PEERS();
  auto peer = testing::StartEverythingHTTP();
  ASSERT_TRUE(peer);
  HTTPClient c("everything", peer->URL(), {}, std::chrono::seconds(30));
  ASSERT_FALSE(c.Initialize());
  EXPECT_FALSE(c.SessionID().empty());
  auto tools = c.ListTools();
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  EXPECT_GT(tools->size(), 3u);
  auto r = c.CallTool(Context::Background(), "echo", Json{{"message", "over http"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(FirstText(*r).find("over http"), std::string::npos);
  auto img = c.CallTool(Context::Background(), "get-tiny-image", Json::object());
  ASSERT_TRUE(img.ok()) << img.error().message();
  bool has_image = false;
  for (const auto& b : img->content) has_image = has_image || b.value("type", "") == "image";
  EXPECT_TRUE(has_image);
}

TEST(HTTP, StubExchanges) {
  testing::Stub stub;
  HTTPClient c("stub", stub.URL(), {}, std::chrono::seconds(5));

  // 202 to a request fails, and its session id is kept for the next one.
  stub.answer = [](http::ResponseWriter& w, const http::Request&) { Reply(w, 202, "text/plain", "", "sess-1"); };
  auto r = c.DoRequest(Context::Background(), "tools/list", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "server returned status 202: ");
  EXPECT_EQ(c.SessionID(), "sess-1");

  // RPC errors win over results.
  stub.answer = [](http::ResponseWriter& w, const http::Request&) {
    Reply(w, 200, "application/json",
          R"({"jsonrpc":"2.0","id":2,"result":{},"error":{"code":-32601,"message":"nope"}})");
  };
  r = c.DoRequest(Context::Background(), "tools/list", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "RPC error -32601: nope");
  EXPECT_EQ(stub.Requests().back().headers.Get("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(stub.Requests().back().headers.Get("Accept"), "application/json, text/event-stream");

  // An event stream: a notification, a server request carrying an id (our
  // answer goes back as a POST), then the reply.
  std::string sse =
      "event: message\ndata: "
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":1,\"total\":2}}\n\n"
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":99,\"method\":\"roots/list\"}\n\n"
      "event: message\ndata: "
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"ok\"}]}}\n\n";
  stub.answer = [&](http::ResponseWriter& w, const http::Request& req) {
    if (req.body.find("\"result\"") != std::string::npos) {
      Reply(w, 202, "text/plain", "");  // our answer to roots/list
      return;
    }
    Reply(w, 200, "text/event-stream", sse);
  };
  size_t before = stub.Requests().size();
  auto plain = c.CallTool(Context::Background(), "t", Json::object());
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(FirstText(*plain), "ok");
  int calls = 0;
  auto streamed =
      c.CallToolStreaming(Context::Background(), "t", Json::object(),
                          [&](const std::string& kind, const std::string&, const std::string&, double p, double) {
                            ++calls;
                            EXPECT_EQ(kind, "progress");
                            EXPECT_DOUBLE_EQ(p, 0.5);
                          });
  ASSERT_TRUE(streamed.ok()) << streamed.error().message();
  EXPECT_EQ(calls, 1);
  auto reqs = stub.Requests();
  int answers = 0;
  for (size_t i = before; i < reqs.size(); ++i) {
    if (reqs[i].body == R"({"jsonrpc":"2.0","id":99,"result":{"roots":[]}})") ++answers;
  }
  EXPECT_EQ(answers, 3);  // the auto-initialize read the same stream first
  // The streaming request asks for an event stream first.
  EXPECT_EQ(reqs.back().headers.Get("Accept").rfind("text/event-stream, application/json", 0) == 0 ||
                reqs[reqs.size() - 2].headers.Get("Accept") == "text/event-stream, application/json",
            true);

  // "event:" at the start of a JSON-typed body: an event stream for a plain
  // request, undecodable for a streaming one.
  stub.answer = [](http::ResponseWriter& w, const http::Request&) {
    Reply(w, 200, "application/json",
          "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[]}}\n\n");
  };
  EXPECT_TRUE(c.CallTool(Context::Background(), "t", Json::object()).ok());
  auto bad = c.CallToolStreaming(Context::Background(), "t", Json::object(),
                                 [](const std::string&, const std::string&, const std::string&, double, double) {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("tools/call failed: failed to decode response", 0), 0u)
      << bad.error().message();

  // An event stream without a reply.
  stub.answer = [](http::ResponseWriter& w, const http::Request&) {
    Reply(w, 200, "text/event-stream", "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n");
  };
  auto none = c.DoRequest(Context::Background(), "tools/list", std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message().rfind("no response found in SSE stream (body: ", 0), 0u);
  auto none2 = c.DoRequestStreaming(Context::Background(), "tools/list", std::nullopt, nullptr);
  ASSERT_FALSE(none2.ok());
  EXPECT_EQ(none2.error().message(), "SSE stream ended without response");
}

// A server restarted on the same address has forgotten our session: the
// fixture answers 404 as the transport prescribes, server-everything 400
// "Bad Request: No valid session ID provided". The next call, plain or
// streamed, starts a new session and succeeds.
TEST(HTTP, RestartedServerIsRejoinedOnANewSession) {
  SKIP_WITHOUT_PEERS();
  struct Case {
    const char* name;
    std::unique_ptr<testing::HTTPPeer> (*start)(int port);
    Json args;
    std::string want;
  };
  const Case cases[] = {
      {"fixture, 404", [](int port) { return testing::StartFixtureHTTP(port); }, Json{{"text", "again"}},
       "Echo: again"},
      {"server-everything, 400", testing::StartEverythingHTTP, Json{{"message", "again"}}, "Echo: again"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto peer = tc.start(0);
    ASSERT_TRUE(peer);
    const int port = peer->port;
    HTTPClient c(tc.name, peer->URL(), {}, std::chrono::seconds(30));
    auto first = c.CallTool(Context::Background(), "echo", tc.args);
    ASSERT_TRUE(first.ok()) << first.error().message();
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "streamed" : "plain");
      const std::string before = c.SessionID();
      ASSERT_FALSE(before.empty());
      peer->Kill();
      peer = tc.start(port);
      ASSERT_TRUE(peer);
      auto r = streamed ? c.CallToolStreaming(
                              Context::Background(), "echo", tc.args,
                              [](const std::string&, const std::string&, const std::string&, double, double) {})
                        : c.CallTool(Context::Background(), "echo", tc.args);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(FirstText(*r), tc.want);
      EXPECT_NE(c.SessionID(), before);
      EXPECT_FALSE(c.SessionID().empty());
    }
  }
}

// Which refusals of a restarted server mean a lost session: 404, and 400
// whose body speaks of the session. Only these start a new session (its
// "initialize" carrying none) and retry the call there.
TEST(HTTP, RefusalsThatMeanALostSession) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool rejoined;
  };
  const Case cases[] = {
      {"404 Session not found", 404,
       R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})", true},
      {"404 without a body", 404, "", true},
      {"400 naming the session", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":2})",
       true},
      {"400 about something else", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":2})", false},
      {"500 naming the session", 500, "session store unavailable", false},
      {"403", 403, "forbidden", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::ForgetfulServer srv;
    srv.Refuse(tc.status, tc.body);
    HTTPClient c("fg", srv.URL(), {}, std::chrono::seconds(5));
    auto first = c.CallTool(Context::Background(), "echo", Json::object());
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(FirstText(*first), "echo on s-1");
    srv.Restart();
    auto r = c.CallTool(Context::Background(), "echo", Json::object());
    if (tc.rejoined) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(FirstText(*r), "echo on s-2");
      EXPECT_EQ(c.SessionID(), "s-2");
      EXPECT_EQ(srv.Initializes(), 2);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                "tools/call failed: server returned status " + std::to_string(tc.status) + ": " + tc.body);
      EXPECT_FALSE(r.error().Is(ErrSessionLost()));
      EXPECT_EQ(srv.Initializes(), 1);
      EXPECT_EQ(c.SessionID(), "s-1");
    }
  }
}

// Calls that find the session lost at the same time make one new session
// between them.
TEST(HTTP, ConcurrentCallsRejoinOnce) {
  testing::ForgetfulServer srv;
  HTTPClient c("fg", srv.URL(), {}, std::chrono::seconds(5));
  ASSERT_FALSE(c.Initialize());
  srv.Restart();
  std::vector<std::future<Result<ToolCallResult>>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(
        std::async(std::launch::async, [&] { return c.CallTool(Context::Background(), "echo", Json::object()); }));
  }
  for (auto& f : calls) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(FirstText(*r), "echo on s-2");
  }
  EXPECT_EQ(srv.Initializes(), 2);
}

// When no new session can be made, the call fails with the lost session as
// its cause (the manager then retries the server in the background).
TEST(HTTP, LostSessionWithoutANewOneFails) {
  testing::ForgetfulServer srv;
  HTTPClient c("fg", srv.URL(), {}, std::chrono::seconds(5));
  ASSERT_FALSE(c.Initialize());
  srv.Restart();
  srv.SetInitStatus(503);
  auto r = c.CallTool(Context::Background(), "echo", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrSessionLost()));
  EXPECT_EQ(r.error().message(),
            "tools/call failed: server returned status 404: "
            R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})"
            "; new session failed: initialize failed: server returned status 503: starting");
  // The next call, once the server is up, starts the session itself.
  srv.SetInitStatus(200);
  auto again = c.CallTool(Context::Background(), "echo", Json::object());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(FirstText(*again), "echo on s-2");
}

TEST(HTTP, NotificationsCarryAcceptAndConfiguredHeadersWin) {
  testing::Stub stub;
  stub.answer = [](http::ResponseWriter& w, const http::Request& r) {
    if (r.body.find("\"id\"") == std::string::npos) {
      Reply(w, 202, "text/plain", "");
      return;
    }
    Reply(
        w, 200, "application/json",
        R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","serverInfo":{"name":"stub","version":"1"}}})",
        "s-9");
  };
  HTTPClient plain("stub", stub.URL(), {}, std::chrono::seconds(5));
  ASSERT_FALSE(plain.Initialize());
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(
      reqs[0].body.rfind(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)",
          0),
      0u);
  EXPECT_EQ(reqs[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(reqs[1].headers.Get("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(reqs[1].headers.Get("Mcp-Session-Id"), "s-9");

  HTTPClient custom("stub", stub.URL(), {{"accept", "application/json"}, {"x-api-key", "k1"}}, std::chrono::seconds(5));
  ASSERT_FALSE(custom.Initialize());
  reqs = stub.Requests();
  EXPECT_EQ(reqs[2].headers.Get("Accept"), "application/json");
  EXPECT_EQ(reqs[2].headers.Get("X-Api-Key"), "k1");
  EXPECT_EQ(reqs[3].headers.Get("Accept"), "application/json");
}

// The server's own stream, opened for a server that announces tool list
// changes, is opened again after it ends, after a wait that grows each time
// when the stream did not stay open: also when it was answered 200 and closed
// at once, or brought one "data:" line that never ends (cut at its bound).
// Counted by the server over three seconds: some 5 opens (without the
// growing wait: one every 0.1 s).
TEST(HTTP, OwnStreamThatClosesAtOnceOrNeverEndsItsLineIsOpenedLessAndLessOften) {
  SKIP_WITHOUT_PEERS();
  struct Case {
    std::string variant;
    std::string logged;
  };
  for (const Case& tc :
       {Case{"closing", ""}, Case{"endless", "The server's stream sent a line longer than 1048576 bytes"}}) {
    SCOPED_TRACE(tc.variant);
    auto peer = testing::StartFixtureHTTP(0, {{"FIXTURE_TOOLS", tc.variant}});
    ASSERT_TRUE(peer);
    test_support::LogCapture log;
    HTTPClient c("fx", peer->URL(), {}, std::chrono::seconds(30));
    ASSERT_FALSE(c.Initialize());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto r = c.CallTool(Context::Background(), "counts", Json::object());
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto counts = nlohmann::json::parse(FirstText(*r));
    EXPECT_GE(counts["gets"].get<int>(), 2) << counts.dump();
    EXPECT_LE(counts["gets"].get<int>(), 10) << counts.dump();
    if (!tc.logged.empty()) {
      EXPECT_TRUE(log.Contains(tc.logged)) << log.Text();
      // What the server wrote before each close: the line's bound and what
      // the connection held, not the whole 10 MiB of a call's reply line.
      EXPECT_LE(counts["bytes"].get<double>() / counts["gets"].get<double>(), 8 << 20) << counts.dump();
    }
    c.Close();
  }
}

// Requests of the server on its own stream whose answers cannot be sent are
// logged merged, not once each.
TEST(HTTP, FailedAnswersToTheServersRequestsAreLoggedMerged) {
  testing::Stub stub;
  std::atomic<int> answers{0};
  stub.answer = [&](http::ResponseWriter& w, const http::Request& r) {
    if (r.method == "GET") {
      std::string pings;
      for (int i = 0; i < 300; ++i)
        pings += "data: {\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n\n";
      Reply(w, 200, "text/event-stream", pings);
      return;
    }
    auto m = nlohmann::json::parse(r.body, nullptr, false);
    if (m.is_object() && m.value("method", "") == "initialize") {
      Reply(
          w, 200, "application/json",
          R"({"jsonrpc":"2.0","id":)" + m["id"].dump() +
              R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"stub","version":"1"}}})",
          "s-1");
      return;
    }
    if (m.is_object() && m.contains("result")) {
      // Our answer: the connection is cut without a reply.
      ++answers;
      w.Hijack();
      return;
    }
    Reply(w, 202, "text/plain", "");
  };
  test_support::LogCapture log;
  HTTPClient c("stub", stub.URL(), {}, std::chrono::seconds(30));
  ASSERT_FALSE(c.Initialize());
  EXPECT_TRUE(testing::Eventually([&] { return answers.load() >= 300; }));
  c.Close();
  size_t refused = 0;
  for (const auto& line : log.Lines()) refused += line.find("Failed to answer ping") != std::string::npos ? 1 : 0;
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, 5u) << log.Text().substr(0, 2000);
}

// Closing the client (a server switched off) stops the server's own stream
// at once, also while that stream, refused for a lost session, waits for the
// handshake of a new one that the server does not answer.
TEST(HTTP, CloseStopsTheOwnStreamAtOnceEvenInTheMiddleOfANewHandshake) {
  testing::Stub stub;
  std::mutex mu;
  std::condition_variable cv;
  int initializes = 0;
  bool released = false, answered = false;
  stub.answer = [&](http::ResponseWriter& w, const http::Request& r) {
    if (r.method == "GET") {
      Reply(w, 404, "application/json",
            R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})");
      return;
    }
    auto m = nlohmann::json::parse(r.body, nullptr, false);
    if (!m.is_object() || m.value("method", "") != "initialize") {
      Reply(w, 202, "text/plain", "");
      return;
    }
    std::unique_lock lk(mu);
    if (++initializes == 1) {
      lk.unlock();
      Reply(
          w, 200, "application/json",
          R"({"jsonrpc":"2.0","id":)" + m["id"].dump() +
              R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"stub","version":"1"}}})",
          "s-1");
      return;
    }
    cv.notify_all();
    // The new session's handshake hangs until the test lets it go.
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });
    answered = true;
    lk.unlock();
    Reply(w, 503, "text/plain", "starting");
  };
  HTTPClient c("stub", stub.URL(), {}, std::chrono::seconds(30));
  ASSERT_FALSE(c.Initialize());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return initializes >= 2; }));
  }
  c.Close();
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(answered) << "Close waited for the server's answer";
    released = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace tolvex::mcp
