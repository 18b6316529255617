// The built program, started as a child process with a temporary working
// directory, data directory and configuration file on a free port.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "platform/http_client.h"
#include "server_test_util.h"
#include "support/agent_program.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

using test_support::AgentBinary;

Result<http::SimpleResponse> Get(int port, const std::string& target, const std::string& key = "",
                                 const std::string& method = "GET", const std::string& body = "") {
  http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + target;
  req.body = body;
  req.timeout = std::chrono::seconds(10);
  if (!key.empty()) req.headers.Set("X-API-Key", key);
  return http::Fetch(Context::Background(), req);
}

// A start that is to fail: what the program printed on standard output and
// its exit status. A program that serves after all is ended after 30 s, so
// the test fails rather than hangs.
struct Ended {
  std::string out;
  int status = -1;
};
Ended RunToEnd(test_support::AgentProgram& p) {
  std::atomic<bool> exited{false};
  std::thread guard([&] {
    if (!test_support::WaitFor([&] { return exited.load(); }, std::chrono::seconds(30))) p.Kill();
  });
  Ended e;
  e.out = p.Banner();
  e.status = p.Wait();
  exited = true;
  guard.join();
  return e;
}

TEST(AgentBinary, StartsServesAndRefusesSecondListener) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir dir;
  // PORT comes from the .env file: the environment holds it empty, which
  // the file may fill. Port 0: the server takes a free port and shows it.
  dir.Write(".env", "PORT=0\nAGENT_API_KEY = bin-key \n# comment\n");
  test_support::AgentProgram first(dir.path(), 0, {.env = {{"PORT", ""}, {"PUBLIC_URL", ""}}});
  ASSERT_TRUE(first.ok()) << first.error();

  // The banner on standard output, without log prefixes.
  std::vector<std::string> banner;
  std::istringstream shown(first.Banner());
  for (std::string line; std::getline(shown, line);) banner.push_back(line);
  ASSERT_GE(banner.size(), 18u) << first.Log();
  EXPECT_EQ(banner[0], "");
  EXPECT_NE(banner[2].find("PEMZOR"), std::string::npos);
  // The addresses stand over the bottom frame, however many sections the
  // capabilities' flags fill.
  const std::string& server_line = banner[banner.size() - 3];
  int port = BannerPort(server_line);
  ASSERT_GT(port, 0) << server_line;
  std::string addr = ":" + std::to_string(port);
  EXPECT_NE(server_line.find("http://localhost\033[32m" + addr), std::string::npos) << server_line;
  EXPECT_NE(banner[banner.size() - 2].find(addr + "/debug"), std::string::npos);

  ASSERT_TRUE(first.LogHas("✅ HTTP server ready in ", std::chrono::seconds(15))) << first.Log();
  EXPECT_TRUE(first.LogHas(" - listening on " + addr, std::chrono::seconds(15))) << first.Log();
  Result<http::SimpleResponse> health = Error::New("not tried");
  for (int i = 0; i < 100; ++i) {
    health = Get(port, "/health");
    if (health.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(health->status, 200);

  std::string log = first.Log();
  EXPECT_NE(log.find("🚀 Agent starting..."), std::string::npos);
  EXPECT_NE(log.find("Loaded .env from .env (keys: [PORT AGENT_API_KEY])"), std::string::npos) << log;
  EXPECT_NE(log.find("⏱️  DB initialized in "), std::string::npos);
  EXPECT_LT(log.find("🚀 Agent starting..."), log.find("Loaded .env"));
  EXPECT_LT(log.find("Loaded .env"), log.find("⏱️  DB initialized"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data/app.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/agent-config.json"));

  // The key from .env (trimmed) guards the routes.
  auto refused = Get(port, "/config");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 401);
  auto allowed = Get(port, "/config", "bin-key");
  ASSERT_TRUE(allowed.ok());
  EXPECT_EQ(allowed->status, 200);

  // Webhook intake: the self-call reaches the server's own /chat with the key.
  auto hook = Get(port, "/webhook/receive", "bin-key", "POST", R"({"server":"ci","event_type":"build"})");
  ASSERT_TRUE(hook.ok());
  EXPECT_EQ(hook->status, 200);
  EXPECT_TRUE(first.LogHas("🔄 Processing webhook in thread webhook_ci_", std::chrono::seconds(15))) << first.Log();
  // The self-call passes authentication and is answered by /chat (its log
  // line shows the chat body, never a 401).
  EXPECT_TRUE(first.LogHas("Webhook event received from ci:", std::chrono::seconds(15))) << first.Log();

  // A second server on the same port (with a folder of its own) ends with
  // status 1 and one line that says why, before it is ever called ready (no
  // banner, no database).
  TempDir other;
  test_support::AgentProgram second(other.path(), 0, {.env = {{"PORT", std::to_string(port)}, {"PUBLIC_URL", ""}}});
  ASSERT_TRUE(second.ok()) << second.error();
  const std::string out2 = second.Banner();
  EXPECT_EQ(second.Wait(), 1);
  std::string log2 = second.Log();
  EXPECT_NE(log2.find("cannot serve HTTP: listen tcp :" + std::to_string(port) + ": bind: address already in use\n"),
            std::string::npos)
      << log2;
  EXPECT_EQ(log2.find("server ready"), std::string::npos) << log2;
  EXPECT_EQ(log2.find("DB initialized"), std::string::npos) << log2;
  EXPECT_EQ(out2.find("PEMZOR"), std::string::npos) << out2;

  first.Kill();
  first.Wait();
}

TEST(AgentBinary, PortThatIsNoPortEndsWithStatusOne) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  // Out of range (the resolver would wrap 70000 to 4464), a service name
  // (the resolver would take "http" as 80), a sign, a blank, no number at
  // all (the kernel would choose a port nobody is told of).
  for (const char* port : {"70000", "65536", "99999999", "http", "-1", ":70000", " 80", "4015x", ":"}) {
    TempDir dir;
    test_support::AgentProgram p(dir.path(), 0, {.env = {{"PORT", port}}});
    ASSERT_TRUE(p.ok()) << p.error();
    const Ended e = RunToEnd(p);
    EXPECT_EQ(e.status, 1) << port;
    std::string shown = port[0] == ':' ? port : std::string(":") + port;
    EXPECT_TRUE(p.LogHas("cannot serve HTTP: listen tcp " + shown + ": invalid port \"", std::chrono::seconds(5)))
        << port << "\n"
        << p.Log();
    EXPECT_EQ(e.out.find("PEMZOR"), std::string::npos) << port << ": a banner was printed\n" << e.out;
    EXPECT_EQ(p.Log().find("DB initialized"), std::string::npos) << port;
  }
}

TEST(AgentBinary, DatabaseFailureEndsWithStatusOne) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir dir;
  std::string not_a_dir = dir.Write("plainfile", "x");
  test_support::AgentProgram p(dir.path(), 0, {.env = {{"DATA_DIR", not_a_dir + "/sub"}}});
  ASSERT_TRUE(p.ok()) << p.error();
  const Ended e = RunToEnd(p);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.out.find("PEMZOR"), std::string::npos);  // no banner
  EXPECT_TRUE(p.LogHas("Failed to open database")) << p.Log();
}

// A configuration path that cannot be a file (a folder, a path under a
// file) ends the start with status 1 and one line naming it, before the
// database is opened or a banner printed.
TEST(AgentBinary, ConfigPathThatCannotBeAFileEndsWithStatusOne) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir dir;
  const std::string folder = dir.path() + "/conf";
  std::filesystem::create_directories(folder);
  const std::string plain = dir.Write("plainfile", "x");
  struct Case {
    std::string path, says;
  } cases[] = {
      {folder, "cannot start: the configuration path " + folder + " is a folder, not a file"},
      {plain + "/agent-config.json",
       "cannot start: the configuration path " + plain + "/agent-config.json lies under a file"},
  };
  for (const auto& c : cases) {
    test_support::AgentProgram p(dir.path(), 0, {.env = {{"CONFIG_PATH", c.path}}});
    ASSERT_TRUE(p.ok()) << p.error();
    const Ended e = RunToEnd(p);
    EXPECT_EQ(e.status, 1) << c.path;
    EXPECT_TRUE(p.LogHas(c.says, std::chrono::seconds(5))) << p.Log();
    EXPECT_EQ(p.Log().find("DB initialized"), std::string::npos) << p.Log();
    EXPECT_EQ(e.out.find("PEMZOR"), std::string::npos) << e.out;
  }
}

bool Alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  }
  return false;
}

bool Eventually(const std::function<bool()>& f, int seconds = 10) {
  return test_support::WaitFor(f, std::chrono::seconds(seconds));
}

// The options that start the program in `dir` with a stdio MCP server (the
// small line-based fixture, with `mcp_args`) and, when `registry` is set,
// file discovery in that folder; its configuration file is written there.
test_support::AgentOptions StoppingAgentOptions(TempDir& dir, const std::vector<std::string>& mcp_args,
                                                const std::string& registry) {
  nlohmann::json server = {{"name", "tiny"}, {"command", {"node"}}, {"args", mcp_args}, {"enabled", true}};
  nlohmann::json agent_cfg = {
      {"id", "stopping-agent"}, {"name", "Stopping Agent"}, {"mcp", {{"enabled", true}, {"servers", {server}}}}};
  if (!registry.empty()) {
    agent_cfg["agents"] = {
        {"enabled", true}, {"group", "team"}, {"discovery_method", "file"}, {"file_registry_path", registry}};
  }
  dir.Write("agent-config.json", nlohmann::json{{"agent", agent_cfg}}.dump(2));
  return {.env = {{"AGENT_URL", "http://127.0.0.1:1"}}};
}

// The program with a stdio MCP server (the small line-based fixture, with
// `mcp_args`) and, when `registry` is set, file discovery in that folder.
struct AgentWithChild {
  TempDir dir;
  std::unique_ptr<test_support::AgentProgram> agent;
  int mcp_pid = 0;

  // Starts it and waits until the MCP server's tools are loaded; false when
  // that does not happen.
  bool Start(const std::vector<std::string>& mcp_args, const std::string& registry = "") {
    agent = std::make_unique<test_support::AgentProgram>(dir.path(), 0, StoppingAgentOptions(dir, mcp_args, registry));
    if (!agent->ok()) return false;
    if (!agent->LogHas("🔧 MCP External [tiny] (tiny): Loaded 1 tools", std::chrono::seconds(30))) return false;
    std::string text = agent->Log();
    const std::string mark = "🔌 MCP Stdio [tiny]: Process started (pid: ";
    size_t at = text.find(mark);
    if (at == std::string::npos) return false;
    mcp_pid = std::atoi(text.c_str() + at + mark.size());
    return mcp_pid > 0;
  }
  ~AgentWithChild() {
    agent.reset();                               // kills the program when it still runs
    if (mcp_pid > 0) ::kill(-mcp_pid, SIGKILL);  // whatever is left of its group
  }
};

std::string TinyServer() { return std::string(TOLVEX_SOURCE_DIR) + "/tests/mcp/tiny_server.mjs"; }

TEST(AgentBinary, TerminationSignalUnregistersAndEndsChildren) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir reg;
  AgentWithChild a;
  ASSERT_TRUE(a.Start({TinyServer(), "spawn"}, reg.path())) << (a.agent ? a.agent->Log() : "");
  std::string entry = reg.path() + "/stopping-agent.json";
  ASSERT_TRUE(std::filesystem::exists(entry)) << a.agent->Log();
  int pgid = a.mcp_pid;
  // The MCP server's grandchild shares its process group.
  ASSERT_TRUE(Eventually([&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      int pid = std::atoi(name.c_str());
      if (::getpgid(pid) == pgid && Alive(pid)) ++n;
    }
    return n == 2;
  }));

  ASSERT_EQ(::kill(a.agent->pid(), SIGTERM), 0);
  // Ended by the signal, as before; only after the capabilities stopped.
  EXPECT_EQ(a.agent->Wait(), 128 + SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(entry)) << a.agent->Log();
  EXPECT_FALSE(Alive(pgid));
  EXPECT_TRUE(Eventually([&] { return ::kill(-pgid, 0) != 0; })) << "the MCP server's group outlived the agent";
  std::string text = a.agent->Log();
  EXPECT_NE(text.find("🔍 File discovery stopped"), std::string::npos) << text;
  EXPECT_NE(text.find("🔌 MCP Stdio [tiny]: Stopping process"), std::string::npos) << text;
}

// One start of the program with file discovery and a stdio MCP server that
// answers its handshake only after 6 s (longer than a stop lets start-up
// work run: a stop that comes meanwhile has to cut the connection short),
// stopped by SIGTERM as soon as a log line whose key (LineKey) is `stop_at`
// appears ("" : once the start-up is over, "⏱️  MCP initialized"). The
// lines it logged, and its exit status.
struct StoppedStart {
  std::vector<std::string> lines;
  int status = -1;
  bool signalled = false;
};

// A log line without its time stamp.
std::string Unstamped(const std::string& line) {
  return line.size() > 20 && line[4] == '/' && line[19] == ' ' ? line.substr(20) : line;
}

// A log line without its time stamp, cut before its first digit or slash
// (times, ports, pointers, counts and paths vary from one start to the
// next).
std::string LineKey(const std::string& line) {
  std::string text = Unstamped(line);
  const size_t digit = text.find_first_of("0123456789/");
  if (digit != std::string::npos) text.resize(digit);
  return text;
}

// Whether `line` is one a scan of the file registry says (a scan the
// discovery loop's tick runs, as the start ran one before the loop): what it
// found, each peer it lists, an entry it could not read or passed over or
// swept, a peer's card it probed.
bool IsRegistryScanLine(const std::string& line) {
  const std::string text = Unstamped(line);
  for (const char* said : {"🔍 File discovery: found ", "🔍 File discovery: error reading ",
                           "🔍 File discovery: error parsing ", "🔍 File discovery: removing stale entry ",
                           "🔍 File discovery: ignoring ", "🔍 Probed Agent Card for ", "🔍 Card probe failed for "}) {
    if (text.rfind(said, 0) == 0) return true;
  }
  return text.rfind("   - ", 0) == 0 && text.find(") at ") != std::string::npos;  // "   - <name> (<id>) at <url>"
}

StoppedStart StartAndStop(TempDir& dir, const std::string& registry, const std::string& stop_at) {
  StoppedStart out;
  // The lines are read (and the signal sent) on the program's log thread,
  // from its first line on: the pid is handed to it once the program runs.
  std::promise<int> started;
  std::shared_future<int> pid = started.get_future().share();
  const std::string last_start_line = "⏱️  MCP initialized in ";
  test_support::AgentOptions o = StoppingAgentOptions(dir, {TinyServer(), "handshake-ms=6000"}, registry);
  o.on_line = [&](const std::string& line) {
    out.lines.push_back(line);
    if (out.signalled) return;
    const std::string key = LineKey(line);
    if (stop_at.empty() ? key == last_start_line : key == stop_at) out.signalled = ::kill(pid.get(), SIGTERM) == 0;
  };
  test_support::AgentProgram p(dir.path(), 0, std::move(o));
  EXPECT_TRUE(p.ok()) << p.error();
  if (!p.ok()) return out;
  started.set_value(p.pid());
  std::atomic<bool> ended{false};
  std::thread guard([&] {
    // A start or stop that hangs fails below.
    if (!test_support::WaitFor([&] { return ended.load(); }, std::chrono::seconds(60))) p.Kill();
  });
  out.status = p.Wait();
  ended = true;
  guard.join();
  return out;
}

// A stop signal at any moment of the start-up ends the process cleanly:
// SIGTERM as each line of an undisturbed start-up appears (most of them come
// while the MCP server's handshake is under way). The process ends by the
// signal, the stop begins once ("🛑 Stopping..."), no line of the start-up
// comes after it (nothing starts once the stop began), no count of tools is
// one the undisturbed start did not log and no server is put up for retry
// (what the stop cut short claims nothing), no statement meets a closed
// database, the stop's last line is the last line of the log (the database
// is closed last), and the registry entry is gone.
TEST(AgentBinary, AStopAtAnyMomentOfStartUpEndsItCleanly) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir reg;
  const std::string entry = reg.path() + "/stopping-agent.json";
  // The start-up's lines, as an undisturbed start logs them, and its counts
  // of tools whole.
  std::vector<std::string> keys, counts;
  const std::string loaded = ": Loaded ";
  {
    TempDir dir;
    StoppedStart whole = StartAndStop(dir, reg.path(), "");
    ASSERT_TRUE(whole.signalled);
    for (const auto& l : whole.lines) {
      if (l.find("🛑 Stopping...") != std::string::npos) break;
      const std::string key = LineKey(l);
      if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
      if (l.find(loaded) != std::string::npos) counts.push_back(Unstamped(l));
    }
  }
  ASSERT_NE(std::find(counts.begin(), counts.end(), "🔧 MCP External: Loaded 1 tools from 1 servers"), counts.end());
  ASSERT_GT(keys.size(), 20u);
  ASSERT_NE(std::find(keys.begin(), keys.end(), "⏱️  DB initialized in "), keys.end());
  for (const auto& at : keys) {
    SCOPED_TRACE("SIGTERM at: " + at);
    TempDir dir;
    StoppedStart run = StartAndStop(dir, reg.path(), at);
    std::string text;
    for (const auto& l : run.lines) text += l + "\n";
    ASSERT_TRUE(run.signalled) << text;
    EXPECT_EQ(run.status, 128 + SIGTERM) << text;
    size_t stopping = run.lines.size();
    int stops = 0;
    for (size_t i = 0; i < run.lines.size(); ++i) {
      if (run.lines[i].find("🛑 Stopping...") == std::string::npos) continue;
      if (stops++ == 0) stopping = i;
    }
    EXPECT_EQ(stops, 1) << text;
    // The discovery loop's own lines: it runs from discovery's start on, and
    // what it says may come late: its "🔍 File: " lines, and, once it has
    // started, what the scans of its ticks say (the start's own scan comes
    // before the loop starts, and is no line of the loop's).
    bool loop_started = false;
    for (size_t i = 0; i < run.lines.size(); ++i) {
      const std::string key = LineKey(run.lines[i]);
      if (key == "🔍 File: continuous discovery loop started") loop_started = true;
      if (i <= stopping) continue;
      if (key.rfind("🔍 File: ", 0) == 0) continue;
      if (loop_started && IsRegistryScanLine(run.lines[i])) continue;
      EXPECT_TRUE(std::find(keys.begin(), keys.end(), key) == keys.end())
          << "started after the stop: " << run.lines[i] << "\n"
          << text;
    }
    for (const auto& l : run.lines) {
      if (l.find(loaded) == std::string::npos) continue;
      EXPECT_TRUE(std::find(counts.begin(), counts.end(), Unstamped(l)) != counts.end())
          << "a count the start did not reach: " << l << "\n"
          << text;
    }
    EXPECT_EQ(text.find("will retry"), std::string::npos) << text;
    EXPECT_EQ(text.find("database is closed"), std::string::npos) << text;
    ASSERT_FALSE(run.lines.empty());
    EXPECT_NE(run.lines.back().find("✅ Stopped in "), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(entry)) << text;
    std::error_code ec;
    std::filesystem::remove(entry, ec);  // the next start begins without it
  }
}

TEST(AgentBinary, ChildrenDieWithAKilledAgent) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  AgentWithChild a;
  // The MCP server was started by a background connection thread that has
  // ended by now; it must live on while the agent does. (With a grandchild
  // to wait for, it would not end by itself when its input closes.)
  ASSERT_TRUE(a.Start({TinyServer(), "spawn"})) << (a.agent ? a.agent->Log() : "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(Alive(a.mcp_pid));
  ASSERT_EQ(::kill(a.agent->pid(), SIGKILL), 0);
  EXPECT_EQ(a.agent->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !Alive(a.mcp_pid); })) << "the MCP server outlived the agent";
}

// An MCP server's own children outlive a server killed with SIGKILL; the
// folder does not stay locked with them: the next start on it serves.
TEST(AgentBinary, AKilledAgentsLeftOverChildrenDoNotKeepItsFolder) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  AgentWithChild a;
  ASSERT_TRUE(a.Start({TinyServer(), "spawn"})) << (a.agent ? a.agent->Log() : "");
  ASSERT_EQ(::kill(a.agent->pid(), SIGKILL), 0);
  EXPECT_EQ(a.agent->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return !Alive(a.mcp_pid); })) << "the MCP server outlived the agent";
  // Its grandchild lives on, in the MCP server's group.
  ASSERT_EQ(::kill(-a.mcp_pid, 0), 0) << "no child of the MCP server outlived the agent";

  // The next start, without the MCP server (nothing more of it is left
  // behind).
  a.dir.Write("agent-config.json", nlohmann::json{{"agent", {{"id", "next-agent"}}}}.dump(2));
  test_support::AgentProgram next(a.dir.path(), 0, {.env = {{"AGENT_URL", "http://127.0.0.1:1"}}});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next.LogHas("✅ HTTP server ready in ", std::chrono::seconds(30))) << next.Log();
  EXPECT_EQ(next.Log().find("serves the folder"), std::string::npos) << next.Log();
}

}  // namespace
}  // namespace tolvex::server
