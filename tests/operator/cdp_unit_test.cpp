// The DevTools client and connection step against small fake endpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "operator/cdp.h"
#include "operator/cdp_client.h"
#include "operator/provider.h"
#include "platform/websocket.h"
#include "test_env.h"

namespace tolvex::operator_ {
namespace {

using testing::FakeServer;
using testing::Json;

// A ws or wss URL without a port gets the scheme's default, 80 or 443, placed between host and
// path; the path and query stay as they were.
TEST(CDPUnit, EnsureWSPort) {
  EXPECT_EQ(ensureWSPort("wss://connect.example.com/path?apiKey=k&x=1"),
            "wss://connect.example.com:443/path?apiKey=k&x=1");
  EXPECT_EQ(ensureWSPort("ws://host/devtools/page/1"), "ws://host:80/devtools/page/1");
  // A port that is already there is kept.
  EXPECT_EQ(ensureWSPort("ws://host:9222/devtools"), "ws://host:9222/devtools");
  EXPECT_EQ(ensureWSPort("http://host/x"), "http://host/x");
  // Text that is no URL comes back unchanged, so the caller gets no error from this step.
  EXPECT_EQ(ensureWSPort("::not a url"), "::not a url");
}

// The masked value ends at the next & or space, each occurrence is masked, and other parameters
// such as sessionId stay readable.
TEST(CDPUnit, MaskAPIKey) {
  EXPECT_EQ(MaskAPIKey("wss://c.example?apiKey=secret123&sessionId=s1"), "wss://c.example?apiKey=***&sessionId=s1");
  EXPECT_EQ(MaskAPIKey("a apiKey=k1 and apiKey=k2"), "a apiKey=*** and apiKey=***");
  EXPECT_EQ(MaskAPIKey("no key here"), "no key here");
}

TEST(CDPUnit, ParseMessageMovesLargeDataWhole) {
  std::string image(100000, 'A');
  // One different character near the front makes a shifted or reordered copy show up, which a run
  // of equal letters would hide.
  image[7] = '+';
  // The session id stands after the large string, so the fields behind it must be parsed as well.
  std::string text = R"({"id":7,"result":{"data":")" + image + R"("},"sessionId":"S"})";
  Json j;
  ASSERT_TRUE(CDPClient::ParseMessage(text, &j));
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["sessionId"], "S");
  EXPECT_TRUE(j["result"]["data"] == image);  // (no dump of 100 kB on failure)
  // A large string with escapes goes through the parser as usual.
  std::string escaped = std::string(5000, 'x') + "\\n" + std::string(5000, 'y');
  text = R"({"id":8,"result":{"data":")" + escaped + R"("}})";
  ASSERT_TRUE(CDPClient::ParseMessage(text, &j));
  EXPECT_TRUE(j["result"]["data"] == std::string(5000, 'x') + "\n" + std::string(5000, 'y'));
  // Small messages and broken ones.
  text = R"({"id":9,"result":{"data":"abc"}})";
  ASSERT_TRUE(CDPClient::ParseMessage(text, &j));
  EXPECT_EQ(j["result"]["data"], "abc");
  // The message stops inside the large string, with no closing quote or braces, and must be
  // refused rather than give shortened data.
  text = R"({"id":9,"result":{"data":")" + image;
  EXPECT_FALSE(CDPClient::ParseMessage(text, &j));
}

TEST(CDPUnit, SessionCloseAndSetCDP) {
  BrowserSession s;
  EXPECT_FALSE(s.IsConnectedCDP());
  s.Close();  // never connected: nothing happens
  s.Close();
  int cancels = 0;
  // A cancel function without a client does not count as connected, but Close must still run it,
  // and only once however often Close is called.
  s.SetCDP(nullptr, [&] { ++cancels; });
  EXPECT_FALSE(s.IsConnectedCDP());  // no client handle
  s.Close();
  EXPECT_EQ(cancels, 1);
  s.Close();
  EXPECT_EQ(cancels, 1);
}

TEST(CDPUnit, NoConnectURLAndNoContext) {
  BrowserSession s;
  s.ID = "sess-1";
  Error err = ConnectCDP(Context::Background(), s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "session sess-1 has no CDP connect URL");
  // Running a command does not dial on its own; without a link it returns an error naming the
  // session.
  auto r = ExecuteCDPCommand(Context::Background(), s, "click", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "session sess-1 has no active CDP context");
}

// A DevTools endpoint double: answers each call through `answer` on the
// connection's own thread.
class FakeDevTools {
 public:
  using Answer = std::function<void(ws::Conn&, const Json& call)>;
  // The handler stays in its read loop for the life of the connection, so the calls on one
  // connection are answered one after another. Text that is not JSON is skipped, and a failed read
  // ends the loop.
  explicit FakeDevTools(Answer answer)
      : server_([this, answer](http::ResponseWriter& w, http::Request& r) {
          auto c = ws::Accept(w, r);
          if (!c.ok()) return;
          connections_.fetch_add(1);
          for (;;) {
            auto m = (*c)->Read();
            if (!m.ok()) return;
            Json j;
            if (!json::Parse(m->data, &j)) continue;
            answer(**c, j);
          }
        }) {}
  std::string url() const {
    return "ws://127.0.0.1:" + server_.url().substr(server_.url().rfind(':') + 1) + "/devtools/page/X";
  }
  int connections() const { return connections_.load(); }

 private:
  // Declared before the server because members are built in order and destroyed in reverse: the
  // counter exists whenever a handler can touch it.
  std::atomic<int> connections_{0};
  FakeServer server_;
};

// Copies the id of the call into the reply, which is what lets the client match the two.
void Reply(ws::Conn& c, const Json& call, Json result) {
  (void)c.WriteText(Json{{"id", call["id"]}, {"result", std::move(result)}}.dump());
}

TEST(CDPUnit, RepliesMatchedByIdWhileEventsFlow) {
  // Replies come back in reverse order, each preceded by a burst of events.
  std::mutex mu;
  std::vector<Json> held;
  FakeDevTools fake([&](ws::Conn& c, const Json& call) {
    std::lock_guard<std::mutex> lk(mu);
    held.push_back(call);
    // Nothing is answered until three calls have arrived, so the test only finishes if the client
    // can have several calls open at once.
    if (held.size() < 3) return;
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      // Each reply follows 50 events, 150 in all, which the client must not mistake for replies.
      for (int i = 0; i < 50; ++i) (void)c.WriteText(R"({"method":"Page.frameNavigated","params":{}})");
      Reply(c, *it, Json{{"echo", (*it)["params"]["n"]}});
    }
    held.clear();
  });
  auto client = CDPClient::Dial(Context::Background(), fake.url());
  ASSERT_TRUE(client.ok()) << client.error().message();
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int n = 0; n < 3; ++n) {
    ts.emplace_back([&, n] {
      auto r = (*client)->Call("Test.echo", Json{{"n", n}});
      // Each thread checks for its own number, so replies handed to the wrong caller lower the
      // count.
      if (r.ok() && (*r)["echo"] == n) good.fetch_add(1);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 3);
  // The last reply is written after all 150 events on the same connection, so they have been read
  // by the time the threads are joined.
  EXPECT_GE((*client)->EventCount(), 150u);
}

TEST(CDPUnit, ErrorRepliesAndClosedPeer) {
  FakeDevTools fake([](ws::Conn& c, const Json& call) {
    // An error reply has to reach the caller as the message followed by the code in brackets.
    if (call["method"] == "Bad.call") {
      (void)c.WriteText(
          Json{{"id", call["id"]}, {"error", {{"code", -32601}, {"message", "'Bad.call' wasn't found"}}}}.dump());
    } else if (call["method"] == "Hang.up") {
      // Hangs up instead of answering, so the waiting call must be woken with an error and not
      // wait for a reply that cannot come.
      c.Close();
    } else {
      Reply(c, call, Json::object());
    }
  });
  auto client = CDPClient::Dial(Context::Background(), fake.url());
  ASSERT_TRUE(client.ok());
  auto bad = (*client)->Call("Bad.call", Json::object());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "'Bad.call' wasn't found (-32601)");
  auto gone = (*client)->Call("Hang.up", Json::object());
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().message().find("websocket"), std::string::npos) << gone.error().message();
  // Every later call fails at once with the same clear error.
  auto later = (*client)->Call("Other.call", Json::object());
  ASSERT_FALSE(later.ok());
  EXPECT_NE(later.error().message().find("websocket"), std::string::npos);
  (*client)->Close();
  auto closed = (*client)->Call("Other.call", Json::object());
  ASSERT_FALSE(closed.ok());
}

TEST(CDPUnit, ConnectTimesOutOnSilentBrowser) {
  FakeDevTools fake([](ws::Conn&, const Json&) {});  // accepts, never answers
  // Shortens the bound so the test takes a fraction of a second. The message checked below still
  // says 10s, as its text does not follow this setting.
  SetConnectTimeoutForTesting(std::chrono::milliseconds(300));
  BrowserSession s;
  s.ID = "s";
  s.ConnectURL = fake.url();
  Error err = ConnectCDP(Context::Background(), s);
  // Restored before the first ASSERT, so a failure here cannot leave the short bound in force for
  // later tests.
  SetConnectTimeoutForTesting(testing::kConnectBoundOfTests);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "CDP connection verification timed out after 10s");
  EXPECT_FALSE(s.IsConnectedCDP());
}

TEST(CDPUnit, ConnectVerifiesAndFailsOnException) {
  // Atomic because the test thread sets it while the server's thread reads it.
  std::atomic<bool> throw_it{false};
  FakeDevTools fake([&](ws::Conn& c, const Json& call) {
    if (throw_it.load()) {
      // A well-formed reply with no protocol error; only the exceptionDetails field tells that the
      // script threw, and connecting must treat that as a failure.
      Reply(c, call, Json{{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "Uncaught"}}}});
    } else {
      Reply(c, call, Json{{"result", {{"type", "number"}, {"value", 2}}}});
    }
  });
  BrowserSession s;
  s.ID = "s";
  s.ConnectURL = fake.url();
  // An Error is false when there is none, so ASSERT_FALSE here means that the connection
  // succeeded.
  ASSERT_FALSE(ConnectCDP(Context::Background(), s));
  EXPECT_TRUE(s.IsConnectedCDP());
  s.Close();
  EXPECT_FALSE(s.IsConnectedCDP());
  throw_it = true;
  // The same session object is used again after Close, so a closed session can be dialled anew,
  // and a failed check leaves it unconnected.
  Error err = ConnectCDP(Context::Background(), s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("CDP connection verification failed: ", 0), 0u) << err.message();
  EXPECT_FALSE(s.IsConnectedCDP());
}

TEST(CDPUnit, CommandsSendTheDevToolsCalls) {
  std::mutex mu;
  std::vector<Json> calls;
  FakeDevTools fake([&](ws::Conn& c, const Json& call) {
    {
      std::lock_guard<std::mutex> lk(mu);
      calls.push_back(call);
    }
    // The navigate call gets a normal result that carries errorText, which is how DevTools reports
    // a page that could not be loaded.
    if (call["method"] == "Page.navigate") {
      Reply(c, call, Json{{"frameId", "F"}, {"errorText", "net::ERR_NAME_NOT_RESOLVED"}});
    } else {
      // This one answer also satisfies the check made when connecting.
      Reply(c, call, Json{{"result", {{"value", 2}}}});
    }
  });
  BrowserSession s;
  s.ID = "s";
  s.ConnectURL = fake.url();
  ASSERT_FALSE(ConnectCDP(Context::Background(), s));
  // Returns the parameters of the calls recorded since the last take and empties the list.
  // Runtime.evaluate calls are left out, so script checks do not disturb the counts.
  auto take = [&] {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<Json> out;
    for (auto& c : calls)
      if (c["method"] != "Runtime.evaluate") out.push_back(c["params"]);
    calls.clear();
    return out;
  };
  // Throws away what connecting has sent, so the first count covers the drag alone.
  take();

  ASSERT_TRUE(ExecuteCDPCommand(Context::Background(), s, "left_click_drag",
                                Json{{"start_x", 0}, {"start_y", 0}, {"end_x", 100}, {"end_y", 50}})
                  .ok());
  auto drag = take();
  // One move to the start, one press, ten moves and one release make 13.
  ASSERT_EQ(drag.size(), 13u);
  EXPECT_EQ(drag[0], (Json{{"type", "mouseMoved"}, {"x", 0.0}, {"y", 0.0}}));
  EXPECT_EQ(drag[1]["type"], "mousePressed");
  // The first of ten steps from 0,0 to 100,50 is 100 / 10 = 10 across and 50 / 10 = 5 down; the
  // tenth, at index 11, reaches the end point itself.
  EXPECT_EQ(drag[2]["x"], 10.0);
  EXPECT_EQ(drag[2]["y"], 5.0);
  EXPECT_EQ(drag[2]["button"], "left");
  // The moves name the held button but carry no click count, unlike the release.
  EXPECT_FALSE(drag[2].contains("clickCount"));
  EXPECT_EQ(drag[11]["x"], 100.0);
  EXPECT_EQ(drag[12],
            (Json{{"type", "mouseReleased"}, {"x", 100.0}, {"y", 50.0}, {"button", "left"}, {"clickCount", 1}}));

  ASSERT_TRUE(ExecuteCDPCommand(Context::Background(), s, "key", Json{{"key", "ctrl+a"}}).ok());
  auto key = take();
  ASSERT_EQ(key.size(), 2u);
  // In the DevTools protocol the modifiers are bits, with 2 for Ctrl and 8 for Shift. The
  // comparison is exact, so an extra field would fail it too.
  EXPECT_EQ(key[0], (Json{{"type", "keyDown"},
                          {"key", "a"},
                          {"code", "KeyA"},
                          {"windowsVirtualKeyCode", 65},
                          {"nativeVirtualKeyCode", 65},
                          {"modifiers", 2},
                          {"text", "a"}}));
  EXPECT_FALSE(key[1].contains("text"));

  ASSERT_TRUE(ExecuteCDPCommand(Context::Background(), s, "hold_key", Json{{"key", "Shift"}}).ok());
  auto hold = take();
  ASSERT_EQ(hold.size(), 2u);
  // For a key held by name the code repeats the name and no virtual key code is sent. The modifier
  // bit is on the keyDown only, since the key is no longer held at the keyUp.
  EXPECT_EQ(hold[0], (Json{{"type", "keyDown"}, {"key", "Shift"}, {"code", "Shift"}, {"modifiers", 8}}));
  EXPECT_EQ(hold[1], (Json{{"type", "keyUp"}, {"key", "Shift"}, {"code", "Shift"}}));

  ASSERT_TRUE(
      ExecuteCDPCommand(Context::Background(), s, "mouse_down", Json{{"x", 1}, {"y", 2}, {"button", "middle"}}).ok());
  // The button parameter does not reach the browser: asking for the middle one still presses the
  // left.
  EXPECT_EQ(take()[0]["button"], "left");

  ASSERT_TRUE(ExecuteCDPCommand(Context::Background(), s, "type", Json{{"text", ""}}).ok());
  // Empty text is a success that sends no input, not an error.
  EXPECT_TRUE(take().empty());

  ASSERT_TRUE(
      ExecuteCDPCommand(Context::Background(), s, "screenshot", Json{{"full_page", false}, {"quality", 95.0}}).ok());
  // With full_page false the quality is dropped and the format is PNG.
  EXPECT_EQ(take()[0], (Json{{"format", "png"}, {"fromSurface", true}}));

  auto nav = ExecuteCDPCommand(Context::Background(), s, "navigate", Json{{"url", "http://nowhere.invalid/"}});
  ASSERT_FALSE(nav.ok());
  EXPECT_EQ(nav.error().message(), "CDP navigate failed: navigation error: net::ERR_NAME_NOT_RESOLVED");

  auto empty_key = ExecuteCDPCommand(Context::Background(), s, "key", Json::object());
  EXPECT_EQ(empty_key.error().message(), "empty key parameter");
  // A key that is not a string is treated like a missing one.
  EXPECT_EQ(ExecuteCDPCommand(Context::Background(), s, "hold_key", Json{{"key", 5}}).error().message(),
            "empty key parameter for hold_key");
  EXPECT_EQ(ExecuteCDPCommand(Context::Background(), s, "navigate", Json::object()).error().message(),
            "empty URL for navigate");
  // Command names are case-sensitive, so "Click" is unknown although "click" exists.
  EXPECT_EQ(ExecuteCDPCommand(Context::Background(), s, "Click", Json::object()).error().message(),
            "unsupported CDP command: Click");
  // Closes the link while the fake server is still alive, which lets its read loop end.
  s.Close();
}

}  // namespace
}  // namespace tolvex::operator_
