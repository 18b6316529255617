// The operator tools as the registry serves them: names, descriptions,
// schemas, input reading and their answers without a browser.
#include <gtest/gtest.h>

#include <atomic>

#include "operator/operator.h"
#include "operator/providers.h"
#include "operator/section/section.h"
#include "operator/tools.h"
#include "test_env.h"

namespace tolvex::operator_ {
namespace {

using testing::FakeServer;
using testing::Json;

// Runs a registered tool with a plain context, that is, as the owner. An error goes to `err` if
// the caller gave one and is dropped otherwise, so a test that passes none must judge by the JSON.
Json RunTool(const std::string& name, const Json& in, Error* err = nullptr) {
  auto t = tools::GetTool(name);
  EXPECT_TRUE(t.ok()) << name;
  Json out;
  Error e = (*t)->Execute(Context::Background(), in, out);
  if (err) *err = e;
  return out;
}

TEST(OperatorTools, RegistryFormsAndBrowserTool) {
  RegisterOperatorSessionTools();
  RegisterBrowserTool();
  struct Row {
    const char* name;
    const char* display;
  };
  for (const Row& r :
       {Row{"browser", "Browser Control"}, Row{"create_operator_session", "Create Browser Session"},
        Row{"connect_operator_session", "Connect to Browser Session"},
        Row{"list_operator_sessions", "List Browser Sessions"}, Row{"close_operator_session", "Close Browser Session"},
        Row{"high_quality_screenshot", "Capture Screenshot"}}) {
    auto t = tools::GetTool(r.name);
    ASSERT_TRUE(t.ok()) << r.name;
    EXPECT_EQ((*t)->DisplayName(), r.display);
    EXPECT_EQ((*t)->InputSchema()["type"], "object");
  }
  auto browser = *tools::GetTool("browser");
  Json schema = browser->InputSchema();
  EXPECT_EQ(schema["required"], Json::array({"action"}));
  EXPECT_EQ(schema["properties"]["action"]["enum"].size(), 13u);
  EXPECT_EQ((*tools::GetTool("high_quality_screenshot"))->InputSchema()["properties"]["quality"]["maximum"], 100);
  EXPECT_FALSE((*tools::GetTool("high_quality_screenshot"))->InputSchema().contains("required"));

  auto cfg = testing::OperatorConfig("steel");
  // The helper sets 1024x768 itself, so the sizes are zeroed to show that the description falls
  // back to the same numbers without them.
  cfg.section<operator_::OperatorConfig>()->display_width = 0;
  cfg.section<operator_::OperatorConfig>()->display_height = 0;
  testing::ScopedConfig scope(cfg);
  std::string d = browser->Description();
  // A search with rfind from position 0 can match only there, which makes this a comparison of the
  // prefix.
  EXPECT_EQ(
      d.rfind("Control a web browser to interact with web pages. The viewport is 1024x768 pixels.\n\nWORKFLOW:\n", 0),
      0u);
  EXPECT_NE(
      d.find("\n\nIMPORTANT: Coordinates (x, y) are in pixels from the top-left corner of the 1024x768 viewport."),
      std::string::npos);

  Error err;
  // The input has a coordinate but no action, and the missing action is reported before the
  // missing session. With an action, the browser tool puts its own prefix before the session
  // error; the screenshot tool returns that error bare.
  RunTool("browser", Json{{"coordinate", {1, 2}}}, &err);
  EXPECT_EQ(err.message(), "action parameter is required");
  RunTool("browser", Json{{"action", "click"}}, &err);
  EXPECT_EQ(err.message(), "browser action failed: no operator session found - use create_operator_session tool first");
  RunTool("high_quality_screenshot", Json::object(), &err);
  EXPECT_EQ(err.message(), "no operator session found - use create_operator_session tool first");
}

TEST(OperatorTools, CreateReadsProxyAndCountry) {
  // FakeServer holds no lock while it calls the handler, so `bodies` needs its own. Both are
  // declared before the fake and so outlive the server that uses them.
  std::mutex mu;
  std::vector<Json> bodies;
  FakeServer fake([&](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "POST") {
      Json b;
      json::Parse(r.body, &b);
      // The lock spans the push and the reply, because the id is the count after the push: the
      // first session is "bb-1", the second "bb-2".
      std::lock_guard<std::mutex> lk(mu);
      bodies.push_back(b);
      json::SendJSON(w, 200, Json{{"id", "bb-" + std::to_string(bodies.size())}, {"connectUrl", ""}});
    } else {
      http::WriteText(w, 200, "{}");
    }
  });
  auto cfg = testing::OperatorConfig("browserbase");
  cfg.section<operator_::OperatorConfig>()->proxy_country = "fr";
  // Declared after the fake, so it is destroyed first and the operator shuts down while the fake
  // is still running.
  testing::ScopedConfig scope(cfg);
  RegisterOperatorSessionTools();
  // The connect URL is built against an address where nothing listens.
  SetProviderForTesting(std::make_shared<BrowserbaseProvider>("key", "p", fake.url(), "ws://127.0.0.1:1/x"));

  // The string "no" is not read as false: the proxy stays on, and bodies[0] asks for "FR", the
  // configured "fr" in upper case.
  Json made = RunTool("create_operator_session", Json{{"url", "about:blank"}, {"proxy", "no"}});
  EXPECT_EQ(made["success"], true) << made.dump();
  EXPECT_EQ(made["name"], "Session for about:blank");
  EXPECT_EQ(made["message"], "Browser session created for about:blank. Use computer tools to interact.");
  EXPECT_EQ(made["created_at"].get<std::string>().size() >= 20, true);
  // A JSON false does switch the proxy off for this one session, against the configuration.
  RunTool("create_operator_session", Json{{"url", "about:blank"}, {"proxy", false}, {"name", "n"}});
  // The country in the input wins over the configured "fr" and is put in upper case too.
  RunTool("create_operator_session", Json{{"url", "about:blank"}, {"proxy_country", "jp"}});
  // With the proxy off in the configuration and nothing in the input, no proxy is requested,
  // although this copy still names a country. The scope above also undoes this direct Set when it
  // ends.
  auto off = cfg;
  off.section<operator_::OperatorConfig>()->proxy = false;
  config::GetConfig().Set(off);
  RunTool("create_operator_session", Json{{"url", "about:blank"}});
  std::lock_guard<std::mutex> lk(mu);
  // Asserted, not just expected, because bodies[3] of a shorter vector would be read out of
  // bounds.
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0]["proxies"], (Json::array({{{"type", "browserbase"}, {"geolocation", {{"country", "FR"}}}}})));
  EXPECT_FALSE(bodies[1].contains("proxies"));
  EXPECT_EQ(bodies[2]["proxies"][0]["geolocation"]["country"], "JP");
  EXPECT_FALSE(bodies[3].contains("proxies"));
}

// A guest's session may open only http(s) pages on public addresses: the
// browser would otherwise show the guest this machine and its networks.
TEST(OperatorTools, GuestSessionsOpenOnlyPublicPages) {
  // Counts the sessions the provider was asked for, which tells a refusal made beforehand from one
  // made after the request.
  std::atomic<int> created{0};
  FakeServer fake([&](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "POST") {
      int n = ++created;
      json::SendJSON(w, 200, Json{{"id", "bb-" + std::to_string(n)}, {"connectUrl", ""}});
    } else {
      http::WriteText(w, 200, "{}");
    }
  });
  testing::ScopedConfig scope(testing::OperatorConfig("browserbase"));
  RegisterOperatorSessionTools();
  SetProviderForTesting(std::make_shared<BrowserbaseProvider>("key", "p", fake.url(), "ws://127.0.0.1:1/x"));
  auto tool = *tools::GetTool("create_operator_session");
  // The guest mark travels in the context and not in the tool's input; the same call without it is
  // the owner's.
  const Context guest = Context::Background().WithValue(kGuestKey, true);

  // Covers loopback by address, name and IPv6, a private, a link-local and the unspecified
  // address, then schemes other than http(s). The first entry has a live server behind it, so its
  // refusal is not just a failed connection.
  const std::vector<std::string> internal = {fake.url() + "/",
                                             "http://localhost:4015/",
                                             "http://[::1]/",
                                             "http://10.0.0.1/",
                                             "http://169.254.169.254/latest/meta-data/",
                                             "http://0.0.0.0:4015/",
                                             "file:///etc/hostname",
                                             "chrome://settings",
                                             "data:text/html,<b>x</b>"};
  for (const auto& url : internal) {
    Json out;
    // A refusal is not an error of Execute: it returns none, and the JSON carries success false
    // with the reason.
    EXPECT_FALSE(tool->Execute(guest, Json{{"url", url}}, out));
    EXPECT_EQ(out["success"], false) << url;
    EXPECT_EQ(out["error"].get<std::string>().rfind("Failed to create session: ", 0), 0u) << out.dump();
  }
  EXPECT_EQ(created.load(), 0);

  // A public page is opened for a guest; the owner opens anything.
  Json pub;
  // This guest session and the owner's two below make up the 3 expected at the end, as the refused
  // ones added nothing.
  EXPECT_FALSE(tool->Execute(guest, Json{{"url", "http://8.8.8.8/"}}, pub));
  EXPECT_EQ(pub["success"], true) << pub.dump();
  for (const std::string& url : {fake.url() + "/", std::string("file:///etc/hostname")}) {
    Json out;
    EXPECT_FALSE(tool->Execute(Context::Background(), Json{{"url", url}}, out));
    EXPECT_EQ(out["success"], true) << url << ": " << out.dump();
  }
  EXPECT_EQ(created.load(), 3);
}

}  // namespace
}  // namespace tolvex::operator_
