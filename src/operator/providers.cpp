/*
 * Drives remote browsers through four HTTP services, turning session options into a service's JSON
 * request and its reply into a BrowserSession or SessionInfo. A request goes through Send, then a
 * status check, and where the reply matters through ParseBody and type checks, before a session is
 * built. Quillmont replies may be wrapped in an envelope with success, data and error, or come
 * flat, so its methods handle both shapes. Transport, status and parse failures come back as Error
 * values, and the three services that take an API key have it masked in the reply text quoted
 * there. The providers share just the two process-wide timeouts.
 */
#include "operator/providers.h"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <atomic>
#include <cctype>

#include "platform/http_client.h"
#include "platform/log.h"

namespace tolvex::operator_ {

namespace {

using json::Json;
using json::OrderedJson;

// Process-wide timeouts in milliseconds, atomic because a test may change them while requests are
// being made on other threads.
std::atomic<int64_t> g_timeout_ms{30000};
std::atomic<int64_t> g_long_timeout_ms{120000};

// Read anew for each request, so a changed value applies from the next one on. Long() serves
// Quillmont's session creation and resume; the other requests use Normal().
std::chrono::milliseconds Normal() { return std::chrono::milliseconds(g_timeout_ms.load()); }
std::chrono::milliseconds Long() { return std::chrono::milliseconds(g_long_timeout_ms.load()); }

// Only 2xx counts as success: 204 passes, while 302 is treated as a failure just like 404 or 500.
bool OkStatus(int s) { return s >= 200 && s <= 299; }

// Percent-encodes a value for use as one path segment, byte by byte: letters, digits and - . _ ~
// stay, the rest becomes % and two hex digits. "a/b c" gives "a%2Fb%20c", so a slash in an id
// cannot start a new segment.
std::string PathEscape(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes are required: a negative char would be invalid input for isalnum and would
  // index kHex out of range in the shift below.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: '/' is 0x2F, which gives '2' and then 'F'.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Upper(std::string s) {
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF; Lower needs it for the same reason.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Everything Send needs for one request. The timeout is copied in when the request is described,
// so a later change of the globals does not touch it.
struct Exchange {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Without a value, Send leaves the request's body as ClientRequest made it; this differs from
  // passing an explicit "{}" as ResumeSession does.
  std::optional<std::string> body;
  std::chrono::milliseconds timeout;
};

// One request, its reply read whole. The error is the transport's.
Result<http::SimpleResponse> Send(const Context& ctx, const Exchange& ex) {
  http::ClientRequest req;
  req.method = ex.method;
  req.url = ex.url;
  for (const auto& [k, v] : ex.headers) req.headers.Set(k, v);
  if (ex.body) req.body = *ex.body;
  req.timeout = ex.timeout;
  // A reply with a failing status still arrives here as a result, so callers test r.ok() first and
  // OkStatus afterwards.
  return http::Fetch(ctx, req);
}

// Shortens a body for the log. n counts bytes and the marker comes on top: 501 bytes with n = 500
// give 500 bytes plus the 14 of the marker. Callers mask the key before cutting, since a key split
// by the cut would no longer match.
std::string Cut(const std::string& body, size_t n) {
  if (body.size() <= n) return body;
  return body.substr(0, n) + "...(truncated)";
}

// Names the JSON type for error texts; whatever matches none of the tests is reported as "null".
const char* JsonKind(const Json& j) {
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  if (j.is_string()) return "string";
  if (j.is_boolean()) return "bool";
  if (j.is_number()) return "number";
  return "null";
}

// Builds the error text for a value of the wrong type. It names the kind of the whole value passed
// in, so an object with one bad field is reported as "object", without the field.
Error Unmarshal(const Json& v, const char* into) {
  return Error::New(fmt::format("json: cannot unmarshal {} into Go value of type {}", JsonKind(v), into));
}

// The wrapped reply {"success", "data", "error"}; false when a key has
// another type than described (null reads as absent).
struct Wrapped {
  // Stays false when the key is missing or null, so false alone does not prove a failure; a flat
  // reply usually has no such key.
  bool success = false;
  // Points into the document given to DecodeWrapped, so that document must stay alive and unmoved
  // while this is used.
  const Json* data = nullptr;  // present and not null
  bool data_present = false;   // the key exists (null included)
  std::string error;
};

// Reads the envelope keys without judging them: success = false is still a successful decode. The
// type of data is left to the callers, which expect different things there. On a false return w
// may be partly filled and should not be used.
bool DecodeWrapped(const Json& j, Wrapped* w, Error* err) {
  // A null document counts as an empty envelope; callers meet it again as a missing object or as
  // success = false.
  if (j.is_null()) return true;
  if (!j.is_object()) {
    *err = Unmarshal(j, "struct");
    return false;
  }
  if (auto it = j.find("success"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      *err = Unmarshal(*it, "bool");
      return false;
    }
    w->success = it->get<bool>();
  }
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      *err = Unmarshal(*it, "string");
      return false;
    }
    w->error = it->get<std::string>();
  }
  // A null data keeps the pointer null, so callers testing w->data treat {"data": null} like a
  // reply without the key.
  if (auto it = j.find("data"); it != j.end()) {
    w->data_present = true;
    if (!it->is_null()) w->data = &*it;
  }
  return true;
}

// The parser's error quotes what it read last: `key` (the service's) is
// masked in it.
bool ParseBody(const std::string& body, Json* out, Error* err, const std::string& key = "") {
  // The default empty key is for the DevTools endpoint, which is called without one.
  std::string perr;
  if (!json::Parse(body, out, &perr)) {
    *err = Error::New(perr.empty() ? "invalid JSON" : MaskKey(perr, key));
    return false;
  }
  return true;
}

}  // namespace

// Affects every provider in the process. The two values are stored one after the other, so a
// concurrent reader may see one new and one old.
void SetProviderTimeoutsForTesting(std::chrono::milliseconds normal, std::chrono::milliseconds long_) {
  g_timeout_ms.store(normal.count());
  g_long_timeout_ms.store(long_.count());
}

// ---- Quillmont ----------------------------------------------------------------------------

QuillmontProvider::QuillmontProvider(std::string api_key, std::string base_url) : api_key_(std::move(api_key)) {
  // The default is chosen before the trimming, so both sources go through the same loop. With the
  // end bare, "/sessions" can be appended without doubling the slash: "host/v1//" becomes
  // "host/v1".
  if (base_url.empty()) base_url = kQuillmontDefaultBaseURL;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  base_url_ = std::move(base_url);
}

// Session address shared by the calls on one session; resume and command add their own suffix
// after the escaped id.
std::string QuillmontProvider::SessionURL(const std::string& id) const {
  return base_url_ + "/sessions/" + PathEscape(id);
}

// Posts the options and takes the session from either reply shape. ConnectURL is left empty, so
// such a session has no DevTools address here and is driven through ExecuteCommand.
Result<SessionPtr> QuillmontProvider::CreateSession(const Context& ctx, const SessionOptions& o) {
  OrderedJson body = {{"initial_url", o.InitialURL}};
  // Both sides must be positive, otherwise the size is left out altogether: 1280 x 0 sends no
  // viewport.
  if (o.ViewportWidth > 0 && o.ViewportHeight > 0) {
    body["viewport"] = {{"width", o.ViewportWidth}, {"height", o.ViewportHeight}};
  }
  // A proxy alone also creates browser_settings, which then goes out as an empty object; test_mode
  // is added only when asked for.
  if (o.TestMode || o.Proxy) {
    body["browser_settings"] = OrderedJson::object();
    if (o.TestMode) body["browser_settings"]["test_mode"] = true;
  }
  if (o.Proxy) {
    body["proxy"] = {{"enabled", true}};
    if (!o.ProxyCountry.empty()) body["proxy"]["country"] = o.ProxyCountry;
  }
  // Marshalled once, so the logged text is exactly what is sent. The key travels in a header and
  // is not part of it.
  std::string text = json::Marshal(body);
  std::string url = base_url_ + "/sessions";
  log::Printf("🔧 Quillmont CreateSession: POST {}", url);
  log::Printf("   Body: {}", text);
  auto r = Send(ctx, {"POST", url, {{"X-API-Key", api_key_}, {"Content-Type", "application/json"}}, text, Long()});
  if (!r.ok()) return Error::Wrap("Quillmont request failed", r.error());
  // Mask first, then cut: the other way round, a key lying across byte 500 would leave its first
  // part in the log.
  log::Printf("   Response: HTTP {}, Body: {}", r->status, Cut(MaskKey(r->body, api_key_), 500));
  // Tested before parsing, so an error page that is not JSON is reported with its status and text
  // instead of as a parse failure.
  if (!OkStatus(r->status))
    return Error::New(fmt::format("Quillmont returned status {}: {}", r->status, MaskKey(r->body, api_key_)));
  Json j;
  Error err;
  Wrapped w;
  if (!ParseBody(r->body, &j, &err, api_key_)) return Error::Wrap("failed to parse session response", err);
  if (!DecodeWrapped(j, &w, &err)) return Error::Wrap("failed to parse session response", err);
  if (w.data && !w.data->is_object()) return Error::Wrap("failed to parse session response", Unmarshal(*w.data, "map"));
  // Picks the object that describes the session. {"success": true, "data": {"id": "s1"}} yields
  // the inner object and requires success. {"id": "s1"} yields the whole reply; there success is
  // not tested, because a flat reply may lack it, and only a non-empty error text means failure.
  const Json* payload;
  if (w.data) {
    if (!w.success) return Error::New("Quillmont session creation failed: " + MaskKey(w.error, api_key_));
    payload = w.data;
  } else {
    if (!j.is_object()) return Error::Wrap("failed to parse session response", Unmarshal(j, "map"));
    if (!w.error.empty()) return Error::New("Quillmont session creation failed: " + MaskKey(w.error, api_key_));
    payload = &j;
  }
  const Json* id = json::Find(*payload, "id");
  // The id must be text; a number such as 42 is refused rather than converted, as later calls need
  // the id as a string.
  if (!id || !id->is_string()) return Error::New("no session ID in Quillmont response");
  auto s = std::make_shared<BrowserSession>();
  s->ID = id->get<std::string>();
  s->Provider = "quillmont";
  // A copy, because payload points into the local j. For a wrapped reply it holds the inner data
  // without the envelope.
  s->Metadata = std::make_shared<const Json>(*payload);
  s->StreamURL = json::GetString(*payload, "stream_url");
  s->ViewURL = json::GetString(*payload, "debug_url");
  log::Printf("Created Quillmont session {}", s->ID);
  return s;
}

// Succeeds on any 2xx without looking at the reply body. Failures are logged here as well as
// returned, so a caller that drops the error still leaves a trace.
Error QuillmontProvider::DestroySession(const Context& ctx, const std::string& id) {
  std::string url = SessionURL(id);
  log::Printf("🔧 Quillmont DestroySession: DELETE {}", url);
  auto r = Send(ctx, {"DELETE", url, {{"X-API-Key", api_key_}}, std::nullopt, Normal()});
  if (!r.ok()) {
    log::Printf("Failed to destroy Quillmont session {}: {}", id, r.error().message());
    return Error::Wrap("Quillmont request failed", r.error());
  }
  if (!OkStatus(r->status)) {
    auto err = Error::New(fmt::format("Quillmont returned status {}: {}", r->status, MaskKey(r->body, api_key_)));
    log::Printf("Failed to destroy Quillmont session {}: {}", id, err.message());
    return err;
  }
  log::Printf("Destroyed Quillmont session {}", id);
  return {};
}

// Tries the envelope first and the flat form second. An envelope is accepted only if its data
// reads as a SessionInfo with a non-empty id; otherwise the whole reply is read as the session
// itself.
Result<SessionInfo> QuillmontProvider::GetSession(const Context& ctx, const std::string& id) {
  auto r = Send(ctx, {"GET", SessionURL(id), {{"X-API-Key", api_key_}}, std::nullopt, Normal()});
  if (!r.ok()) return Error::Wrap("Quillmont get session failed", r.error());
  if (!OkStatus(r->status))
    return Error::New(fmt::format("Quillmont returned status {}: {}", r->status, MaskKey(r->body, api_key_)));
  Json j;
  Error err;
  if (!ParseBody(r->body, &j, &err, api_key_)) return Error::Wrap("failed to parse session response", err);
  if (j.is_object()) {
    auto d = j.find("data");
    SessionInfo info;
    // Only the types of success and error are checked, not their values. With {"success": "yes",
    // "data": {...}} the envelope is rejected and the flat reading is tried.
    bool wrapped_ok = true;
    if (auto s = j.find("success"); s != j.end() && !s->is_null() && !s->is_boolean()) wrapped_ok = false;
    if (auto e = j.find("error"); e != j.end() && !e->is_null() && !e->is_string()) wrapped_ok = false;
    if (wrapped_ok && d != j.end() && SessionInfoFromJson(*d, &info) && !info.ID.empty()) return info;
  }
  // A fresh record, since the failed attempt above may have left info partly filled.
  SessionInfo flat;
  // A null reply gives a blank record and no error, so callers have to look at the ID before
  // relying on the result.
  if (j.is_null()) return flat;
  if (!SessionInfoFromJson(j, &flat))
    return Error::Wrap("failed to parse session response", Unmarshal(j, "SessionInfo"));
  return flat;
}

// Accepts a list under data, a bare list, or a list under "sessions", tried in that order. An
// object with neither key counts as an empty list, not as an error.
Result<std::vector<SessionInfo>> QuillmontProvider::ListSessions(const Context& ctx) {
  auto r = Send(ctx, {"GET", base_url_ + "/sessions", {{"X-API-Key", api_key_}}, std::nullopt, Normal()});
  if (!r.ok()) return Error::Wrap("Quillmont list sessions failed", r.error());
  if (!OkStatus(r->status))
    return Error::New(fmt::format("Quillmont returned status {}: {}", r->status, MaskKey(r->body, api_key_)));
  Json j;
  Error err;
  if (!ParseBody(r->body, &j, &err, api_key_)) return Error::Wrap("failed to parse list response", err);
  // All or nothing: one unreadable entry fails the whole list, and callers then drop what was
  // collected. A null list is empty, while a null entry inside a list becomes a blank SessionInfo,
  // so [null, {"id": "a"}] gives two records.
  auto decode_list = [](const Json& v, std::vector<SessionInfo>* out) -> bool {
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    for (const auto& e : v) {
      SessionInfo s;
      if (!e.is_null() && !SessionInfoFromJson(e, &s)) return false;
      out->push_back(std::move(s));
    }
    return true;
  };
  if (j.is_object()) {
    bool success_ok = true;
    if (auto s = j.find("success"); s != j.end() && !s->is_null() && !s->is_boolean()) success_ok = false;
    // Once data is present under an acceptable success, the answer is final: a malformed data is
    // an error and "sessions" is not tried. If success has the wrong type, data is skipped.
    if (auto d = j.find("data"); success_ok && d != j.end()) {
      std::vector<SessionInfo> out;
      if (!decode_list(*d, &out)) return Error::Wrap("failed to parse sessions data", Unmarshal(*d, "[]SessionInfo"));
      return out;
    }
  }
  std::vector<SessionInfo> out;
  if (decode_list(j, &out)) return out;
  // Prepared before the last attempt, so a malformed "sessions" list is reported as the whole
  // object not fitting a list.
  Error list_err = Unmarshal(j, "[]SessionInfo");
  if (j.is_object()) {
    std::vector<SessionInfo> inner;
    auto it = j.find("sessions");
    if (it == j.end() || decode_list(*it, &inner)) return inner;
  }
  return Error::Wrap("failed to parse list response", list_err);
}

// Resumes a session under the long timeout and returns its description. Unlike creation, it
// insists on success = true in both reply shapes.
Result<SessionInfo> QuillmontProvider::ResumeSession(const Context& ctx, const std::string& id) {
  std::string url = SessionURL(id) + "/resume";
  log::Printf("🔧 Quillmont ResumeSession: POST {}", url);
  auto r = Send(ctx, {"POST", url, {{"X-API-Key", api_key_}, {"Content-Type", "application/json"}}, "{}", Long()});
  if (!r.ok()) return Error::Wrap("Quillmont resume session failed", r.error());
  log::Printf("   Response: HTTP {}, Body: {}", r->status, Cut(MaskKey(r->body, api_key_), 500));
  if (!OkStatus(r->status)) {
    return Error::New(fmt::format("Quillmont resume returned status {}: {}", r->status, MaskKey(r->body, api_key_)));
  }
  Json j;
  Error err;
  Wrapped w;
  // The order of the two calls matters: the envelope is read only from a parsed document, and
  // whichever step fails has filled err.
  if (!ParseBody(r->body, &j, &err, api_key_) || !DecodeWrapped(j, &w, &err)) {
    return Error::Wrap("failed to parse resume response", err);
  }
  SessionInfo data;
  // Checked before success, so a failed reply whose data has the wrong shape is reported as a
  // parse error.
  if (w.data && !SessionInfoFromJson(*w.data, &data)) {
    return Error::Wrap("failed to parse resume response", Unmarshal(*w.data, "SessionInfo"));
  }
  if (!w.success) return Error::New("Quillmont resume failed: " + MaskKey(w.error, api_key_));
  // With no id in data, the session's fields are looked for beside success, as in {"success":
  // true, "id": "s1"}.
  if (!data.ID.empty()) return data;
  SessionInfo flat;
  if (!SessionInfoFromJson(j, &flat))
    return Error::Wrap("failed to parse resume response", Unmarshal(j, "SessionInfo"));
  return flat;
}

// Sends one command and returns {"success": true, "data": ...} whichever shape the service used,
// so callers read the result from one place. Service failures come back as an Error, not as
// success = false.
Result<json::Json> QuillmontProvider::ExecuteCommand(const Context& ctx, const std::string& id, const std::string& type,
                                                     const json::Json& params) {
  // Null params are sent as {}, so the service receives an object when the caller has no
  // arguments.
  OrderedJson body = {{"type", type}, {"params", params.is_null() ? OrderedJson::object() : json::ToOrdered(params)}};
  std::string text = json::Marshal(body);
  std::string url = SessionURL(id) + "/commands";
  log::Printf("🔧 Quillmont ExecuteCommand: POST {}", url);
  log::Printf("   Command: {}, Body: {}", type, text);
  auto r = Send(ctx, {"POST", url, {{"X-API-Key", api_key_}, {"Content-Type", "application/json"}}, text, Normal()});
  if (!r.ok()) return Error::Wrap("Quillmont command failed", r.error());
  log::Printf("   Response: HTTP {}, Body: {}", r->status, Cut(MaskKey(r->body, api_key_), 500));
  if (!OkStatus(r->status)) {
    return Error::New(fmt::format("Quillmont command error (HTTP {}): {}", r->status, MaskKey(r->body, api_key_)));
  }
  Json j;
  Error err;
  Wrapped w;
  if (!ParseBody(r->body, &j, &err, api_key_) || !DecodeWrapped(j, &w, &err)) {
    return Error::Wrap("failed to parse command response", err);
  }
  if (w.data && !w.data->is_object()) return Error::Wrap("failed to parse command response", Unmarshal(*w.data, "map"));
  // With data present success decides; without it the whole reply is the result and only a
  // non-empty error text means failure.
  if (w.data) {
    if (!w.success) return Error::New("Quillmont command failed: " + MaskKey(w.error, api_key_));
    return Json{{"success", true}, {"data", *w.data}};
  }
  // Needed because DecodeWrapped lets a null reply through; such a reply ends here as an error.
  if (!j.is_object()) return Error::Wrap("failed to parse command response", Unmarshal(j, "map"));
  if (!w.error.empty()) return Error::New("Quillmont command failed: " + MaskKey(w.error, api_key_));
  // Moving j is possible because w.data is null on this path and nothing else points into it.
  return Json{{"success", true}, {"data", std::move(j)}};
}

// ---- Browserbase -----------------------------------------------------------------------------

BrowserbaseProvider::BrowserbaseProvider(std::string api_key, std::string project_id, std::string base_url,
                                         std::string connect_url)
    : api_key_(std::move(api_key)),
      project_id_(std::move(project_id)),
      base_url_(std::move(base_url)),
      connect_url_(std::move(connect_url)) {}

// Creates a session from a flat reply; there is no envelope to unwrap here. InitialURL and
// TestMode are not sent.
Result<SessionPtr> BrowserbaseProvider::CreateSession(const Context& ctx, const SessionOptions& o) {
  OrderedJson body = {{"projectId", project_id_}, {"keepAlive", true}, {"timeout", 1800}};
  if (o.ViewportWidth > 0 && o.ViewportHeight > 0) {
    body["browserSettings"] = {{"viewport", {{"width", o.ViewportWidth}, {"height", o.ViewportHeight}}}};
  }
  if (o.Proxy) {
    OrderedJson p = {{"type", "browserbase"}};
    // The country is sent in upper case, so "de" becomes "DE"; Steel gets it in lower case.
    if (!o.ProxyCountry.empty()) p["geolocation"] = {{"country", Upper(o.ProxyCountry)}};
    // array() is spelled out because a bare {p} may be taken as a copy of p instead of a list with
    // one entry.
    body["proxies"] = OrderedJson::array({p});
  }
  log::Printf("🌐 Creating Browserbase session (project: {})", project_id_);
  auto r = Send(ctx, {"POST",
                      base_url_ + "/v1/sessions",
                      {{"Content-Type", "application/json"}, {"X-BB-API-Key", api_key_}},
                      json::Marshal(body),
                      Normal()});
  if (!r.ok()) return Error::Wrap("browserbase API request failed", r.error());
  if (!OkStatus(r->status)) {
    return Error::New(fmt::format("browserbase API error {}: {}", r->status, MaskKey(r->body, api_key_)));
  }
  Json j;
  Error err;
  if (!ParseBody(r->body, &j, &err, api_key_)) return Error::Wrap("failed to parse browserbase response", err);
  if (!j.is_object()) return Error::Wrap("failed to parse browserbase response", Unmarshal(j, "map"));
  const Json* id = json::Find(j, "id");
  if (!id || !id->is_string()) return Error::New("no session ID in browserbase response");
  auto s = std::make_shared<BrowserSession>();
  s->ID = id->get<std::string>();
  s->ConnectURL = json::GetString(j, "connectUrl");
  // Fallback when the reply names no address. It contains the API key, so pass it through
  // MaskAPIKey before logging or showing it.
  if (s->ConnectURL.empty()) s->ConnectURL = connect_url_ + "?apiKey=" + api_key_ + "&sessionId=" + s->ID;
  s->Provider = "browserbase";
  // Moved last: id points into j, so everything taken from the reply has to be copied out before
  // this.
  s->Metadata = std::make_shared<const Json>(std::move(j));
  log::Printf("🌐 Browserbase session created: {}", s->ID);
  return s;
}

// Ends a session by updating its status, not by deleting it. Transport and status failures meet in
// err, so they are logged and returned at one point; the Steel and DevTools versions follow the
// same pattern.
Error BrowserbaseProvider::DestroySession(const Context& ctx, const std::string& id) {
  OrderedJson body = {{"status", "REQUEST_RELEASE"}, {"projectId", project_id_}};
  auto r = Send(ctx, {"PUT",
                      base_url_ + "/v1/sessions/" + PathEscape(id),
                      {{"Content-Type", "application/json"}, {"X-BB-API-Key", api_key_}},
                      json::Marshal(body),
                      Normal()});
  Error err;
  if (!r.ok()) {
    err = Error::Wrap("browserbase API request failed", r.error());
  } else if (!OkStatus(r->status)) {
    err = Error::New(fmt::format("browserbase API error {}: {}", r->status, MaskKey(r->body, api_key_)));
  }
  if (err) {
    log::Printf("Failed to close browserbase session {}: {}", id, err.message());
    return err;
  }
  log::Printf("🌐 Browserbase session closed: {}", id);
  return {};
}

// ---- Steel -----------------------------------------------------------------------------------

SteelProvider::SteelProvider(std::string api_key, std::string base_url, std::string connect_url)
    : api_key_(std::move(api_key)),
      base_url_(base_url.empty() ? kSteelDefaultBaseURL : std::move(base_url)),
      connect_url_(std::move(connect_url)) {}

// Creates a session from a flat reply. Only viewport and proxy are taken from the options;
// InitialURL and TestMode are not sent.
Result<SessionPtr> SteelProvider::CreateSession(const Context& ctx, const SessionOptions& o) {
  OrderedJson body = {{"sessionTimeout", 1800000}};
  if (o.ViewportWidth > 0 && o.ViewportHeight > 0) {
    body["dimensions"] = {{"width", o.ViewportWidth}, {"height", o.ViewportHeight}};
  }
  if (o.Proxy) {
    body["useProxy"] = true;
    if (!o.ProxyCountry.empty()) body["proxyCountry"] = Lower(o.ProxyCountry);
  }
  std::string url = base_url_ + "/v1/sessions";
  std::string text = json::Marshal(body);
  log::Printf("🔧 Steel: Creating session: POST {}", url);
  log::Printf("🔧 Steel: Request body: {}", text);
  auto r =
      Send(ctx, {"POST", url, {{"Content-Type", "application/json"}, {"Steel-Api-Key", api_key_}}, text, Normal()});
  if (!r.ok()) return Error::Wrap("steel API request failed", r.error());
  log::Printf("🔧 Steel: Response status: {}", r->status);
  // Logged before the status check, so refused requests show their reply too; the body is masked
  // but not shortened.
  log::Printf("🔧 Steel: Response body: {}", MaskKey(r->body, api_key_));
  if (!OkStatus(r->status))
    return Error::New(fmt::format("steel API error {}: {}", r->status, MaskKey(r->body, api_key_)));
  Json j;
  Error err;
  if (!ParseBody(r->body, &j, &err, api_key_)) return Error::Wrap("failed to parse steel response", err);
  if (!j.is_object()) return Error::Wrap("failed to parse steel response", Unmarshal(j, "map"));
  const Json* id = json::Find(j, "id");
  if (!id || !id->is_string()) return Error::New("no session ID in steel response");
  auto s = std::make_shared<BrowserSession>();
  s->ID = id->get<std::string>();
  // An address from the service takes precedence; one is assembled from connect_url_, key and id
  // only when this is empty.
  std::string ws = json::GetString(j, "websocketUrl");
  if (!ws.empty()) {
    if (ws.find("apiKey=") == std::string::npos) ws += "&apiKey=" + api_key_;
    s->ConnectURL = ws;
  } else {
    s->ConnectURL = connect_url_ + "?apiKey=" + api_key_ + "&sessionId=" + s->ID;
  }
  // Steel's debug address goes to StreamURL, whereas Quillmont's goes to ViewURL.
  s->StreamURL = json::GetString(j, "debugUrl");
  s->Provider = "steel";
  // j is given away here, so id, which points into it, must not be used afterwards.
  s->Metadata = std::make_shared<const Json>(std::move(j));
  log::Printf("🔧 Steel session created: {}", s->ID);
  return s;
}

// Releases the session with a POST that has no body; the reply's content is not examined on
// success.
Error SteelProvider::DestroySession(const Context& ctx, const std::string& id) {
  auto r = Send(ctx, {"POST",
                      base_url_ + "/v1/sessions/" + PathEscape(id) + "/release",
                      {{"Steel-Api-Key", api_key_}},
                      std::nullopt,
                      Normal()});
  Error err;
  if (!r.ok()) {
    err = Error::Wrap("steel API request failed", r.error());
  } else if (!OkStatus(r->status)) {
    err = Error::New(fmt::format("steel API error {}: {}", r->status, MaskKey(r->body, api_key_)));
  }
  if (err) {
    log::Printf("Failed to release steel session {}: {}", id, err.message());
    return err;
  }
  log::Printf("🔧 Steel session released: {}", id);
  return {};
}

// ---- DevTools endpoint -------------------------------------------------------------------------

std::string CDPProvider::getHTTPURL() const {
  if (url_.rfind("ws://", 0) == 0) return "http://" + url_.substr(5);
  if (url_.rfind("wss://", 0) == 0) return "https://" + url_.substr(6);
  return url_;
}

// Opens a tab in a browser that is already running. Of the options only InitialURL has an effect,
// with about:blank in its place when empty; viewport and proxy are ignored.
Result<SessionPtr> CDPProvider::CreateSession(const Context& ctx, const SessionOptions& o) {
  std::string endpoint = getHTTPURL();
  std::string url = endpoint + "/json/new?" + (o.InitialURL.empty() ? std::string("about:blank") : o.InitialURL);
  log::Printf("Creating CDP tab at {}", endpoint);
  // PUT is deliberate: current Chrome refuses to open a tab through this endpoint with GET.
  auto r = Send(ctx, {"PUT", url, {}, std::nullopt, Normal()});
  if (!r.ok()) return Error::Wrap("CDP request failed", r.error());
  if (!OkStatus(r->status)) return Error::New(fmt::format("CDP error {}: {}", r->status, r->body));
  Json j;
  Error err;
  if (!ParseBody(r->body, &j, &err)) return Error::Wrap("failed to parse CDP response", err);
  if (!j.is_object()) return Error::Wrap("failed to parse CDP response", Unmarshal(j, "map"));
  std::string ws = json::GetString(j, "webSocketDebuggerUrl");
  // The tab is driven over this WebSocket, so a reply without the address is a failure even if it
  // names an id.
  if (ws.empty()) return Error::New("CDP did not return webSocketDebuggerUrl");
  auto s = std::make_shared<BrowserSession>();
  s->ID = json::GetString(j, "id");
  // The tab is the session here, so both ids are the same; DestroySession closes the tab by it.
  s->TargetID = s->ID;
  s->ConnectURL = ws;
  s->Provider = "cdp";
  s->Metadata = std::make_shared<const Json>(std::move(j));
  log::Printf("CDP tab created: target={} ws={}", s->ID, ws);
  return s;
}

// Closes the tab, leaving the browser itself running.
Error CDPProvider::DestroySession(const Context& ctx, const std::string& id) {
  auto r = Send(ctx, {"GET", getHTTPURL() + "/json/close/" + id, {}, std::nullopt, Normal()});
  Error err;
  if (!r.ok()) {
    err = Error::Wrap("CDP request failed", r.error());
  } else if (!OkStatus(r->status)) {
    err = Error::New(fmt::format("CDP error {}: {}", r->status, r->body));
  }
  if (err) {
    log::Printf("Failed to close CDP tab {}: {}", id, err.message());
    return err;
  }
  log::Printf("CDP tab closed: {}", id);
  return {};
}

}  // namespace tolvex::operator_
