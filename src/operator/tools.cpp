/*
 * Offers browser control as tool objects and implements the session functions behind them. The
 * session wrappers pull arguments out of the JSON input and pass them to the free functions below,
 * which check that the operator is enabled before anything else. Those functions report failure
 * inside their JSON reply, whereas the browser and screenshot tools return an Error. Creating,
 * connecting and closing all pass the configuration's id, so that id ties a session to the agent,
 * while the session id identifies the session to the caller. A session has to be created or
 * connected before browser actions have a page to work on.
 */
#include "operator/tools.h"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <cctype>

#include "config/config.h"
#include "operator/computer.h"
#include "operator/operator.h"
#include "operator/section/section.h"
#include "platform/log.h"
#include "platform/netaddr.h"
#include "platform/timefmt.h"

namespace tolvex::operator_ {

namespace {

using json::Json;

Json Prop(const char* type, const char* desc) { return Json{{"type", type}, {"description", desc}}; }

// A failed session call is still an ordinary tool result: the wrapper's Execute returns no Error,
// so a caller has to read `success` to learn the outcome.
Json Failure(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

// The configuration when the operator is on, else none.
std::optional<config::AgentConfig> EnabledConfig() {
  auto cfg = config::GetConfig().Snapshot();
  // A missing section counts as disabled. The null test must stay first, since the second half
  // dereferences the section; callers that get a value back rely on both and use the section
  // without testing it again.
  if (!cfg->section<operator_::OperatorConfig>() || !cfg->section<operator_::OperatorConfig>()->enabled)
    return std::nullopt;
  // Returns a copy, so the caller works with one set of values for its whole call.
  return *cfg;
}

std::string Str(const Json& in, const char* key) { return json::GetString(in, key); }

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values, which a plain char can hold for non-ASCII bytes.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Translates the tool's filter words into the provider's status strings. The keywords are matched
// exactly and anything else is compared with the status ignoring case: "running" matches
// "RUNNING", but "Active" is not the keyword and matches only a status spelled "active" in some
// case. An empty filter lets everything through.
bool StatusMatches(const std::string& filter, const std::string& status) {
  if (filter.empty() || filter == "all") return true;
  if (filter == "active") return status == "RUNNING";
  if (filter == "closed") return status == "COMPLETED" || status == "TIMED_OUT" || status == "CLOSED";
  return Lower(filter) == Lower(status);
}

// Performs one browser action per call by handing the input to HandleComputerToolWithContext.
class BrowserTool : public tools::Tool {
 public:
  std::string Name() const override { return "browser"; }
  std::string DisplayName() const override { return "Browser Control"; }
  std::string Description() const override {
    // Fallback viewport, replaced side by side: a configured width of 1280 with a height of 0
    // yields 1280x768. The text is built on each call from a fresh snapshot, so it follows
    // configuration changes.
    int64_t w = 1024, h = 768;
    auto cfg = config::GetConfig().Snapshot();
    if (cfg->section<operator_::OperatorConfig>()) {
      if (cfg->section<operator_::OperatorConfig>()->display_width > 0)
        w = cfg->section<operator_::OperatorConfig>()->display_width;
      if (cfg->section<operator_::OperatorConfig>()->display_height > 0)
        h = cfg->section<operator_::OperatorConfig>()->display_height;
    }
    // The size appears twice in the text, hence w and h are passed twice; the placeholders are
    // filled in order.
    return fmt::format(
        "Control a web browser to interact with web pages. The viewport is {}x{} pixels.\n\n"
        "WORKFLOW:\n"
        "1. First use create_operator_session to open a browser with a URL\n"
        "2. Use action \"screenshot\" to see the current screen\n"
        "3. Analyze the screenshot to identify coordinates of elements\n"
        "4. Use actions like \"click\", \"type\", \"scroll\" to interact\n"
        "5. Take another screenshot to verify your action worked\n"
        "6. Repeat until task is complete\n\n"
        "IMPORTANT: Coordinates (x, y) are in pixels from the top-left corner of the {}x{} viewport.",
        w, h, w, h);
  }
  Json InputSchema() const override {
    Json action = Prop("string", "The browser action to perform");
    // Both "click" and "left_click" are offered; Execute turns the first into the second.
    action["enum"] = {"screenshot",   "click",           "left_click", "right_click", "middle_click",
                      "double_click", "triple_click",    "type",       "key",         "scroll",
                      "mouse_move",   "left_click_drag", "wait"};
    Json coord = Prop("array", "Click/scroll coordinates as [x, y] pixels from top-left");
    coord["items"] = {{"type", "integer"}};
    Json start = Prop("array", "Start coordinates for drag actions as [x, y]");
    start["items"] = {{"type", "integer"}};
    Json dir = Prop("string", "Scroll direction");
    dir["enum"] = {"up", "down", "left", "right"};
    // Only `action` is required, because the other properties matter to some actions and not to
    // others.
    return Json{{"type", "object"},
                {"properties",
                 {{"action", action},
                  {"coordinate", coord},
                  {"start_coordinate", start},
                  {"text", Prop("string", "Text to type, or key to press (for 'type' and 'key' actions)")},
                  {"scroll_direction", dir},
                  {"scroll_amount", Prop("integer", "Scroll amount in pixels (default: 100)")},
                  {"duration", Prop("integer", "Wait duration in milliseconds (for 'wait' action)")}}},
                {"required", {"action"}}};
  }
  Error Execute(const Context& ctx, const Json& inputs, Json& result) override {
    std::string action = Str(inputs, "action");
    if (action.empty()) return Error::New("action parameter is required");
    log::Printf("🌐 BrowserTool executing action: {}", action);
    // Works on a copy because the inputs are const and the action may be rewritten next.
    Json in = inputs.is_object() ? inputs : Json::object();
    // The alias is replaced only in the copy, so the log line above shows the word the caller
    // used.
    if (action == "click") in["action"] = "left_click";
    // The call's own context, so a cancelled chat ends a wait.
    auto r = HandleComputerToolWithContext(ctx, in);
    if (!r.ok()) return Error::Wrap("browser action failed", r.error());
    // `result` is written only on success; on an error it keeps whatever it held.
    result = std::move(*r);
    return {};
  }
};

// Passes the call's context on to CreateOperatorSession, which needs it to tell whether the caller
// is a guest.
class CreateOperatorSessionToolWrapper : public tools::Tool {
 public:
  std::string Name() const override { return "create_operator_session"; }
  std::string DisplayName() const override { return "Create Browser Session"; }
  std::string Description() const override {
    return "Create a new browser session for a given URL. Use this to open a new browser and navigate to a website.";
  }
  Json InputSchema() const override {
    return Json{
        {"type", "object"},
        {"properties",
         {{"url", Prop("string", "The URL to navigate to")},
          {"name", Prop("string", "Optional name for the session")},
          {"proxy", Prop("boolean", "Enable proxy for this session. Defaults to true. Set to false to disable proxy.")},
          {"proxy_country", Prop("string",
                                 "ISO 3166-1 alpha-2 country code for proxy geolocation (e.g., \"US\", \"GB\", \"DE\", "
                                 "\"JP\")")}}},
        {"required", {"url"}}};
  }
  Error Execute(const Context& ctx, const Json& in, Json& result) override {
    std::optional<bool> proxy;
    // Keeps "not given" apart from false. A missing or non-boolean value, such as the string
    // "false", leaves the optional empty, and the configured setting then decides.
    if (const Json* p = json::Find(in, "proxy"); p && p->is_boolean()) proxy = p->get<bool>();
    result = CreateOperatorSession(ctx, Str(in, "url"), Str(in, "name"), proxy, Str(in, "proxy_country"));
    return {};
  }
};

class ConnectOperatorSessionToolWrapper : public tools::Tool {
 public:
  std::string Name() const override { return "connect_operator_session"; }
  std::string DisplayName() const override { return "Connect to Browser Session"; }
  std::string Description() const override {
    return "Connect to an existing browser session by ID. Use this to take over or resume a previously created "
           "session. Use list_operator_sessions first to find available sessions.";
  }
  Json InputSchema() const override {
    return Json{{"type", "object"},
                {"properties", {{"session_id", Prop("string", "The ID of the existing session to connect to")}}},
                {"required", {"session_id"}}};
  }
  // A refused or failed connection is reported in `result` with success false, not through the
  // returned Error.
  Error Execute(const Context&, const Json& in, Json& result) override {
    result = ConnectOperatorSession(Str(in, "session_id"));
    return {};
  }
};

class ListOperatorSessionsToolWrapper : public tools::Tool {
 public:
  std::string Name() const override { return "list_operator_sessions"; }
  std::string DisplayName() const override { return "List Browser Sessions"; }
  std::string Description() const override {
    return "List browser sessions filtered by status. Returns session IDs that can be used with "
           "connect_operator_session.";
  }
  Json InputSchema() const override {
    Json status = Prop("string", "Filter sessions by status: 'active', 'closed', or 'all'");
    // The schema offers three words, but StatusMatches also accepts raw provider statuses and
    // treats an empty one as "all".
    status["enum"] = {"active", "closed", "all"};
    return Json{{"type", "object"}, {"properties", {{"status", status}}}, {"required", {"status"}}};
  }
  Error Execute(const Context&, const Json& in, Json& result) override {
    result = ListOperatorSessions(Str(in, "status"));
    return {};
  }
};

class CloseOperatorSessionToolWrapper : public tools::Tool {
 public:
  std::string Name() const override { return "close_operator_session"; }
  std::string DisplayName() const override { return "Close Browser Session"; }
  std::string Description() const override { return "Close an active browser session"; }
  Json InputSchema() const override {
    return Json{{"type", "object"},
                {"properties", {{"session_id", Prop("string", "The ID of the session to close")}}},
                {"required", {"session_id"}}};
  }
  // Closing works only for the session currently held for this configuration; another id gives a
  // "not found" reply in `result`.
  Error Execute(const Context&, const Json& in, Json& result) override {
    result = CloseOperatorSession(Str(in, "session_id"));
    return {};
  }
};

// Unlike the session wrappers, this tool returns a failure as an Error and leaves `result`
// untouched.
class HighQualityScreenshotToolWrapper : public tools::Tool {
 public:
  std::string Name() const override { return "high_quality_screenshot"; }
  std::string DisplayName() const override { return "Capture Screenshot"; }
  std::string Description() const override {
    return "Capture a high-quality screenshot of the current browser session. Use this when you need to save or "
           "analyze page content in detail. Supports full-page captures and quality settings. Results are "
           "automatically saved when filesystem is enabled.";
  }
  Json InputSchema() const override {
    Json full =
        Prop("boolean", "Capture entire scrollable page (true) or just visible viewport (false). Default: false");
    full["default"] = false;
    // The default and bounds given here are repeated in Execute, so the two places must change
    // together.
    Json quality = Prop("integer", "Image quality 1-100. Higher quality means larger file size. Default: 95");
    quality["default"] = 95;
    quality["minimum"] = 1;
    quality["maximum"] = 100;
    return Json{{"type", "object"}, {"properties", {{"full_page", full}, {"quality", quality}}}};
  }
  Error Execute(const Context&, const Json& in, Json& result) override {
    bool full = false;
    // A value that is not a boolean is ignored, which leaves the capture at the visible viewport.
    if (const Json* f = json::Find(in, "full_page"); f && f->is_boolean()) full = f->get<bool>();
    int64_t quality = 95;
    if (const Json* q = json::Find(in, "quality")) quality = ClampedInteger(*q, 1, 100, quality);
    auto r = HandleHighQualityScreenshot(full, quality);
    if (!r.ok()) return r.error();
    result = std::move(*r);
    return {};
  }
};

}  // namespace

// Runs under the background context, so the guest check looks at that context and not at a
// particular caller. Code acting on behalf of a user needs the overload that takes a context.
json::Json CreateOperatorSession(const std::string& url, const std::string& name, std::optional<bool> proxy,
                                 const std::string& proxy_country) {
  return CreateOperatorSession(Context::Background(), url, name, proxy, proxy_country);
}

json::Json CreateOperatorSession(const Context& ctx, const std::string& url, const std::string& name,
                                 std::optional<bool> proxy, const std::string& proxy_country) {
  auto cfg = EnabledConfig();
  if (!cfg) return Failure("Operator mode is not enabled");
  if (url.empty()) return Failure("URL is required to create a new session");
  // The check comes before CreateSessionWithData, so a refused URL never gets a browser opened for
  // it. Callers who are not guests skip it.
  if (IsGuest(ctx)) {
    // The browser opens what it is given: for a guest, only http(s) pages on
    // public addresses (not this machine, not the networks behind it).
    if (Error refused = net::CheckPublicURL(ctx, url)) {
      log::Printf("Failed to create operator session: {}", refused.message());
      return Failure("Failed to create session: " + refused.message());
    }
  }
  // The name is only echoed in the reply; it is not passed to CreateSessionWithData.
  std::string session_name = name.empty() ? "Session for " + url : name;
  // The call's value wins, then the configured one, then true. With nothing in the call and false
  // in the configuration the proxy is off; a true in the call turns it on again.
  bool use_proxy = proxy.value_or(cfg->section<operator_::OperatorConfig>()->proxy.value_or(true));
  std::string country =
      proxy_country.empty() ? cfg->section<operator_::OperatorConfig>()->proxy_country : proxy_country;
  // `cfg->id` names the configuration the session belongs to; the new session's own id comes back
  // in `made->id` and is the one the caller must use to close it.
  auto made = CreateSessionWithData(cfg->id, url, use_proxy, country);
  if (!made.ok()) {
    log::Printf("Failed to create operator session: {}", made.error().message());
    return Failure("Failed to create session: " + made.error().message());
  }
  log::Printf("Operator session created: {} for URL {}", made->id, url);
  Json out = {{"success", true},
              {"session_id", made->id},
              {"url", url},
              {"name", session_name},
              {"status", "active"},
              {"created_at", FormatRFC3339(Time::Now())},
              {"message", fmt::format("Browser session created for {}. Use computer tools to interact.", url)}};
  // These details are optional: a key is copied only when the session data holds a string for it,
  // so readers of the reply must expect it to be absent.
  for (const char* key : {"stream_url", "view_url", "title", "target_id"}) {
    if (const Json* v = json::Find(*made->data, key); v && v->is_string()) out[key] = *v;
  }
  return out;
}

json::Json ConnectOperatorSession(const std::string& session_id) {
  auto cfg = EnabledConfig();
  if (!cfg) return Failure("Operator mode is not enabled");
  if (session_id.empty()) return Failure("session_id is required");
  log::Printf("Connecting to existing operator session: {}", session_id);
  // Uses the same configuration id that CloseOperatorSession later looks up, with the caller's
  // session id as the target.
  if (Error err = ConnectToSession(cfg->id, session_id)) {
    log::Printf("⚠️  ConnectToSession failed: {}", err.message());
    return Failure(fmt::format("Failed to connect to session {}: {}", session_id, err.message()));
  }
  return Json{
      {"success", true},
      {"session_id", session_id},
      {"status", "connected"},
      {"message", fmt::format("Connected to existing session {}. Use computer tools to interact.", session_id)}};
}

// Fetches the list from ListProviderSessions and filters it here. The reply carries the raw
// status, so a session found with "active" is shown as "RUNNING".
json::Json ListOperatorSessions(const std::string& status) {
  auto cfg = EnabledConfig();
  if (!cfg) return Failure("Operator mode is not enabled");
  auto list = ListProviderSessions();
  if (!list.ok()) {
    log::Printf("⚠️  ListProviderSessions failed: {}", list.error().message());
    return Failure("Could not list sessions: " + list.error().message());
  }
  Json sessions = Json::array();
  for (const auto& s : *list) {
    if (!StatusMatches(status, s.Status)) continue;
    sessions.push_back(Json{{"id", s.ID},
                            {"status", s.Status},
                            {"url", s.URL},
                            {"stream_url", s.StreamURL},
                            {"debug_url", s.DebugURL},
                            {"created_at", s.CreatedAt}});
  }
  // The count has to be read before the list is moved into the reply: the braces are evaluated
  // left to right, so a size() call after the move would no longer see the sessions.
  size_t n = sessions.size();
  return Json{{"success", true},
              {"sessions", std::move(sessions)},
              {"count", n},
              {"message",
               fmt::format("Found {} sessions. Use connect_operator_session to connect to an existing session.", n)}};
}

json::Json CloseOperatorSession(const std::string& session_id) {
  auto cfg = EnabledConfig();
  if (!cfg) return Failure("Operator mode is not enabled");
  if (session_id.empty()) return Failure("Session ID is required");
  SessionPtr current = getSession(cfg->id);
  // CleanupSession below takes only the configuration id, so this comparison is what keeps a call
  // with another session's id from closing the current one. An id seen in the list but not held
  // here is answered with "not found".
  if (!current || current->ID != session_id) return Failure(fmt::format("Session {} not found", session_id));
  Error err = CleanupSession(cfg->id);
  // Logged before the error is examined, because the session is gone on this side even when the
  // provider fails to release it.
  log::Printf("Operator session closed: {}", session_id);
  if (err) {
    return Failure(
        fmt::format("Session {} was closed here but its provider could not release it: {}", session_id, err.message()));
  }
  return Json{{"success", true}, {"message", fmt::format("Session {} has been closed", session_id)}};
}

// BrowserTool is local to this source file, so other code obtains one through this factory; each
// call makes a new object.
tools::ToolPtr NewBrowserTool() { return std::make_shared<BrowserTool>(); }

// Leaves out `browser`, which has its own registration function, so a caller that wants both must
// call both.
void RegisterOperatorSessionTools() {
  tools::RegisterTool(std::make_shared<CreateOperatorSessionToolWrapper>());
  tools::RegisterTool(std::make_shared<ConnectOperatorSessionToolWrapper>());
  tools::RegisterTool(std::make_shared<ListOperatorSessionsToolWrapper>());
  tools::RegisterTool(std::make_shared<CloseOperatorSessionToolWrapper>());
  tools::RegisterTool(std::make_shared<HighQualityScreenshotToolWrapper>());
}

void RegisterBrowserTool() { tools::RegisterTool(NewBrowserTool()); }

}  // namespace tolvex::operator_
