/*
 * Fills in peer records from the JSON agent cards the peers serve over HTTP. EnrichAgents starts
 * one probe per wanted record; each goes through GetCard, which tries the cache, then fetches,
 * decodes and stores the outcome, and Apply copies a good card into the record. EnrichFromCache
 * runs the same Apply on cached entries alone. Probe threads share the cache and the settings
 * under mu_, which is not held during a fetch.
 */
#include "discovery/card_prober.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "platform/context.h"
#include "platform/http_client.h"
#include <nlohmann/json.hpp>

#include "agents/section/section.h"
#include "platform/json.h"
#include "platform/log.h"

namespace tolvex::discovery {

namespace {

// Keeps the strings and drops other items, so ["text", 5] gives {"text"}; a missing key or a value
// that is not an array gives an empty list.
std::vector<std::string> StringList(const json::Json& obj, const char* key) {
  std::vector<std::string> out;
  const json::Json* v = json::Find(obj, key);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

bool IsHTTPURL(const std::string& url) {
  auto pos = url.find("://");
  if (pos == std::string::npos) return false;
  std::string scheme = url.substr(0, pos);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return false;
  // A host must follow.
  return url.size() > pos + 3 && url[pos + 3] != '/' && url[pos + 3] != '?' && url[pos + 3] != '#';
}

Result<ProbedCard> DecodeCard(const std::string& body) {
  json::Json j;
  std::string err;
  if (!json::Parse(body, &j, &err)) return Error::New("decode: " + err);
  if (!j.is_object()) return Error::New("decode: agent card is not a JSON object");
  ProbedCard card;
  try {
    card.description = json::GetString(j, "description");
    if (const json::Json* skills = json::Find(j, "skills"); skills && skills->is_array()) {
      for (const auto& s : *skills) {
        if (!s.is_object()) continue;
        agents::AgentSkillInfo info;
        info.id = json::GetString(s, "id");
        info.name = json::GetString(s, "name");
        info.description = json::GetString(s, "description");
        info.tags = StringList(s, "tags");
        info.examples = StringList(s, "examples");
        card.skills.push_back(std::move(info));
      }
    }
    if (const json::Json* caps = json::Find(j, "capabilities"); caps && caps->is_object()) {
      card.capabilities.streaming = json::GetBool(*caps, "streaming");
      card.capabilities.push_notifications = json::GetBool(*caps, "pushNotifications");
    }
    card.capabilities.input_modes = StringList(j, "defaultInputModes");
    card.capabilities.output_modes = StringList(j, "defaultOutputModes");
  } catch (const std::exception& e) {
    return Error::New(std::string("decode: ") + e.what());
  }
  return card;
}

CardProber::CardProber(PeerSource source) : source_(source) {}
CardProber::~CardProber() = default;

void CardProber::SetSourceForTesting(PeerSource source) {
  std::unique_lock lk(mu_);
  source_ = source;
}

void CardProber::SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> now) {
  now_ = std::move(now);
}

void CardProber::SetTimingForTesting(std::chrono::milliseconds ttl, std::chrono::milliseconds error_ttl,
                                     std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  ttl_ = ttl;
  error_ttl_ = error_ttl;
  timeout_ = timeout;
}

bool CardProber::Wants(const agents::AgentInfo& a) {
  auto it = a.features.find("a2a");
  return it != a.features.end() && it->second;
}

// Returns a copy, usable after the lock is gone. Failures count as hits too: with the default 30
// s, one aged 29 s is returned and one aged exactly 30 s is not. Stale entries stay in the map
// until GetCard overwrites them.
std::optional<CardProber::Entry> CardProber::Cached(const std::string& url) {
  std::shared_lock lk(mu_);
  auto it = cache_.find(url);
  if (it == cache_.end()) return std::nullopt;
  auto age = Now() - it->second.fetched_at;
  if (it->second.err ? age < error_ttl_ : age < ttl_) return it->second;
  return std::nullopt;
}

Result<ProbedCard> CardProber::FetchCard(const std::string& url) {
  if (!IsHTTPURL(url)) return Error::New("create request: unsupported URL scheme (only http and https)");
  std::chrono::milliseconds timeout;
  PeerSource source;
  {
    // The settings are copied out so that a slow peer does not keep mu_ locked for the whole
    // request.
    std::shared_lock lk(mu_);
    timeout = timeout_;
    source = source_;
  }
  http::ClientRequest req;
  req.method = "GET";
  req.url = url + "/.well-known/agent.json";
  req.timeout = timeout;
  req.public_only = source == PeerSource::kDiscovered;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
  // Runs cancel on every way out, the early error returns included.
  struct CancelAtEnd {
    CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } at_end{cancel};
  auto resp = http::Do(ctx, req);
  if (!resp.ok()) return Error::Wrap("fetch", resp.error());
  if (resp->status != 200) {
    if (resp->body) resp->body->Close();
    return Error::New("HTTP " + std::to_string(resp->status));
  }
  auto body = resp->ReadAll(kMaxCardBytes);
  if (resp->body) resp->body->Close();
  if (!body.ok()) return Error::Wrap("decode", body.error());
  return DecodeCard(*body);
}

CardProber::Entry CardProber::GetCard(const std::string& url) {
  if (auto hit = Cached(url)) return *hit;
  Entry e;
  auto card = FetchCard(url);
  if (card.ok()) {
    log::Printf("🔍 Probed Agent Card for {}: {} skills", url, card->skills.size());
    e.card = std::move(*card);
  } else {
    log::Printf("🔍 Card probe failed for {}: {}", url, card.error().message());
    e.err = card.error();
  }
  // Dated after the fetch, so a slow answer does not use up part of the entry's life. Failures are
  // stored as well, which spares a dead peer a new request on each call.
  e.fetched_at = Now();
  std::unique_lock lk(mu_);
  cache_[url] = e;
  return e;
}

// Leaves the record alone after a failed probe. A good card replaces skills and capabilities even
// when it lists none, but its description only fills an empty one.
void CardProber::Apply(const Entry& e, agents::AgentInfo* a) {
  if (e.err || !e.card) return;
  const ProbedCard& c = *e.card;
  a->skills = c.skills;
  a->a2a_capabilities = c.capabilities;
  if (a->description.empty() && !c.description.empty()) a->description = c.description;
}

// Each thread writes through its own pointer without a lock, so the pointers must be distinct and
// their records must stay alive until the call returns.
void CardProber::EnrichAgents(const std::vector<agents::AgentInfo*>& agents) {
  std::vector<agents::AgentInfo*> kept;
  for (auto* a : agents) {
    if (a && Wants(*a)) kept.push_back(a);
  }
  if (kept.empty()) return;
  std::vector<std::thread> probes;
  probes.reserve(kept.size());
  for (auto* a : kept) {
    try {
      probes.emplace_back([this, a] {
        // An exception leaving a thread's function would end the process.
        try {
          Apply(GetCard(a->url), a);
        } catch (const std::exception& ex) {
          log::Printf("🔍 Card probe failed for {}: {}", a->url, ex.what());
        }
      });
    } catch (const std::exception&) {
      // No thread to be had: probe on this one.
      try {
        Apply(GetCard(a->url), a);
      } catch (const std::exception&) {
      }
    }
  }
  // The lambdas use this and the caller's records, and destroying a joinable thread calls
  // std::terminate.
  for (auto& t : probes) t.join();
}

// A cached failure counts as found, so the result can be true although a record stayed incomplete.
// A miss does not end the loop, because later records may still be filled.
bool CardProber::EnrichFromCache(const std::vector<agents::AgentInfo*>& agents) {
  bool all = true;
  for (auto* a : agents) {
    if (!a || !Wants(*a)) continue;
    if (auto hit = Cached(a->url)) {
      Apply(*hit, a);
    } else {
      all = false;
    }
  }
  return all;
}

}  // namespace tolvex::discovery
