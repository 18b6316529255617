/*
 * Runs the key check and the request log that wrap the server's handlers without a socket: a
 * request built in memory goes through the middleware into a lambda, and a recording writer or the
 * captured log shows what came out. The Auth tests set AGENT_API_KEY in the process environment
 * before a request is served, as the key is read then, and look at whether the lambda ran, at the
 * 401 and at the guest mark in the request's context. The Logging tests that serve a request hold
 * a LogCapture meanwhile. Both layers meet in the last test, where a refused request leaves no
 * line.
 */
#include "server/middleware.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/http.h"
#include "server_test_util.h"
#include "support/env_guard.h"

namespace tolvex::server {
namespace {

struct Call {
  bool reached = false;
  std::string body;
};

// Fills the fields directly, so nothing is parsed or decoded: the path is what a handler would see
// after decoding, and the query is the raw text without its question mark. Headers start empty;
// tests add keys themselves.
http::Request MakeRequest(std::string method, std::string path, std::string query = "", std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  r.body = std::move(body);
  return r;
}

// Key-free routes as a route table registers them: those of the server
// (ServerRoutes.KeyFreeRoutesAsRegistered checks its real table), with no
// request a guest's own on /requests/.
std::vector<http::KeyFreeRoute> KeyFree() {
  http::Router router;
  // Registration needs a handler, but only the list of key-free routes is used, so this one never
  // runs.
  auto h = [](http::ResponseWriter&, http::Request&) {};
  for (const char* p : {"/health", "/chat", "/web/", "/.well-known/agent.json", "/debug", "/"}) {
    router.Handle(p, h, http::KeyFree());
  }
  router.Handle("/files/", h, http::KeyFree("GET"));
  // The predicate says no to every request, so a POST under /requests/ still needs the key, as the
  // /requests/x/cancel row of ExemptionTable expects.
  router.Handle("/requests/", h, http::GuestOwnOnly("POST", [](const http::Request&) { return false; }));
  return router.KeyFreeRoutes();
}

// Takes the request by reference, so what the layers change on it is still there for the caller to
// check afterwards. The body is copied out only when asked for; headers are lost with the local
// writer.
int Serve(const http::Handler& h, http::Request& r, std::string* body = nullptr) {
  http::RecordingWriter w;
  h(w, r);
  if (body) *body = w.body();
  return w.Status();
}

TEST(Auth, NoKeyConfiguredLetsEverythingThrough) {
  // The key lives in the environment of the whole process, which has to stay as it is while an
  // in-process server runs, so tests that change it are skipped then.
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  // An empty key and an unset one both mean that no key is configured; nullptr becomes nullopt
  // below, which unsets the variable.
  for (const char* v : std::vector<const char*>{"", nullptr}) {
    ScopedEnv env("AGENT_API_KEY", v ? std::optional<std::string>(v) : std::nullopt);
    bool reached = false;
    // No key-free routes are passed and the path is no known route, so only the missing key can
    // let this request through. The 204 shows that the status is the handler's own.
    auto h = AuthMiddleware([&](http::ResponseWriter& w, http::Request&) {
      reached = true;
      w.WriteHeader(204);
    });
    auto r = MakeRequest("DELETE", "/nope");
    EXPECT_EQ(Serve(h, r), 204);
    EXPECT_TRUE(reached);
    EXPECT_TRUE(RequestHasValidKey(r));
  }
}

TEST(Auth, ExemptionTable) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  ScopedEnv env("AGENT_API_KEY", "s3cret");
  struct Case {
    const char* method;
    const char* path;
    bool passes;
  };
  // No row sends a key, so the route alone decides. A pattern ending in a slash covers what lies
  // below it (/web/app.js passes, /web does not), others match exactly (/health/ fails), and "/"
  // stands for itself alone, or /nope would pass. For /files/ the method counts too: GET passes,
  // DELETE does not.
  const Case cases[] = {
      {"POST", "/chat", true},
      {"GET", "/health", true},
      {"POST", "/health", true},
      {"GET", "/debug", true},
      {"GET", "/", true},
      {"GET", "/.well-known/agent.json", true},
      {"GET", "/web/app.js", true},
      {"GET", "/files/abc/download", true},
      {"GET", "/files/abc", true},
      {"POST", "/chat/", false},
      {"GET", "/health/", false},
      {"GET", "/web", false},
      {"DELETE", "/files/abc", false},
      {"POST", "/files/cleanup", false},
      {"GET", "/files", false},
      {"GET", "/nope", false},
      {"GET", "/config", false},
      {"POST", "/reset", false},
      {"POST", "/requests/x/cancel", false},
      {"POST", "/webhook/receive", false},
  };
  for (const auto& c : cases) {
    bool reached = false;
    auto h = AuthMiddleware(
        [&](http::ResponseWriter& w, http::Request&) {
          reached = true;
          w.WriteHeader(200);
        },
        KeyFree());
    auto r = MakeRequest(c.method, c.path);
    // A writer of its own instead of Serve(), because the refusal's headers are checked as well.
    http::RecordingWriter w;
    h(w, r);
    EXPECT_EQ(reached, c.passes) << c.method << " " << c.path;
    if (!c.passes) {
      EXPECT_EQ(w.Status(), 401) << c.path;
      EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
      EXPECT_EQ(w.body(), R"({"error": "Unauthorized", "message": "Invalid or missing API key"})");
      // The exact length pins the body down to its last byte: no line break follows the closing
      // brace.
      EXPECT_EQ(w.body().size(), 66u);
    }
  }
}

TEST(Auth, KeySources) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  ScopedEnv env("AGENT_API_KEY", "s3cret");
  struct Case {
    const char* api_key_header;
    const char* agent_key_header;
    const char* query;
    bool passes;
  };
  // The first non-empty source decides, in the order X-API-Key, X-Agent-Key, api_key in the query.
  // With "wrong" in the first and the right key in the second, the search stops at "wrong" and the
  // request is refused. The comparison is exact: a shorter, longer or differently cased key fails.
  const Case cases[] = {
      {"s3cret", nullptr, "", true},
      {nullptr, "s3cret", "", true},
      {nullptr, nullptr, "api_key=s3cret", true},
      {"", "s3cret", "", true},          // empty X-API-Key falls through
      {"", "", "api_key=s3cret", true},  // ... down to the query
      {"wrong", "s3cret", "", false},    // a wrong non-empty header wins
      {"wrong", nullptr, "api_key=s3cret", false},
      {nullptr, "wrong", "api_key=s3cret", false},
      {nullptr, nullptr, "api_key=s3cre", false},
      {nullptr, nullptr, "api_key=s3cretX", false},
      {nullptr, nullptr, "api_key=", false},
      {nullptr, nullptr, "", false},
      {"S3CRET", nullptr, "", false},
      {nullptr, nullptr, "api_key=s3cret&api_key=other", true},  // first value
  };
  for (const auto& c : cases) {
    bool reached = false;
    auto h = AuthMiddleware([&](http::ResponseWriter& /*w*/, http::Request&) { reached = true; });
    auto r = MakeRequest("GET", "/config", c.query);
    // A null pointer leaves the header out while "" sends it empty; the table needs both, as they
    // are different requests.
    if (c.api_key_header) r.headers.Set("X-API-Key", c.api_key_header);
    if (c.agent_key_header) r.headers.Set("X-Agent-Key", c.agent_key_header);
    Serve(h, r);
    EXPECT_EQ(reached, c.passes) << (c.api_key_header ? c.api_key_header : "-") << " "
                                 << (c.agent_key_header ? c.agent_key_header : "-") << " " << c.query;
    // The helper must agree with the middleware on the same request, since other code may ask it
    // directly.
    EXPECT_EQ(RequestHasValidKey(r), c.passes);
  }
}

TEST(Auth, GuestIsDecidedOnceForTheRequest) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  // What the handler behind the layer sees: the guest mark, or a 401 first.
  struct Case {
    const char* configured;  // AGENT_API_KEY, nullptr: unset
    const char* path;
    const char* api_key_header;
    const char* query;
    int status;  // 0: reached the handler
    bool guest;
  };
  // Exemption and ownership are separate: /chat is open without a key, yet a valid key sent there
  // still makes the caller an owner. A guest exists only where a key is configured, and on /config
  // a request without it never gets as far as a mark.
  const Case cases[] = {
      {nullptr, "/chat", nullptr, "", 0, false},  // no key configured: everyone is an owner
      {"", "/chat", "whatever", "", 0, false},
      {"s3cret", "/chat", nullptr, "", 0, true},  // exempt path without the key
      {"s3cret", "/chat", "nope", "", 0, true},   // ... or with a wrong one
      {"s3cret", "/chat", "s3cret", "", 0, false},
      {"s3cret", "/chat", nullptr, "api_key=s3cret", 0, false},
      {"s3cret", "/", nullptr, "", 0, true},
      {"s3cret", "/files/f1/download", nullptr, "", 0, true},
      {"s3cret", "/config", nullptr, "api_key=s3cret", 0, false},
      {"s3cret", "/config", nullptr, "", 401, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.configured ? c.configured : "<unset>") + " " + c.path + " " +
                 (c.api_key_header ? c.api_key_header : "-") + " " + c.query);
    ScopedEnv env("AGENT_API_KEY", c.configured ? std::optional<std::string>(c.configured) : std::nullopt);
    // Empty means the handler was not reached, which a plain bool could not tell apart from "not a
    // guest".
    std::optional<bool> seen;
    auto h = AuthMiddleware([&](http::ResponseWriter&, http::Request& r) { seen = IsGuest(r.ctx); }, KeyFree());
    auto r = MakeRequest("GET", c.path, c.query);
    if (c.api_key_header) r.headers.Set("X-API-Key", c.api_key_header);
    http::RecordingWriter w;
    h(w, r);
    if (c.status != 0) {
      EXPECT_EQ(w.Status(), c.status);
      EXPECT_FALSE(seen.has_value());
      continue;
    }
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.guest);
  }
}

TEST(Auth, KeyIsReadAtEveryRequest) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  // Built before either key is set and used under both: a layer that kept the key from its
  // construction would give the same answer twice.
  auto h = AuthMiddleware([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  auto r = MakeRequest("GET", "/config");
  {
    ScopedEnv env("AGENT_API_KEY", "k1");
    EXPECT_EQ(Serve(h, r), 401);
  }
  {
    ScopedEnv env("AGENT_API_KEY", std::nullopt);
    EXPECT_EQ(Serve(h, r), 200);
  }
}

TEST(Logging, LinesAndBodyHandedOn) {
  LogCapture logs;
  std::string seen;
  auto h = LoggingMiddleware([&](http::ResponseWriter& w, http::Request& r) {
    seen = r.body;
    w.WriteHeader(404);
    w.Write("abc");
    w.Write("de");
  });
  // One byte over the 2000 the log shows, so the line is cut while the handler still gets all
  // 2001.
  std::string body(2001, 'x');
  auto r = MakeRequest("POST", "/threads", "", body);
  Serve(h, r);
  EXPECT_EQ(seen, body);
  auto lines = logs.Lines();
  // Stops the test here if a line is missing, as the checks below index all three: request, body,
  // response.
  ASSERT_EQ(lines.size(), 3u) << logs.Text();
  // The method is padded to six characters, hence two spaces after POST.
  EXPECT_NE(lines[0].find("\033[1m\033[33mPOST  \033[0m \033[36m/threads\033[0m\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("       \033[37m└─ Body: " + std::string(2000, 'x') + "... (truncated)\033[0m"),
            std::string::npos);
  // The size is the sum over both writes, 3 + 2 bytes.
  EXPECT_NE(lines[2].find("       \033[37m└─ \033[33m404\033[0m \033[37mNot Found\033[0m | 5 bytes | "),
            std::string::npos)
      << lines[2];
}

TEST(Logging, BodyRules) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    bool body_line;
  };
  // A body line appears for POST, PUT and PATCH with a non-empty body, except on /config, whose
  // body can carry keys. The 2000-byte row sits exactly on the limit and must be logged whole.
  const Case cases[] = {
      {"POST", "/x", std::string(2000, 'y'), true}, {"PUT", "/x", "put-body", true},
      {"PATCH", "/x", "patch-body", true},          {"POST", "/x", "", false},
      {"DELETE", "/x", "delete-body", false},       {"POST", "/config", R"({"llm":{"api_key":"secret"}})", false},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    std::string seen;
    auto h = LoggingMiddleware([&](http::ResponseWriter&, http::Request& r) { seen = r.body; });
    auto r = MakeRequest(c.method, c.path, "", c.body);
    Serve(h, r);
    EXPECT_EQ(seen, c.body);
    // The request and response lines are there in either case; the body line makes the third.
    EXPECT_EQ(logs.Lines().size(), c.body_line ? 3u : 2u) << c.method << " " << c.path << "\n" << logs.Text();
    if (!c.body_line && !c.body.empty()) {
      EXPECT_FALSE(logs.Contains(c.body));
    }
    if (c.body_line && c.body.size() == 2000) {
      EXPECT_FALSE(logs.Contains("truncated"));
    }
  }
}

// The result carries its own leading space and question mark, so a query with no pairs adds
// nothing to the line. The value of api_key is dropped wherever it stands; the name is compared
// decoded but logged as it was sent, so api%5Fkey is caught too.
TEST(Logging, QueryText) {
  EXPECT_EQ(LoggedQuery(""), "");
  EXPECT_EQ(LoggedQuery("&"), "");
  EXPECT_EQ(LoggedQuery("a"), " \033[37m?a\033[0m");
  EXPECT_EQ(LoggedQuery("a=1&b=2"), " \033[37m?a=1&b=2\033[0m");
  EXPECT_EQ(LoggedQuery("api_key=secret&x=1"), " \033[37m?api_key=&x=1\033[0m");
  EXPECT_EQ(LoggedQuery("x=1&api_key=secret"), " \033[37m?x=1&api_key=\033[0m");
  EXPECT_EQ(LoggedQuery("api%5Fkey=secret"), " \033[37m?api%5Fkey=\033[0m");
}

TEST(Logging, ApiKeyNeverLogged) {
  LogCapture logs;
  auto h = LoggingMiddleware([](http::ResponseWriter&, http::Request&) {});
  auto r = MakeRequest("GET", "/threads", "api_key=topsecret&limit=5");
  Serve(h, r);
  EXPECT_FALSE(logs.Contains("topsecret"));
  EXPECT_TRUE(logs.Contains("?api_key=&limit=5"));
  // A handler that writes nothing is logged as 200 with 0 bytes, in green.
  EXPECT_TRUE(logs.Contains("\033[32m200\033[0m \033[37mOK\033[0m | 0 bytes | ")) << logs.Text();
}

// A raw line break would split one entry in two, the second looking like a real line with its own
// timestamp.
TEST(Logging, ControlCharactersInRequestFieldsAreEscaped) {
  LogCapture logs;
  auto h = LoggingMiddleware([](http::ResponseWriter&, http::Request&) {});
  // "%0a" in a path arrives decoded; a JSON body may hold raw line breaks.
  auto r =
      MakeRequest("POST", "/a\n2026/01/01 00:00:00 forged", "", "{\"m\":\"x\r\n2026/01/01 00:00:00 fake\x1b[2J\"}");
  Serve(h, r);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u) << logs.Text();
  for (const auto& line : lines) {
    // The first line break found must be the last character, so there is no other inside the line.
    // The escape character is not checked this way, because the log's own colours use it.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
  EXPECT_TRUE(logs.Contains("/a\\n2026/01/01 00:00:00 forged")) << logs.Text();
  EXPECT_TRUE(logs.Contains("x\\r\\n2026/01/01 00:00:00 fake\\x1b[2J")) << logs.Text();
}

// Green below 400, yellow from 400 to 499, red from 500; 400, 499 and 500 test the edges.
TEST(Logging, StatusColours) {
  for (auto [code, colour] : std::vector<std::pair<int, std::string>>{{201, "\033[32m"},
                                                                      {302, "\033[32m"},
                                                                      {400, "\033[33m"},
                                                                      {499, "\033[33m"},
                                                                      {500, "\033[31m"},
                                                                      {503, "\033[31m"}}) {
    LogCapture logs;
    // The init-capture copies the structured binding, which cannot be captured by plain name
    // before C++20.
    auto h = LoggingMiddleware([code = code](http::ResponseWriter& w, http::Request&) { w.WriteHeader(code); });
    auto r = MakeRequest("GET", "/x");
    Serve(h, r);
    EXPECT_TRUE(logs.Contains("└─ " + colour + std::to_string(code) + "\033[0m")) << code;
  }
}

// A writer that counts flushes and offers a take-over.
class ProbeWriter : public http::RecordingWriter {
 public:
  std::unique_ptr<http::HijackedConn> Hijack() override {
    ++hijacks;
    // The test looks only at the count and the buffered text, so no live connection is needed.
    return std::make_unique<http::HijackedConn>(-1, "buffered");
  }
  int hijacks = 0;
};

// The logging layer hands the handler a writer of its own around the real one. Unless that passes
// flushes and take-overs on, streamed events would stall and a connection could not be taken over.
TEST(Logging, FlushAndHijackPassThrough) {
  LogCapture logs;
  ProbeWriter inner;
  bool got_conn = false;
  auto h = LoggingMiddleware([&](http::ResponseWriter& w, http::Request&) {
    w.Write("data: x\n\n");
    EXPECT_TRUE(w.Flush());
    EXPECT_TRUE(w.CanFlush());
    auto conn = w.Hijack();
    got_conn = conn && conn->buffered() == "buffered";
  });
  auto r = MakeRequest("GET", "/events");
  // Called directly, not through Serve(), because the counts are read from this writer.
  h(inner, r);
  EXPECT_EQ(inner.flushes(), 1);
  EXPECT_EQ(inner.hijacks, 1);
  EXPECT_TRUE(got_conn);
  EXPECT_TRUE(logs.Contains("| 9 bytes |"));
}

TEST(Logging, RefusedRequestIsNotLogged) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  ScopedEnv env("AGENT_API_KEY", "k");
  LogCapture logs;
  // The key check is the outer layer, so it answers 401 before the logging layer is entered;
  // nested the other way round, the refusal would be logged.
  auto h = AuthMiddleware(LoggingMiddleware([](http::ResponseWriter&, http::Request&) {}));
  auto r = MakeRequest("GET", "/config");
  EXPECT_EQ(Serve(h, r), 401);
  EXPECT_TRUE(logs.Lines().empty());
}

}  // namespace
}  // namespace tolvex::server
