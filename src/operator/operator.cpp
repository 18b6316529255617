/*
 * Holds one browser provider for the process and one live session for each agent, and moves
 * sessions between the two. InitProvider has to fill the provider slot first; until then creating,
 * attaching and listing return errors. New and attached sessions both go through Store, which
 * retires the one they replace, and CleanupSession or the bulk functions take them out again. The
 * session table's lock covers only work on the map: links are closed and providers called after it
 * is released, so a slow service does not block other agents' lookups.
 */
#include "operator/operator.h"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <map>
#include <shared_mutex>
#include <thread>

#include "events/bus.h"
#include "events/event.h"
#include "operator/cdp.h"
#include "operator/providers.h"
#include "operator/section/section.h"
#include "platform/log.h"

namespace tolvex::operator_ {

namespace {

using json::Json;

// The provider is kept with the session because the slot may hold another one by the time the
// session ends, and the release must go to the service that runs it.
struct Entry {
  SessionPtr session;
  ProviderPtr provider;  // the provider that made or found it
};

// Process-wide and never freed: no DevTools link is torn down while the
// process exits.
struct State {
  // Each mutex guards the field below it. The functions here never hold both at once, so there is
  // no lock order to keep.
  std::shared_mutex provider_mu;
  ProviderPtr provider;
  std::mutex sessions_mu;
  std::map<std::string, Entry> sessions;
};
State& S() {
  static State* s = new State();
  return *s;
}

// The bus's result is dropped, so a failed announcement does not fail the operation that it
// reports.
void Publish(const char* type, Json data) {
  auto ev = events::NewEvent("browser", type, "info");
  ev.data = std::move(data);
  (void)events::GetEventBus().Publish(std::move(ev));
}

// Ends a session's link and releases it at its provider.
Error Release(const Entry& e) {
  // The link goes first, so it is closed before the provider ends the session behind it. Without a
  // provider, closing the link is all that can be done and counts as success.
  e.session->Close();
  if (!e.provider) return {};
  Error err = e.provider->DestroySession(Context::Background(), e.session->ID);
  if (err) log::Printf("Failed to destroy session {} via provider: {}", e.session->ID, err.message());
  return err;
}

// Stores the agent's session; a different session it replaces is closed and
// released, the same session found again only loses its old link.
void Store(const std::string& agent_id, SessionPtr s, ProviderPtr p) {
  // The old entry is moved out under the lock and dealt with after it. The copy in now is needed
  // because s is moved into the table before the comparisons below.
  std::optional<Entry> old;
  SessionPtr now = s;
  {
    std::lock_guard<std::mutex> lk(S().sessions_mu);
    auto it = S().sessions.find(agent_id);
    if (it != S().sessions.end()) old = std::move(it->second);
    S().sessions[agent_id] = Entry{std::move(s), std::move(p)};
  }
  if (!old || !old->session || old->session == now) return;
  // A different object with the same ID means the agent attached to its own session again.
  // Destroying the old one at the provider would end the session just stored, so only its link is
  // closed.
  if (old->session->ID == now->ID) {
    old->session->Close();
    return;
  }
  log::Printf("Replacing browser session {} for agent {}", ShortID(old->session->ID), ShortID(agent_id));
  (void)Release(*old);
}

// Returns the section by value, so it outlives the snapshot. The whole configuration, when asked
// for, is copied from that same snapshot, so the two cannot disagree after a reload.
std::optional<operator_::OperatorConfig> OperatorSection(config::AgentConfig* whole = nullptr) {
  auto cfg = config::GetConfig().Snapshot();
  if (whole) *whole = *cfg;
  return cfg->section<operator_::OperatorConfig>();
}

}  // namespace

// An empty name means "quillmont", and a name that matches no other branch ends there too. If the
// chosen provider lacks its settings, p stays null and still overwrites the slot, so an earlier
// provider is not used by mistake; sessions already made keep theirs through their Entry.
ProviderPtr InitProvider(const operator_::OperatorConfig& sec) {
  std::unique_lock<std::shared_mutex> lk(S().provider_mu);
  std::string name = sec.browser_provider.empty() ? "quillmont" : sec.browser_provider;
  ProviderPtr p;
  if (name == "cdp") {
    if (sec.cdp && !sec.cdp->url.empty()) {
      std::string url = sec.cdp->url;
      // One trailing slash is dropped, so "host/" becomes "host". The check for an empty url above
      // is what makes back() valid.
      if (url.back() == '/') url.pop_back();
      p = std::make_shared<CDPProvider>(url);
    } else {
      log::Print("⚠️  CDP provider selected but no URL configured");
    }
  } else if (name == "steel") {
    if (sec.steel && !sec.steel->api_key.empty()) {
      p = std::make_shared<SteelProvider>(sec.steel->api_key, sec.steel->base_url);
    } else {
      log::Print("⚠️  Steel provider selected but no API key configured");
    }
  } else if (name == "browserbase") {
    if (sec.browserbase && !sec.browserbase->api_key.empty()) {
      p = std::make_shared<BrowserbaseProvider>(sec.browserbase->api_key, sec.browserbase->project_id);
    } else {
      log::Print("⚠️  Browserbase provider selected but no API key configured");
    }
  } else {
    if (sec.quillmont && !sec.quillmont->api_key.empty()) {
      auto q = std::make_shared<QuillmontProvider>(sec.quillmont->api_key, sec.quillmont->base_url);
      log::Printf("🖥️  Quillmont provider using base URL: {}", q->BaseURL());
      p = q;
    } else {
      // The logged flag separates two causes: false means the section is absent, true means it is
      // there but its key is empty.
      log::Printf("⚠️  Quillmont provider selected but no API key configured (config={})",
                  sec.quillmont.has_value());
    }
  }
  if (p) log::Printf("🖥️  Browser provider initialized: {}", p->Name());
  S().provider = p;
  return p;
}

// The caller gets its own reference, so the provider lives through a long call even if the slot is
// replaced or emptied meanwhile.
ProviderPtr getProvider() {
  std::shared_lock<std::shared_mutex> lk(S().provider_mu);
  return S().provider;
}

void SetProviderForTesting(ProviderPtr p) {
  std::unique_lock<std::shared_mutex> lk(S().provider_mu);
  S().provider = std::move(p);
}

// An explicit false in the section wins over an agent in test mode; only an unset value falls back
// to the agent's.
bool getTestMode(const operator_::OperatorConfig& sec, bool agent_test_mode) {
  return sec.test_mode.value_or(agent_test_mode);
}

// Makes only the provider; sessions come later, on request. With the operator off it returns
// before touching the slot and publishes nothing. With it on, the event goes out even when no
// provider could be made, naming it "none".
void InitBrowserSession() {
  auto cfg = config::GetConfig().Snapshot();
  if (!cfg->section<operator_::OperatorConfig>() || !cfg->section<operator_::OperatorConfig>()->enabled) {
    log::Print("Operator mode not enabled, skipping browser initialization");
    return;
  }
  ProviderPtr p = InitProvider(*cfg->section<operator_::OperatorConfig>());
  if (p) {
    log::Printf("Operator mode enabled using provider: {}", p->Name());
  } else {
    log::Print("Operator mode enabled but no provider configured (missing API key?)");
  }
  Publish("operator_enabled",
          Json{{"browser_provider", p ? p->Name() : std::string("none")},
               {"test_mode", getTestMode(*cfg->section<operator_::OperatorConfig>(), cfg->test_mode)}});
}

// Creates the session at the provider, tries the DevTools link, stores the session and then
// reports it. Only a failure before or in the provider's CreateSession is returned as an error,
// and it leaves the agent's former session in place. A failed link or navigation is just logged,
// so callers must be ready for a session without a link.
Result<CreatedSession> CreateSessionWithData(const std::string& agent_id, const std::string& initial_url, bool proxy,
                                             const std::string& proxy_country) {
  config::AgentConfig cfg;
  auto sec = OperatorSection(&cfg);
  if (!sec || !sec->enabled) return Error::New("operator mode is not enabled");
  ProviderPtr p = getProvider();
  if (!p) return Error::New("no browser provider initialized");
  SessionOptions opts{initial_url, sec->display_width, sec->display_height,
                      proxy,       proxy_country,      getTestMode(*sec, cfg.test_mode)};
  auto made = p->CreateSession(Context::Background(), opts);
  if (!made.ok()) {
    // The service's message may quote a connect URL with its key, so it is masked before it goes
    // into the returned error.
    return Error::New(
        fmt::format("failed to create session via {}: {}", p->Name(), MaskAPIKey(made.error().message())));
  }
  SessionPtr s = *made;
  // Quillmont sessions get no DevTools link here, even if they carry a connect URL.
  if (p->Name() != "quillmont" && !s->ConnectURL.empty()) {
    if (Error err = ConnectCDP(Context::Background(), *s)) {
      log::Printf("⚠️  CDP connection failed for session {}: {} (falling back to REST if available)", s->ID,
                  MaskAPIKey(err.message()));
    } else if (!initial_url.empty() && initial_url != "about:blank") {
      log::Printf("🔧 Navigating to initial URL via CDP: {}", initial_url);
      auto nav = ExecuteCDPCommand(Context::Background(), *s, "navigate", Json{{"url", initial_url}});
      if (!nav.ok()) {
        log::Printf("⚠️  CDP navigation to {} failed: {}", initial_url, nav.error().message());
      } else {
        log::Printf("✅ CDP navigation to {} initiated", initial_url);
        // The navigation has only been started at this point. The pause gives the page time to
        // load before the session is handed out, and it blocks the calling thread for two seconds.
        std::this_thread::sleep_for(std::chrono::seconds(2));
      }
    }
  }
  // Stored after the link attempt, so getSession does not hand out a session whose link is still
  // being set up. This is also where the agent's former session is closed and released.
  Store(agent_id, s, p);
  log::Printf("Created browser session {} via {} for agent {}", s->ID, p->Name(), ShortID(agent_id));

  auto data = std::make_shared<Json>(Json{{"id", s->ID}, {"provider", p->Name()}});
  // Empty values are left out of the returned data, so readers must test for the key. The event
  // below carries its URLs even when they are empty.
  if (!s->StreamURL.empty()) (*data)["stream_url"] = s->StreamURL;
  if (!s->ViewURL.empty()) (*data)["view_url"] = s->ViewURL;
  if (!s->TargetID.empty()) (*data)["target_id"] = s->TargetID;
  if (s->Metadata && s->Metadata->is_object()) {
    for (auto it = s->Metadata->begin(); it != s->Metadata->end(); ++it) {
      // Fields set above win over the provider's metadata, so a metadata "id" cannot replace the
      // session's own.
      if (data->contains(it.key())) continue;
      // A connect URL in the service's reply carries its key: never hand it on.
      if (it->is_string()) {
        (*data)[it.key()] = MaskAPIKey(it->get<std::string>());
      } else {
        (*data)[it.key()] = *it;
      }
    }
  }
  Publish("session_created", Json{{"agent_id", agent_id},
                                  {"session_id", s->ID},
                                  {"provider", p->Name()},
                                  {"url", initial_url},
                                  {"stream_url", s->StreamURL},
                                  {"view_url", s->ViewURL},
                                  {"cdp_connected", s->IsConnectedCDP()}});
  return CreatedSession{s->ID, std::move(data)};
}

// Fetches the session, resumes it if needed and stores a new object for it. Each error return
// comes before Store, so a failed attach leaves the agent's current session untouched.
Error ConnectToSession(const std::string& agent_id, const std::string& session_id) {
  ProviderPtr p = getProvider();
  if (!p) return Error::New("no browser provider initialized");
  // Listing and resuming are optional abilities, found by a cast. The raw pointer is valid only
  // while p holds the provider.
  auto* lister = dynamic_cast<SessionLister*>(p.get());
  if (!lister) return Error::New(fmt::format("provider {} does not support session listing/fetching", p->Name()));
  auto got = lister->GetSession(Context::Background(), session_id);
  if (!got.ok()) return Error::Wrap(fmt::format("failed to get session {}", session_id), got.error());
  SessionInfo info = *got;
  log::Printf("🔧 ConnectToSession: id={} status={} provider={}", session_id, info.Status, p->Name());
  // Any status other than exactly "RUNNING" leads to a resume. The reply then replaces info, so
  // the URLs used below are those of the resumed session.
  if (info.Status != "RUNNING") {
    auto* resumer = dynamic_cast<SessionResumer*>(p.get());
    if (!resumer) {
      return Error::New(
          fmt::format("session {} is {} and provider {} does not support resume", session_id, info.Status, p->Name()));
    }
    log::Printf("🔄 Session {} is {}, resuming...", session_id, info.Status);
    auto res = resumer->ResumeSession(Context::Background(), session_id);
    if (!res.ok()) return Error::Wrap(fmt::format("failed to resume session {}", session_id), res.error());
    info = *res;
    log::Printf("✅ Session {} resumed, new status: {}", session_id, info.Status);
  }
  // A new object is built even if the agent already holds this session. Store then sees equal IDs
  // on different objects and closes only the old link.
  auto s = std::make_shared<BrowserSession>();
  s->ID = info.ID;
  s->StreamURL = info.StreamURL;
  s->ViewURL = info.DebugURL;
  s->Provider = p->Name();
  if (p->Name() != "quillmont" && !info.ConnectURL.empty()) {
    s->ConnectURL = info.ConnectURL;
    // A failed link does not fail the attach: the session is stored all the same and the event
    // reports cdp_connected as false.
    if (Error err = ConnectCDP(Context::Background(), *s)) {
      log::Printf("⚠️  CDP connection failed for session {}: {}", s->ID, MaskAPIKey(err.message()));
    } else {
      log::Printf("✅ CDP connected to existing session {}", s->ID);
    }
  }
  Store(agent_id, s, p);
  log::Printf("Connected to existing session {} for agent {} (rest={}, cdp={})", s->ID, ShortID(agent_id),
              p->Name() == "quillmont", s->IsConnectedCDP());
  Publish("session_connected", Json{{"agent_id", agent_id},
                                    {"session_id", s->ID},
                                    {"provider", p->Name()},
                                    {"cdp_connected", s->IsConnectedCDP()},
                                    {"stream_url", s->StreamURL}});
  return {};
}

Result<std::vector<SessionInfo>> ListProviderSessions() {
  ProviderPtr p = getProvider();
  if (!p) return Error::New("no browser provider initialized");
  auto* lister = dynamic_cast<SessionLister*>(p.get());
  if (!lister) return Error::New(fmt::format("provider {} does not support session listing", p->Name()));
  return lister->ListSessions(Context::Background());
}

// Null when the agent has no session. The returned pointer keeps the object alive after a cleanup,
// but its link may be closed by then.
SessionPtr getSession(const std::string& agent_id) {
  std::lock_guard<std::mutex> lk(S().sessions_mu);
  auto it = S().sessions.find(agent_id);
  return it == S().sessions.end() ? nullptr : it->second.session;
}

// An agent without a session is a success, so calling this twice is harmless. The entry leaves the
// table before the release, so of two calls at the same time only one releases the session.
Error CleanupSession(const std::string& agent_id) {
  Entry e;
  {
    std::lock_guard<std::mutex> lk(S().sessions_mu);
    auto it = S().sessions.find(agent_id);
    if (it == S().sessions.end()) return {};
    e = std::move(it->second);
    S().sessions.erase(it);
  }
  // An entry stored without a provider falls back to the one now in the slot.
  if (!e.provider) e.provider = getProvider();
  Error err = Release(e);
  log::Printf("Cleaned up browser session {} for agent {}", e.session->ID, ShortID(agent_id));
  Publish("session_cleanup",
          Json{{"agent_id", agent_id}, {"session_id", e.session->ID}, {"provider", e.session->Provider}});
  return err;
}

json::Json GetStatus() {
  Json st = {{"enabled", false}};
  auto cfg = config::GetConfig().Snapshot();
  // Without an operator section the reply holds nothing but "enabled": false.
  if (!cfg->section<operator_::OperatorConfig>()) return st;
  const auto& sec = *cfg->section<operator_::OperatorConfig>();
  st["enabled"] = sec.enabled;
  st["browser_provider"] = sec.browser_provider;
  st["display_width"] = sec.display_width;
  st["display_height"] = sec.display_height;
  ProviderPtr p = getProvider();
  if (p) st["provider_name"] = p->Name();
  st["provider_ready"] = p != nullptr;
  // Only the session of the configuration's own agent is shown; sessions kept under other agent
  // ids do not appear.
  if (SessionPtr s = getSession(cfg->id)) {
    Json a = {{"id", s->ID}, {"provider", s->Provider}, {"cdp_connected", s->IsConnectedCDP()}};
    if (!s->StreamURL.empty()) a["stream_url"] = s->StreamURL;
    if (!s->ViewURL.empty()) a["view_url"] = s->ViewURL;
    // "has_cdp" says that a connect URL is known, "cdp_connected" whether the link is up now. The
    // URL itself is not put into the status.
    if (!s->ConnectURL.empty()) a["has_cdp"] = true;
    st["active_session"] = std::move(a);
  }
  return st;
}

void CloseAllSessions() {
  std::vector<std::string> agents;
  {
    std::lock_guard<std::mutex> lk(S().sessions_mu);
    // The ids are copied first because CleanupSession locks sessions_mu itself, and std::mutex is
    // not recursive. A session stored under a new agent after this copy is not closed.
    for (const auto& [agent, e] : S().sessions) agents.push_back(agent);
  }
  for (const auto& agent : agents) (void)CleanupSession(agent);
}

void EndSessionsOnExit(std::chrono::milliseconds timeout) {
  std::map<std::string, Entry> all;
  {
    std::lock_guard<std::mutex> lk(S().sessions_mu);
    // Swapping empties the table in one step, so no other call can find or release these sessions
    // again.
    all.swap(S().sessions);
  }
  // One deadline serves the whole loop: with 5 seconds in all, a first call that takes 4 leaves 1
  // for the rest.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  for (auto& [agent, e] : all) {
    e.session->Close();
    // A session that its service can list is found and attached again after
    // a restart; any other one could never be reached again and would run
    // on at the service, so it ends with us.
    if (!e.provider || dynamic_cast<SessionLister*>(e.provider.get())) continue;
    if (Error err = e.provider->DestroySession(ctx, e.session->ID)) {
      log::Printf("Failed to destroy session {} via provider: {}", e.session->ID, err.message());
    } else {
      log::Printf("Ended browser session {} of agent {}", e.session->ID, ShortID(agent));
    }
  }
  cancel();
}

void ShutdownOperator(bool destroy) {
  std::map<std::string, Entry> all;
  {
    std::lock_guard<std::mutex> lk(S().sessions_mu);
    all.swap(S().sessions);
  }
  for (auto& [agent, e] : all) {
    if (destroy) {
      (void)Release(e);
    } else {
      e.session->Close();
    }
  }
  // The slot is emptied last. From here creating, attaching and listing fail until InitProvider
  // runs again.
  std::unique_lock<std::shared_mutex> lk(S().provider_mu);
  S().provider.reset();
}

}  // namespace tolvex::operator_
