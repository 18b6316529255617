/*
 * Checks the server's origin rules in layers: parsing an origin string, judging a request by its
 * Origin, Host and key, the guard's actual replies, and building the policy from environment
 * variables. The first three tests run tables whose rows hold an input and its expected outcome,
 * with a trace naming the row that failed. Parsed origins feed the policy, the policy feeds the
 * check and the guard, and the guard either answers by itself or calls the wrapped handler.
 * Requests and responses are plain objects in memory, so no socket is opened here.
 */
#include "server/origin.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>

#include "platform/http.h"
#include "server_test_util.h"
#include "support/env_guard.h"

namespace tolvex::server {
namespace {

// A parsed origin is compared field by field, so differently written forms of one origin must come
// out equal: scheme and host in lower case, IPv6 without brackets and shortened, and the port
// always filled in.
TEST(WebOrigin, ParsesWhatBrowsersSendAndOwnersWrite) {
  struct Case {
    const char* text;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
  };
  // A missing port becomes the scheme's default, 80 for http and 443 for https, while another
  // scheme gets 0. A written port must lie in 1 to 65535, so both 0 and 65536 fail, as does a
  // colon with nothing after it. One trailing slash is accepted but a path such as /chat is not,
  // and an IPv6 address needs its brackets.
  const Case cases[] = {
      {"http://localhost:4015", true, "http", "localhost", 4015},
      {"http://localhost", true, "http", "localhost", 80},
      {"https://App.Example.COM", true, "https", "app.example.com", 443},
      {"HTTPS://app.example.com:8443/", true, "https", "app.example.com", 8443},
      {"http://[::1]:4015", true, "http", "::1", 4015},
      {"http://[0:0:0:0:0:0:0:1]:4015", true, "http", "::1", 4015},
      {"http://127.0.0.1:4015", true, "http", "127.0.0.1", 4015},
      {"chrome-extension://abcdef", true, "chrome-extension", "abcdef", 0},
      {"null", false, "", "", 0},
      {"", false, "", "", 0},
      {"localhost:4015", false, "", "", 0},
      {"http://", false, "", "", 0},
      {"http://localhost:", false, "", "", 0},
      {"http://localhost:0", false, "", "", 0},
      {"http://localhost:65536", false, "", "", 0},
      {"http://localhost:4015/chat", false, "", "", 0},
      {"http://user@localhost", false, "", "", 0},
      {"http://::1:4015", false, "", "", 0},
      {"http://[evil]:4015", false, "", "", 0},
      {"http://evil example", false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = WebOrigin::Parse(c.text);
    // A mismatch here ends the whole test, since the lines below would otherwise read an empty
    // optional. Rows that are expected to fail stop at the next line, so their empty scheme and
    // host and zero port are never compared.
    ASSERT_EQ(o.has_value(), c.ok);
    if (!o) continue;
    EXPECT_EQ(o->scheme, c.scheme);
    EXPECT_EQ(o->host, c.host);
    EXPECT_EQ(o->port, c.port);
  }
}

// Covers the decision alone, without a handler or a response. A request must get past two
// questions: whether the Host is known, which matters only without a key, and whether the Origin
// is absent, the server's own, or allowed.
TEST(OriginCheck, DecidesByOriginHostAndKey) {
  OriginPolicy policy;
  policy.allowed = {*WebOrigin::Parse("http://allowed.example:8080")};
  // Names are bare hosts without a port, so "mybox" covers a Host of mybox:4015. The match is on
  // the whole name, which is why mybox.evil.example stays unknown. The allowed origin's host has
  // to be listed by hand because this policy is not built from the environment.
  policy.names = {"allowed.example", "mybox", "mybox.local"};
  using V = OriginVerdict;
  struct Case {
    const char* what;
    const char* host;
    const char* origin;  // nullptr: none
    bool keyless;
    V verdict;
    // These defaults let most rows stop after the verdict; only rows about the public URL or a
    // preflight spell them out.
    const char* public_url = "";
    const char* method = "GET";
    bool asks_preflight = false;
  };
  const Case cases[] = {
      // Clients that are no page: any known name goes.
      {"curl", "127.0.0.1:4015", nullptr, true, V::kPass},
      {"curl by name", "localhost:4015", nullptr, true, V::kPass},
      {"a peer by the machine's address", "192.168.1.20:4015", nullptr, true, V::kPass},
      {"a peer by the machine's name", "mybox:4015", nullptr, true, V::kPass},
      {"mDNS name", "mybox.local:4015", nullptr, true, V::kPass},
      {"no Host at all", "", nullptr, true, V::kPass},
      // The server's own page.
      {"own page", "127.0.0.1:4015", "http://127.0.0.1:4015", true, V::kPass},
      {"own page as localhost", "localhost:4015", "http://localhost:4015", true, V::kPass},
      {"names ignore case", "LocalHost:4015", "http://localhost:4015", true, V::kPass},
      {"fully qualified localhost", "localhost.:4015", "http://localhost.:4015", true, V::kPass},
      {"own page as [::1]", "[::1]:4015", "http://[::1]:4015", true, V::kPass},
      {"own page by name", "mybox:4015", "http://mybox:4015", true, V::kPass},
      {"default port", "localhost", "http://localhost", true, V::kPass},
      {"default port named", "localhost:80", "http://localhost", true, V::kPass},
      {"https default port", "localhost", "https://localhost:443", true, V::kPass},
      {"own page by the public url", "agent.example.net", "https://agent.example.net", true, V::kPass,
       "https://agent.example.net/"},
      {"behind a proxy that sends its own Host", "127.0.0.1:4015", "https://agent.example.net", true, V::kPass,
       "https://agent.example.net/agent"},
      // Other pages.
      {"foreign page", "127.0.0.1:4015", "http://evil.example", true, V::kForeignOrigin},
      {"foreign page on our port", "127.0.0.1:4015", "http://evil.example:4015", true, V::kForeignOrigin},
      {"another local page", "localhost:4015", "http://localhost:3000", true, V::kForeignOrigin},
      {"our name, another port", "localhost:4015", "http://localhost", true, V::kForeignOrigin},
      {"sandboxed page", "127.0.0.1:4015", "null", true, V::kForeignOrigin},
      {"not an origin", "127.0.0.1:4015", "http://127.0.0.1:4015/x", true, V::kForeignOrigin},
      {"public url's host, another port", "127.0.0.1:4015", "https://agent.example.net:444", true, V::kForeignOrigin,
       "https://agent.example.net"},
      // The allowed origin, its preflight, and a foreign one's.
      {"allowed", "127.0.0.1:4015", "http://allowed.example:8080", true, V::kAllowed},
      {"allowed, other case", "127.0.0.1:4015", "HTTP://Allowed.Example:8080", true, V::kAllowed},
      {"allowed host, other port", "127.0.0.1:4015", "http://allowed.example", true, V::kForeignOrigin},
      {"allowed preflight", "127.0.0.1:4015", "http://allowed.example:8080", true, V::kPreflight, "", "OPTIONS", true},
      {"allowed OPTIONS that is no preflight", "127.0.0.1:4015", "http://allowed.example:8080", true, V::kAllowed, "",
       "OPTIONS"},
      {"foreign preflight", "127.0.0.1:4015", "http://evil.example", true, V::kForeignOrigin, "", "OPTIONS", true},
      {"allowed page's name as Host", "allowed.example:4015", nullptr, true, V::kPass},
      // DNS rebinding: names the server does not know, without a key.
      {"rebound", "evil.example:4015", "http://evil.example:4015", true, V::kUnknownHost},
      {"rebound, no origin", "evil.example:4015", nullptr, true, V::kUnknownHost},
      {"rebound with an allowed origin", "evil.example:4015", "http://allowed.example:8080", true, V::kUnknownHost},
      {"localhost as a subdomain", "localhost.evil.example:4015", nullptr, true, V::kUnknownHost},
      {"address as a subdomain", "127.0.0.1.evil.example:4015", nullptr, true, V::kUnknownHost},
      {"machine name as a subdomain", "mybox.evil.example", nullptr, true, V::kUnknownHost},
      {"public url's host without one", "agent.example.net", "https://agent.example.net", true, V::kUnknownHost},
      {"malformed Host", "a b:4015", nullptr, true, V::kUnknownHost},
      // With a key the key protects: any Host goes, foreign pages do not.
      {"keyed rebound", "evil.example:4015", "http://evil.example:4015", false, V::kPass},
      {"keyed unknown Host", "evil.example:4015", nullptr, false, V::kPass},
      {"keyed foreign page", "127.0.0.1:4015", "http://evil.example", false, V::kForeignOrigin},
      {"keyed foreign page under a rebound Host", "evil.example:4015", "http://127.0.0.1:4015", false,
       V::kForeignOrigin},
      {"keyed own page", "localhost:4015", "http://localhost:4015", false, V::kPass},
      {"keyed allowed", "agent.internal:4015", "http://allowed.example:8080", false, V::kAllowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r;
    r.method = c.method;
    r.path = "/config";
    r.host = c.host;
    // A null pointer leaves the header out, which stands for a client that is no page. That
    // differs from the text "null", which is sent as a header and judged foreign.
    if (c.origin) r.headers.Set("Origin", c.origin);
    // OPTIONS alone is not a preflight: without this header the allowed origin's row expects
    // kAllowed, with it kPreflight.
    if (c.asks_preflight) r.headers.Set("Access-Control-Request-Method", "POST");
    const OriginDecision d = CheckRequestOrigin(r, policy, c.public_url, c.keyless);
    EXPECT_EQ(static_cast<int>(d.verdict), static_cast<int>(c.verdict));
    // The message is present exactly for the two refusals, and must be empty for a pass, an
    // allowed origin or a preflight.
    EXPECT_EQ(d.message.empty(), c.verdict != V::kForeignOrigin && c.verdict != V::kUnknownHost) << d.message;
  }
}

// The guard's replies, with no key set and the configuration's public URL
// as it is (empty in this program).
TEST(OriginGuard, RefusesAnswersPreflightsAndGrantsAllowedOrigins) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  ScopedEnv key("AGENT_API_KEY", std::nullopt);
  OriginPolicy policy;
  policy.allowed = {*WebOrigin::Parse("https://app.example.com")};
  struct Case {
    const char* what;
    const char* host;
    const char* origin;
    const char* method;
    bool preflight;
    int status;
    bool reached;
    const char* granted;
    const char* says;  // in the refusal's message
  };
  // A refused request and an answered preflight both keep the handler from running; only the 200
  // rows reach it. The own page and the client without an Origin get no grant header, because only
  // a listed origin is granted.
  const Case cases[] = {
      {"foreign", "127.0.0.1:4015", "http://evil.example", "POST", false, 403, false, "",
       "AGENT_ALLOWED_ORIGINS=http://evil.example"},
      {"foreign preflight", "127.0.0.1:4015", "http://evil.example", "OPTIONS", true, 403, false, "",
       "AGENT_ALLOWED_ORIGINS=http://evil.example"},
      {"rebound", "evil.example:4015", "http://evil.example:4015", "POST", false, 403, false, "", "AGENT_API_KEY"},
      {"own", "127.0.0.1:4015", "http://127.0.0.1:4015", "POST", false, 200, true, "", ""},
      {"none", "127.0.0.1:4015", nullptr, "POST", false, 200, true, "", ""},
      {"allowed", "127.0.0.1:4015", "https://app.example.com", "POST", false, 200, true, "https://app.example.com", ""},
      {"allowed preflight", "127.0.0.1:4015", "https://app.example.com", "OPTIONS", true, 204, false,
       "https://app.example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that each row starts from false; the handler captures it by
    // reference and is called within the same round.
    bool reached = false;
    auto h = OriginGuard(
        [&](http::ResponseWriter& w, http::Request&) {
          reached = true;
          w.WriteHeader(200);
        },
        policy);
    http::Request r;
    r.method = c.method;
    r.path = "/chat";
    r.host = c.host;
    if (c.origin) r.headers.Set("Origin", c.origin);
    if (c.preflight) {
      r.headers.Set("Access-Control-Request-Method", "POST");
      // The 204 reply is expected to repeat this list unchanged in Access-Control-Allow-Headers.
      r.headers.Set("Access-Control-Request-Headers", "content-type, x-api-key");
    }
    http::RecordingWriter w;
    h(w, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(w.headers().Get("Access-Control-Allow-Origin"), c.granted);
    if (c.status == 403) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
      EXPECT_EQ(w.body().rfind(R"({"error":"Forbidden","message":)", 0), 0u) << w.body();
      // A refusal names the setting that would admit the caller: the foreign page's row expects
      // AGENT_ALLOWED_ORIGINS with that very origin, the unknown Host's row AGENT_API_KEY.
      EXPECT_NE(w.body().find(c.says), std::string::npos) << w.body();
    }
    if (c.status == 204) {
      EXPECT_EQ(w.headers().Get("Access-Control-Allow-Headers"), "content-type, x-api-key");
      EXPECT_NE(w.headers().Get("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    }
    // A script on another origin can read a header like X-Thread-ID only if it is exposed. Vary
    // keeps a cache from serving a reply granted to one origin to a page of another.
    if (std::string(c.granted).size() && c.status == 200) {
      EXPECT_NE(w.headers().Get("Access-Control-Expose-Headers").find("X-Thread-ID"), std::string::npos);
      EXPECT_NE(w.headers().Get("Vary").find("Origin"), std::string::npos);
    }
  }
}

TEST(OriginGuard, PolicyFromTheEnvironment) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  // Splits at the commas into five entries: two origins, one of them with spaces, capitals and a
  // trailing slash to clean up, one empty entry, and two that do not parse and must be logged.
  ScopedEnv allowed("AGENT_ALLOWED_ORIGINS", " https://App.example.com/ ,http://localhost:3000,,not an origin, null");
  ScopedEnv agent_url("AGENT_URL", "http://agent-a:4015/base");
  // Has to exist before the policy is built, since the complaints about bad entries are written
  // during that call.
  LogCapture log;
  const OriginPolicy p = OriginPolicyFromEnv();
  ASSERT_EQ(p.allowed.size(), 2u);
  EXPECT_EQ(p.allowed[0], *WebOrigin::Parse("https://app.example.com"));
  EXPECT_EQ(p.allowed[1], *WebOrigin::Parse("http://localhost:3000"));
  EXPECT_NE(log.Text().find("not an origin is not an origin"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("null is not an origin"), std::string::npos) << log.Text();
  auto has = [&](const std::string& n) { return std::find(p.names.begin(), p.names.end(), n) != p.names.end(); };
  EXPECT_TRUE(has("app.example.com"));
  // Only the host of AGENT_URL becomes a name; its port 4015 and path /base are dropped.
  EXPECT_TRUE(has("agent-a"));
  // Zero-filled and offered one byte short, so the name stays terminated even if gethostname fills
  // all 255 bytes.
  char buf[256] = {0};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  std::string name = buf;
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(has(name)) << name;
  // The mDNS name uses the first label only: a host called box.lan gives box.local. Without a dot,
  // find returns npos and substr keeps the whole name.
  EXPECT_TRUE(has(name.substr(0, name.find('.')) + ".local"));
}

}  // namespace
}  // namespace tolvex::server
