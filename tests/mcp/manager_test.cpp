// The server manager over real stdio and HTTP servers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <future>
#include <string_view>
#include <thread>

#include "mcp/manager.h"
#include "mcp/section/section.h"
#include "mcp_test_util.h"
#include "support/log_capture.h"

namespace tolvex::mcp {
namespace {

mcp::ExternalMCPServer StdioEntry(const std::string& name, std::vector<std::string> argv) {
  mcp::ExternalMCPServer e;
  e.name = name;
  e.command = {argv[0]};
  e.args.assign(argv.begin() + 1, argv.end());
  e.enabled = true;
  return e;
}

mcp::ExternalMCPServer HTTPEntry(const std::string& name, const std::string& url) {
  mcp::ExternalMCPServer e;
  e.name = name;
  e.url = url;
  e.enabled = true;
  return e;
}

// Short waits; a stdio child's start is waited for until it answers the
// handshake (node starts slowly on a loaded machine: the request time-out
// would refuse it there).
void Quick(Manager& m) {
  m.SetHandshakeDelay(std::chrono::milliseconds(0));
  m.SetRetryInterval(std::chrono::milliseconds(100));
  m.SetStartTimeout(std::chrono::minutes(10));
}

// Processes of a process group.
int GroupSize(int pgid) {
  int n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      int pid = std::atoi(e->d_name);
      if (::getpgid(pid) == pgid && testing::ProcessAlive(pid)) ++n;
    }
    ::closedir(d);
  }
  return n;
}

TEST(Manager, ReconcilesListsAndDispatches) {
  SKIP_WITHOUT_PEERS();
  auto web = testing::StartFixtureHTTP();
  ASSERT_TRUE(web);
  Manager m;
  Quick(m);
  m.SetRetryInterval(std::chrono::seconds(30));
  auto bad_type = HTTPEntry("caps", web->URL());
  bad_type.type = "HTTP";
  auto disabled = StdioEntry("off", testing::FixtureArgv());
  disabled.enabled = false;
  ASSERT_FALSE(m.InitializeExternalServers(
      {StdioEntry("fx", testing::FixtureArgv()), HTTPEntry("web", web->URL()), disabled, bad_type}));

  EXPECT_EQ(m.GetServerNames(), (std::vector<std::string>{"web", "fx"}));
  EXPECT_EQ(m.FailedCount(), 1u);
  EXPECT_TRUE(m.RetryLoopRunning());
  auto tools = m.GetTools();
  ASSERT_EQ(tools.size(), 28u);
  for (size_t i = 1; i < tools.size(); ++i) EXPECT_LT(tools[i - 1].full_name, tools[i].full_name);
  EXPECT_EQ(tools[0].full_name, "fx__add");
  EXPECT_EQ(tools[0].server_display_name, "fixture-server");

  EXPECT_EQ(m.GetToolDisplayName("fx__echo"), "Echo Back");
  EXPECT_EQ(m.GetToolDisplayName("fx__get_info"), "Get Info");
  EXPECT_EQ(m.GetToolDisplayName("echo"), "");
  ASSERT_TRUE(m.GetTool("web__cancelled_count"));
  EXPECT_FALSE(m.GetTool("web__nothing"));

  auto r = m.CallTool(Context::Background(), "web__echo", Json{{"text", "via manager"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->content[0]["text"], "Echo: via manager");
  auto s = m.CallTool(Context::Background(), "fx__echo", Json{{"text", "stdio"}});
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(m.CallTool(Context::Background(), "fx__nothing", Json::object()).error().message(),
            "tool 'fx__nothing' not found");

  // Disabling a server disconnects it and its tools go with it; the failed
  // entry that is no longer configured leaves the retry list.
  auto fx_off = StdioEntry("fx", testing::FixtureArgv());
  fx_off.enabled = false;
  ASSERT_FALSE(m.InitializeExternalServers({fx_off, HTTPEntry("web", web->URL())}));
  EXPECT_EQ(m.GetServerNames(), (std::vector<std::string>{"web"}));
  EXPECT_EQ(m.FailedCount(), 0u);
  EXPECT_EQ(m.CallTool(Context::Background(), "fx__echo", Json::object()).error().message(),
            "tool 'fx__echo' not found");
  m.Shutdown();
  EXPECT_TRUE(m.GetServerNames().empty());
}

TEST(Manager, SanitizedNamesFindTheirTools) {
  SKIP_WITHOUT_PEERS();
  Manager m;
  Quick(m);
  ASSERT_FALSE(m.AddStdioServer("my.files", {"node", testing::FixturePath(), "stdio"}, {}, true));
  auto t = m.GetTool("my_files__echo");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->full_name, "my.files__echo");
  auto r = m.CallTool(Context::Background(), "my_files__echo", Json{{"text", "s"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  m.Shutdown();
}

TEST(Manager, DeadServerIsWithdrawnAndRetried) {
  SKIP_WITHOUT_PEERS();
  Manager m;
  Quick(m);
  ASSERT_FALSE(m.InitializeExternalServers({StdioEntry("fx", testing::FixtureArgv())}));
  int pid = m.StdioPid("fx");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(m.CallTool(Context::Background(), "fx__die", Json::object()).ok());
  // Withdrawn while down, then back with a new child.
  EXPECT_TRUE(testing::Eventually([&] { return !m.GetTool("fx__echo") || m.StdioPid("fx") != pid; }));
  EXPECT_TRUE(
      testing::Eventually([&] { return m.GetTool("fx__echo") && m.StdioPid("fx") > 0 && m.StdioPid("fx") != pid; }));
  auto r = m.CallTool(Context::Background(), "fx__echo", Json{{"text", "back"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(testing::ProcessAlive(pid));
  EXPECT_TRUE(testing::Eventually([&] { return !m.RetryLoopRunning(); }));
  m.Shutdown();
}

TEST(Manager, HungServerIsEndedWithdrawnAndRestartedAfterATimeOut) {
  SKIP_WITHOUT_PEERS();
  Manager m;
  Quick(m);
  // The child's start is waited for until it answers the handshake
  // (Quick); its calls are given 3 s, and it answers none.
  m.SetRequestTimeout(std::chrono::seconds(3));
  m.SetRetryInterval(std::chrono::milliseconds(1500));
  // It answers the handshake and the listing, then never a call; a
  // grandchild shares its process group.
  ASSERT_FALSE(m.AddStdioServer("hung", {"node", testing::TinyPath(), "spawn", "mute-calls"}, {}, true));
  int pgid = m.StdioPid("hung");
  ASSERT_GT(pgid, 0);
  ASSERT_TRUE(testing::Eventually([&] { return GroupSize(pgid) == 2; }));

  auto r = m.CallTool(Context::Background(), "hung__ping_tool", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "tools/call failed: timeout waiting for response");
  // Taken for dead: the whole group ends and its tools go (until the next
  // retry, 1.5 s later)...
  EXPECT_TRUE(testing::Eventually([&] { return GroupSize(pgid) == 0; }));
  EXPECT_TRUE(testing::Eventually([&] { return !m.GetTool("hung__ping_tool"); }));
  EXPECT_EQ(m.StdioPid("hung"), -1);
  auto gone = m.CallTool(Context::Background(), "hung__ping_tool", Json::object());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "tool 'hung__ping_tool' not found");
  // ...and it is connected again, with a new child, on the retry schedule
  // (once the new child has started, however long that takes).
  EXPECT_TRUE(testing::Eventually([&] { return m.GetTool("hung__ping_tool").has_value(); }, 10 * 60 * 1000));
  int again = m.StdioPid("hung");
  EXPECT_GT(again, 0);
  EXPECT_NE(again, pgid);
  EXPECT_FALSE(testing::ProcessAlive(pgid));
  m.Shutdown();
}

TEST(Manager, HTTPServerThatGoesAwayIsWithdrawnForRetry) {
  SKIP_WITHOUT_PEERS();
  auto web = testing::StartFixtureHTTP();
  ASSERT_TRUE(web);
  std::string url = web->URL();
  Manager m;
  Quick(m);
  ASSERT_FALSE(m.InitializeExternalServers({HTTPEntry("web", url)}));
  ASSERT_TRUE(m.GetTool("web__echo"));
  web->Kill();
  auto r = m.CallTool(Context::Background(), "web__echo", Json{{"text", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(m.GetTool("web__echo"));
  EXPECT_EQ(m.FailedCount(), 1u);
  m.Shutdown();
}

// server-everything stopped and started again on the same port: the next
// call to its tool goes through on a new session, and the server stays
// connected with its tools.
TEST(Manager, RestartedHTTPServerIsRejoined) {
  SKIP_WITHOUT_PEERS();
  auto peer = testing::StartEverythingHTTP();
  ASSERT_TRUE(peer);
  const int port = peer->port;
  Manager m;
  Quick(m);
  ASSERT_FALSE(m.InitializeExternalServers({HTTPEntry("everything", peer->URL())}));
  auto first = m.CallTool(Context::Background(), "everything__echo", Json{{"message", "one"}});
  ASSERT_TRUE(first.ok()) << first.error().message();
  peer->Kill();
  peer = testing::StartEverythingHTTP(port);
  ASSERT_TRUE(peer);
  auto r = m.CallTool(Context::Background(), "everything__echo", Json{{"message", "two"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->content.is_array() && !r->content.empty());
  EXPECT_EQ(r->content[0].value("text", ""), "Echo: two");
  EXPECT_TRUE(m.GetTool("everything__echo"));
  EXPECT_EQ(m.FailedCount(), 0u);
  m.Shutdown();
}

// Our fixture restarted on the same port with another tool list (get_info
// gone, new_tool added), refusing the old session with 404 or with 400 as
// servers do: the call that meets the refusal goes through on a new session,
// and by the time it returns the server's tools are the new list, so the
// next turn is offered new_tool and no longer get_info.
TEST(Manager, RedeployedHTTPServerOffersItsNewTools) {
  SKIP_WITHOUT_PEERS();
  for (const char* refusal : {"404", "400"}) {
    SCOPED_TRACE(refusal);
    auto web = testing::StartFixtureHTTP(0, {{"FIXTURE_REFUSAL", refusal}});
    ASSERT_TRUE(web);
    const int port = web->port;
    Manager m;
    Quick(m);
    ASSERT_FALSE(m.InitializeExternalServers({HTTPEntry("web", web->URL())}));
    ASSERT_TRUE(m.GetTool("web__get_info"));
    ASSERT_FALSE(m.GetTool("web__new_tool"));
    web->Kill();
    web = testing::StartFixtureHTTP(port, {{"FIXTURE_REFUSAL", refusal}, {"FIXTURE_TOOLS", "next"}});
    ASSERT_TRUE(web);
    auto r = m.CallTool(Context::Background(), "web__echo", Json{{"text", "again"}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->content[0].value("text", ""), "Echo: again");
    EXPECT_TRUE(m.GetTool("web__new_tool"));
    EXPECT_FALSE(m.GetTool("web__get_info"));
    EXPECT_EQ(m.GetTools().size(), 14u);
    auto added = m.CallTool(Context::Background(), "web__new_tool", Json::object());
    ASSERT_TRUE(added.ok()) << added.error().message();
    EXPECT_EQ(added->content[0].value("text", ""), "new tool here");
    auto gone = m.CallTool(Context::Background(), "web__get_info", Json::object());
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message(), "tool 'web__get_info' not found");
    m.Shutdown();
  }
}

// A server that announces a changed tool list (over stdio, and over HTTP on
// the server's own stream that the client keeps open) gets its list read
// again: the tool it added is offered and can be called.
TEST(Manager, AnnouncedToolListChangesAreRead) {
  SKIP_WITHOUT_PEERS();
  auto web = testing::StartFixtureHTTP(0, {{"FIXTURE_TOOLS", "growing"}});
  ASSERT_TRUE(web);
  auto stdio = StdioEntry("fx", testing::FixtureArgv());
  stdio.env["FIXTURE_TOOLS"] = "growing";
  Manager m;
  Quick(m);
  ASSERT_FALSE(m.InitializeExternalServers({HTTPEntry("web", web->URL()), stdio}));
  for (const std::string server : {"web", "fx"}) {
    SCOPED_TRACE(server);
    ASSERT_TRUE(m.GetTool(server + "__grow"));
    ASSERT_FALSE(m.GetTool(server + "__grown"));
    // Over HTTP the announcement is lost while the client's stream is not
    // open yet: the tool is asked again until it is heard.
    EXPECT_TRUE(testing::Eventually([&] {
      auto r = m.CallTool(Context::Background(), server + "__grow", Json::object());
      EXPECT_TRUE(r.ok()) << r.error().message();
      return testing::Eventually([&] { return m.GetTool(server + "__grown").has_value(); }, 200);
    }));
    auto grown = m.CallTool(Context::Background(), server + "__grown", Json::object());
    ASSERT_TRUE(grown.ok()) << grown.error().message();
    EXPECT_EQ(grown->content[0].value("text", ""), "grown here");
  }
  m.Shutdown();
}

// A server that announces tool list changes keeps a stream of its own open
// to us: restarted with other tools, it is joined on a new session and its
// new list read as soon as that stream finds the session gone, before any
// call is made.
TEST(Manager, RedeployedServerWithItsOwnStreamIsReadAgainWithoutACall) {
  SKIP_WITHOUT_PEERS();
  auto web = testing::StartFixtureHTTP(0, {{"FIXTURE_TOOLS", "growing"}});
  ASSERT_TRUE(web);
  const int port = web->port;
  Manager m;
  Quick(m);
  ASSERT_FALSE(m.InitializeExternalServers({HTTPEntry("web", web->URL())}));
  ASSERT_TRUE(m.GetTool("web__get_info"));
  web->Kill();
  web = testing::StartFixtureHTTP(port, {{"FIXTURE_TOOLS", "growing,next"}});
  ASSERT_TRUE(web);
  EXPECT_TRUE(testing::Eventually([&] { return m.GetTool("web__new_tool").has_value(); }));
  EXPECT_FALSE(m.GetTool("web__get_info"));
  auto r = m.CallTool(Context::Background(), "web__new_tool", Json::object());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->content[0].value("text", ""), "new tool here");
  m.Shutdown();
}

// The lines about a server's changed tool list in `log`, and the notices
// they account for: one for a line of its own, N for one that merges them
// ("... (N times in 1.2s)").
struct ChangeLines {
  size_t lines = 0;
  uint64_t notices = 0;
};
ChangeLines ToolListChangeLines(const test_support::LogCapture& log, const std::string& server) {
  const std::string head = "[" + server + "]: Tool list changed; reading it again";
  ChangeLines out;
  for (const auto& line : log.Lines()) {
    const size_t at = line.find(head);
    if (at == std::string::npos) continue;
    ++out.lines;
    uint64_t n = 1;
    std::string_view rest = std::string_view(line).substr(at + head.size());
    if (rest.starts_with(" (")) std::from_chars(rest.data() + 2, rest.data() + rest.size(), n);
    out.notices += n;
  }
  return out;
}

// A server that announces a changed tool list over and over, over stdio and
// over HTTP on its own stream, costs little: the notices are merged in the
// log (a line per interval at most, with their count: the lines account for
// every notice), a list read again unchanged is not logged, and the list is
// read again at most about once a second, not once per notice (readings
// counted by the server). The bounds grow with the time the flood took, so
// a slow machine only loosens them.
TEST(Manager, FloodOfToolListNoticesIsMergedInTheLogAndReadsAreSpaced) {
  SKIP_WITHOUT_PEERS();
  auto web = testing::StartFixtureHTTP(0, {{"FIXTURE_TOOLS", "flooding"}});
  ASSERT_TRUE(web);
  auto stdio = StdioEntry("fx", testing::FixtureArgv());
  stdio.env["FIXTURE_TOOLS"] = "flooding";
  Manager m;
  Quick(m);
  constexpr auto kInterval = std::chrono::milliseconds(500);
  m.SetNoticeInterval(kInterval);
  ASSERT_FALSE(m.InitializeExternalServers({HTTPEntry("web", web->URL()), stdio}));
  constexpr int kNotices = 1500;
  for (const std::string server : {"web", "fx"}) {
    SCOPED_TRACE(server);
    ASSERT_TRUE(m.GetTool(server + "__flood"));
    auto lists = [&] {
      auto counts = m.CallTool(Context::Background(), server + "__counts", Json::object());
      EXPECT_TRUE(counts.ok()) << counts.error().message();
      if (!counts.ok()) return -1;
      auto c = nlohmann::json::parse(counts->content[0].value("text", ""), nullptr, false);
      return c.is_object() && c["lists"].is_number_integer() ? c["lists"].get<int>() : -1;
    };
    const int lists_before = lists();
    test_support::LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    // A fixed number of notices, spread over three seconds at least (over
    // HTTP once the client's stream is open).
    auto flood = m.CallTool(Context::Background(), server + "__flood", Json{{"count", kNotices}, {"ms", 3000}});
    ASSERT_TRUE(flood.ok()) << flood.error().message();
    ASSERT_EQ(flood->content[0].value("text", ""), std::to_string(kNotices));
    // Those only counted yet are said with the next notice that comes an
    // interval after the last line: one more at a time until the log
    // accounts for every notice sent (the client may still be taking in
    // the flood's); a minute and a half at most.
    int sent = kNotices, more = 0;
    for (int i = 0; i < 150 && ToolListChangeLines(log, server).notices != static_cast<uint64_t>(sent); ++i) {
      std::this_thread::sleep_for(kInterval + std::chrono::milliseconds(100));
      if (ToolListChangeLines(log, server).notices == static_cast<uint64_t>(sent)) break;
      auto one = m.CallTool(Context::Background(), server + "__flood", Json{{"count", 1}});
      ASSERT_TRUE(one.ok()) << one.error().message();
      ++sent;
      ++more;
    }
    const int reads = lists() - lists_before;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const ChangeLines said = ToolListChangeLines(log, server);
    // Every notice is in the log, in a line per interval at most.
    EXPECT_EQ(said.notices, static_cast<uint64_t>(sent)) << log.Text();
    EXPECT_LE(said.lines, 1 + static_cast<size_t>(took / std::chrono::duration<double>(kInterval).count()))
        << took << " s\n"
        << log.Text();
    EXPECT_TRUE(log.Contains("[" + server + "]: Tool list changed; reading it again\n")) << log.Text();
    EXPECT_NE(log.Text().find("[" + server + "]: Tool list changed; reading it again ("), std::string::npos)
        << log.Text();
    // The list, read again unchanged, is not logged.
    EXPECT_FALSE(log.Contains("MCP External [" + server + "]")) << log.Text();
    // Read again after the change: once a second at most in the background,
    // and once by each call that saw the list change (the flood and the
    // notices after it).
    EXPECT_GE(reads, 1);
    EXPECT_LE(reads, 2 + more + static_cast<int>(took)) << took << " s";
    EXPECT_TRUE(m.GetTool(server + "__flood"));
  }
  m.Shutdown();
}

// A loopback MCP server whose answer to one exchange ("initialize", or the
// second "tools/list") hangs until the test lets it go; its own stream
// announces a changed tool list once, while the first list is being read,
// and stays open.
struct HangingServer {
  testing::Stub stub;
  std::mutex mu;
  std::condition_variable cv;
  std::string hang;  // "initialize" or "tools/list"
  int lists = 0;
  bool hanging = false, released = false, answered = false, announced = false;

  explicit HangingServer(std::string what) : hang(std::move(what)) {
    stub.answer = [this](http::ResponseWriter& w, const http::Request& r) { Answer(w, r); };
  }
  std::string URL() { return stub.URL(); }
  bool WaitHanging() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return hanging; });
  }
  // Lets every hanging answer go; true when none was answered before.
  bool Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
    return !answered;
  }

 private:
  void Hang(std::unique_lock<std::mutex>& lk) {
    hanging = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });
    answered = true;
  }
  void Answer(http::ResponseWriter& w, const http::Request& r) {
    std::unique_lock lk(mu);
    if (r.method == "GET") {
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return lists > 0 || released; });
      testing::Reply(w, 200, "text/event-stream",
                     "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n");
      w.Flush();
      announced = true;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::seconds(20), [&] { return released; });
      return;
    }
    auto m = nlohmann::json::parse(r.body, nullptr, false);
    const std::string method = m.is_object() ? m.value("method", "") : "";
    if (!m.is_object() || !m.contains("id")) {
      testing::Reply(w, 202, "text/plain", "");
      return;
    }
    const std::string id = m["id"].dump();
    if (method == "initialize") {
      if (hang == "initialize") {
        Hang(lk);
        testing::Reply(w, 503, "text/plain", "starting");
        return;
      }
      testing::Reply(
          w, 200, "application/json",
          R"({"jsonrpc":"2.0","id":)" + id +
              R"(,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"hang","version":"1"}}})",
          "s-1");
      return;
    }
    if (method == "tools/list" && ++lists == 1) {
      cv.notify_all();
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return announced; });
    }
    if (method == "tools/list" && lists > 1 && hang == "tools/list") Hang(lk);
    testing::Reply(w, 200, "application/json",
                   R"({"jsonrpc":"2.0","id":)" + id +
                       R"(,"result":{"tools":[{"name":"t","description":"t","inputSchema":{"type":"object"}}]}})");
  }
};

// A server switched off, or MCP switched off, is let go at once, also while
// it leaves its handshake or the reading of its changed tool list
// unanswered: nothing waits for its answer (or its time-out).
TEST(Manager, SwitchingOffLetsGoOfAServerThatDoesNotAnswer) {
  struct Case {
    const char* name;
    const char* hang;
    bool mcp_off;  // else the server alone is switched off
  };
  for (const Case& tc :
       {Case{"server off while connecting", "initialize", false}, Case{"MCP off while connecting", "initialize", true},
        Case{"MCP off while reading the changed list", "tools/list", true}}) {
    SCOPED_TRACE(tc.name);
    HangingServer srv(tc.hang);
    testing::ForgetfulServer next;
    Manager m;
    Quick(m);
    auto connecting = std::async(std::launch::async, [&] {
      return m.InitializeExternalServers({HTTPEntry("hang", srv.URL()), HTTPEntry("next", next.URL())});
    });
    ASSERT_TRUE(srv.WaitHanging());
    if (tc.mcp_off) {
      m.Shutdown();
    } else {
      ASSERT_FALSE(m.InitializeExternalServers({}));
    }
    // The attempt ends without the server's answer (it hangs for 20 s).
    EXPECT_TRUE(connecting.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
        << "the connection attempt went on";
    EXPECT_TRUE(srv.Release()) << "switching off waited for the server's answer";
    connecting.get();
    if (tc.mcp_off) {
      // Nothing of the reconciliation under way outlives MCP switched off.
      if (std::string(tc.hang) == "initialize") {
        EXPECT_EQ(next.Initializes(), 0);
      }
      EXPECT_FALSE(m.RetryLoopRunning());
      EXPECT_EQ(m.FailedCount(), 0u);
    }
    m.Shutdown();
    EXPECT_TRUE(m.GetServerNames().empty());
    EXPECT_TRUE(m.GetTools().empty());
  }
}

// A stop during the connections (their context done) gives up the one
// under way at once, over HTTP or with a child, without its answer: the
// others are not tried, none is put up for retry, nothing is logged of a
// failure or of tools, and the reconciliation ends with the context's error.
TEST(Manager, AStopCutsTheConnectionsShortWithoutATrace) {
  for (const bool stdio : {false, true}) {
    SCOPED_TRACE(stdio ? "a child slow to answer its handshake" : "an HTTP server that holds its handshake");
    HangingServer srv("initialize");
    testing::ForgetfulServer next;
    Manager m;
    Quick(m);  // a child is waited for as long as it takes to answer
    const int baseline = testing::ChildProcessCount();
    test_support::LogCapture log;
    auto [ctx, stop] = Context::WithCancel(Context::Background());
    const mcp::ExternalMCPServer slow =
        stdio ? StdioEntry("slow", {"node", testing::TinyPath(), "handshake-ms=600000"}) : HTTPEntry("slow", srv.URL());
    auto connecting = std::async(std::launch::async, [&, ctx = ctx] {
      return m.InitializeExternalServers({slow, HTTPEntry("next", next.URL())}, ctx);
    });
    if (stdio) {
      ASSERT_TRUE(testing::Eventually([&] { return log.Contains("🔌 MCP Stdio [slow]: Process started"); }));
    } else {
      ASSERT_TRUE(srv.WaitHanging());
    }
    stop();
    ASSERT_TRUE(connecting.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
        << "the stop waited for the handshake";
    const Error e = connecting.get();
    EXPECT_TRUE(e.Is(ErrCanceled())) << e.message();
    if (!stdio) {
      EXPECT_TRUE(srv.Release()) << "the stop waited for the server's answer";
    }
    EXPECT_EQ(next.Initializes(), 0);
    EXPECT_TRUE(m.GetServerNames().empty());
    EXPECT_TRUE(m.GetTools().empty());
    EXPECT_EQ(m.FailedCount(), 0u);
    EXPECT_FALSE(m.RetryLoopRunning());
    EXPECT_EQ(testing::ChildProcessCount(), baseline) << "the child outlived the stop";
    for (const char* claim : {"Failed", "will retry", "Loaded", "Initialized"}) {
      EXPECT_FALSE(log.Contains(claim)) << claim << "\n" << log.Text();
    }
    m.Shutdown();
  }
}

// A server that has lost the session and cannot start a new one yet is
// withdrawn and retried in the background, and comes back once it can.
TEST(Manager, LostSessionWithoutANewOneIsRetriedInTheBackground) {
  testing::ForgetfulServer srv;
  Manager m;
  Quick(m);
  ASSERT_FALSE(m.InitializeExternalServers({HTTPEntry("fg", srv.URL())}));
  ASSERT_TRUE(m.CallTool(Context::Background(), "fg__echo", Json::object()).ok());
  srv.Restart();
  srv.SetInitStatus(503);
  auto r = m.CallTool(Context::Background(), "fg__echo", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(m.GetTool("fg__echo"));
  EXPECT_EQ(m.FailedCount(), 1u);
  srv.SetInitStatus(200);
  EXPECT_TRUE(testing::Eventually([&] { return m.GetTool("fg__echo").has_value(); }));
  auto back = m.CallTool(Context::Background(), "fg__echo", Json::object());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(testing::Eventually([&] { return m.FailedCount() == 0; }));
  m.Shutdown();
}

TEST(Manager, ASilentServerBlocksNoLookupsOrOtherServers) {
  SKIP_WITHOUT_PEERS();
  Manager m;
  Quick(m);
  ASSERT_FALSE(m.AddStdioServer("fx", testing::FixtureArgv(), {}, true));
  int before = testing::ChildProcessCount();
  // A child that never answers: its handshake would wait for the 30 s
  // time-out.
  auto hang = std::async(std::launch::async, [&] {
    return m.AddStdioServer("hang", {"node", "-e", "setInterval(() => {}, 1000)"}, {}, true);
  });
  ASSERT_TRUE(testing::Eventually([&] { return testing::ChildProcessCount() > before; }));
  // Meanwhile lookups, calls and another server go on.
  EXPECT_EQ(m.GetTools().size(), 14u);
  EXPECT_TRUE(m.CallTool(Context::Background(), "fx__echo", Json{{"text", "x"}}).ok());
  EXPECT_FALSE(m.AddStdioServer("tiny", {"node", testing::TinyPath()}, {}, true));
  EXPECT_TRUE(m.GetTool("tiny__ping_tool"));
  EXPECT_NE(hang.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Removing it gives the attempt up at once.
  m.RemoveServer("hang");
  Error e = hang.get();
  EXPECT_EQ(e.message().rfind("failed to initialize stdio server hang: initialize failed: ", 0), 0u) << e.message();
  EXPECT_EQ(m.GetServerNames().size(), 2u);
  m.Shutdown();
  EXPECT_EQ(testing::ChildProcessCount(), before - 1);
}

TEST(Manager, RemovalEndsTheWholeProcessGroupAndLeavesNoZombies) {
  SKIP_WITHOUT_PEERS();
  Manager m;
  Quick(m);
  int baseline = testing::ChildProcessCount();
  ASSERT_FALSE(m.AddStdioServer("tiny", {"node", testing::TinyPath(), "spawn"}, {}, true));
  int pgid = m.StdioPid("tiny");
  ASSERT_TRUE(testing::Eventually([&] { return GroupSize(pgid) == 2; }));  // the server and its grandchild
  m.RemoveServer("tiny");
  EXPECT_TRUE(testing::Eventually([&] { return GroupSize(pgid) == 0; }));

  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(m.AddStdioServer("tiny", {"node", testing::TinyPath()}, {}, true));
    m.RemoveServer("tiny");
  }
  EXPECT_EQ(testing::ChildProcessCount(), baseline);
  EXPECT_TRUE(m.GetTools().empty());
}

TEST(Manager, UnknownTypeAndFailedStdioLeaveNoChild) {
  Manager m;
  Quick(m);
  mcp::ExternalMCPServer e;
  e.name = "x";
  e.type = "ws";
  EXPECT_EQ(m.ConnectServer(e).message(), "unknown server type: ws");
  int baseline = testing::ChildProcessCount();
  // A child that exits at once fails the handshake and is reaped.
  Error err = m.AddStdioServer("quit", {"sh", "-c", "exit 0"}, {}, true);
  // Seen at the write or while waiting, whichever comes first.
  EXPECT_EQ(err.message().rfind("failed to initialize stdio server quit: initialize failed: ", 0), 0u) << err.message();
  EXPECT_EQ(testing::ChildProcessCount(), baseline);
  EXPECT_FALSE(m.AddStdioServer("never", {"sh"}, {}, false));  // disabled: nothing happens
  EXPECT_TRUE(m.GetServerNames().empty());
}

}  // namespace
}  // namespace tolvex::mcp
