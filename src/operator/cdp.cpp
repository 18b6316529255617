/*
 * Connects a browser session to its DevTools endpoint over a WebSocket and turns named commands
 * into protocol calls. ConnectCDP dials, proves that the browser answers, and leaves the client on
 * the session; ExecuteCDPCommand needs that client and fails without it. It looks the command up
 * in a table and runs its handler, which reads loosely typed JSON parameters and sends its
 * protocol calls one after another, stopping at the first that fails. Failed calls come back as
 * errors under the handler's own prefix.
 */
#include "operator/cdp.h"

#include <nlohmann/json.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/core.h>

#include <atomic>
#include <future>
#include <thread>

#include "operator/cdp_client.h"
#include "operator/key_mapping.h"
#include "platform/log.h"

namespace tolvex::operator_ {

namespace {

using json::Json;

// Read at each ConnectCDP; atomic so that it can be set while another thread connects.
std::atomic<int64_t> g_connect_timeout_ms{10000};

// A missing or non-numeric value reads as 0, so a click without coordinates goes to (0, 0).
double Num(const Json& p, const char* key) {
  const Json* v = json::Find(p, key);
  if (!v || !v->is_number()) return 0;
  return v->get<double>();
}

// Missing and non-string values both read as empty, which the handlers treat as not given.
std::string Text(const Json& p, const char* key) {
  const Json* v = json::Find(p, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Json Mouse(const char* type, double x, double y) { return Json{{"type", type}, {"x", x}, {"y", y}}; }

Result<Json> Ok() { return Json{{"success", true}}; }

// The client's failure under the handler's prefix.
Error Fail(const char* prefix, const Error& cause) { return Error::Wrap(prefix, cause); }

using Handler = Result<Json> (*)(CDPClient&, const Json&);

// Moves the pointer to the point first, then sends one press and one release. A double or triple
// click is a single pair as well; only clickCount (2 or 3) tells the browser about it.
Result<Json> Click(CDPClient& c, const Json& p, const char* button, int count) {
  double x = Num(p, "x"), y = Num(p, "y");
  Json press = Mouse("mousePressed", x, y);
  press["button"] = button;
  press["clickCount"] = count;
  // Copied after button and clickCount are set, so that the release matches the press.
  Json release = press;
  release["type"] = "mouseReleased";
  Json move = Mouse("mouseMoved", x, y);
  for (const Json* ev : {&move, &press, &release}) {
    auto r = c.Call("Input.dispatchMouseEvent", *ev);
    if (!r.ok()) return Fail("CDP click failed", r.error());
  }
  return Ok();
}

Result<Json> LeftClick(CDPClient& c, const Json& p) { return Click(c, p, "left", 1); }
Result<Json> RightClick(CDPClient& c, const Json& p) { return Click(c, p, "right", 1); }
Result<Json> MiddleClick(CDPClient& c, const Json& p) { return Click(c, p, "middle", 1); }
Result<Json> DoubleClick(CDPClient& c, const Json& p) { return Click(c, p, "left", 2); }
Result<Json> TripleClick(CDPClient& c, const Json& p) { return Click(c, p, "left", 3); }

Result<Json> MouseMove(CDPClient& c, const Json& p) {
  auto r = c.Call("Input.dispatchMouseEvent", Mouse("mouseMoved", Num(p, "x"), Num(p, "y")));
  if (!r.ok()) return Fail("CDP mouse move failed", r.error());
  return Ok();
}

Result<Json> MouseButton(CDPClient& c, const Json& p, const char* type, const char* prefix) {
  Json ev = Mouse(type, Num(p, "x"), Num(p, "y"));
  // Any value other than "right", a missing one included, becomes the left button.
  ev["button"] = Text(p, "button") == "right" ? "right" : "left";
  ev["clickCount"] = 1;
  auto r = c.Call("Input.dispatchMouseEvent", ev);
  if (!r.ok()) return Fail(prefix, r.error());
  return Ok();
}
Result<Json> MouseDown(CDPClient& c, const Json& p) {
  return MouseButton(c, p, "mousePressed", "CDP mouse down failed");
}
Result<Json> MouseUp(CDPClient& c, const Json& p) { return MouseButton(c, p, "mouseReleased", "CDP mouse up failed"); }

// Sends the whole gesture as separate events: move to the start, press, ten moves, release at the
// end point.
Result<Json> Drag(CDPClient& c, const Json& p) {
  double sx = Num(p, "start_x"), sy = Num(p, "start_y"), ex = Num(p, "end_x"), ey = Num(p, "end_y");
  std::vector<Json> evs;
  evs.push_back(Mouse("mouseMoved", sx, sy));
  Json press = Mouse("mousePressed", sx, sy);
  press["button"] = "left";
  press["clickCount"] = 1;
  evs.push_back(press);
  for (int i = 1; i <= 10; ++i) {
    // Evenly spaced steps: from x 100 to 200 the moves go to 110, 120 and so on up to 200, so the
    // last one is at the end point before the release. They name the left button to show that it
    // is held.
    Json mv = Mouse("mouseMoved", sx + (ex - sx) * i / 10, sy + (ey - sy) * i / 10);
    mv["button"] = "left";
    evs.push_back(mv);
  }
  Json release = Mouse("mouseReleased", ex, ey);
  release["button"] = "left";
  release["clickCount"] = 1;
  evs.push_back(release);
  for (const auto& ev : evs) {
    auto r = c.Call("Input.dispatchMouseEvent", ev);
    if (!r.ok()) return Fail("CDP drag failed", r.error());
  }
  return Ok();
}

Result<Json> Type(CDPClient& c, const Json& p) {
  std::string text = Text(p, "text");
  // Nothing to type counts as success, without a call to the browser.
  if (text.empty()) return Ok();
  // Inserts the text as a whole, without key events for the single characters; Key is the way to
  // send those.
  auto r = c.Call("Input.insertText", Json{{"text", text}});
  if (!r.ok()) return Fail("CDP type failed", r.error());
  return Ok();
}

Result<Json> Key(CDPClient& c, const Json& p) {
  std::string key = Text(p, "key");
  if (key.empty()) return Error::New("empty key parameter");
  KeyCombo kc = ParseKeyCombo(key);
  Json down = {{"type", "keyDown"},
               {"key", kc.key.Key},
               {"code", kc.key.Code},
               {"windowsVirtualKeyCode", kc.key.WindowsVirtualKeyCode},
               {"nativeVirtualKeyCode", kc.key.WindowsVirtualKeyCode}};
  if (kc.modifiers) down["modifiers"] = kc.modifiers;
  // Copied before text is added, because only the keyDown event carries the character to enter.
  // The modifiers are already set and go into both.
  Json up = down;
  up["type"] = "keyUp";
  if (!kc.key.Text.empty()) down["text"] = kc.key.Text;
  for (const Json* ev : {&down, &up}) {
    auto r = c.Call("Input.dispatchKeyEvent", *ev);
    if (!r.ok()) return Fail("CDP key failed", r.error());
  }
  return Ok();
}

// The key stays down only for as long as the optional click takes. With any other action, or none,
// it is pressed and released at once.
Result<Json> HoldKey(CDPClient& c, const Json& p) {
  std::string key = Text(p, "key");
  if (key.empty()) return Error::New("empty key parameter for hold_key");
  KeyCombo kc = ParseKeyCombo(key);
  // Mouse events carry their own modifier bits, so a held modifier key must also be named in the
  // click. With Shift, kModShift goes into the keyDown, the press and the release. For other keys
  // the bit stays 0 and is left out.
  int bit = 0;
  if (kc.key.Key == "Alt")
    bit = kModAlt;
  else if (kc.key.Key == "Control")
    bit = kModControl;
  else if (kc.key.Key == "Meta")
    bit = kModMeta;
  else if (kc.key.Key == "Shift")
    bit = kModShift;
  Json down = {{"type", "keyDown"}, {"key", kc.key.Key}, {"code", kc.key.Code}};
  if (bit) down["modifiers"] = bit;
  // No modifier bits here: once this event is handled, the key is no longer held.
  Json up = {{"type", "keyUp"}, {"key", kc.key.Key}, {"code", kc.key.Code}};
  auto r = c.Call("Input.dispatchKeyEvent", down);
  if (!r.ok()) return Fail("CDP hold_key failed", r.error());
  std::string action = Text(p, "action");
  if (action == "click" || action == "left_click") {
    Json press = Mouse("mousePressed", Num(p, "x"), Num(p, "y"));
    press["button"] = "left";
    press["clickCount"] = 1;
    if (bit) press["modifiers"] = bit;
    Json release = press;
    release["type"] = "mouseReleased";
    release.erase("clickCount");
    for (const Json* ev : {&press, &release}) {
      auto m = c.Call("Input.dispatchMouseEvent", *ev);
      if (!m.ok()) return Fail("CDP hold_key failed", m.error());
    }
  }
  r = c.Call("Input.dispatchKeyEvent", up);
  if (!r.ok()) return Fail("CDP hold_key failed", r.error());
  return Ok();
}

Result<Json> Scroll(CDPClient& c, const Json& p) {
  Json ev = Mouse("mouseWheel", Num(p, "x"), Num(p, "y"));
  ev["deltaX"] = Num(p, "delta_x");
  ev["deltaY"] = Num(p, "delta_y");
  auto r = c.Call("Input.dispatchMouseEvent", ev);
  if (!r.ok()) return Fail("CDP scroll failed", r.error());
  return Ok();
}

Result<Json> Navigate(CDPClient& c, const Json& p) {
  std::string url = Text(p, "url");
  if (url.empty()) return Error::New("empty URL for navigate");
  auto r = c.Call("Page.navigate", Json{{"url", url}});
  if (!r.ok()) return Fail("CDP navigate failed", r.error());
  // Page.navigate can succeed as a call although the navigation failed; the reason is then in
  // errorText. The handler does not wait for the page to finish loading.
  if (std::string et = json::GetString(*r, "errorText"); !et.empty()) {
    return Fail("CDP navigate failed", Error::New("navigation error: " + et));
  }
  return Json{{"success", true}, {"url", url}};
}

// A viewport capture is a PNG. A full-page capture is a JPEG with quality 80 unless an integer
// quality is given, and exactly 100 switches it to PNG. The format in the reply is the one that
// was asked for from the browser.
Result<Json> Screenshot(CDPClient& c, const Json& p) {
  bool full = false;
  if (const Json* f = json::Find(p, "full_page"); f && f->is_boolean()) full = f->get<bool>();
  Json params;
  std::string format = "png";
  if (!full) {
    params = {{"format", "png"}, {"fromSurface", true}};
  } else {
    int64_t q = 80;
    if (const Json* qv = json::Find(p, "quality"); qv && qv->is_number_integer()) q = qv->get<int64_t>();
    if (q != 100) format = "jpeg";
    params = {{"format", format}, {"quality", q}, {"fromSurface", true}, {"captureBeyondViewport", true}};
    // Without a clip the browser captures only the viewport: clip to the
    // whole document so the capture is of the full page.
    auto m = c.Call("Page.getLayoutMetrics", Json::object());
    if (!m.ok()) return Fail("CDP screenshot failed", m.error());
    // The size in CSS pixels is preferred, and contentSize is the fallback for browsers that do
    // not report it.
    const Json* size = json::Find(*m, "cssContentSize");
    if (!size) size = json::Find(*m, "contentSize");
    if (size && size->is_object()) {
      double w = json::GetNumber(*size, "width"), h = json::GetNumber(*size, "height");
      if (w > 0 && h > 0) params["clip"] = {{"x", 0}, {"y", 0}, {"width", w}, {"height", h}, {"scale", 1}};
    }
  }
  auto r = c.Call("Page.captureScreenshot", params);
  if (!r.ok()) return Fail("CDP screenshot failed", r.error());
  // The reply's base64 text is handed on as it is.
  Json data = {{"format", format}};
  if (auto it = r->find("data"); it != r->end() && it->is_string()) {
    // Moved, not copied, since the text of a full-page image can be large.
    data["image"] = std::move(*it);
  } else {
    data["image"] = "";
  }
  return Json{{"success", true}, {"data", std::move(data)}};
}

// Command names match exactly, case included. The table is built once, on first use, and is not
// changed afterwards; a new handler can be reached only through an entry here.
const std::map<std::string, Handler, std::less<>>& Commands() {
  static const std::map<std::string, Handler, std::less<>> m = {
      {"click", LeftClick},
      {"right_click", RightClick},
      {"middle_click", MiddleClick},
      {"double_click", DoubleClick},
      {"triple_click", TripleClick},
      {"mouse_move", MouseMove},
      {"mouse_down", MouseDown},
      {"mouse_up", MouseUp},
      {"left_click_drag", Drag},
      {"type", Type},
      {"key", Key},
      {"hold_key", HoldKey},
      {"scroll", Scroll},
      {"navigate", Navigate},
      {"screenshot", Screenshot},
  };
  return m;
}

// Keeps the query parameters, which may hold a key, out of the connect log line.
std::string WithoutQuery(const std::string& url) {
  size_t q = url.find('?');
  return q == std::string::npos ? url : url.substr(0, q);
}

}  // namespace

void SetConnectTimeoutForTesting(std::chrono::milliseconds t) { g_connect_timeout_ms.store(t.count()); }

std::string ensureWSPort(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return url;
  boost::urls::url u(*parsed);
  if (u.has_port()) return url;
  std::string scheme(u.scheme());
  if (scheme == "ws") {
    u.set_port_number(80);
  } else if (scheme == "wss") {
    u.set_port_number(443);
  } else {
    return url;
  }
  return std::string(u.buffer());
}

// Dials and checks on a helper thread, so that the wait for both together can be bounded. The
// session gets its client only after the check has passed; on failure the session is not touched.
Error ConnectCDP(const Context& ctx, BrowserSession& session) {
  if (session.ConnectURL.empty()) return Error::New(fmt::format("session {} has no CDP connect URL", session.ID));
  std::string url = ensureWSPort(session.ConnectURL);
  log::Printf("🔌 Connecting to CDP: {}", WithoutQuery(url));

  auto [attach_ctx, cancel] = Context::WithCancel(ctx);
  // Holds the client where both threads can reach it, under the mutex.
  struct Slot {
    std::mutex mu;
    std::shared_ptr<CDPClient> client;
  };
  auto slot = std::make_shared<Slot>();
  std::promise<Error> outcome;
  auto fut = outcome.get_future();
  // The thread refers to `outcome` on this stack frame, so it must be joined on each path before
  // the function returns.
  std::thread verify([&outcome, slot, url, actx = attach_ctx] {
    Error err;
    // An exception that left the thread would end the process, so it is turned into an ordinary
    // error and the promise is still set.
    try {
      auto c = CDPClient::Dial(actx, url);
      if (!c.ok()) {
        err = c.error();
      } else {
        {
          // Stored before the check call, so that a timeout during that call can still find the
          // client and close it.
          std::lock_guard<std::mutex> lk(slot->mu);
          slot->client = *c;
        }
        // A trivial evaluation shows that the browser answers commands, which an open socket alone
        // does not prove.
        auto r = (*c)->Call("Runtime.evaluate", Json{{"expression", "1+1"}, {"returnByValue", true}}, actx);
        if (!r.ok()) {
          err = r.error();
        } else if (const Json* ex = json::Find(*r, "exceptionDetails"); ex && !ex->is_null()) {
          err = Error::New("evaluation threw: " + json::GetString(*ex, "text", "exception"));
        }
      }
    } catch (const std::exception& e) {
      err = Error::New(e.what());
    }
    outcome.set_value(err);
  });
  bool in_time = fut.wait_for(std::chrono::milliseconds(g_connect_timeout_ms.load())) == std::future_status::ready;
  // Takes the client out under the lock but closes it after the lock is released. There is no
  // client yet if the dial did not finish.
  auto drop = [&] {
    cancel();
    std::shared_ptr<CDPClient> c;
    {
      std::lock_guard<std::mutex> lk(slot->mu);
      c = std::move(slot->client);
    }
    if (c) c->Close();
  };
  if (!in_time) {
    // Must come before the join: cancelling and closing is what interrupts a dial or call still
    // under way, and the join would otherwise wait for it.
    drop();
    verify.join();
    return Error::New("CDP connection verification timed out after 10s");
  }
  verify.join();
  Error err = fut.get();
  if (err) {
    drop();
    // The message may contain the connect URL, so keys are masked before it is passed on.
    return Error::Wrap("CDP connection verification failed", Error::New(MaskAPIKey(err.message())));
  }
  std::shared_ptr<CDPClient> client;
  {
    std::lock_guard<std::mutex> lk(slot->mu);
    client = slot->client;
  }
  // The closer given to the session holds a weak pointer, so it does not keep the client alive by
  // itself. If the client is already gone, only the context is cancelled.
  std::weak_ptr<CDPClient> weak = client;
  session.SetCDP(client, [weak, cancel = cancel] {
    if (auto c = weak.lock()) c->Close();
    cancel();
  });
  log::Printf("✅ CDP connected to session {}", session.ID);
  return {};
}

Result<json::Json> ExecuteCDPCommand(const Context&, BrowserSession& session, const std::string& command,
                                     const json::Json& params) {
  // This shared pointer keeps the client object alive until the command ends, even if the session
  // lets go of it meanwhile.
  std::shared_ptr<CDPClient> c = session.GetCDPContext();
  if (!c) return Error::New(fmt::format("session {} has no active CDP context", session.ID));
  auto it = Commands().find(command);
  if (it == Commands().end()) return Error::New("unsupported CDP command: " + command);
  // Parameters that are not an object, null for example, are replaced by an empty one, so handlers
  // see them as missing. Being static, it can be passed by reference without copying either side.
  static const Json kEmpty = Json::object();
  return it->second(*c, params.is_object() ? params : kEmpty);
}

}  // namespace tolvex::operator_
