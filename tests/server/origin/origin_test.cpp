// Pages of other sites against the whole server without an API key: real
// start-up (voice on, the scripted model behind /chat, a public URL, one
// allowed origin) and real requests, as a browser sends them (a text/plain
// post needs no CORS permission, nor does an event stream or a WebSocket).
// A request carrying a foreign Origin, or a Host whose name the server does
// not know (DNS rebinding), is refused before it reaches any route; the
// server's own page, callers without an Origin and the allowed origin go on.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "chat/handler.h"
#include "config/config.h"
#include "memory/section/section.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "server/server_test_util.h"
#include "support/model_server.h"
#include "support/server/live_server.h"

namespace tolvex::server {
namespace {

constexpr const char* kAllowed = "http://allowed.example:8080";
constexpr const char* kPublic = "https://agent.example.net";

struct Live {
  TempDir dir;
  test_support::ModelServer model{test_support::UseToolRule};
  // What the server was started with (put back once it is down).
  test_support::ScopedEnv env;
  test_support::RunningServer running;
  int port = 0;
};

Live& L() {
  static Live* live = [] {
    auto* l = new Live();
    static std::string dir = l->dir.path();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    config::AgentConfig cfg = config::DefaultAgentConfig();
    cfg.llm.provider = "ollama";
    cfg.llm.model = "fake-model";
    cfg.llm.tools.clear();
    cfg.section<memory::MemoryConfig>().reset();
    cfg.context.reset();
    cfg.public_url = kPublic;
    nlohmann::json root;
    root["agent"] = nlohmann::json::parse(config::ToJson(cfg).dump());
    root["agent"]["realtime"] = {{"enabled", true}};
    l->dir.Write("agent-config.json", root.dump(2));
    test_support::UseDataDir(l->env, l->dir.path());
    l->env.Set("OLLAMA_BASE_URL", l->model.URL());
    l->env.Set("AGENT_API_KEY", std::nullopt);
    l->env.Set("AGENT_ALLOWED_ORIGINS", std::string("https://other.example, ") + kAllowed);
    chat::SetChatFollowUpDelaysForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                          std::chrono::milliseconds(0));
    l->running = test_support::StartServerOrAbort(l->dir.path());
    l->port = l->running.port;
    return l;
  }();
  return *live;
}

std::string Port() { return std::to_string(L().port); }

// Where a request comes from: the Host it names (empty: the address it goes
// to, 127.0.0.1:<port>) and its Origin (empty: none).
struct From {
  std::string what;
  std::string host;
  std::string origin;
  bool refused;
  // What the reply grants in Access-Control-Allow-Origin ("" none).
  std::string granted;
};

std::string MachineName() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
  return buf;
}

std::vector<From> Sources() {
  const std::string p = Port();
  return {
      // A page of another site, open in the same browser.
      {"foreign origin", "", "http://evil.example", true, ""},
      {"foreign origin on our port", "", "http://evil.example:" + p, true, ""},
      {"another local page", "", "http://127.0.0.1:" + std::to_string(L().port == 1 ? 2 : L().port - 1), true, ""},
      {"sandboxed page", "", "null", true, ""},
      // DNS rebinding: the site's own name, pointed at this machine.
      {"rebound host", "evil.example:" + p, "http://evil.example:" + p, true, ""},
      {"rebound host, no origin", "evil.example:" + p, "", true, ""},
      // The server's own page, however it is reached, and callers that are
      // no page at all.
      {"no origin", "", "", false, ""},
      {"own page", "", "http://127.0.0.1:" + p, false, ""},
      {"own page as localhost", "localhost:" + p, "http://localhost:" + p, false, ""},
      {"own page as [::1]", "[::1]:" + p, "http://[::1]:" + p, false, ""},
      {"own page by the machine's name", MachineName() + ":" + p, "http://" + MachineName() + ":" + p, false, ""},
      {"own page by the public url", "", kPublic, false, ""},
      {"own page behind a proxy", "agent.example.net", kPublic, false, ""},
      {"allowed origin", "", kAllowed, false, kAllowed},
  };
}

http::SimpleResponse Send(const From& from, const std::string& method, const std::string& target,
                          const std::string& body = "", const std::string& content_type = "text/plain") {
  http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + Port() + target;
  req.body = body;
  req.timeout = std::chrono::seconds(60);
  if (!body.empty()) req.headers.Set("Content-Type", content_type);
  if (!from.host.empty()) req.headers.Set("Host", from.host);
  if (!from.origin.empty()) req.headers.Set("Origin", from.origin);
  auto r = http::Fetch(Context::Background(), req);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : http::SimpleResponse{};
}

// A refusal: 403 with a JSON body that says how to allow an origin, and no
// origin granted.
void ExpectRefused(const http::SimpleResponse& r) {
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.body;
  EXPECT_EQ(j.value("error", ""), "Forbidden");
  EXPECT_NE(j.value("message", "").find("AGENT_ALLOWED_ORIGINS"), std::string::npos) << r.body;
  EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));
}

void ExpectGranted(const http::SimpleResponse& r, const From& from) {
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), from.granted);
}

class Origins : public ::testing::Test {
 protected:
  void SetUp() override { L(); }
  void TearDown() override { L().running.WaitForFollowUps(); }
};

TEST_F(Origins, ConfigChangesComeOnlyFromOwnPagesAndOtherClients) {
  for (const auto& from : Sources()) {
    SCOPED_TRACE(from.what);
    const std::string prompt = "prompt set by " + from.what;
    auto r = Send(from, "POST", "/config", nlohmann::json{{"llm", {{"system_prompt", prompt}}}}.dump());
    const bool changed = config::GetConfig().Snapshot()->llm.system_prompt == prompt;
    if (from.refused) {
      ExpectRefused(r);
      EXPECT_FALSE(changed);
      ExpectRefused(Send(from, "GET", "/config"));
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(changed);
      ExpectGranted(r, from);
    }
  }
}

TEST_F(Origins, ChatsComeOnlyFromOwnPagesAndOtherClients) {
  for (const auto& from : Sources()) {
    SCOPED_TRACE(from.what);
    const std::string message = "chat from " + from.what;
    for (bool stream : {false, true}) {
      auto r = Send(from, "POST", "/chat", nlohmann::json{{"message", message}, {"stream", stream}}.dump());
      if (from.refused) {
        ExpectRefused(r);
      } else {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.body.find("ok"), std::string::npos) << r.body;
        ExpectGranted(r, from);
      }
    }
    EXPECT_EQ(L().model.RequestFor(message).is_null(), from.refused) << "what the model was asked";
  }
}

TEST_F(Origins, EventsAreReadOnlyByOwnPagesAndOtherClients) {
  for (const auto& from : Sources()) {
    SCOPED_TRACE(from.what);
    auto r = Send(from, "GET", "/events?follow=false&tail=5");
    if (from.refused) {
      ExpectRefused(r);
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/event-stream");
      ExpectGranted(r, from);
    }
  }
}

// The status line's code of a WebSocket opening handshake for /voice, sent
// as a browser sends it (the Host and Origin of `from`) on a socket of our
// own; 0 when no answer came.
int VoiceHandshakeStatus(const From& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(L().port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return 0;
  }
  std::string req = "GET /voice HTTP/1.1\r\nHost: " + (from.host.empty() ? "127.0.0.1:" + Port() : from.host) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (!from.origin.empty()) req += "Origin: " + from.origin + "\r\n";
  req += "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return 0;
  }
  std::string head;
  char buf[512];
  while (head.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // "HTTP/1.1 101 Switching Protocols"
  if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(head.c_str() + head.find(' ') + 1);
}

TEST_F(Origins, VoiceSocketsOpenOnlyForOwnPagesAndOtherClients) {
  for (const auto& from : Sources()) {
    SCOPED_TRACE(from.what);
    EXPECT_EQ(VoiceHandshakeStatus(from), from.refused ? 403 : 101);
  }
}

TEST_F(Origins, AnAllowedOriginsPreflightIsAnswered) {
  struct Case {
    std::string origin;
    int status;
  };
  const Case cases[] = {{kAllowed, 204}, {"https://other.example", 204}, {"http://evil.example", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    http::ClientRequest req;
    req.method = "OPTIONS";
    req.url = "http://127.0.0.1:" + Port() + "/chat";
    req.headers.Set("Origin", c.origin);
    req.headers.Set("Access-Control-Request-Method", "POST");
    req.headers.Set("Access-Control-Request-Headers", "content-type, x-api-key");
    auto r = http::Fetch(Context::Background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status != 204) {
      EXPECT_FALSE(r->headers.Has("Access-Control-Allow-Origin"));
      continue;
    }
    EXPECT_EQ(r->headers.Get("Access-Control-Allow-Origin"), c.origin);
    EXPECT_NE(r->headers.Get("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    EXPECT_EQ(r->headers.Get("Access-Control-Allow-Headers"), "content-type, x-api-key");
  }
}

// A test program takes its shared server down before it returns: the
// handshakes above leave connection threads still setting up their voice
// sessions (a new id from OpenSSL's generator) after the client hung up at
// the status line, and exit() frees OpenSSL's locks under such a thread.
// Run as a program of its own, the test above passes, the server logs its
// stop after the tests, and the program ends with status 0.
TEST(TestProgram, TakesItsSharedServerDownBeforeItEnds) {
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << ec.message();
  proc::Options opts;
  opts.program = self;
  opts.args = {"--gtest_filter=Origins.VoiceSocketsOpenOnlyForOwnPagesAndOtherClients"};
  auto child = proc::Child::Start(opts);
  ASSERT_TRUE(child.ok()) << child.error().message();
  std::string out, err;
  std::thread out_reader([&] {
    std::string line;
    while ((*child)->ReadStdoutLine(&line)) out += line + "\n";
  });
  std::string line;
  while ((*child)->ReadStderrLine(&line)) err += line + "\n";
  out_reader.join();
  EXPECT_EQ((*child)->Wait(), 0) << out << err;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_NE(err.find("🛑 Stopping..."), std::string::npos) << err;
  EXPECT_NE(err.find("✅ Stopped in "), std::string::npos) << err;
}

}  // namespace
}  // namespace tolvex::server
