// Provider selection, status, and the three remote providers against
// loopback fakes that hand out a real Chromium.
#include <gtest/gtest.h>

#include "operator/capability.h"
#include "operator/cdp.h"
#include "operator/computer.h"
#include "operator/operator.h"
#include "operator/providers.h"
#include "operator/section/section.h"
#include "operator/tools.h"
#include "quillmont_fake.h"
#include "test_env.h"

namespace tolvex::operator_ {
namespace {

using testing::FakeServer;
using testing::Json;

// A body that does not parse is a non-fatal failure that prints the body; the caller then goes on
// to compare whatever j holds.
Json Body(const FakeServer::Seen& s) {
  Json j;
  EXPECT_TRUE(json::Parse(s.body, &j)) << s.body;
  return j;
}

// Matches the path exactly, so "//v1/sessions" and "/v1/sessions" are different requests here. The
// matches are copied out, which lets callers count them and read headers after further traffic.
std::vector<FakeServer::Seen> Find(FakeServer& f, const std::string& method, const std::string& path) {
  std::vector<FakeServer::Seen> out;
  for (auto& r : f.Requests())
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

TEST(ProviderSelection, ByNameAndSettings) {
  auto cfg = testing::OperatorConfig("");
  testing::ScopedConfig scope(cfg);
  operator_::OperatorConfig op;
  op.enabled = true;
  testing::LogCapture logs;

  op.quillmont = operator_::QuillmontProviderConfig{"http://q.example///", "qkey"};
  // An empty or unknown name falls back to Quillmont. Names are matched with case, so "Steel" is
  // unknown too and does not select the Steel provider.
  for (const char* name : {"", "quillmont", "Steel", "whatever"}) {
    op.browser_provider = name;
    ProviderPtr p = InitProvider(op);
    ASSERT_TRUE(p) << name;
    EXPECT_EQ(p->Name(), "quillmont");
    EXPECT_EQ(dynamic_cast<QuillmontProvider*>(p.get())->BaseURL(), "http://q.example");
  }
  EXPECT_FALSE(logs.Contains("qkey"));
  // The flag in the warning tells whether the provider's settings exist at all: true here, where
  // only the key is empty, and false after the reset below.
  op.quillmont->api_key = "";
  EXPECT_FALSE(InitProvider(op));
  EXPECT_TRUE(logs.Contains("⚠️  Quillmont provider selected but no API key configured (config=true)"));
  op.quillmont.reset();
  EXPECT_FALSE(InitProvider(op));
  EXPECT_TRUE(logs.Contains("⚠️  Quillmont provider selected but no API key configured (config=false)"));
  // A failed InitProvider also clears the current provider, so a provider from an earlier
  // configuration does not stay in use.
  EXPECT_FALSE(getProvider());

  op.browser_provider = "cdp";
  op.cdp = operator_::CDPProviderConfig{"ws://127.0.0.1:9//"};
  auto cdp = std::dynamic_pointer_cast<CDPProvider>(InitProvider(op));
  ASSERT_TRUE(cdp);
  EXPECT_EQ(cdp->URL(), "ws://127.0.0.1:9/");
  // The HTTP address is the WebSocket one with its scheme swapped, ws to http and wss to https;
  // host and path stay as they are.
  EXPECT_EQ(cdp->getHTTPURL(), "http://127.0.0.1:9/");
  EXPECT_EQ(CDPProvider("wss://h/x").getHTTPURL(), "https://h/x");
  op.cdp->url = "";
  EXPECT_FALSE(InitProvider(op));
  EXPECT_TRUE(logs.Contains("⚠️  CDP provider selected but no URL configured"));

  op.browser_provider = "steel";
  op.steel = operator_::SteelProviderConfig{"skey", "http://s.example/"};
  auto steel = std::dynamic_pointer_cast<SteelProvider>(InitProvider(op));
  ASSERT_TRUE(steel);
  EXPECT_EQ(steel->BaseURL(), "http://s.example/");
  op.steel->api_key = "";
  EXPECT_FALSE(InitProvider(op));
  EXPECT_TRUE(logs.Contains("⚠️  Steel provider selected but no API key configured"));

  op.browser_provider = "browserbase";
  // The project id may be empty; of these two settings only a missing key stops the provider from
  // being made.
  op.browserbase = operator_::BrowserbaseProviderConfig{"bkey", ""};
  ASSERT_TRUE(InitProvider(op));
  // InitProvider both returns the provider and installs it, which is why getProvider sees it
  // without a further call.
  EXPECT_EQ(getProvider()->Name(), "browserbase");
  EXPECT_TRUE(logs.Contains("🖥️  Browser provider initialized: browserbase"));
  op.browserbase->api_key = "";
  EXPECT_FALSE(InitProvider(op));
  EXPECT_TRUE(logs.Contains("⚠️  Browserbase provider selected but no API key configured"));
}

TEST(OperatorStatus, EachState) {
  auto cfg = testing::OperatorConfig("steel");
  cfg.section<operator_::OperatorConfig>()->enabled = false;
  cfg.section<operator_::OperatorConfig>()->display_width = 800;
  cfg.section<operator_::OperatorConfig>()->display_height = 600;
  {
    // With no operator section the status is the single enabled field, without the display size or
    // provider fields of the fuller answer below.
    auto none = cfg;
    none.section<operator_::OperatorConfig>().reset();
    testing::ScopedConfig scope(none);
    EXPECT_EQ(GetStatus(), (Json{{"enabled", false}}));
  }
  testing::ScopedConfig scope(cfg);
  // The current provider is shared by the whole process, so one left by an earlier test is cleared
  // before provider_ready is checked.
  SetProviderForTesting(nullptr);
  EXPECT_EQ(GetStatus(), (Json{{"enabled", false},
                               {"browser_provider", "steel"},
                               {"display_width", 800},
                               {"display_height", 600},
                               {"provider_ready", false}}));
  // Operator off: the session tools refuse.
  EXPECT_EQ(CreateOperatorSession("http://x", "", std::nullopt, ""),
            (Json{{"success", false}, {"error", "Operator mode is not enabled"}}));
  // Session listing refuses in the same form as creation, before the missing provider could
  // matter.
  EXPECT_EQ(ListOperatorSessions("all"), (Json{{"success", false}, {"error", "Operator mode is not enabled"}}));
  auto on = cfg;
  on.section<operator_::OperatorConfig>()->enabled = true;
  // The configuration is replaced in place, and the next GetStatus reads it without a restart.
  config::GetConfig().Set(on);
  // No server of this test stands behind the address. The status still says ready, since
  // provider_ready tells that a provider is set and not that its service answers.
  SetProviderForTesting(std::make_shared<SteelProvider>("k", "http://127.0.0.1:1"));
  Json st = GetStatus();
  EXPECT_EQ(st["enabled"], true);
  EXPECT_EQ(st["provider_name"], "steel");
  EXPECT_EQ(st["provider_ready"], true);
  // Without a session the field is left out rather than set to null, so callers must test for its
  // presence.
  EXPECT_FALSE(st.contains("active_session"));
  EXPECT_EQ(CreateOperatorSession("", "", std::nullopt, ""),
            (Json{{"success", false}, {"error", "URL is required to create a new session"}}));
  // The wording differs from the close tool's "Session ID is required"; both texts are part of
  // what the model sees and are compared whole.
  EXPECT_EQ(ConnectOperatorSession(""), (Json{{"success", false}, {"error", "session_id is required"}}));
  EXPECT_EQ(CloseOperatorSession(""), (Json{{"success", false}, {"error", "Session ID is required"}}));
  // Connecting has to fetch the session first, so a provider that cannot fetch sessions fails here
  // with the reason appended to the general message.
  EXPECT_EQ(ConnectOperatorSession("abc")["error"],
            "Failed to connect to session abc: provider steel does not support session listing/fetching");
}

// Gives each test its own Chromium. As a fixture member it outlives the fake services that the
// test bodies create, whose handlers use its address.
class RemoteProviders : public ::testing::Test {
 protected:
  testing::Chromium chrome_;
};

TEST_F(RemoteProviders, BrowserbaseSessionEndToEnd) {
  // Atomic because the fake's handler reads these switches while the test body changes them
  // between sessions.
  std::atomic<int> release_status{200};
  std::atomic<bool> with_connect{true};
  FakeServer fake([&](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "POST" && r.path == "/v1/sessions") {
      Json reply = {{"id", "bb-1"}, {"status", "RUNNING"}, {"projectId", "proj"}};
      // The field is left out when the switch is off, which makes the provider build the connect
      // URL from its own settings.
      if (with_connect) reply["connectUrl"] = chrome_.browser_ws();
      json::SendJSON(w, 201, reply);
    } else if (r.method == "PUT" && r.path.rfind("/v1/sessions/", 0) == 0) {
      http::WriteText(w, release_status.load(), release_status == 200 ? "{}" : "release refused");
    } else {
      http::NotFound(w, r);
    }
  });
  auto cfg = testing::OperatorConfig("browserbase");
  // The country is given in lower case here and must reach the service as "DE".
  cfg.section<operator_::OperatorConfig>()->proxy_country = "de";
  testing::ScopedConfig scope(cfg);
  // The last argument is the base of the connect URL, used only when the service's reply has no
  // connectUrl.
  SetProviderForTesting(std::make_shared<BrowserbaseProvider>("bb-secret", "proj", fake.url(), chrome_.browser_ws()));

  std::string page = testing::DataURL(
      "<input id=i style='position:absolute;left:0;top:0;width:300px;height:30px'>"
      "<script>document.title='bb-page'</script>");
  // With nullopt and an empty country the configuration decides, so this session gets a proxy in
  // the configured country. The second session passes false, which overrides it.
  auto made = CreateOperatorSession(page, "", std::nullopt, "");
  ASSERT_EQ(made["success"], true) << made.dump();
  EXPECT_EQ(made["session_id"], "bb-1");
  auto posts = Find(fake, "POST", "/v1/sessions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].headers.Get("X-BB-API-Key"), "bb-secret");
  // Compared as text, so the order of the fields is checked as well as their values. The viewport
  // is the configured display size.
  EXPECT_EQ(
      posts[0].body,
      R"({"projectId":"proj","keepAlive":true,"timeout":1800,"browserSettings":{"viewport":{"width":1024,"height":768}},)"
      R"("proxies":[{"type":"browserbase","geolocation":{"country":"DE"}}]})");

  // Sessions are kept per agent, under the id of the agent's configuration, and not under the
  // provider's session id.
  SessionPtr s = getSession(cfg.id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->IsConnectedCDP());
  EXPECT_EQ(testing::Eval(cfg.id, "document.title"), "bb-page");
  // The point (10,10) lies inside the input, which covers 300 by 30 pixels from the corner. Typing
  // with a coordinate clicks there first, which gives the field the focus it needs to receive the
  // text.
  auto typed = HandleComputerToolWithContext(Context::Background(),
                                             Json{{"action", "type"}, {"text", "remote"}, {"coordinate", {10, 10}}});
  ASSERT_TRUE(typed.ok()) << typed.error().message();
  EXPECT_EQ(testing::Eval(cfg.id, "document.getElementById('i').value"), "remote");

  auto closed = CloseOperatorSession("bb-1");
  EXPECT_EQ(closed["success"], true) << closed.dump();
  auto puts = Find(fake, "PUT", "/v1/sessions/bb-1");
  // Exactly one release may be sent. The body is compared below with the project id, which came
  // from the provider's constructor.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, R"({"status":"REQUEST_RELEASE","projectId":"proj"})");

  // Without connectUrl the connect URL is built; its key never shows.
  with_connect = false;
  // Only the PUT that releases a session answers with this status; creating the second session
  // still succeeds.
  release_status = 500;
  testing::LogCapture logs;
  auto second = CreateOperatorSession("about:blank", "", false, "");
  ASSERT_EQ(second["success"], true) << second.dump();
  // An explicit false leaves the whole proxies field out, even though the configuration still
  // names a country.
  EXPECT_FALSE(Find(fake, "POST", "/v1/sessions").back().body.find("proxies") != std::string::npos);
  // The URL is the constructor's base with "?apiKey=bb-secret&sessionId=bb-1" added. The key has
  // to be in the stored URL for the link to work, so the check below is that the tool's answer
  // does not carry it.
  EXPECT_EQ(getSession(cfg.id)->ConnectURL, chrome_.browser_ws() + "?apiKey=bb-secret&sessionId=bb-1");
  EXPECT_EQ(second.dump().find("bb-secret"), std::string::npos);
  // A refused release is reported, to the log and to the caller.
  auto refused = CloseOperatorSession("bb-1");
  EXPECT_EQ(refused["success"], false);
  // The error joins the HTTP status and the service's own text, so the caller learns why the
  // release failed.
  EXPECT_NE(refused["error"].get<std::string>().find("browserbase API error 500: release refused"), std::string::npos);
  EXPECT_TRUE(logs.Contains("Failed to close browserbase session bb-1: browserbase API error 500"));
  EXPECT_EQ(logs.Text().find("bb-secret"), std::string::npos) << logs.Text();
}

TEST_F(RemoteProviders, SteelSessionEndToEnd) {
  std::atomic<bool> reachable{true};
  FakeServer fake([&](http::ResponseWriter& w, http::Request& r) {
    // The base URL ends in a slash, so requests arrive as "//v1/sessions". Dropping leading
    // slashes down to one lets the branches below match, while the recorded request keeps its
    // original path.
    std::string path = r.path;
    while (path.rfind("//", 0) == 0) path.erase(0, 1);
    if (r.method == "POST" && path == "/v1/sessions") {
      // Both addresses already have a query, so the provider must append its key with "&" and not
      // with "?". The second address is used to make the DevTools link fail.
      std::string ws = reachable ? chrome_.browser_ws() + "?token=t" : "ws://127.0.0.1:1/devtools/browser/x?token=t";
      json::SendJSON(w, 200, Json{{"id", "st-1"}, {"websocketUrl", ws}, {"debugUrl", "http://debug.local/st-1"}});
    } else if (r.method == "POST" && path == "/v1/sessions/st-1/release") {
      http::WriteText(w, 200, "{}");
    } else {
      http::NotFound(w, r);
    }
  });
  auto cfg = testing::OperatorConfig("steel");
  testing::ScopedConfig scope(cfg);
  SetProviderForTesting(std::make_shared<SteelProvider>("st-secret", fake.url() + "/"));
  testing::LogCapture logs;
  // The explicit country is sent as "gb" in lower case, the reverse of Browserbase, which sends
  // upper case.
  auto made = CreateOperatorSession("about:blank", "mine", true, "GB");
  ASSERT_EQ(made["success"], true) << made.dump();
  EXPECT_EQ(made["name"], "mine");
  // The debugUrl of the service's reply comes back as stream_url.
  EXPECT_EQ(made["stream_url"], "http://debug.local/st-1");
  // The base URL keeps its slash.
  auto posts = Find(fake, "POST", "//v1/sessions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].headers.Get("Steel-Api-Key"), "st-secret");
  // The dimensions come from the configured display size, and the explicit true becomes useProxy.
  EXPECT_EQ(
      posts[0].body,
      R"({"sessionTimeout":1800000,"dimensions":{"width":1024,"height":768},"useProxy":true,"proxyCountry":"gb"})");
  SessionPtr s = getSession(cfg.id);
  // The existing "?token=t" is kept and the key follows it as a further parameter.
  EXPECT_EQ(s->ConnectURL, chrome_.browser_ws() + "?token=t&apiKey=st-secret");
  EXPECT_TRUE(s->IsConnectedCDP());
  // Goes over the DevTools link, the only way to drive a Steel session, as the refused click
  // further down shows.
  auto shot = HandleComputerToolWithContext(Context::Background(), Json{{"action", "screenshot"}});
  ASSERT_TRUE(shot.ok()) << shot.error().message();
  EXPECT_EQ((*shot)["source"]["media_type"], "image/png");
  EXPECT_EQ(logs.Text().find("st-secret"), std::string::npos) << logs.Text();

  EXPECT_EQ(ListOperatorSessions("all"),
            (Json{{"success", false},
                  {"error", "Could not list sessions: provider steel does not support session listing"}}));

  // A session whose DevTools link failed cannot be driven under Steel.
  reachable = false;
  // Creation succeeds although the DevTools link fails: the session exists at the service, and
  // keeping it lets it be closed later. The failed link shows up in the log.
  auto blind = CreateOperatorSession("about:blank", "", false, "");
  ASSERT_EQ(blind["success"], true);
  EXPECT_TRUE(logs.Contains("(falling back to REST if available)"));
  auto r = HandleComputerToolWithContext(Context::Background(), Json{{"action", "left_click"}, {"coordinate", {1, 1}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "failed to execute browser command: REST command execution not supported for provider steel (use CDP)");
  // Closing goes through the release call over HTTP, so it works for a session that could not be
  // driven.
  EXPECT_EQ(CloseOperatorSession("st-1")["success"], true);
  EXPECT_EQ(logs.Text().find("st-secret"), std::string::npos) << logs.Text();
}

TEST_F(RemoteProviders, QuillmontSessionEndToEnd) {
  testing::QuillmontFake fake(chrome_);
  auto cfg = testing::OperatorConfig("quillmont");
  cfg.section<operator_::OperatorConfig>()->quillmont = operator_::QuillmontProviderConfig{fake.url(), "qm-secret"};
  // This setting travels in browser_settings. Proxy is set to false below, and since the session
  // is created with nullopt, the request carries no proxy field.
  cfg.section<operator_::OperatorConfig>()->test_mode = true;
  cfg.section<operator_::OperatorConfig>()->proxy = false;
  testing::ScopedConfig scope(cfg);
  // Makes the provider from the settings, so the slash at the end of the fake's address has to be
  // trimmed on the way.
  ASSERT_TRUE(InitProvider(*cfg.section<operator_::OperatorConfig>()));
  testing::LogCapture logs;

  std::string page = testing::DataURL("<input id=i style='position:absolute;left:0;top:0;width:300px;height:30px'>");
  auto made = CreateOperatorSession(page, "", std::nullopt, "");
  ASSERT_EQ(made["success"], true) << made.dump();
  // The service's debug_url is returned as view_url, and the title is passed on from the reply.
  EXPECT_EQ(made["view_url"], "http://view/qm-1");
  EXPECT_EQ(made["title"], "Quill");
  auto posts = Find(fake.server(), "POST", "/api/sessions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Body(posts[0]), (Json{{"initial_url", page},
                                  {"viewport", {{"width", 1024}, {"height", 768}}},
                                  {"browser_settings", {{"test_mode", true}}}}));
  SessionPtr s = getSession(cfg.id);
  // The service gives no connect URL, so there is no DevTools link and actions have to go out as
  // HTTP commands.
  EXPECT_FALSE(s->IsConnectedCDP());
  EXPECT_TRUE(s->ConnectURL.empty());

  // Actions reach the service's command API.
  auto typed = HandleComputerToolWithContext(Context::Background(),
                                             Json{{"action", "type"}, {"text", "quill"}, {"coordinate", {10, 10}}});
  ASSERT_TRUE(typed.ok()) << typed.error().message();
  auto tab = fake.Tab("qm-1");
  ASSERT_TRUE(tab);
  // Runs straight on the fake's tab, past its HTTP handler, so this screenshot is not among the
  // commands counted below.
  auto val = ExecuteCDPCommand(Context::Background(), *tab, "screenshot", Json::object());
  ASSERT_TRUE(val.ok());
  auto combo = HandleComputerToolWithContext(Context::Background(), Json{{"action", "key"}, {"text", "ctrl+shift+t"}});
  ASSERT_TRUE(combo.ok()) << combo.error().message();
  auto cmds = fake.Commands();
  // Typing at a coordinate makes two commands, a click and the text. The combo makes three:
  // Control held, Shift held, then t. That is 2 + 3 = 5.
  ASSERT_EQ(cmds.size(), 5u);
  EXPECT_EQ(cmds[0], (Json{{"type", "click"}, {"params", {{"x", 10}, {"y", 10}}}}));
  EXPECT_EQ(cmds[1], (Json{{"type", "type"}, {"params", {{"text", "quill"}}}}));
  // Modifiers go out in the order they were written, under the browser's names: ctrl becomes
  // Control and shift becomes Shift.
  EXPECT_EQ(cmds[2], (Json{{"type", "hold_key"}, {"params", {{"key", "Control"}}}}));
  EXPECT_EQ(cmds[3], (Json{{"type", "hold_key"}, {"params", {{"key", "Shift"}}}}));
  EXPECT_EQ(cmds[4], (Json{{"type", "key"}, {"params", {{"key", "t"}}}}));
  auto shot = HandleComputerToolWithContext(Context::Background(), Json{{"action", "screenshot"}});
  ASSERT_TRUE(shot.ok()) << shot.error().message();
  EXPECT_EQ((*shot)["type"], "image");
  auto hq = HandleHighQualityScreenshot(true, 42);
  ASSERT_TRUE(hq.ok()) << hq.error().message();
  EXPECT_EQ((*hq)["media_type"], "image/jpeg");
  // The last recorded command belongs to this call. It shows that the full-page flag and the
  // quality reach the service unchanged when in range.
  EXPECT_EQ(fake.Commands().back()["params"], (Json{{"full_page", true}, {"quality", 42}}));

  // Listing, filters, and attaching to a finished session (resumed).
  auto all = ListOperatorSessions("all");
  // The fake's list is fixed: qm-1 is RUNNING and qm-0 is COMPLETED. So "all" gives 2 and "active"
  // gives 1.
  EXPECT_EQ(all["count"], 2);
  auto active = ListOperatorSessions("active");
  ASSERT_EQ(active["count"], 1);
  // Fields the service leaves out are returned as empty strings, so every listed session has the
  // same shape.
  EXPECT_EQ(active["sessions"][0], (Json{{"id", "qm-1"},
                                         {"status", "RUNNING"},
                                         {"url", ""},
                                         {"stream_url", ""},
                                         {"debug_url", ""},
                                         {"created_at", ""}}));
  EXPECT_EQ(ListOperatorSessions("closed")["sessions"][0]["id"], "qm-0");
  // Filters are matched with case: "Active" fits no session and gives an empty list, not an error.
  // Both "closed" and "completed" select the COMPLETED one.
  EXPECT_EQ(ListOperatorSessions("Active")["count"], 0);
  EXPECT_EQ(ListOperatorSessions("completed")["count"], 1);

  // The session is COMPLETED, so connecting resumes it first. The agent holds one session, so qm-1
  // gives way to it.
  auto connected = ConnectOperatorSession("qm-0");
  EXPECT_EQ(connected, (Json{{"success", true},
                             {"session_id", "qm-0"},
                             {"status", "connected"},
                             {"message", "Connected to existing session qm-0. Use computer tools to interact."}}));
  EXPECT_EQ(Find(fake.server(), "POST", "/api/sessions/qm-0/resume").size(), 1u);
  // The replaced session was released at the service.
  EXPECT_EQ(Find(fake.server(), "DELETE", "/api/sessions/qm-1").size(), 1u);
  EXPECT_EQ(getSession(cfg.id)->ID, "qm-0");

  // The slash and question mark must be escaped, or the id would turn into further path and a
  // query. The check reads raw_path because the escapes are visible only there.
  auto unknown = ConnectOperatorSession("a/b?c");
  EXPECT_EQ(unknown["success"], false);
  bool escaped = false;
  for (auto& r : fake.server().Requests()) escaped |= r.raw_path == "/api/sessions/a%2Fb%3Fc";
  EXPECT_TRUE(escaped);

  EXPECT_EQ(CloseOperatorSession("qm-0")["success"], true);
  EXPECT_EQ(Find(fake.server(), "DELETE", "/api/sessions/qm-0").size(), 1u);
  EXPECT_EQ(logs.Text().find("qm-secret"), std::string::npos);
}

// Numbers far outside any integer type, as a model may send them, reach the
// browser clamped: coordinates and scroll amounts to the pixel bound (a
// negated amount included), waits to [0, the cap], quality to 1..100.
TEST_F(RemoteProviders, OutOfRangeNumbersAreClamped) {
  testing::QuillmontFake fake(chrome_);
  auto cfg = testing::OperatorConfig("quillmont");
  cfg.section<operator_::OperatorConfig>()->quillmont = operator_::QuillmontProviderConfig{fake.url(), "qm-secret"};
  testing::ScopedConfig scope(cfg);
  ASSERT_TRUE(InitProvider(*cfg.section<operator_::OperatorConfig>()));
  auto made = CreateOperatorSession("about:blank", "", std::nullopt, "");
  ASSERT_EQ(made["success"], true) << made.dump();

  // The bound is applied to both signs, so a coordinate or scroll delta ends up between -big and
  // big.
  const int64_t big = kMaxPixels;
  struct Row {
    Json action;
    Json sent;
  };
  // Fractions are cut, so 7.9 becomes 7. Scrolling up or left negates the amount: left with -1e300
  // gives +big. INT64_MIN has no positive counterpart in 64 bits, and UINT64_MAX does not fit a
  // signed integer, so both must be clamped before any sign change. With no direction given, the
  // amount goes to delta_y with its own sign.
  const Row rows[] = {
      {{{"action", "mouse_move"}, {"coordinate", {1e300, -1e300}}},
       {{"type", "mouse_move"}, {"params", {{"x", big}, {"y", -big}}}}},
      {{{"action", "left_click_drag"}, {"start_coordinate", {-1e300, 5}}, {"coordinate", {7.9, 1e300}}},
       {{"type", "left_click_drag"}, {"params", {{"start_x", -big}, {"start_y", 5}, {"end_x", 7}, {"end_y", big}}}}},
      {{{"action", "scroll"}, {"coordinate", {1, 2}}, {"scroll_direction", "up"}, {"scroll_amount", 1e300}},
       {{"type", "scroll"}, {"params", {{"x", 1}, {"y", 2}, {"delta_x", 0}, {"delta_y", -big}}}}},
      {{{"action", "scroll"}, {"coordinate", {1, 2}}, {"scroll_direction", "left"}, {"scroll_amount", -1e300}},
       {{"type", "scroll"}, {"params", {{"x", 1}, {"y", 2}, {"delta_x", big}, {"delta_y", 0}}}}},
      {{{"action", "scroll"}, {"coordinate", {1, 2}}, {"scroll_amount", Json(INT64_MIN)}},
       {{"type", "scroll"}, {"params", {{"x", 1}, {"y", 2}, {"delta_x", 0}, {"delta_y", -big}}}}},
      {{{"action", "scroll"}, {"coordinate", {1, 2}}, {"scroll_direction", "up"}, {"scroll_amount", Json(UINT64_MAX)}},
       {{"type", "scroll"}, {"params", {{"x", 1}, {"y", 2}, {"delta_x", 0}, {"delta_y", -big}}}}},
  };
  for (const Row& r : rows) {
    // The browser may refuse a point that far off; what matters is what it was sent.
    (void)HandleComputerToolWithContext(Context::Background(), r.action);
    // Read anew for each row, so that the last entry is the command this row produced.
    auto cmds = fake.Commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), r.sent) << r.action.dump();
  }

  // A huge wait runs to the cap (cut here by the deadline); a hugely negative one is no wait.
  {
    // Still waiting when the deadline passes: a wait cut to nothing would
    // have returned its success first.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(400));
    auto w = HandleComputerToolWithContext(ctx, Json{{"action", "wait"}, {"duration", 1e300}});
    ASSERT_FALSE(w.ok()) << w->dump();
    // The deadline has to stay recognisable inside the returned error, so it is tested with Is and
    // not by its text.
    EXPECT_TRUE(w.error().Is(ErrDeadlineExceeded())) << w.error().message();
  }
  auto none = HandleComputerToolWithContext(Context::Background(), Json{{"action", "wait"}, {"duration", -1e300}});
  ASSERT_TRUE(none.ok()) << none.error().message();
  // The answer reports the wait actually used, 0, and not the number that was asked for.
  EXPECT_EQ((*none)["duration"], 0);

  // Calls the registered tool rather than its handler, so the raw JSON number passes through the
  // tool's own reading of arguments.
  RegisterOperatorSessionTools();
  auto hq = tools::GetTool("high_quality_screenshot");
  ASSERT_TRUE(hq.ok());
  for (auto [in, want] : {std::pair{1e300, 100}, std::pair{-1e300, 1}}) {
    Json out;
    Error e = (*hq)->Execute(Context::Background(), Json{{"full_page", true}, {"quality", in}}, out);
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(fake.Commands().back()["params"], (Json{{"full_page", true}, {"quality", want}})) << in;
    // The clamped quality is both sent to the service and reported to the caller: 1e300 becomes
    // 100 and -1e300 becomes 1.
    EXPECT_EQ(out["quality"], want);
  }
}

// An orderly stop of the server ends the sessions that no one could reach
// again after a restart (their provider cannot list them), and leaves those
// of a provider that lists its sessions for connect_operator_session.
TEST_F(RemoteProviders, OrderlyStopEndsOnlySessionsThatCannotBeFoundAgain) {
  FakeServer bb([&](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "POST" && r.path == "/v1/sessions") {
      // The reply has no connectUrl, so the provider builds one from the address it was given
      // below.
      json::SendJSON(w, 201, Json{{"id", "bb-9"}, {"status", "RUNNING"}, {"projectId", "proj"}});
    } else if (r.method == "PUT" && r.path.rfind("/v1/sessions/", 0) == 0) {
      http::WriteText(w, 200, "{}");
    } else {
      http::NotFound(w, r);
    }
  });
  testing::QuillmontFake qm(chrome_);
  auto cfg = testing::OperatorConfig("quillmont");
  cfg.section<operator_::OperatorConfig>()->quillmont = operator_::QuillmontProviderConfig{qm.url(), "qm-secret"};
  cfg.section<operator_::OperatorConfig>()->proxy = false;
  testing::ScopedConfig scope(cfg);

  // No DevTools link can be made to this one; the session is kept anyway.
  SetProviderForTesting(std::make_shared<BrowserbaseProvider>("bb-secret", "proj", bb.url(), "ws://127.0.0.1:1"));
  // Sessions belong to agents, so two agent ids allow two sessions side by side, each made while a
  // different provider was current.
  ASSERT_TRUE(CreateSessionWithData("agent-bb", "about:blank", false, "").ok());
  ASSERT_TRUE(InitProvider(*cfg.section<operator_::OperatorConfig>()));
  ASSERT_TRUE(CreateSessionWithData("agent-qm", "about:blank", false, "").ok());
  ASSERT_TRUE(getSession("agent-bb"));
  ASSERT_TRUE(getSession("agent-qm"));

  // Quillmont is the current provider by now. The Browserbase session must therefore be released
  // through the provider that made it, not through the current one.
  MakeOperatorCapability()->Stop();
  auto released = Find(bb, "PUT", "/v1/sessions/bb-9");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].body, R"({"status":"REQUEST_RELEASE","projectId":"proj"})");
  // A DELETE is how a Quillmont session is ended, so the absence of one shows that the service
  // still has it.
  for (const auto& r : qm.server().Requests()) EXPECT_NE(r.method, "DELETE") << r.path;
  // Both agents lose their local entry, whether or not the session was ended at its service.
  EXPECT_FALSE(getSession("agent-bb"));
  EXPECT_FALSE(getSession("agent-qm"));
}

// A service that refuses a key may say which key it refused: the key is
// masked in what the session tools answer and in the log, whatever the
// form of the reply.
TEST(ProviderErrors, AKeyEchoedByTheServiceIsMasked) {
  // One refusal as a service might send it: the provider to build, the key it is given, and the
  // status and body that echo that key.
  struct Case {
    const char* provider;
    const char* key;
    int status;
    std::string body;
  };
  // The replies cover a JSON error with a failure status, a failure reported under status 200, a
  // JSON message field and plain text, since masking must not depend on how the body is read.
  const Case cases[] = {
      {"quillmont", "qm-echoed-secret", 401, R"({"error":"invalid API key qm-echoed-secret"})"},
      {"quillmont", "qm-echoed-secret", 200, R"({"success":false,"error":"key qm-echoed-secret is suspended"})"},
      {"browserbase", "bb-echoed-secret", 403, R"({"message":"key bb-echoed-secret has no access to project p"})"},
      {"steel", "st-echoed-secret", 401, "Unauthorized: st-echoed-secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.status));
    // Answers every request alike, so session creation is refused at its first call.
    FakeServer fake([&](http::ResponseWriter& w, http::Request&) { http::WriteText(w, c.status, c.body); });
    auto cfg = testing::OperatorConfig(c.provider);
    testing::ScopedConfig scope(cfg);
    const std::string p = c.provider;
    if (p == "quillmont") {
      SetProviderForTesting(std::make_shared<QuillmontProvider>(c.key, fake.url()));
    } else if (p == "browserbase") {
      SetProviderForTesting(std::make_shared<BrowserbaseProvider>(c.key, "p", fake.url(), "ws://127.0.0.1:1"));
    } else {
      SetProviderForTesting(std::make_shared<SteelProvider>(c.key, fake.url()));
    }
    testing::LogCapture logs;
    auto made = CreateOperatorSession("about:blank", "", false, "");
    EXPECT_EQ(made["success"], false) << made.dump();
    EXPECT_EQ(made.dump().find(c.key), std::string::npos) << made.dump();
    // The mask itself has to appear. Without this check, an answer that dropped the service's
    // message altogether would pass too.
    EXPECT_NE(made.dump().find("***"), std::string::npos) << made.dump();
    EXPECT_EQ(logs.Text().find(c.key), std::string::npos) << logs.Text();
    // The provider holds the address of this round's fake, which ends with the loop body, so it is
    // taken out of the shared slot first.
    SetProviderForTesting(nullptr);
  }
}

}  // namespace
}  // namespace tolvex::operator_
