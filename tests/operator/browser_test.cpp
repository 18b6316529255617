// Computer-use actions and sessions against a real headless Chromium through
// the DevTools-endpoint provider.
#include <gtest/gtest.h>

#include "operator/cdp.h"
#include "operator/cdp_client.h"
#include "operator/computer.h"
#include "operator/operator.h"
#include "operator/section/section.h"
#include "operator/tools.h"
#include "platform/ids.h"
#include "test_env.h"

namespace tolvex::operator_ {
namespace {

using testing::Json;

// Records input events into window.rec (and the title).
const char* kRecorder = R"(<script>
window.rec=[];function L(s){rec.push(s);document.title=rec.join('|')}
function mods(e){return (e.ctrlKey?'C':'')+(e.shiftKey?'S':'')+(e.altKey?'A':'')+(e.metaKey?'M':'')}
addEventListener('mousedown',e=>L('down:'+e.button+':'+e.detail+':'+e.clientX+','+e.clientY),true);
addEventListener('mouseup',e=>L('up:'+e.button+':'+e.clientX+','+e.clientY),true);
addEventListener('click',e=>L('click:'+e.detail),true);
addEventListener('dblclick',e=>L('dblclick'),true);
addEventListener('contextmenu',e=>{L('contextmenu');e.preventDefault()},true);
addEventListener('mousemove',e=>{if(e.buttons)L('drag:'+e.buttons+':'+e.clientX+','+e.clientY)},true);
addEventListener('keydown',e=>L('key:'+e.key+':'+e.code+':'+e.keyCode+':'+mods(e)),true);
window.ready=true;
</script>)";

// Fixture that gives each test its own config and agent id while the browser process comes from
// SharedChromium. Checks run in a loop through the page: an action goes out through Act or Do, the
// recorder script writes the DOM events it causes into window.rec, and Rec reads that list back
// with testing::Eval.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = testing::OperatorConfig("cdp");
    // The added slash makes these tests run with an endpoint URL that ends in one; BrowserGone
    // below passes the URL without it.
    cfg.section<operator_::OperatorConfig>()->cdp =
        operator_::CDPProviderConfig{testing::SharedChromium().http_url() + "/"};
    agent_ = cfg.id;
    scope_ = std::make_unique<testing::ScopedConfig>(cfg);
    ASSERT_TRUE(InitProvider(*cfg.section<operator_::OperatorConfig>()));
  }
  void TearDown() override { scope_.reset(); }

  // Opens a session on about:blank and loads the page.
  std::string Open(const std::string& body) {
    // The ASSERT macros need a function returning void, so a failed creation is reported with
    // EXPECT and shown to the caller as an empty id.
    auto made = CreateSessionWithData(agent_, "about:blank", false, "");
    EXPECT_TRUE(made.ok()) << made.error().message();
    if (!made.ok()) return "";
    Load(body);
    return made->id;
  }
  // A failed ASSERT here only returns from Load, not from the test that called it. A test that
  // must stop then has to wrap the call in ASSERT_NO_FATAL_FAILURE, as LostLinkReconnectsOnce
  // does.
  void Load(const std::string& body) {
    SessionPtr s = getSession(agent_);
    ASSERT_TRUE(s);
    // The recorder goes in front of the body so that L() and the listeners exist before any markup
    // that uses them.
    auto nav = ExecuteCDPCommand(Context::Background(), *s, "navigate",
                                 Json{{"url", testing::DataURL(std::string(kRecorder) + body)}});
    ASSERT_TRUE(nav.ok()) << nav.error().message();
    // The recorder sets window.ready as its last statement, so once this reads true the listeners
    // are in place and no later input is missed.
    ASSERT_TRUE(testing::WaitFor([&] { return testing::Eval(agent_, "window.ready===true") == true; }));
  }
  // Hands back the raw result for tests that expect an error or read the reply; Do is the variant
  // that requires success.
  Result<Json> Act(Json action) { return HandleComputerToolWithContext(Context::Background(), action); }
  void Do(Json action) {
    auto r = Act(action);
    ASSERT_TRUE(r.ok()) << action.dump() << ": " << r.error().message();
  }
  std::vector<std::string> Rec() {
    // Anything but an array, for instance when the current page has no recorder, gives an empty
    // list instead of an exception.
    Json j = testing::Eval(agent_, "window.rec");
    std::vector<std::string> out;
    if (j.is_array())
      for (auto& v : j) out.push_back(v.get<std::string>());
    return out;
  }
  // Matches a whole entry, not a prefix, and ignores its position. The list grows for as long as
  // the page lives, so an entry left by an earlier action would match too.
  bool Has(const std::string& entry) {
    auto r = Rec();
    return std::find(r.begin(), r.end(), entry) != r.end();
  }
  // Joins the entries for failure messages, so that a missed match shows what did arrive.
  std::string RecText() {
    std::string s;
    for (auto& e : Rec()) s += e + " ";
    return s;
  }

  std::string agent_;
  std::unique_ptr<testing::ScopedConfig> scope_;
};

// Nothing clears window.rec between the steps, so each click uses its own point to keep its
// entries apart from earlier ones.
TEST_F(BrowserTest, Clicks) {
  Open("<div style='height:2000px'></div>");
  Do({{"action", "left_click"}, {"coordinate", {50, 60}}});
  EXPECT_TRUE(Has("down:0:1:50,60")) << RecText();
  EXPECT_TRUE(Has("up:0:50,60"));
  EXPECT_TRUE(Has("click:1"));
  Do({{"action", "double_click"}, {"coordinate", {70, 80}}});
  // The third field is the event's detail, the running click count: the second press of a double
  // click carries 2, and the third press of a triple click carries 3.
  EXPECT_TRUE(Has("down:0:2:70,80")) << RecText();
  EXPECT_TRUE(Has("dblclick"));
  Do({{"action", "triple_click"}, {"coordinate", {90, 100}}});
  EXPECT_TRUE(Has("down:0:3:90,100")) << RecText();
  EXPECT_TRUE(Has("click:3"));
  Do({{"action", "right_click"}, {"coordinate", {5, 6}}});
  // DOM button 2 is the right one. The recorder cancels contextmenu after logging it, so no menu
  // opens to swallow the clicks that follow.
  EXPECT_TRUE(Has("down:2:1:5,6")) << RecText();
  EXPECT_TRUE(Has("contextmenu"));
  // A text first coordinate reads as 0.
  Do({{"action", "click"}, {"coordinate", {"x", 20}}});
  EXPECT_TRUE(Has("down:0:1:0,20")) << RecText();

  // Three numbers are refused rather than cut to two, and the message names the action that was
  // asked for.
  auto bad = Act({{"action", "left_click"}, {"coordinate", {1, 2, 3}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid coordinate parameter for left_click");
  EXPECT_EQ(Act({{"action", "left_mouse_down"}}).error().message(), "invalid coordinate parameter for left_mouse_down");
  EXPECT_EQ(Act({{"action", "zoom"}}).error().message(), "unsupported computer tool action: zoom");
  EXPECT_EQ(Act({{"text", "x"}}).error().message(), "missing action parameter");
  // The last click landed at 0,20, yet the reply is 0,0: the action does not report where earlier
  // actions left the pointer.
  auto cursor = Act({{"action", "cursor_position"}});
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(*cursor, (Json{{"success", true}, {"x", 0}, {"y", 0}}));
}

TEST_F(BrowserTest, DragHoldsTheButtonToTheEndPoint) {
  Open("");
  Do({{"action", "left_click_drag"}, {"start_coordinate", {10, 10}}, {"coordinate", {110, 60}}});
  auto rec = Rec();
  ASSERT_FALSE(rec.empty());
  // The press comes first because the recorder logs mousemove only while a button is down, so a
  // move to the start point before the press leaves no entry.
  EXPECT_EQ(rec.front(), "down:0:1:10,10") << RecText();
  // The drag moves in ten equal steps, as CommandsSendTheDevToolsCalls counts them, so the fifth
  // gives x = 10 + 100 * 5 / 10 = 60 and y = 10 + 50 * 5 / 10 = 35. The 1 after "drag" is the mask
  // of held buttons, here the left one.
  EXPECT_TRUE(Has("drag:1:60,35")) << RecText();   // halfway, button held
  EXPECT_TRUE(Has("drag:1:110,60")) << RecText();  // last move at the end point
  EXPECT_TRUE(Has("up:0:110,60")) << RecText();
  EXPECT_EQ(Act({{"action", "left_click_drag"}, {"coordinate", {1, 2}}}).error().message(),
            "invalid start_coordinate or coordinate parameter for left_click_drag");
}

TEST_F(BrowserTest, TypeAndKeys) {
  // The submit handler records the value and returns false, which keeps the browser on this page;
  // a real submit would load a new one and lose window.rec.
  Open(
      "<form onsubmit=\"L('submit:'+document.getElementById('i').value);return false\">"
      "<input id=i style='position:absolute;left:0;top:0;width:400px;height:40px'></form>");
  // Nothing has focused the input yet. The point 20,20 lies inside its 400 by 40 box, so the text
  // can only arrive if the coordinate gives it the focus first.
  Do({{"action", "type"}, {"text", "hello"}, {"coordinate", {20, 20}}});
  EXPECT_EQ(testing::Eval(agent_, "document.getElementById('i').value"), "hello");

  // Space and the arrow keys, in the spellings models write, really arrive.
  Do({{"action", "key"}, {"text", "space"}});
  Do({{"action", "key"}, {"text", "left"}});
  Do({{"action", "key"}, {"text", "Left"}});
  Do({{"action", "type"}, {"text", "X"}});
  // After "hello" and a space the caret stands at 6; two steps left put it at 4, so X lands
  // between "hell" and "o ".
  EXPECT_EQ(testing::Eval(agent_, "document.getElementById('i').value"), "hellXo ");
  // The entry ends in a colon because the modifier field is empty when no modifier is held.
  EXPECT_TRUE(Has("key: :Space:32:")) << RecText();
  EXPECT_TRUE(Has("key:ArrowLeft:ArrowLeft:37:")) << RecText();
  Do({{"action", "key"}, {"text", "up"}});
  Do({{"action", "key"}, {"text", "ArrowDown"}});
  EXPECT_TRUE(Has("key:ArrowUp:ArrowUp:38:")) << RecText();
  EXPECT_TRUE(Has("key:ArrowDown:ArrowDown:40:")) << RecText();

  // A combination: select all and overwrite.
  Do({{"action", "key"}, {"text", "ctrl+a"}});
  // The final C is the recorder's mark for Ctrl, read from the event itself, so the modifier
  // travels with the A key.
  EXPECT_TRUE(Has("key:a:KeyA:65:C")) << RecText();
  Do({{"action", "type"}, {"text", "new"}});
  // Without a coordinate the text goes to the element that has the focus, and it replaces the
  // "hellXo " that ctrl+a selected.
  EXPECT_EQ(testing::Eval(agent_, "document.getElementById('i').value"), "new");
  Do({{"action", "key"}, {"text", "shift+Home"}});
  EXPECT_TRUE(Has("key:Home:Home:36:S")) << RecText();

  // Enter submits the form.
  Do({{"action", "key"}, {"text", "Return"}});
  // shift+Home has left the text selected, but a selection does not change the value, so the form
  // still submits "new".
  EXPECT_TRUE(Has("submit:new")) << RecText();

  EXPECT_EQ(Act({{"action", "key"}}).error().message(), "missing key parameter");
  EXPECT_EQ(Act({{"action", "type"}}).error().message(), "missing text parameter for type");
  // hold_key reads its key from "key", whereas the key action reads it from "text"; the wrong
  // field counts as missing.
  EXPECT_EQ(Act({{"action", "hold_key"}, {"text", "shift"}}).error().message(), "missing key parameter for hold_key");
  Do({{"action", "hold_key"}, {"key", "shift"}});
  // The key code is 0 because hold_key sends no windowsVirtualKeyCode, as the unit test of the
  // commands shows. S means that Shift is already active in its own keydown.
  EXPECT_TRUE(Has("key:Shift:ShiftLeft:0:S")) << RecText();
}

TEST_F(BrowserTest, ScrollMovesThePage) {
  // The page is larger than the window in both directions, so neither scroll is stopped early by
  // an edge.
  Open("<div style='height:5000px;width:5000px'></div>");
  Do({{"action", "scroll"}, {"coordinate", {100, 100}}, {"scroll_direction", "down"}, {"scroll_amount", 300}});
  // The browser may apply a scroll after the call has returned, so the position is polled rather
  // than read once.
  EXPECT_TRUE(testing::WaitFor([&] { return testing::Eval(agent_, "window.scrollY").get<double>() >= 300; }));
  Do({{"action", "scroll"}, {"coordinate", {100, 100}}, {"scroll_direction", "right"}, {"scroll_amount", 200}});
  EXPECT_TRUE(testing::WaitFor([&] { return testing::Eval(agent_, "window.scrollX").get<double>() >= 200; }));
  // No coordinate is given here, so scroll has to work without one. Going up by the same 300 must
  // end at exactly 0.
  Do({{"action", "scroll"}, {"scroll_direction", "up"}, {"scroll_amount", 300}});
  EXPECT_TRUE(testing::WaitFor([&] { return testing::Eval(agent_, "window.scrollY").get<double>() == 0; }));
}

TEST_F(BrowserTest, NavigateErrorPage) {
  Open("");
  SessionPtr s = getSession(agent_);
  // Chromium blocks port 1 itself, so this load fails the same way on any machine, with no server
  // and no network needed.
  auto r = ExecuteCDPCommand(Context::Background(), *s, "navigate", Json{{"url", "http://127.0.0.1:1/"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "CDP navigate failed: navigation error: net::ERR_UNSAFE_PORT");
  // The session stays usable after a failed navigation, and the reply gives the URL with its
  // fragment.
  auto ok = ExecuteCDPCommand(Context::Background(), *s, "navigate", Json{{"url", "about:blank#x"}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["url"], "about:blank#x");
}

// Width and height of a PNG or a baseline/progressive JPEG.
std::pair<int, int> ImageSize(const std::string& b) {
  // A PNG has an 8-byte signature, then the header chunk's length and type, 4 bytes each. Width
  // therefore starts at byte 16 and height at byte 20, both big-endian, and the size check keeps
  // reads up to byte 23 in range.
  if (b.size() > 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
    // Plain char may be signed, so without the casts a byte of 0x80 or more would turn negative
    // and spoil the other bits.
    auto be = [&](size_t i) {
      return (static_cast<unsigned char>(b[i]) << 24) | (static_cast<unsigned char>(b[i + 1]) << 16) |
             (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    };
    return {be(16), be(20)};
  }
  // Walks the JPEG segments, starting after the 2-byte start marker. The bound keeps the farthest
  // read, i + 8, inside the data.
  for (size_t i = 2; i + 9 < b.size();) {
    // Each segment must begin with 0xFF; anything else means the walk has lost its place, and 0 by
    // 0 fails the callers' size checks.
    if (static_cast<unsigned char>(b[i]) != 0xFF) return {0, 0};
    unsigned char m = static_cast<unsigned char>(b[i + 1]);
    int len = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    // These two markers open the baseline and progressive frame headers. After marker and length
    // comes one precision byte, then height at offset 5 and width at offset 7, so the order is
    // swapped for the returned pair.
    if (m == 0xC0 || m == 0xC2) {
      int h = (static_cast<unsigned char>(b[i + 5]) << 8) | static_cast<unsigned char>(b[i + 6]);
      int w = (static_cast<unsigned char>(b[i + 7]) << 8) | static_cast<unsigned char>(b[i + 8]);
      return {w, h};
    }
    // The length counts its own two bytes but not the marker's: a segment at 2 with length 16 is
    // followed by one at 20.
    i += 2 + len;
  }
  return {0, 0};
}

TEST_F(BrowserTest, Screenshots) {
  Open("<div style='height:3000px;background:linear-gradient(red,blue)'></div>");
  auto shot = Act({{"action", "screenshot"}});
  ASSERT_TRUE(shot.ok()) << shot.error().message();
  EXPECT_EQ((*shot)["type"], "image");
  EXPECT_EQ((*shot)["source"]["type"], "base64");
  EXPECT_EQ((*shot)["source"]["media_type"], "image/png");
  std::string png;
  ASSERT_TRUE(ids::Base64Decode((*shot)["source"]["data"].get<std::string>(), &png));
  auto [w, h] = ImageSize(png);
  // The page is 3000 pixels high, so a height of at most 768 also shows that the plain screenshot
  // stops at the viewport.
  EXPECT_EQ(w, 1024);
  EXPECT_GT(h, 500);
  EXPECT_LE(h, 768);

  // Both shots show the same page, so the size comparison below can only come from the quality
  // value reaching the encoder.
  auto low = HandleHighQualityScreenshot(true, 20);
  auto high = HandleHighQualityScreenshot(true, 95);
  ASSERT_TRUE(low.ok()) << low.error().message();
  ASSERT_TRUE(high.ok());
  EXPECT_EQ((*low)["media_type"], "image/jpeg");
  EXPECT_EQ((*low)["type"], "high_quality_screenshot");
  EXPECT_EQ((*low)["message"], "High quality screenshot captured (full_page=true, quality=20)");
  std::string lo, hi;
  ASSERT_TRUE(ids::Base64Decode((*low)["image"].get<std::string>(), &lo));
  ASSERT_TRUE(ids::Base64Decode((*high)["image"].get<std::string>(), &hi));
  // FF D8 is the JPEG start marker, which checks the bytes themselves and not only the stated
  // media type.
  EXPECT_EQ(lo.substr(0, 2), "\xFF\xD8");
  EXPECT_LT(lo.size(), hi.size());
  EXPECT_GE(ImageSize(lo).second, 3000);  // the whole page, not the viewport
  // Quality 100 switches the full-page shot from JPEG to PNG.
  auto lossless = HandleHighQualityScreenshot(true, 100);
  ASSERT_TRUE(lossless.ok());
  EXPECT_EQ((*lossless)["media_type"], "image/png");
  // A viewport shot is PNG even at quality 30; the quality only matters for the full page.
  auto viewport = HandleHighQualityScreenshot(false, 30);
  ASSERT_TRUE(viewport.ok());
  EXPECT_EQ((*viewport)["media_type"], "image/png");
}

TEST_F(BrowserTest, WaitIsCutShortByCancellation) {
  Open("");
  // The fraction is cut off, not rounded: 250.7 gives 250, where rounding would give 251.
  auto r = Act({{"action", "wait"}, {"duration", 250.7}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Json{{"success", true}, {"duration", 250}, {"message", "Waited for 250ms"}}));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The wait blocks this thread, so the cancellation must come from another one.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  // An hour asked for: the wait ends with the cancellation instead.
  auto w = HandleComputerToolWithContext(ctx, Json{{"action", "wait"}, {"duration", 3600000}});
  // Join before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  t.join();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "context canceled");
}

TEST_F(BrowserTest, SessionsAreReplacedAndClosedAtTheBrowser) {
  auto& chrome = testing::SharedChromium();
  // Asks the browser for its open pages instead of trusting the operator's own state. This works
  // because a session's id is also its target id, which is checked below.
  auto has_tab = [&](const std::string& id) {
    for (auto& p : chrome.Pages())
      if (json::GetString(p, "id") == id) return true;
    return false;
  };
  testing::LogCapture logs;
  auto first = CreateOperatorSession(testing::DataURL("<title>one</title>"), "", false, "");
  ASSERT_EQ(first["success"], true) << first.dump();
  std::string id1 = first["session_id"];
  // An empty name is replaced by one built from the start URL.
  EXPECT_EQ(first["name"], "Session for " + testing::DataURL("<title>one</title>"));
  EXPECT_EQ(first["target_id"], id1);
  EXPECT_EQ(first["status"], "active");
  EXPECT_TRUE(has_tab(id1));
  EXPECT_TRUE(logs.Contains("✅ CDP navigation to"));

  Json st = GetStatus();
  EXPECT_EQ(st["active_session"]["id"], id1);
  EXPECT_EQ(st["active_session"]["has_cdp"], true);
  EXPECT_EQ(st["active_session"]["cdp_connected"], true);
  EXPECT_EQ(st["provider_name"], "cdp");

  auto second = CreateOperatorSession("about:blank", "two", false, "");
  ASSERT_EQ(second["success"], true);
  std::string id2 = second["session_id"];
  // The replaced session's tab is gone, its link closed.
  EXPECT_TRUE(testing::WaitFor([&] { return !has_tab(id1); })) << id1;
  // Replacing the first session must not take the new tab down with it.
  EXPECT_TRUE(has_tab(id2));

  // The id of the replaced session no longer counts, and asking to close it must leave the current
  // session alone.
  auto wrong = CloseOperatorSession(id1);
  EXPECT_EQ(wrong, (Json{{"success", false}, {"error", "Session " + id1 + " not found"}}));
  EXPECT_TRUE(has_tab(id2));
  auto closed = CloseOperatorSession(id2);
  EXPECT_EQ(closed, (Json{{"success", true}, {"message", "Session " + id2 + " has been closed"}}));
  EXPECT_TRUE(testing::WaitFor([&] { return !has_tab(id2); }));
  // With no session the field is left out altogether.
  EXPECT_FALSE(GetStatus().contains("active_session"));
  EXPECT_EQ(Act({{"action", "screenshot"}}).error().message(),
            "no operator session found - use create_operator_session tool first");

  // A provider that cannot list reports the failure as a failure.
  auto list = ListOperatorSessions("all");
  EXPECT_EQ(list, (Json{{"success", false},
                        {"error", "Could not list sessions: provider cdp does not support session listing"}}));
}

TEST_F(BrowserTest, LostLinkReconnectsOnce) {
  // A set-up that could not reach the browser fails here, before the link
  // is used.
  std::string id;
  ASSERT_NO_FATAL_FAILURE(id = Open(""));
  ASSERT_FALSE(id.empty());
  SessionPtr s = getSession(agent_);
  ASSERT_TRUE(s) << "no session after its creation";
  // Holding the shared pointer lets the test close the client from outside, without the session
  // being told.
  std::shared_ptr<CDPClient> link = s->GetCDPContext();
  ASSERT_TRUE(link) << "the session has no DevTools link";
  // The link dies under the session (as when the socket drops).
  link->Close();
  testing::LogCapture logs;
  Do({{"action", "left_click"}, {"coordinate", {3, 4}}});
  EXPECT_TRUE(logs.Contains("attempting reconnect")) << logs.Text();
  EXPECT_TRUE(logs.Contains("✅ CDP reconnected to session"));
  // The session object fetched before the loss is connected again, so the reconnect updates it in
  // place.
  EXPECT_TRUE(s->IsConnectedCDP());
  // The recorder was loaded before the link died, so finding the click in its list shows that the
  // new link leads to the same page.
  EXPECT_TRUE(Has("down:0:1:3,4")) << RecText();
}

TEST(BrowserGone, ClosedBrowserFailsWithAClearError) {
  // Runs its own browser because the test kills it; killing the shared one would break the other
  // tests.
  testing::Chromium chrome;
  auto cfg = testing::OperatorConfig("cdp");
  cfg.section<operator_::OperatorConfig>()->cdp = operator_::CDPProviderConfig{chrome.http_url()};
  testing::ScopedConfig scope(cfg);
  ASSERT_TRUE(InitProvider(*cfg.section<operator_::OperatorConfig>()));
  auto made = CreateSessionWithData(cfg.id, "about:blank", false, "");
  ASSERT_TRUE(made.ok()) << made.error().message();
  // One action that works first shows the link was good, so the failure below comes from the kill.
  ASSERT_TRUE(HandleComputerToolWithContext(Context::Background(), Json{{"action", "screenshot"}}).ok());
  chrome.Kill();
  auto r = HandleComputerToolWithContext(Context::Background(), Json{{"action", "left_click"}, {"coordinate", {1, 1}}});
  ASSERT_FALSE(r.ok());
  // Finding the text at position 0 makes this a starts-with check, as the rest of the message
  // depends on how the reconnect failed.
  EXPECT_EQ(
      r.error().message().rfind("failed to execute browser command: CDP connection lost and reconnect failed: ", 0), 0u)
      << r.error().message();
  // The failed release is reported to the caller.
  auto closed = CloseOperatorSession(made->id);
  EXPECT_EQ(closed["success"], false);
  EXPECT_NE(closed["error"].get<std::string>().find("could not release"), std::string::npos) << closed.dump();
  // The session is dropped locally even though the browser could not release it, so a dead browser
  // does not leave it behind.
  EXPECT_FALSE(getSession(cfg.id));
}

}  // namespace
}  // namespace tolvex::operator_
