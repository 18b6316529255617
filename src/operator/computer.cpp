/*
 * Turns one action of the model into a browser command with its parameters and runs it on the
 * session of the configured agent. The handler checks the input and picks the command;
 * executeCommand then chooses between the DevTools link and the provider's command API. Waiting
 * and the cursor position are answered without a browser command, though a session must exist for
 * them too. Key presses take their own path, since key names differ between the two routes.
 */
#include "operator/computer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "config/config.h"
#include "operator/cdp.h"
#include "operator/key_mapping.h"
#include "operator/operator.h"
#include "operator/providers.h"
#include "platform/log.h"

namespace tolvex::operator_ {

namespace {

using json::Json;

// A coordinate is valid as a list of exactly two entries; a non-number reads as 0.
bool Coordinate(const Json& in, const char* key, int64_t* x, int64_t* y) {
  const Json* c = json::Find(in, key);
  // On false, `x` and `y` keep their old values. On success each entry is cut to the pixel range,
  // so [10.9, "a"] gives 10 and 0.
  if (!c || !c->is_array() || c->size() != 2) return false;
  auto num = [](const Json& v) { return ClampedInteger(v, -kMaxPixels, kMaxPixels, 0); };
  *x = num((*c)[0]);
  *y = num((*c)[1]);
  return true;
}

// An empty string counts as present; a missing key or a value of another type does not.
std::string Text(const Json& in, const char* key, bool* present) {
  const Json* v = json::Find(in, key);
  *present = v && v->is_string();
  return *present ? v->get<std::string>() : std::string();
}

std::string AgentID() { return config::GetConfig().Snapshot()->id; }

// Gives at least one part, even for an empty string, which is what lets KeyAction take the last
// part without a check.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Presses one key or a combination such as "ctrl+shift+a", where the last part is the key and
// those before it are modifiers. Over DevTools the whole combination goes out as a single key
// command. Over the command API each modifier is sent as its own hold_key before the key, and the
// first one that fails ends the sequence.
Result<Json> KeyAction(const Context& ctx, BrowserSession& s, const std::string& text) {
  bool cdp = s.IsConnectedCDP();
  if (text.find('+') == std::string::npos) {
    // The DevTools key command needs a name of its key table; the command
    // API's spellings (" " for space, "ArrowUp") would lose the key there.
    std::string key = cdp ? translateKeyForCDP(text) : translateKeyForQuillmont(text);
    return executeCommand(ctx, s, "key", Json{{"key", key}});
  }
  std::vector<std::string> parts = Split(text, '+');
  std::string key = parts.back();
  parts.pop_back();
  // Modifiers get the command API's spelling on both routes; only the final key is translated by
  // route.
  for (auto& m : parts) m = translateKeyForQuillmont(m);
  // A placeholder, as the result needs a value from the start; both branches below overwrite it.
  Result<Json> out = Error::New("");
  if (cdp) {
    std::vector<std::string> all = parts;
    all.push_back(translateKeyForCDP(key));
    out = executeCommand(ctx, s, "key", Json{{"key", Join(all, "+")}});
  } else {
    for (const auto& m : parts) {
      auto r = executeCommand(ctx, s, "hold_key", Json{{"key", m}});
      if (!r.ok()) return Error::Wrap(fmt::format("failed to press modifier {}", m), r.error());
    }
    out = executeCommand(ctx, s, "key", Json{{"key", translateKeyForQuillmont(key)}});
  }
  if (!out.ok()) return Error::Wrap("failed to execute key combo", out.error());
  log::Printf("Computer tool executed: key combo {} on session {}", text, s.ID);
  return out;
}

}  // namespace

int64_t ClampedInteger(const json::Json& v, int64_t lo, int64_t hi, int64_t fallback) {
  if (v.is_number_integer()) {
    // Exact integers need no floating point (and may exceed a double's precision).
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (hi < 0 || u > static_cast<uint64_t>(hi)) return hi;
      return std::clamp(static_cast<int64_t>(u), lo, hi);
    }
    return std::clamp(v.get<int64_t>(), lo, hi);
  }
  if (!v.is_number()) return fallback;
  // Cuts toward zero, so -3.7 becomes -3. NaN has to be caught apart, as it compares false with
  // both bounds and would reach the cast.
  double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return fallback;
  // Compare as doubles first: only a value already inside [lo, hi] is cast.
  if (d <= static_cast<double>(lo)) return lo;
  if (d >= static_cast<double>(hi)) return hi;
  // Clamped once more because bounds beyond 2^53 may have been rounded when they were compared as
  // doubles.
  return std::clamp(static_cast<int64_t>(d), lo, hi);
}

Result<json::Json> executeRESTCommand(const Context& ctx, const std::string& session_id, const std::string& command,
                                      const json::Json& params) {
  ProviderPtr p = getProvider();
  if (!p) return Error::New("no browser provider initialized");
  // Only a provider that also implements SessionCommander can run commands this way; for others a
  // DevTools link is the one route.
  auto* q = dynamic_cast<SessionCommander*>(p.get());
  if (!q) return Error::New(fmt::format("REST command execution not supported for provider {} (use CDP)", p->Name()));
  return q->ExecuteCommand(ctx, session_id, command, params);
}

// Runs the command on whichever route the session has, and repeats it at most once after a lost
// DevTools link. A failure of the second try is returned as it is.
Result<json::Json> executeCommand(const Context& ctx, BrowserSession& s, const std::string& command,
                                  const json::Json& params) {
  if (!s.IsConnectedCDP()) return executeRESTCommand(ctx, s.ID, command, params);
  auto r = ExecuteCDPCommand(ctx, s, command, params);
  if (r.ok()) return r;
  // Refers into `r`, which stays alive to the end of the function, so the text can still be used
  // after the session is closed.
  const std::string& m = r.error().message();
  // A lost link is recognised by its message: a closed client reports "context canceled", a
  // detached page a text with "websocket". Other failures, such as a call that timed out or an
  // error reply from the browser, go back without a reconnect, as they do when there is no URL to
  // connect to.
  if (s.ConnectURL.empty() ||
      (m.find("context canceled") == std::string::npos && m.find("websocket") == std::string::npos)) {
    return r;
  }
  log::Printf("⚠️  CDP command failed ({}), attempting reconnect to {}...", m, ShortID(s.ID));
  s.Close();
  // Uses the background context, so a caller's context that is already done does not stop the
  // reconnect; ConnectCDP has its own time limit.
  if (Error err = ConnectCDP(Context::Background(), s)) {
    log::Printf("❌ CDP reconnect failed: {}", err.message());
    return Error::WithCause(
        fmt::format("CDP connection lost and reconnect failed: {} (original: {})", err.message(), m), err);
  }
  log::Printf("✅ CDP reconnected to session {}, retrying command", s.ID);
  return ExecuteCDPCommand(ctx, s, command, params);
}

// Each branch either returns by itself or fills `command` and `params` for the one executeCommand
// call near the end. A new action has to do one of the two.
Result<json::Json> HandleComputerToolWithContext(const Context& ctx, const json::Json& in) {
  std::string agent = AgentID();
  const Json* act = json::Find(in, "action");
  if (!act || !act->is_string()) return Error::New("missing action parameter");
  std::string action = act->get<std::string>();
  SessionPtr sp = getSession(agent);
  if (!sp) return Error::New("no operator session found - use create_operator_session tool first");
  BrowserSession& s = *sp;
  log::Printf("🖥️ HandleComputerTool: Using session {} ({}, cdp={}) for action {}", ShortID(s.ID), s.Provider,
              s.IsConnectedCDP(), action);

  int64_t x = 0, y = 0;
  bool present = false;
  std::string command;
  Json params = Json::object();
  // For actions that need nothing but a point. The returned error is empty on success, so callers
  // test it and leave early.
  auto coord = [&](const char* cmd) -> Error {
    if (!Coordinate(in, "coordinate", &x, &y))
      return Error::New(fmt::format("invalid coordinate parameter for {}", action));
    command = cmd;
    params = Json{{"x", x}, {"y", y}};
    return {};
  };

  if (action == "key") {
    std::string text = Text(in, "text", &present);
    if (!present) return Error::New("missing key parameter");
    // KeyAction wraps the errors of a combination itself and logs its success; for a single key
    // both happen here.
    if (text.find('+') != std::string::npos) return KeyAction(ctx, s, text);
    auto r = KeyAction(ctx, s, text);
    if (!r.ok()) return Error::Wrap("failed to execute browser command", r.error());
    log::Printf("Computer tool executed: {} on session {}", action, s.ID);
    return r;
  } else if (action == "type") {
    std::string text = Text(in, "text", &present);
    if (!present) return Error::New("missing text parameter for type");
    // The point is optional here: with a valid one the command is preceded by a click on it, while
    // a missing or malformed one is ignored and the text is typed where the focus is. A failed
    // click stops the typing.
    if (Coordinate(in, "coordinate", &x, &y)) {
      auto c = executeCommand(ctx, s, "click", Json{{"x", x}, {"y", y}});
      if (!c.ok()) return Error::Wrap("failed to click before typing", c.error());
    }
    command = "type";
    params = Json{{"text", text}};
  } else if (action == "click" || action == "left_click") {
    if (!Coordinate(in, "coordinate", &x, &y)) return Error::New("invalid coordinate parameter for left_click");
    command = "click";
    params = Json{{"x", x}, {"y", y}};
  } else if (action == "right_click" || action == "middle_click" || action == "double_click" ||
             action == "triple_click" || action == "mouse_move") {
    if (Error e = coord(action.c_str())) return e;
  } else if (action == "left_mouse_down" || action == "left_mouse_up") {
    if (Error e = coord(action == "left_mouse_down" ? "mouse_down" : "mouse_up")) return e;
    params["button"] = "left";
  } else if (action == "left_click_drag") {
    int64_t sx = 0, sy = 0;
    if (!Coordinate(in, "start_coordinate", &sx, &sy) || !Coordinate(in, "coordinate", &x, &y)) {
      return Error::New("invalid start_coordinate or coordinate parameter for left_click_drag");
    }
    command = "left_click_drag";
    params = Json{{"start_x", sx}, {"start_y", sy}, {"end_x", x}, {"end_y", y}};
  } else if (action == "scroll") {
    // Without a usable point the scroll happens at 640, 400, and is not refused as a click would
    // be.
    if (!Coordinate(in, "coordinate", &x, &y)) {
      x = 640;
      y = 400;
    }
    int64_t amount = 100;
    if (const Json* a = json::Find(in, "scroll_amount")) amount = ClampedInteger(*a, -kMaxPixels, kMaxPixels, amount);
    std::string dir = Text(in, "scroll_direction", &present);
    // Down is the default and also covers a missing or unknown direction. An amount of 300 with
    // "left" gives dx -300 and dy 0; a negative amount turns the direction round, so -50 with "up"
    // gives dy 50.
    int64_t dx = 0, dy = amount;
    if (dir == "up")
      dy = -amount;
    else if (dir == "left")
      dx = -amount, dy = 0;
    else if (dir == "right")
      dx = amount, dy = 0;
    command = "scroll";
    params = Json{{"x", x}, {"y", y}, {"delta_x", dx}, {"delta_y", dy}};
  } else if (action == "hold_key") {
    std::string key = Text(in, "key", &present);
    if (!present) return Error::New("missing key parameter for hold_key");
    command = "hold_key";
    params = Json{{"key", s.IsConnectedCDP() ? translateKeyForCDP(key) : translateKeyForQuillmont(key)},
                  {"action", "hold_key"}};
    if (Coordinate(in, "coordinate", &x, &y)) {
      params["x"] = x;
      params["y"] = y;
    }
  } else if (action == "screenshot") {
    command = "screenshot";
    params = Json{{"full_page", false}};
  } else if (action == "wait") {
    int64_t ms = 1000;
    // A duration of 90000 is cut to 60000, -5 becomes 0, and a value that is no number leaves the
    // default of 1000.
    if (const Json* d = json::Find(in, "duration")) ms = ClampedInteger(*d, 0, kMaxWaitMillis, ms);
    // A cancelled chat ends the wait at once.
    if (!ctx.SleepFor(std::chrono::milliseconds(ms))) return ctx.Err();
    return Json{{"success", true}, {"duration", ms}, {"message", fmt::format("Waited for {}ms", ms)}};
  } else if (action == "cursor_position") {
    return Json{{"success", true}, {"x", 0}, {"y", 0}};
  } else {
    return Error::New("unsupported computer tool action: " + action);
  }

  auto out = executeCommand(ctx, s, command, params);
  if (!out.ok()) return Error::Wrap("failed to execute browser command", out.error());
  // Rewraps the reply's data.image as an image block with a base64 source. The image is moved out,
  // which is fine because the block is returned at once. A reply of another shape falls through
  // and is returned unchanged.
  if (action == "screenshot") {
    auto data = out->find("data");
    if (data != out->end() && data->is_object()) {
      auto img = data->find("image");
      if (img != data->end() && img->is_string()) {
        std::string media = json::GetString(*data, "format") == "jpeg" ? "image/jpeg" : "image/png";
        Json block = {{"type", "image"},
                      {"source", {{"type", "base64"}, {"media_type", media}, {"data", std::move(*img)}}}};
        return block;
      }
    }
  }
  log::Printf("Computer tool executed: {} on session {}", action, s.ID);
  return out;
}

// Takes no context, so a cancelled chat does not end it. Unlike the screenshot action, it treats a
// reply without an image as an error and returns a flat object, not an image block.
Result<json::Json> HandleHighQualityScreenshot(bool full_page, int64_t quality) {
  SessionPtr s = getSession(AgentID());
  if (!s) return Error::New("no operator session found - use create_operator_session tool first");
  log::Printf("📸 High quality screenshot: session={}, full_page={}, quality={}", ShortID(s->ID), full_page, quality);
  auto r =
      executeCommand(Context::Background(), *s, "screenshot", Json{{"full_page", full_page}, {"quality", quality}});
  if (!r.ok()) return Error::Wrap("failed to capture high quality screenshot", r.error());
  std::string image, format;
  if (const Json* data = json::Find(*r, "data"); data && data->is_object()) {
    image = json::GetString(*data, "image");
    format = json::GetString(*data, "format");
  }
  if (image.empty()) return Error::New("no image data in screenshot response");
  return Json{
      {"success", true},
      {"type", "high_quality_screenshot"},
      {"image", std::move(image)},
      {"media_type", format == "jpeg" ? "image/jpeg" : "image/png"},
      {"full_page", full_page},
      {"quality", quality},
      {"message", fmt::format("High quality screenshot captured (full_page={}, quality={})", full_page, quality)}};
}

}  // namespace tolvex::operator_
