/*
 * Lists the LLM and embedding providers with their models and answers the HTTP routes that show
 * them. The fixed part comes from the provider facts; live lists are asked of each keyed
 * provider's API and kept in a cache with an age limit. A lookup goes from Fetch, which joins
 * callers asking for the same provider, to Run, which picks the fetcher for the API's style and
 * stores a list that came back. Copies of the catalogue, such as those the handlers capture, share
 * one Impl and so one cache. Stop cancels these fetches and waits for the background ones. The
 * Ollama route stands apart: it asks the server on each request and caches nothing.
 */
#include "settings/providers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "config/config.h"
#include "config/provider_facts.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "services/background.h"

namespace tolvex::settings {

namespace cfgpkg = ::tolvex::config;
using cfgpkg::AllProviderFacts;
using cfgpkg::EmbeddingFacts;
using cfgpkg::FindProviderFacts;
using cfgpkg::ModelList;
using cfgpkg::ProviderFacts;
using json::Json;
using json::OrderedJson;

// ---- records ------------------------------------------------------------------------

OrderedJson ToJson(const ProviderModel& m) {
  OrderedJson j = OrderedJson::object();
  j["value"] = m.value;
  j["label"] = m.label;
  // From here on a field is written only when it carries something, so a context size of 0 or an
  // empty list is absent from the reply rather than shown as a value.
  if (m.recommended) j["recommended"] = true;
  if (!m.description.empty()) j["description"] = m.description;
  if (m.context_size) j["context_size"] = m.context_size;
  if (!m.capabilities.empty()) j["capabilities"] = m.capabilities;
  if (!m.tags.empty()) j["tags"] = m.tags;
  return j;
}

namespace {
OrderedJson ModelsJson(const std::vector<ProviderModel>& models) {
  OrderedJson list = OrderedJson::array();
  for (const auto& m : models) list.push_back(ToJson(m));
  return list;
}
}  // namespace

OrderedJson ToJson(const ProviderInfo& p) {
  OrderedJson j = OrderedJson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["models"] = ModelsJson(p.models);
  if (p.custom_url) j["custom_url"] = true;
  if (!p.default_url.empty()) j["default_url"] = p.default_url;
  if (p.no_api_key) j["no_api_key"] = true;
  return j;
}

OrderedJson ToJson(const EmbeddingProviderInfo& e) {
  OrderedJson j = OrderedJson::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["default_model"] = e.default_model;
  j["dimensions"] = e.dimensions;
  // Also true for a service that needs no key; env_var is then an empty string.
  j["has_api_key"] = e.has_api_key;
  j["env_var"] = e.env_var;
  return j;
}

// ---- labels and filters ----------------------------------------------------------------

std::string ModelIDToLabel(const std::string& id) {
  // At most one prefix is cut, the first that matches, and case counts, which is why Qwen stands
  // here twice. "meta-llama/Llama-3.3-70B" loses its prefix, its dashes become spaces, and the
  // label is "Llama 3.3 70B".
  static const char* kPrefixes[] = {"accounts/fireworks/models/",
                                    "accounts/together/models/",
                                    "meta-llama/",
                                    "deepseek-ai/",
                                    "moonshotai/",
                                    "Qwen/",
                                    "qwen/",
                                    "openai/",
                                    "zai-org/",
                                    "deepseek/"};
  std::string s = id;
  for (const char* p : kPrefixes) {
    if (s.starts_with(p)) {
      s.erase(0, std::string_view(p).size());
      break;
    }
  }
  for (auto& c : s) {
    if (c == '-' || c == '_') c = ' ';
  }
  std::string out, word;
  // Ends the current word: only its first byte is raised, the rest keeps its case. An empty word
  // adds nothing, so leading, trailing and doubled separators leave no extra spaces.
  auto flush = [&] {
    if (word.empty()) return;
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else {
      word += c;
    }
  }
  // The last word has no space after it to end it.
  flush();
  return out;
}

// True means the model is kept. The first list is matched only at the start of the id, as short
// names like "ada" could turn up inside others; the second is matched anywhere.
// "text-embedding-3-small" falls to the first, "gpt-4o-realtime-preview" to the second, and
// "gpt-4o" stays.
bool FilterChatModels(const std::string& id) {
  std::string l = id;
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* p : {"text-embedding", "whisper", "tts", "dall-e", "davinci", "babbage", "ada", "curie"}) {
    if (l.starts_with(p)) return false;
  }
  for (const char* p : {"embedding", "moderation", "realtime", "transcription", "search"}) {
    if (l.find(p) != std::string::npos) return false;
  }
  return true;
}

// ---- the catalogue tables --------------------------------------------------------------

namespace {

std::string ProcessEnv(const std::string& name) {
  // getenv gives null for an unset variable, which must not reach std::string; unset and
  // set-but-empty thus look the same to callers.
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Empty both for an unknown provider and for one without a key variable; KeyedProviders leaves out
// either.
std::string KeyVarOf(const std::string& provider) {
  const ProviderFacts* f = FindProviderFacts(provider);
  return f ? std::string(f->key_var) : std::string();
}

// Tolerates a foreign reply: anything but an array gives an empty list, and entries that are not
// strings are passed over.
std::vector<std::string> StringList(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

// Takes the addresses from the provider facts. The tests are independent, so one row can fill more
// than one field; for the single-address fields the last matching row wins.
CatalogueHosts CatalogueHosts::Defaults() {
  CatalogueHosts h;
  for (const ProviderFacts& f : AllProviderFacts()) {
    const std::string base(f.base_url);
    if (f.model_list == ModelList::kAnthropic) h.anthropic = base;
    if (f.model_list == ModelList::kGemini) h.gemini = base;
    if (f.model_list == ModelList::kOpenAIStyle) h.compat[std::string(f.name)] = base;
    if (f.custom_url) h.ollama = base;
  }
  return h;
}

// ---- the catalogue -----------------------------------------------------------------------

struct ModelCatalogue::Impl {
  CatalogueHosts hosts;
  Env env;
  std::chrono::milliseconds ttl{std::chrono::hours(1)};

  // A list and the moment it was stored. The steady clock keeps a change of the system time from
  // ageing or renewing it.
  struct Entry {
    std::vector<ProviderModel> models;
    std::chrono::steady_clock::time_point fetched_at;
  };
  // Guards cache and in_flight. It is held for map work only, never across a request, so a slow
  // provider does not block lookups of the others.
  std::mutex mu;
  std::map<std::string, Entry> cache;
  // The fetches now running, by provider; callers who find an entry wait on its future instead of
  // sending their own request.
  std::map<std::string, std::shared_future<std::optional<std::vector<ProviderModel>>>> in_flight;
  services::Background background;
  // Every fetch of a list runs under it; Stop cancels it.
  Context fetches = Context::Background();
  CancelFunc stop_fetches;

  // A given env replaces the process environment altogether: an empty answer from it is final and
  // does not fall back.
  std::string Getenv(const std::string& name) const { return env ? env(name) : ProcessEnv(name); }

  // A copy of the cached list while its age is below ttl. An expired entry is reported as missing
  // but left in place, because Stale may still serve it.
  std::optional<std::vector<ProviderModel>> Fresh(const std::string& p) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = cache.find(p);
    if (it == cache.end() || std::chrono::steady_clock::now() - it->second.fetched_at >= ttl) return std::nullopt;
    return it->second.models;
  }
  // The cached list whatever its age; callers try Fresh first.
  std::optional<std::vector<ProviderModel>> Stale(const std::string& p) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = cache.find(p);
    if (it == cache.end()) return std::nullopt;
    return it->second.models;
  }

  std::optional<std::vector<ProviderModel>> Run(const std::string& p);
  std::optional<std::vector<ProviderModel>> Fetch(const std::string& p);
  std::optional<std::vector<ProviderModel>> Anthropic(const ProviderFacts& f);
  std::optional<std::vector<ProviderModel>> Gemini(const ProviderFacts& f);
  std::optional<std::vector<ProviderModel>> Compatible(const ProviderFacts& f, const std::string& key);
};

// Asks for the model list with the key from the environment. Every failure, a missing key
// included, gives nullopt, so Run stores nothing and an older cached list survives.
std::optional<std::vector<ProviderModel>> ModelCatalogue::Impl::Anthropic(const ProviderFacts& f) {
  const std::string key = Getenv(std::string(f.key_var));
  if (key.empty()) return std::nullopt;
  http::ClientRequest req;
  req.url = hosts.anthropic + std::string(f.models_path) + "?limit=100";
  req.headers.Set("x-api-key", key);
  req.headers.Set("anthropic-version", "2023-06-01");
  req.timeout = std::chrono::seconds(10);
  auto resp = http::Fetch(fetches, req, 8 * 1024 * 1024);
  if (!resp.ok()) {
    if (fetches.Done()) return std::nullopt;  // cut short by the stop: it failed no one
    log::Printf("⚠️  Model fetch: failed to reach Anthropic: {}", resp.error().message());
    return std::nullopt;
  }
  if (resp->status != 200) {
    log::Printf("⚠️  Model fetch: Anthropic returned HTTP {}", resp->status);
    return std::nullopt;
  }
  Json body;
  std::string perr;
  if (!json::Parse(resp->body, &body, &perr) || !body.is_object()) {
    // The parser leaves perr empty when the text is valid JSON of another kind, hence the
    // substitute wording.
    log::Printf("⚠️  Model fetch: failed to parse Anthropic response: {}", perr.empty() ? "not an object" : perr);
    return std::nullopt;
  }
  std::vector<ProviderModel> out;
  if (auto d = body.find("data"); d != body.end() && d->is_array()) {
    for (const auto& m : *d) {
      std::string id = json::GetString(m, "id");
      // The id is what gets chosen as the model, so an entry without one is of no use.
      if (id.empty()) continue;
      std::string label = json::GetString(m, "display_name");
      ProviderModel model;
      model.value = id;
      model.label = label.empty() ? ModelIDToLabel(id) : label;
      out.push_back(std::move(model));
    }
  }
  log::Printf("📋 Model fetch: loaded {} models from anthropic", out.size());
  // An empty list counts as a failure. Returned as a success it would be cached, and the
  // provider's default models would be replaced by nothing until it expired.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<ProviderModel>> ModelCatalogue::Impl::Gemini(const ProviderFacts& f) {
  const std::string key = Getenv(std::string(f.key_var));
  if (key.empty()) return std::nullopt;
  http::ClientRequest req;
  // The key travels in a header, never in the URL.
  req.url = hosts.gemini + std::string(f.models_path) + "?pageSize=100";
  req.headers.Set("x-goog-api-key", key);
  req.timeout = std::chrono::seconds(10);
  auto resp = http::Fetch(fetches, req, 8 * 1024 * 1024);
  if (!resp.ok()) {
    if (fetches.Done()) return std::nullopt;  // cut short by the stop: it failed no one
    log::Printf("⚠️  Model fetch: failed to reach Gemini: {}", resp.error().message());
    return std::nullopt;
  }
  if (resp->status != 200) {
    log::Printf("⚠️  Model fetch: Gemini returned HTTP {}", resp->status);
    return std::nullopt;
  }
  Json body;
  std::string perr;
  if (!json::Parse(resp->body, &body, &perr) || !body.is_object()) {
    log::Printf("⚠️  Model fetch: failed to parse Gemini response: {}", perr.empty() ? "not an object" : perr);
    return std::nullopt;
  }
  std::vector<ProviderModel> out;
  if (auto list = body.find("models"); list != body.end() && list->is_array()) {
    for (const auto& m : *list) {
      // The contains check must come first: on a const JSON object, operator[] with a missing key
      // is undefined. The null put in its place becomes an empty list.
      auto methods = StringList(
          m.is_object() && m.contains("supportedGenerationMethods") ? m["supportedGenerationMethods"] : Json());
      // Keeps only models that can generate content. Entries that are not objects have no methods
      // and drop out here too, so the lookups below only meet objects.
      if (std::find(methods.begin(), methods.end(), "generateContent") == methods.end()) continue;
      ProviderModel pm;
      pm.value = json::GetString(m, "name");
      // 7 is the length of "models/": "models/gemini-2.0-flash" becomes "gemini-2.0-flash".
      if (pm.value.starts_with("models/")) pm.value.erase(0, 7);
      pm.label = json::GetString(m, "displayName");
      if (pm.label.empty()) pm.label = ModelIDToLabel(pm.value);
      pm.description = json::GetString(m, "description");
      if (auto t = m.find("inputTokenLimit"); t != m.end() && t->is_number_integer())
        pm.context_size = t->get<int64_t>();
      // Vision is inferred from the model's name, while reasoning below is read from the reply.
      if (pm.value.find("gemini") != std::string::npos) pm.capabilities.push_back("vision");
      if (auto t = m.find("thinking"); t != m.end() && t->is_boolean() && t->get<bool>()) {
        pm.capabilities.push_back("reasoning");
      }
      out.push_back(std::move(pm));
    }
  }
  log::Printf("📋 Model fetch: loaded {} models from gemini", out.size());
  if (out.empty()) return std::nullopt;
  return out;
}

// Serves the providers with an OpenAI-style list. The caller has already made sure that the key is
// not empty; a provider without an address in hosts.compat is given up without a request or a log
// line.
std::optional<std::vector<ProviderModel>> ModelCatalogue::Impl::Compatible(const ProviderFacts& f,
                                                                           const std::string& key) {
  const std::string p(f.name);
  auto host = hosts.compat.find(p);
  if (host == hosts.compat.end()) return std::nullopt;
  const std::string url = host->second + std::string(f.models_path);
  http::ClientRequest req;
  req.url = url;
  req.headers.Set("Authorization", "Bearer " + key);
  req.timeout = std::chrono::seconds(10);
  auto resp = http::Fetch(fetches, req, 16 * 1024 * 1024);
  if (!resp.ok()) {
    if (fetches.Done()) return std::nullopt;  // cut short by the stop: it failed no one
    log::Printf("⚠️  Model fetch: failed to reach {} at {}: {}", p, url, resp.error().message());
    return std::nullopt;
  }
  if (resp->status != 200) {
    log::Printf("⚠️  Model fetch: {} returned HTTP {}", p, resp->status);
    return std::nullopt;
  }
  Json body;
  std::string perr;
  // Points into body, so body has to outlive the loop below. Two shapes are taken: an object
  // holding the list under "data", or a bare array.
  const Json* list = nullptr;
  if (json::Parse(resp->body, &body, &perr)) {
    if (body.is_object()) {
      // An empty "data" is treated like a missing one and ends in the parse message below; an
      // empty bare array goes on and is turned away after the loop instead.
      if (auto d = body.find("data"); d != body.end() && d->is_array() && !d->empty()) list = &*d;
      if (!list) perr = "json: cannot unmarshal object into a list";
    } else if (body.is_array()) {
      list = &body;
    } else {
      perr = "json: cannot unmarshal value into a list";
    }
  }
  if (!list) {
    log::Printf("⚠️  Model fetch: failed to parse {} response: {}", p, perr);
    return std::nullopt;
  }
  std::vector<ProviderModel> out;
  for (const auto& m : *list) {
    if (!m.is_object()) continue;
    std::string id = json::GetString(m, "id");
    if (id.empty()) continue;
    // Some services describe a model further under "model_spec". Without it details stays null,
    // and the entry gets just its id and a label made from that id.
    const Json* details = nullptr;
    if (auto s = m.find("model_spec"); s != m.end() && s->is_object()) details = &*s;
    if (details && details->value("offline", false) == true) continue;
    // The name filter applies only to providers whose facts ask for it; elsewhere every online
    // model with an id is listed.
    if (f.chat_models_only && !FilterChatModels(id)) continue;
    ProviderModel pm;
    pm.value = id;
    std::string name = details ? json::GetString(*details, "name") : "";
    pm.label = name.empty() ? ModelIDToLabel(id) : name;
    if (details) {
      pm.description = json::GetString(*details, "description");
      if (auto t = details->find("availableContextTokens"); t != details->end() && t->is_number_integer()) {
        pm.context_size = t->get<int64_t>();
      }
      if (auto t = details->find("traits"); t != details->end()) pm.tags = StringList(*t);
      if (auto c = details->find("capabilities"); c != details->end() && c->is_object()) {
        // A capability that is absent counts as not supported.
        auto flag = [&](const char* k) { return c->value(k, false) == true; };
        if (flag("supportsVision")) pm.capabilities.push_back("vision");
        if (flag("supportsReasoning")) pm.capabilities.push_back("reasoning");
        if (flag("supportsFunctionCalling")) pm.capabilities.push_back("tools");
        if (flag("optimizedForCode")) pm.capabilities.push_back("code");
        if (flag("supportsWebSearch")) pm.capabilities.push_back("web");
      }
    }
    out.push_back(std::move(pm));
  }
  log::Printf("📋 Model fetch: loaded {} models from {}", out.size(), p);
  if (out.empty()) return std::nullopt;
  return out;
}

// Does one fetch without looking at the cache first. An unknown provider, or one whose facts name
// no list style, ends as nullopt without a request. It takes mu itself, so it must be called
// without the lock.
std::optional<std::vector<ProviderModel>> ModelCatalogue::Impl::Run(const std::string& p) {
  std::optional<std::vector<ProviderModel>> got;
  const ProviderFacts* f = FindProviderFacts(p);
  if (!f) return std::nullopt;
  if (f->model_list == ModelList::kAnthropic) {
    got = Anthropic(*f);
  } else if (f->model_list == ModelList::kGemini) {
    got = Gemini(*f);
  } else if (f->model_list == ModelList::kOpenAIStyle) {
    // The key is looked up here for this style only; the other two fetchers read their own.
    const std::string key = Getenv(std::string(f->key_var));
    if (key.empty()) return std::nullopt;
    got = Compatible(*f, key);
  }
  // Only a success is stored, which leaves an expired list available to Stale when the provider is
  // down. The age counts from the end of the fetch, not its start.
  if (got) {
    std::lock_guard<std::mutex> lk(mu);
    cache[p] = Entry{*got, std::chrono::steady_clock::now()};
  }
  return got;
}

ModelCatalogue::ModelCatalogue(CatalogueHosts hosts, Env env) : impl_(std::make_shared<Impl>()) {
  impl_->hosts = std::move(hosts);
  impl_->env = std::move(env);
  // Replaces the plain context of the member with one that can be cancelled, and keeps its cancel
  // function for Stop.
  std::tie(impl_->fetches, impl_->stop_fetches) = Context::WithCancel(Context::Background());
}

// Does not call Stop: fetches that are running are not cancelled by dropping a catalogue.
ModelCatalogue::~ModelCatalogue() = default;

// Applies to lists already cached as well, since their age is compared with ttl at each lookup.
void ModelCatalogue::SetTTL(std::chrono::milliseconds ttl) { impl_->ttl = ttl; }
// Lets the background fetches finish, unlike Stop, which cuts them short.
void ModelCatalogue::Wait() { impl_->background.Wait(); }
void ModelCatalogue::Stop() {
  // The cancel has to come before the wait; the other way round, shutting down could take as long
  // as the requests' own timeouts of 10 seconds.
  impl_->stop_fetches();
  impl_->background.Wait();
}

std::vector<ProviderInfo> ModelCatalogue::GetProviders() const {
  std::vector<ProviderInfo> out;
  for (const ProviderFacts& row : AllProviderFacts()) {
    // A row without a display name is not offered as a chat provider, though its facts are still
    // used elsewhere.
    if (row.display_name.empty()) continue;
    ProviderInfo p;
    p.id = row.name;
    p.name = row.display_name;
    for (size_t i = 0; i < row.default_models.size(); ++i) {
      ProviderModel m;
      m.value = row.default_models[i].value;
      m.label =
          row.default_models[i].label.empty() ? ModelIDToLabel(m.value) : std::string(row.default_models[i].label);
      // The first default model is the recommended one, unless the row opts out.
      m.recommended = i == 0 && !row.no_recommended;
      p.models.push_back(std::move(m));
    }
    if (row.custom_url) {
      p.custom_url = true;
      // The address comes from hosts and not from the row, so a catalogue built with other hosts
      // shows the one it will really ask.
      p.default_url = impl_->hosts.ollama;
      p.no_api_key = true;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<EmbeddingProviderInfo> ModelCatalogue::GetEmbeddingProviders() const {
  std::vector<const ProviderFacts*> rows;
  for (const ProviderFacts& f : AllProviderFacts()) {
    // A rank of 0 or below keeps a provider out of the embedding list; the others are shown from
    // the lowest rank up. std::sort does not keep the order of equal ranks, so they should differ.
    if (f.embedding.catalogue_rank > 0) rows.push_back(&f);
  }
  std::sort(rows.begin(), rows.end(),
            [](auto* a, auto* b) { return a->embedding.catalogue_rank < b->embedding.catalogue_rank; });
  std::vector<EmbeddingProviderInfo> out;
  for (const ProviderFacts* f : rows) {
    const EmbeddingFacts& e = f->embedding;
    // A service without a key variable is local and always usable.
    const std::string var(f->key_var);
    out.push_back({std::string(f->name), std::string(e.display_name), std::string(e.catalogue_model), e.dimensions,
                   var.empty() || !impl_->Getenv(var).empty(), var});
  }
  return out;
}

// May block on the network when no fresh list is cached. Nullopt means no live list could be had;
// the caller chooses what to show instead.
std::optional<std::vector<ProviderModel>> ModelCatalogue::FetchModelsForProvider(const std::string& provider) {
  return impl_->Fetch(provider);
}

std::optional<std::vector<ProviderModel>> ModelCatalogue::Impl::Fetch(const std::string& provider) {
  Impl* impl = this;
  if (auto fresh = impl->Fresh(provider)) return fresh;
  // One request in flight per provider: a second caller waits for the first.
  std::shared_future<std::optional<std::vector<ProviderModel>>> fut;
  std::promise<std::optional<std::vector<ProviderModel>>> promise;
  bool mine = false;
  {
    // Looking up and entering the future happen under one lock. With a gap between them, two
    // callers could both find nothing and both send a request.
    std::lock_guard<std::mutex> lk(impl->mu);
    auto it = impl->in_flight.find(provider);
    if (it != impl->in_flight.end()) {
      fut = it->second;
    } else {
      fut = promise.get_future().share();
      impl->in_flight[provider] = fut;
      mine = true;
    }
  }
  if (mine) {
    std::optional<std::vector<ProviderModel>> got;
    // Run works on foreign JSON and may throw. If the exception got out, the in_flight entry would
    // stay behind, and later callers would join a fetch that can no longer deliver a list. Caught,
    // it becomes a plain nullopt.
    try {
      got = impl->Run(provider);
    } catch (const std::exception& e) {
      log::Printf("⚠️  Model fetch: {} failed: {}", provider, e.what());
    }
    {
      // Removed on failure as well, so the next caller tries again. On success Run has already
      // filled the cache, and a caller who starts after this finds the list there.
      std::lock_guard<std::mutex> lk(impl->mu);
      impl->in_flight.erase(provider);
    }
    // Must be reached on each path of the fetching caller, since others may be blocked in get
    // below; a failure is passed on to them as nullopt.
    promise.set_value(got);
  }
  return fut.get();
}

// An empty name clears the whole cache. Fetches in flight are left alone: one that is running
// still stores its list afterwards, and a new caller joins it.
void ModelCatalogue::InvalidateModelCache(const std::string& provider) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (provider.empty()) {
    impl_->cache.clear();
    log::Print("📋 Model cache: cleared all");
  } else {
    impl_->cache.erase(provider);
    log::Printf("📋 Model cache: cleared {}", provider);
  }
}

namespace {
// Providers whose key is set, other than Ollama.
std::vector<std::string> KeyedProviders(const std::function<std::string(const std::string&)>& getenv,
                                        const std::vector<ProviderInfo>& catalogue) {
  std::vector<std::string> out;
  for (const auto& p : catalogue) {
    // Ollama is left out even if it has a key variable, as its models are served by a route of
    // their own.
    if (p.id == "ollama") continue;
    std::string var = KeyVarOf(p.id);
    if (!var.empty() && !getenv(var).empty()) out.push_back(p.id);
  }
  return out;
}
}  // namespace

void ModelCatalogue::WarmModelCache() {
  auto getenv = [impl = impl_](const std::string& n) { return impl->Getenv(n); };
  for (const auto& p : KeyedProviders(getenv, GetProviders())) {
    // A provider without a list style would come back empty from Run, so no task is started for
    // it.
    if (const ProviderFacts* f = FindProviderFacts(p); !f || f->model_list == ModelList::kNone) continue;
    Impl* im = impl_.get();
    // Returns at once; the result only matters through the cache, and failures are just logged.
    // The task holds a plain pointer, so Impl must live until the task is done.
    impl_->background.Run("model list fetch", [im, p] { (void)im->Fetch(p); });
  }
}

// Puts live lists over the default ones where it can. A fresh list is used as it is, an expired
// one is served while a new one is fetched, and only a provider with nothing cached makes the
// caller wait.
std::vector<ProviderInfo> ModelCatalogue::GetProvidersWithLiveModels() {
  auto providers = GetProviders();
  auto getenv = [impl = impl_](const std::string& n) { return impl->Getenv(n); };
  std::map<std::string, std::future<std::optional<std::vector<ProviderModel>>>> pending;
  std::map<std::string, std::vector<ProviderModel>> ready;
  for (const auto& id : KeyedProviders(getenv, providers)) {
    if (auto fresh = impl_->Fresh(id)) {
      ready[id] = std::move(*fresh);
    } else if (auto stale = impl_->Stale(id)) {
      // Serve the expired list while it is refreshed in the background.
      ready[id] = std::move(*stale);
      Impl* im = impl_.get();
      impl_->background.Run("model list refresh", [im, id] { (void)im->Fetch(id); });
    } else {
      Impl* im = impl_.get();
      // Each missing list gets its own thread, so the wait is that of the slowest one: fetches of
      // 2, 3 and 10 seconds take about 10 together, not 15.
      pending[id] = std::async(std::launch::async, [im, id] { return im->Fetch(id); });
    }
  }
  for (auto& [id, fut] : pending) {
    // A failed fetch leaves no entry in ready, and the provider keeps its default models.
    if (auto got = fut.get()) ready[id] = std::move(*got);
  }
  for (auto& p : providers) {
    // The whole list is replaced, not merged. The fetchers set no recommended mark, so that mark
    // comes with the default lists.
    if (auto it = ready.find(p.id); it != ready.end()) p.models = it->second;
  }
  return providers;
}

// ---- routes -------------------------------------------------------------------------------

namespace {
// Sends the 405 itself; on false the caller has only to return.
bool MethodGet(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return true;
  http::Error(w, "Method not allowed", 405);
  return false;
}

// "scheme://host[:port]" of an http or https URL without credentials, query or
// fragment; "" when the text is no such URL.
std::string OllamaOrigin(const std::string& url) {
  std::string_view s = url;
  size_t scheme_end = s.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string scheme(s.substr(0, scheme_end));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view rest = s.substr(scheme_end + 3);
  // The authority ends at the first of these characters, and what follows is dropped rather than
  // refused. With none of them end is npos, and substr takes all the rest.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return "";
  for (char c : authority) {
    // Refuses spaces and control characters, and the backslash, which some URL parsers read as a
    // slash and would therefore find another host.
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\') return "";
  }
  return scheme + "://" + std::string(authority);
}
}  // namespace

http::Handler ModelCatalogue::HandleProviders() {
  // The copy shares Impl with this catalogue and keeps it alive as long as the handler exists.
  ModelCatalogue self = *this;
  return [self](http::ResponseWriter& w, http::Request& r) mutable {
    if (!MethodGet(w, r)) return;
    OrderedJson llm = OrderedJson::array();
    for (const auto& p : self.GetProvidersWithLiveModels()) llm.push_back(ToJson(p));
    OrderedJson emb = OrderedJson::array();
    for (const auto& e : self.GetEmbeddingProviders()) emb.push_back(ToJson(e));
    OrderedJson reply = OrderedJson::object();
    reply["llm"] = std::move(llm);
    reply["embedding"] = std::move(emb);
    json::SendJSON(w, 200, reply);
  };
}

http::Handler ModelCatalogue::HandleProviderModels() {
  ModelCatalogue self = *this;
  return [self](http::ResponseWriter& w, http::Request& r) mutable {
    if (!MethodGet(w, r)) return;
    // "/providers/openai/models" is trimmed to "providers/openai/models" and split into three
    // parts, the id being the second. "/providers/openai" gives two and is answered with 400.
    std::string path = r.path;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t pos = path.find('/', start);
      parts.push_back(path.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
      if (pos == std::string::npos) break;
      start = pos + 1;
    }
    if (parts.size() < 3) {
      http::Error(w, "Invalid path", 400);
      return;
    }
    const std::string id = parts[1];
    // Dropping the cached list first makes the fetch below go to the provider. If that fails, the
    // older list is gone too and the defaults are shown.
    if (r.Query("refresh") == "true") self.InvalidateModelCache(id);
    auto live = self.FetchModelsForProvider(id);
    std::optional<std::vector<ProviderModel>> models = live;
    if (!models) {
      // Without a live list the default models stand in. An id that is not in the catalogue leaves
      // models unset, and the reply carries null with status 200.
      for (const auto& p : self.GetProviders()) {
        if (p.id == id) models = p.models;
      }
    }
    // A generic object: keys in byte order.
    OrderedJson reply = OrderedJson::object();
    // Tells a list that came from the provider, cached or new, from the default one.
    reply["live"] = live.has_value();
    reply["models"] = models ? ModelsJson(*models) : OrderedJson(nullptr);
    reply["provider"] = id;
    json::SendJSON(w, 200, reply);
  };
}

http::Handler ModelCatalogue::HandleOllamaModels() {
  ModelCatalogue self = *this;
  return [self](http::ResponseWriter& w, http::Request& r) {
    if (!MethodGet(w, r)) return;
    std::string base = r.Query("url");
    // A URL a guest names may not lead to this machine or the networks
    // behind it; the configured and default addresses are the owner's own.
    const bool guarded = !base.empty() && IsGuest(r.ctx);
    // The address is the first that is not empty: the request's own, the configured one, the
    // environment's, the default. The guest check has to precede this, because afterwards base no
    // longer tells where it came from.
    if (base.empty()) base = cfgpkg::GetConfig().GetLLMConfig().base_url;
    if (base.empty()) base = self.impl_->Getenv("OLLAMA_BASE_URL");
    if (base.empty()) base = self.impl_->hosts.ollama;
    const std::string origin = OllamaOrigin(base);
    if (origin.empty()) {
      json::SendJSON(w, 400, Json{{"error", "Invalid Ollama URL (http or https only)"}, {"models", Json::array()}});
      return;
    }
    http::ClientRequest req;
    req.url = origin + "/api/tags";
    req.timeout = std::chrono::seconds(5);
    req.public_only = guarded;
    // Runs outside the catalogue's fetch context, so Stop does not cut it; its limit is the 5
    // second timeout.
    auto resp = http::Fetch(Context::Background(), req, 1024 * 1024);
    if (!resp.ok()) {
      const std::string cause = resp.error().message();
      // An oversized reply is told from a failed connection by the words of the error message
      // alone. If the HTTP client's wording changes, such a reply is answered with 503 instead of
      // 500.
      if (cause.find("exceeds") != std::string::npos || cause.find("too large") != std::string::npos) {
        http::Error(w, "Failed to read Ollama response", 500);
        return;
      }
      log::Printf("Failed to connect to Ollama at {}: {}", origin, cause);
      json::SendJSON(w, 503, Json{{"error", "Cannot connect to Ollama at " + origin}, {"models", Json::array()}});
      return;
    }
    Json body;
    if (!json::Parse(resp->body, &body) || !body.is_object()) {
      json::SendJSON(w, 502,
                     Json{{"error", "Unexpected response from Ollama at " + origin}, {"models", Json::array()}});
      return;
    }
    OrderedJson models = OrderedJson::array();
    if (auto list = body.find("models"); list != body.end() && list->is_array()) {
      for (const auto& m : *list) {
        if (!m.is_object()) continue;
        ProviderModel pm;
        pm.value = json::GetString(m, "name");
        std::string label = pm.value;
        Json details = m.contains("details") && m["details"].is_object() ? m["details"] : Json::object();
        std::string params = json::GetString(details, "parameter_size");
        std::string quant = json::GetString(details, "quantization_level");
        // The quantization is shown only next to a parameter size. "llama3:8b" with "8.0B", "Q4_0"
        // and 4661224676 bytes becomes "llama3:8b (8.0B, Q4_0) [4.3GB]".
        if (!params.empty()) {
          label += " (" + params;
          if (!quant.empty()) label += ", " + quant;
          label += ")";
        }
        if (auto s = m.find("size"); s != m.end() && s->is_number() && s->get<double>() > 0) {
          // The divisor is 2 to the power of 30, so the figure is in binary gigabytes.
          label += fmt::format(" [{:.1f}GB]", s->get<double>() / 1073741824.0);
        }
        pm.label = label;
        models.push_back(ToJson(pm));
      }
    }
    OrderedJson reply = OrderedJson::object();
    reply["models"] = std::move(models);
    // The origin that was really asked, which may differ from the address in the request.
    reply["url"] = origin;
    json::SendJSON(w, 200, reply);
  };
}

}  // namespace tolvex::settings
