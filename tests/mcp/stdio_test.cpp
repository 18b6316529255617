// The stdio transport against real servers: our fixture (SDK) and
// server-everything.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <future>

#include "mcp/stdio_client.h"
#include "mcp_test_util.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace tolvex::mcp {
namespace {

using testing::FixtureArgv;

// Builds a client around the fixture server without starting it, so a test can still set hooks
// before it calls Initialize. The env map becomes the variables given explicitly to the child. The
// handshake delay is zero to keep the tests quick.
std::unique_ptr<StdioClient> Fixture(std::map<std::string, std::string> env = {}) {
  auto c = std::make_unique<StdioClient>("fx", FixtureArgv(), std::move(env));
  c->SetHandshakeDelay(std::chrono::milliseconds(0));
  // Its start is waited for until it answers (node starts slowly on a
  // loaded machine).
  c->SetStartTimeout(std::chrono::minutes(10));
  return c;
}

// Returns "" when the content is absent, not an array, or empty, or when its first item has no
// text, so a comparison fails with a readable diff. The first item must be a JSON object, because
// nlohmann's value() throws on other types.
std::string FirstText(const ToolCallResult& r) {
  if (!r.content.is_array() || r.content.empty()) return "";
  return r.content[0].value("text", "");
}

TEST(Stdio, HandshakePagedListAndCalls) {
  SKIP_WITHOUT_PEERS();
  auto c = Fixture();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the
  // handshake succeeded.
  ASSERT_FALSE(c->Initialize()) << "initialize";
  auto info = c->GetServerInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "fixture-server");
  EXPECT_EQ(info->version, "9.9.9");
  EXPECT_FALSE(c->Initialize());  // once only

  auto tools = c->ListTools();
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  // ListTools has to follow the cursor to the end: pages of 3+3+3+3+2 give 14. Checking index 0
  // and index 13 also pins that the pages are joined in the order they arrived.
  ASSERT_EQ(tools->size(), 14u);  // five pages of at most three
  EXPECT_EQ((*tools)[0].name, "echo");
  EXPECT_EQ((*tools)[0].title, "Echo Back");
  EXPECT_EQ((*tools)[13].name, "get_info");

  auto r = c->CallTool(Context::Background(), "echo", Json{{"text", "hi"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(FirstText(*r), "Echo: hi");
  EXPECT_FALSE(r->is_error);

  // A tool that fails is still a delivered result: ok() is true and the failure shows in is_error
  // alone.
  auto f = c->CallTool(Context::Background(), "fail", Json::object());
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->is_error);

  // SendRequest hands back the raw reply. A JSON-RPC error from the server therefore counts as a
  // successful exchange, with the refusal (-32601, method not found) inside the reply.
  auto unknown = c->SendRequest(Context::Background(), "resources/list", std::nullopt, nullptr);
  ASSERT_TRUE(unknown.ok());
  ASSERT_TRUE(unknown->error);
  EXPECT_EQ(unknown->error->code, -32601);
}

TEST(Stdio, ProgressReachesTheCallback) {
  SKIP_WITHOUT_PEERS();
  auto c = Fixture();
  ASSERT_FALSE(c->Initialize());
  // This vector has no lock. The callback must not run on two threads at once, and must be
  // finished by the time CallToolStreaming returns.
  std::vector<std::string> seen;
  auto r = c->CallToolStreaming(
      Context::Background(), "progress", Json{{"steps", 3}},
      [&](const std::string& kind, const std::string& msg, const std::string& level, double progress, double total) {
        seen.push_back(kind + "|" + msg + "|" + level + "|" + json::FormatVFloat(progress) + "|" +
                       json::FormatVFloat(total));
      });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(FirstText(*r), "progress done");
  // Progress arrives as a fraction of the total: step 1 of 3 gives 1/3, while the total stays 3.
  // Log entries carry a level and zeros for both numbers; progress entries have an empty level.
  // The last fraction prints as "1", without decimals.
  std::vector<std::string> want = {"log|starting|info|0|0", "progress|step 1||0.3333333333333333|3",
                                   "progress|step 2||0.6666666666666666|3", "progress|step 3||1|3"};
  EXPECT_EQ(seen, want);
}

TEST(Stdio, AnswersServerRequestsAndNeverTakesThemForReplies) {
  SKIP_WITHOUT_PEERS();
  auto c = Fixture();
  ASSERT_FALSE(c->Initialize());
  // The tool's result reports how our client answered requests sent to it during the call. The
  // client must therefore keep reading and replying while its own call is pending, or both sides
  // would wait for each other.
  auto r = c->CallTool(Context::Background(), "ask_client", Json::object());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Json::parse(FirstText(*r)), Json::parse(R"({"roots":[],"ping":{},"sampling_error":-32601})"));

  // A server request that carries the id of our pending call.
  auto s = c->CallTool(Context::Background(), "spoof", Json::object());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Each side numbers its requests on its own, so equal ids are legal. Matching on the id alone
  // would end our call with the server's request instead of this text.
  EXPECT_EQ(FirstText(*s), "real result");
}

TEST(Stdio, OverlongLineFailsPendingCallsAndTheClientGoesOn) {
  SKIP_WITHOUT_PEERS();
  auto c = Fixture();
  ASSERT_FALSE(c->Initialize());
  int pid = c->Pid();
  // The reply is one line of about 50 MB, over the bound of 16 * 1024 * 1024 = 16777216 bytes. The
  // pending call must fail with the reason instead of waiting for a reply that was dropped.
  auto big = c->CallTool(Context::Background(), "big", Json{{"mb", 50}});
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("line exceeds 16777216 bytes"), std::string::npos) << big.error().message();
  // Same child, still serving.
  auto r = c->CallTool(Context::Background(), "echo", Json{{"text", "after"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(FirstText(*r), "Echo: after");
  // An unchanged pid shows that the client skipped the long line and did not recover by launching
  // a new child.
  EXPECT_EQ(c->Pid(), pid);
  // A large reply under the bound passes.
  auto ok = c->CallTool(Context::Background(), "big", Json{{"mb", 4}});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(FirstText(*ok).size(), 4u * 1024 * 1024);
}

TEST(Stdio, CancellationTellsTheServerAndKeepsTheChild) {
  SKIP_WITHOUT_PEERS();
  auto c = Fixture();
  ASSERT_FALSE(c->Initialize());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The context is copied through an init capture, since a structured binding cannot be captured
  // by reference before C++20.
  auto fut = std::async(std::launch::async, [&, ctx = ctx] { return c->CallTool(ctx, "slow", Json{{"ms", 20000}}); });
  // Gives the call time to reach the server. Cancelled earlier, it might never be sent, and the
  // server would have nothing to count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel();
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "tools/call failed: cancelled: context canceled");
  // The cancellation notice travels separately from the failed call, so the server's count is
  // polled. These polls use the same client, which also shows that the child survived.
  EXPECT_TRUE(testing::Eventually([&] {
    auto n = c->CallTool(Context::Background(), "cancelled_count", Json::object());
    return n.ok() && FirstText(*n) == "1";
  }));
}

TEST(Stdio, ConcurrentLargeWritesAndRepliesDoNotDeadlock) {
  SKIP_WITHOUT_PEERS();
  auto c = Fixture();
  ASSERT_FALSE(c->Initialize());
  // Requests and replies far larger than a pipe's buffer, in both
  // directions at once.
  std::string text(512 * 1024, 'y');
  // The tasks hold references to c and text, both declared earlier and so destroyed later. A
  // future from std::async waits in its destructor, so no task outlives what it uses.
  std::vector<std::future<bool>> futs;
  // Sixteen calls of 512 KiB make about 8 MiB each way. If either side stopped reading while it
  // wrote, both pipes would fill and neither side could go on.
  for (int i = 0; i < 16; ++i) {
    futs.push_back(std::async(std::launch::async, [&, i] {
      auto r = c->CallTool(Context::Background(), "echo", Json{{"text", text + std::to_string(i)}});
      // The index at the end of the text differs per call, so a reply handed to the wrong caller
      // is caught too.
      return r.ok() && FirstText(*r) == "Echo: " + text + std::to_string(i);
    }));
  }
  for (auto& f : futs) EXPECT_TRUE(f.get());
}

TEST(Stdio, ChildDoesNotInheritOurSecrets) {
  SKIP_WITHOUT_PEERS();
  // These must be set before the client starts, because a child gets its environment at launch.
  test_support::ScopedEnv secrets{{"AGENT_API_KEY", "agent-secret"},
                                  {"ANTHROPIC_API_KEY", "anthropic-secret"},
                                  {"TOLVEX_MCP_TEST_PLAIN", "plain-value"}};
  auto c = Fixture({{"ANTHROPIC_API_KEY", "given-explicitly"}});
  ASSERT_FALSE(c->Initialize());
  // On a failed call this returns the error text, so the comparison below prints the cause.
  auto env = [&](const char* name) {
    auto r = c->CallTool(Context::Background(), "env", Json{{"name", name}});
    return r.ok() ? FirstText(*r) : r.error().message();
  };
  // Three cases: a secret of ours is withheld, a value given explicitly wins over ours of the same
  // name, and an ordinary variable is inherited.
  EXPECT_EQ(env("AGENT_API_KEY"), "<unset>");
  EXPECT_EQ(env("ANTHROPIC_API_KEY"), "given-explicitly");
  EXPECT_EQ(env("TOLVEX_MCP_TEST_PLAIN"), "plain-value");
}

TEST(Stdio, ChildExitFailsWaitingAndLaterCalls) {
  SKIP_WITHOUT_PEERS();
  auto c = Fixture();
  std::atomic<int> exits{0};
  // Set before Initialize so that no exit can be missed. The counter is atomic because the hook
  // need not run on the test's thread.
  c->SetOnExit([&] { ++exits; });
  ASSERT_FALSE(c->Initialize());
  auto slow = std::async(std::launch::async, [&] {
    return c->CallTool(Context::Background(), "slow", Json{{"ms", 20000}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The server answers this call before it exits, hence ok(). The sleep above lets the slow call
  // become pending first, so that it is the one cut off.
  ASSERT_TRUE(c->CallTool(Context::Background(), "die", Json::object()).ok());
  auto r = slow.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "tools/call failed: process exited");
  // The waiting call may return before the hook has run, so the count is polled.
  EXPECT_TRUE(testing::Eventually([&] { return exits.load() == 1; }));
  auto later = c->CallTool(Context::Background(), "echo", Json{{"text", "x"}});
  ASSERT_FALSE(later.ok());
  c->Stop();
  // Stop after the child has already exited must not fire the hook a second time.
  EXPECT_EQ(exits.load(), 1);
}

// Needs no server, so it does not skip when the peers are absent.
TEST(Stdio, StartFailures) {
  StdioClient empty("e", {}, {});
  EXPECT_EQ(empty.Initialize().message(), "no command specified");
  empty.Stop();  // never launched: nothing to do
  StdioClient missing("m", {"tolvex-no-such-program-xyz"}, {});
  Error e = missing.Initialize();
  // rfind with position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(e.message().rfind("failed to start process: ", 0), 0u) << e.message();
}

TEST(Stdio, ServerEverythingNotificationBeforeInitializeReply) {
  SKIP_WITHOUT_PEERS();
  StdioClient c("everything", {"node", testing::EverythingPath(), "stdio"}, {});
  c.SetHandshakeDelay(std::chrono::milliseconds(0));
  c.SetStartTimeout(std::chrono::minutes(10));
  ASSERT_FALSE(c.Initialize());
  auto info = c.GetServerInfo();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->name.empty());
  auto tools = c.ListTools();
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  bool has_echo = false;
  // Looks the tool up by name, so the test does not depend on the order or number of this server's
  // tools.
  for (const auto& t : *tools) has_echo = has_echo || t.name == "echo";
  EXPECT_TRUE(has_echo);
  auto r = c.CallTool(Context::Background(), "echo", Json{{"message", "hello"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(FirstText(*r).find("hello"), std::string::npos);
  auto sum = c.CallTool(Context::Background(), "get-sum", Json{{"a", 2}, {"b", 3}});
  ASSERT_TRUE(sum.ok());
  EXPECT_NE(FirstText(*sum).find("5"), std::string::npos);
  c.Stop();
}

// A server that writes the same stray message again and again (replies to
// requests never made, messages of no kind, notifications nobody takes) is
// logged merged, one line per kind and interval, not once per message.
TEST(Stdio, RepeatedStrayMessagesAreLoggedMerged) {
  struct Case {
    const char* message;
    const char* logged;
  };
  // The messages are a reply with an id that no request used, one with neither id nor method, and
  // a notification without a reader.
  for (const Case& tc :
       {Case{R"({"jsonrpc":"2.0","id":99999,"result":{}})", "No pending request for id=99999"},
        Case{R"({"jsonrpc":"2.0"})", "Unroutable message"},
        Case{R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})", "Notification channel full"}}) {
    SCOPED_TRACE(tc.logged);
    test_support::LogCapture log;
    // The shell prints the message 400 times and exits. It sits in single quotes, so a new case
    // must not contain one.
    StdioClient c("stray", {"sh", "-c", std::string("for i in $(seq 400); do echo '") + tc.message + "'; done"}, {});
    // Start is used rather than Initialize, because this child never answers a handshake.
    ASSERT_FALSE(c.Start());
    EXPECT_TRUE(testing::Eventually([&] { return c.Exited(); }));
    size_t lines = 0;
    for (const auto& line : log.Lines()) lines += line.find(tc.logged) != std::string::npos ? 1 : 0;
    // At least one line proves that the message is reported at all. The upper bound of 5, against
    // 400 messages, leaves room for a run that spans several intervals.
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 5u) << log.Text().substr(0, 2000);
    c.Stop();
  }
}

}  // namespace
}  // namespace tolvex::mcp
