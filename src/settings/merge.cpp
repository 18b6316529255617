// The merge of a POST /config body, section by section. Over 700 lines: one
// file on purpose: the value rules and the keys each section takes are read
// together, as one table of what the configuration API accepts.
#include "settings/merge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <vector>

#include "settings/unknown_keys.h"
#include "platform/log.h"

namespace tolvex::settings {

namespace cfg = ::tolvex::config;
using json::Json;

namespace {

const Json* Key(const Json& obj, const char* k) {
  auto it = obj.find(k);
  return it == obj.end() ? nullptr : &*it;
}
bool IsSecretPlaceholder(const Json& v) {
  return v.is_string() && v.get_ref<const std::string&>() == kSecretPlaceholder;
}

const char* KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "another value";
  }
}

std::vector<std::string> Strings(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

bool IsComputerType(const std::string& t) {
  return t == "computer_20250124" || t == "computer_20251124" || t == "computer";
}

// The one rule of the merge: an object of the body merges onto what is
// stored at its place (a sub-record, the map entry of its key, the list
// element of its identity), and only the keys it carries change; a key it
// does not carry keeps its stored value, secrets included. What is not
// stored yet starts empty. A list the body gives replaces the stored list:
// its elements that are stored (same identity) keep what they do not carry.
template <class T>
T& Onto(std::optional<T>& stored) {
  if (!stored) stored = T{};
  return *stored;
}
template <class T, class Same>
T StoredOr(const std::vector<T>& stored, const Same& same) {
  for (const auto& x : stored) {
    if (same(x)) return x;
  }
  return T{};
}

// The merge of one body. Values of a kind that a key's rule does not take
// are recorded as problems ("llm.max_tokens must be a number, not a
// string"). Null removes the key, as JSON Merge Patch (RFC 7396) says, for
// every key alike, secrets included: the field is left as a new record has
// it (empty text, false, 0, no list, no sub-section). A dry merge logs
// nothing and runs no hook: it only finds the problems.
class Merger {
 public:
  Merger(bool dry, std::vector<std::string>* problems) : dry_(dry), problems_(problems) {}

  // Merges into `c`, noting in `m` which switches the body gave.
  void Run(const Json& body, cfg::AgentConfig* c, cfg::ConfigChange& m);

 private:
  template <class... A>
  void Log(fmt::format_string<A...> f, A&&... args) {
    if (!dry_) log::Printf(f, std::forward<A>(args)...);
  }

  // ---- where a value sits, for the problems ---------------------------------------
  std::string PathOf(const Json& owner, std::string_view key) const {
    auto it = paths_.find(&owner);
    if (it == paths_.end() || it->second.empty()) return std::string(key);
    return it->second + "." + std::string(key);
  }
  void Want(const Json& owner, std::string_view key, const char* want, const Json& got) {
    if (problems_) problems_->push_back(PathOf(owner, key) + " must be " + want + ", not " + KindOf(got));
  }
  // The i-th element of the list under `key` (a name for its problems).
  const Json& Element(const Json& owner, std::string_view key, size_t i, const Json& e) {
    paths_[&e] = PathOf(owner, key) + "[" + std::to_string(i) + "]";
    return e;
  }
  // A member of the object under `key`, for its problems.
  void Member(const Json& owner, std::string_view key, const Json& obj) { paths_[&obj] = PathOf(owner, key); }

  // ---- value rules ------------------------------------------------------------------
  const Json* Section(const Json& obj, const char* k) {
    const Json* v = Key(obj, k);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) {
      Want(obj, k, "an object", *v);
      return nullptr;
    }
    paths_[v] = PathOf(obj, k);
    return v;
  }
  // Null on a key of the body: the key is removed.
  static bool Removed(const Json& o, const char* k) {
    const Json* v = Key(o, k);
    return v && v->is_null();
  }
  bool Str(const Json& o, const char* k, std::string& f) {
    const Json* v = Key(o, k);
    if (!v) return false;
    if (v->is_null()) {
      f.clear();
      return true;
    }
    if (!v->is_string()) {
      Want(o, k, "a string", *v);
      return false;
    }
    f = v->get<std::string>();
    return true;
  }
  void StrOrNull(const Json& o, const char* k, std::string& f) {
    const Json* v = Key(o, k);
    if (!v) return;
    if (v->is_string()) {
      f = v->get<std::string>();
    } else if (v->is_null()) {
      f.clear();
    } else {
      Want(o, k, "a string or null", *v);
    }
  }
  // A secret: the placeholder keeps the stored value.
  void SecretOrNull(const Json& o, const char* k, std::string& f) {
    const Json* v = Key(o, k);
    if (v && IsSecretPlaceholder(*v)) return;
    StrOrNull(o, k, f);
  }
  // Text: a string replaces the field, anything else empties it (only null
  // is taken without a problem).
  void Text(const Json& o, const char* k, std::string& f) {
    const Json* v = Key(o, k);
    if (!v) return;
    if (!v->is_string() && !v->is_null()) Want(o, k, "a string or null", *v);
    f = v->is_string() ? v->get<std::string>() : std::string();
  }
  bool Bool(const Json& o, const char* k, bool& f) {
    const Json* v = Key(o, k);
    if (!v) return false;
    if (v->is_null()) {
      f = false;
      return true;
    }
    if (!v->is_boolean()) {
      Want(o, k, "a boolean", *v);
      return false;
    }
    f = v->get<bool>();
    return true;
  }
  bool Int(const Json& o, const char* k, int64_t& f) {
    const Json* v = Key(o, k);
    if (!v) return false;
    if (v->is_null()) {
      f = 0;
      return true;
    }
    if (!v->is_number()) {
      Want(o, k, "a number", *v);
      return false;
    }
    double d = v->get<double>();
    if (!std::isfinite(d)) return false;
    f = static_cast<int64_t>(std::trunc(std::clamp(d, -9.2e18, 9.2e18)));
    return true;
  }
  void Num(const Json& o, const char* k, double& f) {
    const Json* v = Key(o, k);
    if (!v) return;
    if (v->is_null()) {
      f = 0;
      return;
    }
    if (!v->is_number()) return Want(o, k, "a number", *v);
    f = v->get<double>();
  }
  void OptBool(const Json& o, const char* k, std::optional<bool>& f) {
    bool b = false;
    if (Removed(o, k)) {
      f.reset();
    } else if (Bool(o, k, b)) {
      f = b;
    }
  }
  void OptInt(const Json& o, const char* k, std::optional<int64_t>& f) {
    int64_t x = 0;
    if (Removed(o, k)) {
      f.reset();
    } else if (Int(o, k, x)) {
      f = x;
    }
  }
  void OptNum(const Json& o, const char* k, std::optional<double>& f) {
    const Json* v = Key(o, k);
    if (!v) return;
    if (v->is_null()) {
      f.reset();
      return;
    }
    if (!v->is_number()) return Want(o, k, "a number", *v);
    f = v->get<double>();
  }
  // A list of strings: elements of another kind are problems (and skipped).
  const Json* List(const Json& o, const char* k, const char* want) {
    const Json* v = Key(o, k);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array()) {
      Want(o, k, want, *v);
      return nullptr;
    }
    return v;
  }
  bool StringElements(const Json& o, const char* k, const Json& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_string() && problems_) {
        problems_->push_back(PathOf(o, k) + "[" + std::to_string(i) + "] must be a string, not " + KindOf(list[i]));
      }
    }
    return true;
  }
  bool StrList(const Json& o, const char* k, std::vector<std::string>& f) {
    if (Removed(o, k)) {
      f.clear();
      return true;
    }
    const Json* v = List(o, k, "a list of strings");
    if (!v) return false;
    StringElements(o, k, *v);
    f = Strings(*v);
    return true;
  }
  bool StrList(const Json& o, const char* k, cfg::TextList& f) {
    if (Removed(o, k)) {
      f = cfg::TextList();
      return true;
    }
    const Json* v = List(o, k, "a list of strings");
    if (!v) return false;
    StringElements(o, k, *v);
    f = cfg::TextList(Strings(*v));
    f.set_non_null();
    return true;
  }
  // The object elements of a list of objects (others are problems, skipped).
  std::vector<const Json*> Objects(const Json& o, const char* k, const Json& list) {
    std::vector<const Json*> out;
    for (size_t i = 0; i < list.size(); ++i) {
      const Json& e = Element(o, k, i, list[i]);
      if (e.is_object()) {
        out.push_back(&e);
      } else if (problems_) {
        problems_->push_back(PathOf(o, k) + "[" + std::to_string(i) + "] must be an object, not " + KindOf(e));
      }
    }
    return out;
  }
  // A map of secret strings merged by key: a string sets its key, the
  // placeholder keeps the stored value, null removes the key; keys the body
  // does not carry stay. Members of another kind are problems.
  void SecretMap(const Json& owner, const char* k, const Json& obj, std::map<std::string, std::string>& map) {
    for (const auto& [mk, mv] : obj.items()) {
      if (IsSecretPlaceholder(mv)) continue;
      if (mv.is_string()) {
        map[mk] = mv.get<std::string>();
      } else if (mv.is_null()) {
        map.erase(mk);
      } else if (problems_) {
        problems_->push_back(PathOf(owner, k) + "." + mk + " must be a string or null, not " + KindOf(mv));
      }
    }
  }
  // A problem about the element or member `obj` itself.
  void Refuse(const Json& obj, const std::string& why) {
    if (problems_) problems_->push_back(OwnerPath(obj) + " " + why);
  }

  // ---- keys taken by the configuration file's reading rules ------------------------
  // The path of an object of the body ("" at the top).
  std::string OwnerPath(const Json& owner) const {
    auto it = paths_.find(&owner);
    return it == paths_.end() ? std::string() : it->second;
  }
  // "<path>: expected <kind>, got <kind>" of the file reader as a problem.
  void FileProblem(const Json& owner, const std::string& message) {
    if (!problems_) return;
    auto article = [](std::string_view kind) -> std::string {
      if (kind == "array") return "a list";
      if (kind == "null") return "null";
      if (kind == "integer" || kind == "object") return "an " + std::string(kind);
      return "a " + std::string(kind);
    };
    const std::string base = OwnerPath(owner);
    const size_t colon = message.find(": expected ");
    const size_t got = message.find(", got ");
    if (colon == std::string::npos || got == std::string::npos || got < colon) {
      problems_->push_back((base.empty() ? "" : base + ".") + message);
      return;
    }
    const std::string key = message.substr(0, colon);
    const std::string want = message.substr(colon + 11, got - colon - 11);
    std::string have = message.substr(got + 6);
    if (have == "integer") have = "number";  // what was sent is a number, whole or not
    problems_->push_back((base.empty() ? key : base + "." + key) + " must be " + article(want) + ", not " +
                         article(have));
  }
  // A key the merge table leaves out, taken as the configuration file takes
  // it, after the body's value is laid onto the stored one as a JSON Merge
  // Patch: a value replaces the field (a list whole, a sub-record key by
  // key), null removes it at any depth. True when the key was given and taken.
  template <class R>
  bool FileRule(const Json& o, const char* k, R& record) {
    const Json* v = Key(o, k);
    if (!v) return false;
    Json patch = Json::object();
    patch[k] = *v;
    R patched = record;
    auto errors = PatchOnto(patch, &patched, k);
    for (const auto& e : errors) FileProblem(o, e);
    if (errors.empty()) record = std::move(patched);
    return errors.empty();
  }
  // Lays `patch` onto the record's JSON form (RFC 7396) and reads the result
  // back by the file's reading rules: only the key `only` when one is named,
  // else the whole record, which then starts as a new one.
  template <class R>
  static std::vector<std::string> PatchOnto(const Json& patch, R* record, const char* only = nullptr) {
    Json doc = Json::object();
    const json::OrderedJson stored = cfg::ToJson(*record);
    if (only) {
      if (auto it = stored.find(only); it != stored.end()) doc[only] = Json(*it);
      cfg::ClearKey(only, record);
    } else {
      doc = Json(stored);
      *record = R{};
    }
    doc.merge_patch(patch);
    return cfg::ApplyJson(doc, record);
  }
  // A key of a stored MCP server that only the configuration file sets: a
  // body may send it back as stored (what GET shows), never change it.
  void FileOnly(const Json& e, const char* k, bool same) {
    if (!Key(e, k) || same || !problems_) return;
    problems_->push_back(PathOf(e, k) + " is set in the configuration file " + cfg::ConfigPath() +
                         " only: a request cannot change what a server runs");
  }
  void CheckServerFileKeys(const Json& e, const cfg::ExternalMCPServer* old);
  void KeptByIdentity(const Json& owner, const char* key, const Json& list, const char* id, const char* what);
  void RemoveSections(const Json& body, cfg::AgentConfig* c, cfg::ConfigChange& m);

  void MergeLLM(const Json& s, cfg::LLMConfig& llm);
  void MergeMCP(const Json& s, cfg::MCPConfig& m);
  void MergeOperator(const Json& s, cfg::AgentConfig& c);
  void MergeMemory(const Json& s, cfg::AgentConfig* c, cfg::ConfigChange& m);
  void MergeAgents(const Json& s, cfg::AgentConfig* c);
  void MergeFileSystem(const Json& s, cfg::AgentConfig* c, cfg::ConfigChange& m);
  void MergeTelemetry(const Json& s, cfg::AgentConfig* c);
  void MergeSkills(const Json& s, cfg::AgentConfig* c);
  void MergeRealtime(const Json& s, cfg::AgentConfig* c);

  bool dry_;
  std::vector<std::string>* problems_;
  std::unordered_map<const Json*, std::string> paths_;
};

// ---- sections ---------------------------------------------------------------------------

void Merger::MergeLLM(const Json& s, cfg::LLMConfig& llm) {
  if (const Json* p = Key(s, "provider");
      p && (p->is_null() || (p->is_string() && !IsChatProvider(p->get_ref<const std::string&>())))) {
    // A name no chat client serves (none at all included) would be saved and
    // fail every chat.
    if (problems_) problems_->push_back(UnknownProviderProblem(p->is_string() ? p->get<std::string>() : ""));
  } else {
    StrOrNull(s, "provider", llm.provider);
  }
  StrOrNull(s, "base_url", llm.base_url);
  if (const Json* m = Key(s, "model")) {
    if (m->is_null()) llm.model.clear();
    if (!m->is_null() && !m->is_string()) Want(s, "model", "a string or null", *m);
    if (m->is_string()) {
      llm.model = m->get<std::string>();
      const std::string type = cfg::ComputerToolVersion(llm.model);
      for (auto& t : llm.builtin_tools) {
        if (IsComputerType(t.type) && t.type != type) {
          t.type = type;
          Log("🖥️  Updated computer tool type to {} for model {}", type, llm.model);
        }
      }
    }
  }
  StrOrNull(s, "system_prompt", llm.system_prompt);
  Int(s, "max_tokens", llm.max_tokens);
  FileRule(s, "max_turns", llm);
  FileRule(s, "vision", llm);
  FileRule(s, "parallel_tools", llm);
  OptNum(s, "temperature", llm.temperature);
  if (StrList(s, "tools", llm.tools)) {
    // The names that capability sections add follow their sections (a copy
    // shown by GET carries them): they are never kept as chosen tools.
    cfg::DropDerivedToolNames(llm.tools);
  }
  if (Removed(s, "tool_loading")) llm.tool_loading.reset();
  if (const Json* tl = Section(s, "tool_loading")) {
    Log("🔧 Updating tool_loading config: {}", json::FormatV(*tl));
    if (!llm.tool_loading) llm.tool_loading = cfg::ToolLoadingConfig{};
    auto& t = *llm.tool_loading;
    if (Str(*tl, "mode", t.mode)) Log("   mode={}", t.mode);
    Str(*tl, "strategy", t.strategy);
    StrList(*tl, "always_load", t.always_load);
    Int(*tl, "max_tools", t.max_tools);
    if (Removed(*tl, "bm25")) t.bm25.reset();
    if (Removed(*tl, "regex")) t.regex.reset();
    if (Removed(*tl, "keyword")) t.keyword.reset();
    if (const Json* b = Section(*tl, "bm25")) {
      if (!t.bm25) t.bm25 = cfg::BM25Config{};
      Int(*b, "top_k", t.bm25->top_k);
      Num(*b, "threshold", t.bm25->threshold);
    }
    if (const Json* r = Section(*tl, "regex")) {
      if (!t.regex) t.regex = cfg::RegexConfig{};
      if (Removed(*r, "rules")) t.regex->rules = {};
      if (const Json* rules = List(*r, "rules", "a list of objects")) {
        cfg::NullableList<cfg::RegexRule> out;
        out.set_non_null();
        for (const Json* ep : Objects(*r, "rules", *rules)) {
          const Json& e = *ep;
          cfg::RegexRule rule;
          Str(e, "pattern", rule.pattern);
          StrList(e, "tools", rule.tools);
          out.push_back(std::move(rule));
        }
        t.regex->rules = std::move(out);
      }
    }
    if (const Json* kw = Section(*tl, "keyword")) {
      if (!t.keyword) t.keyword = cfg::KeywordConfig{};
      if (Removed(*kw, "rules")) t.keyword->rules = {};
      if (const Json* rules = List(*kw, "rules", "a list of objects")) {
        cfg::NullableList<cfg::KeywordRule> out;
        out.set_non_null();
        for (const Json* ep : Objects(*kw, "rules", *rules)) {
          const Json& e = *ep;
          cfg::KeywordRule rule;
          StrList(e, "keywords", rule.keywords);
          StrList(e, "tools", rule.tools);
          out.push_back(std::move(rule));
        }
        t.keyword->rules = std::move(out);
      }
    }
  }
  if (Removed(s, "builtin_tools")) llm.builtin_tools.clear();
  if (const Json* list = List(s, "builtin_tools", "a list of objects")) {
    KeptByIdentity(s, "builtin_tools", *list, "type", "built-in tool");
    std::vector<cfg::BuiltinToolConfig> out;
    for (const Json* ep : Objects(s, "builtin_tools", *list)) {
      const Json& e = *ep;
      std::string type;
      Str(e, "type", type);
      cfg::BuiltinToolConfig t =
          StoredOr(llm.builtin_tools, [&](const cfg::BuiltinToolConfig& x) { return x.type == type; });
      t.type = type;
      Str(e, "name", t.name);
      OptInt(e, "max_uses", t.max_uses);
      StrList(e, "allowed_domains", t.allowed_domains);
      StrList(e, "blocked_domains", t.blocked_domains);
      OptInt(e, "display_width_px", t.display_width_px);
      OptInt(e, "display_height_px", t.display_height_px);
      OptInt(e, "display_number", t.display_number);
      if (Removed(e, "user_location")) t.user_location.reset();
      if (Removed(e, "citations")) t.citations.reset();
      if (const Json* loc = Section(e, "user_location")) {
        cfg::UserLocationConfig& u = Onto(t.user_location);
        Str(*loc, "type", u.type);
        Str(*loc, "city", u.city);
        Str(*loc, "region", u.region);
        Str(*loc, "country", u.country);
        Str(*loc, "timezone", u.timezone);
      }
      if (const Json* c = Section(e, "citations")) Bool(*c, "enabled", Onto(t.citations).enabled);
      OptInt(e, "max_content_tokens", t.max_content_tokens);
      out.push_back(std::move(t));
    }
    llm.builtin_tools = std::move(out);
  }
}

void Merger::MergeMCP(const Json& s, cfg::MCPConfig& m) {
  Bool(s, "enabled", m.enabled);
  for (auto [key, field] : {std::pair<const char*, std::string*>{"base_url", &m.base_url}, {"api_key", &m.api_key}}) {
    const Json* v = Key(s, key);
    if (!v || (std::string(key) == "api_key" && IsSecretPlaceholder(*v))) continue;
    Text(s, key, *field);
  }
  StrList(s, "tools", m.tools);
  OptBool(s, "test_mode", m.test_mode);
  StrList(s, "webhooks", m.webhooks);
  if (Removed(s, "credentials")) m.credentials.clear();
  if (const Json* creds = Section(s, "credentials")) {
    for (const auto& [name, v] : creds->items()) {
      if (v.is_null()) {
        m.credentials.erase(name);
        continue;
      }
      if (!v.is_object()) {
        Want(*creds, name, "an object", v);
        continue;
      }
      Member(*creds, name, v);
      auto stored = m.credentials.find(name);
      cfg::MCPCredential c;
      if (stored != m.credentials.end()) {
        c = stored->second;
      } else {
        c.provider = name;
      }
      if (const Json* id = Key(v, "credential_id"); id && !IsSecretPlaceholder(*id)) {
        if (id->is_string()) {
          c.credential_id = id->get<std::string>();
        } else if (id->is_number()) {
          c.credential_id = fmt::format("{:.0f}", id->get<double>());
        } else if (id->is_null()) {
          c.credential_id.clear();
        } else {
          Want(v, "credential_id", "a string or a number", *id);
        }
      }
      Str(v, "provider", c.provider);
      if (Removed(v, "provider")) c.provider = name;  // as a credential without one has it
      Str(v, "name", c.name);
      m.credentials[name] = std::move(c);
    }
  }
  if (Removed(s, "servers")) m.servers.clear();
  if (const Json* list = List(s, "servers", "a list of objects")) {
    KeptByIdentity(s, "servers", *list, "name", "server");
    std::vector<cfg::ExternalMCPServer> out;
    for (const Json* ep : Objects(s, "servers", *list)) {
      const Json& e = *ep;
      std::string name;
      Str(e, "name", name);
      const cfg::ExternalMCPServer* old = nullptr;
      for (const auto& o : m.servers) {
        if (o.name == name) old = &o;
      }
      CheckServerFileKeys(e, old);
      // What a server runs is never set through this API, and stays: its
      // type, command and arguments, and its environment, which decides what
      // the child loads (LD_PRELOAD, NODE_OPTIONS). GET shows env masked.
      cfg::ExternalMCPServer srv = old ? *old : cfg::ExternalMCPServer{};
      srv.name = name;
      Str(e, "url", srv.url);
      Bool(e, "enabled", srv.enabled);
      if (Removed(e, "headers")) srv.headers.clear();
      if (const Json* h = Section(e, "headers")) SecretMap(e, "headers", *h, srv.headers);
      // A stdio server has a command and no URL. One that could not be
      // connected is refused, not dropped.
      if (srv.name.empty()) continue;  // refused as kept by identity
      if (srv.url.empty() && srv.command.empty()) {
        // A command of its own is refused above already.
        if (!Key(e, "command")) {
          Refuse(e, "has no url: a server is reached at its url (a command is set in the configuration file " +
                        cfg::ConfigPath() + " only)");
        }
        continue;
      }
      out.push_back(std::move(srv));
    }
    m.servers = std::move(out);
    Log("🔌 MCP External servers updated: {} servers", m.servers.size());
  }
}

void Merger::CheckServerFileKeys(const Json& e, const cfg::ExternalMCPServer* old) {
  static const cfg::ExternalMCPServer kNone;
  const cfg::ExternalMCPServer& was = old ? *old : kNone;
  auto list_same = [&](const char* k, const std::vector<std::string>& stored) {
    const Json* v = Key(e, k);
    if (!v || v->is_null()) return !v || stored.empty();
    if (!v->is_array()) return false;
    std::vector<std::string> got;
    for (const auto& x : *v) {
      if (!x.is_string()) return false;
      got.push_back(x.get<std::string>());
    }
    return got == stored;
  };
  // A server without a command is an HTTP server whatever its stored type
  // says; naming that type changes nothing.
  const Json* type = Key(e, "type");
  const std::string t = type && type->is_string() ? type->get<std::string>() : std::string();
  const bool http =
      was.command.empty() && (was.type.empty() || was.type == "http") && (t == "http" || t == "streamable-http");
  FileOnly(e, "type", !type || (type->is_string() && (t == was.type || http)) || (type->is_null() && was.type.empty()));
  FileOnly(e, "command", list_same("command", was.command));
  FileOnly(e, "args", list_same("args", was.args));
  bool env_same = true;
  if (const Json* env = Key(e, "env"); env && !env->is_null()) {
    env_same = env->is_object() && env->size() == was.env.size();
    for (auto it = env_same ? env->begin() : env->end(); it != env->end(); ++it) {
      auto stored = was.env.find(it.key());
      if (stored == was.env.end() || !it.value().is_string() ||
          (!IsSecretPlaceholder(it.value()) && it.value().get_ref<const std::string&>() != stored->second)) {
        env_same = false;
      }
    }
  } else if (env && env->is_null()) {
    env_same = was.env.empty();
  }
  FileOnly(e, "env", env_same);
}

void Merger::MergeOperator(const Json& s, cfg::AgentConfig& c) {
  if (!c.operator_) c.operator_ = cfg::OperatorConfig{};
  auto& op = *c.operator_;
  if (Bool(s, "enabled", op.enabled)) {
    if (!op.enabled) {
      Log("🖥️  Operator disabled, clearing computer builtin tools and operator tools");
      auto& bt = c.llm.builtin_tools;
      bt.erase(std::remove_if(
                   bt.begin(), bt.end(),
                   [](const cfg::BuiltinToolConfig& t) { return IsComputerType(t.type) || t.name == "computer"; }),
               bt.end());
      static const std::vector<std::string> kOperatorTools = {"create_operator_session", "connect_operator_session",
                                                              "list_operator_sessions", "close_operator_session",
                                                              "browser"};
      auto& tools = c.llm.tools;
      tools.erase(std::remove_if(tools.begin(), tools.end(),
                                 [](const std::string& n) {
                                   return std::find(kOperatorTools.begin(), kOperatorTools.end(), n) !=
                                          kOperatorTools.end();
                                 }),
                  tools.end());
    }
  }
  Int(s, "display_width", op.display_width);
  Int(s, "display_height", op.display_height);
  std::string provider;
  if (Str(s, "browser_provider", provider)) {
    op.browser_provider = provider;
    // The provider sub-sections (and their keys) are kept: switching the
    // provider must not lose the others' settings.
  }
  // A provider's key: the placeholder keeps it.
  auto key = [&](const Json& sub, std::string& field) {
    const Json* v = Key(sub, "api_key");
    if (v && IsSecretPlaceholder(*v)) return;
    Str(sub, "api_key", field);
  };
  // A provider's sub-section removed takes its key and address with it.
  if (Removed(s, "quillmont")) op.quillmont.reset();
  if (Removed(s, "browserbase")) op.browserbase.reset();
  if (Removed(s, "steel")) op.steel.reset();
  if (Removed(s, "cdp")) op.cdp.reset();
  if (const Json* q = Section(s, "quillmont")) {
    auto& n = Onto(op.quillmont);
    key(*q, n.api_key);
    Str(*q, "base_url", n.base_url);
  }
  if (const Json* b = Section(s, "browserbase")) {
    auto& n = Onto(op.browserbase);
    key(*b, n.api_key);
    Str(*b, "project_id", n.project_id);
  }
  if (const Json* st = Section(s, "steel")) {
    auto& n = Onto(op.steel);
    key(*st, n.api_key);
    Str(*st, "base_url", n.base_url);
  }
  if (const Json* d = Section(s, "cdp")) {
    Str(*d, "url", Onto(op.cdp).url);
  }
  FileRule(s, "test_mode", op);
  FileRule(s, "proxy", op);
  FileRule(s, "proxy_country", op);
  FileRule(s, "allowed_domains", op);
  FileRule(s, "blocked_domains", op);
}

}  // namespace

void Merger::MergeMemory(const Json& s, cfg::AgentConfig* c, cfg::ConfigChange& m) {
  if (!c->memory) c->memory = cfg::MemoryConfig{};
  auto& x = *c->memory;
  m.given.memory = Bool(s, "enabled", x.enabled);
  Bool(s, "auto_prune", x.auto_prune);
  Bool(s, "auto_ingest_files", x.auto_ingest_files);
  StrOrNull(s, "embedding_model", x.embedding_model);
  StrOrNull(s, "decision_model", x.decision_model);
  StrOrNull(s, "embedding_provider", x.embedding_provider);
  StrOrNull(s, "ollama_url", x.ollama_url);
  Int(s, "max_memories_per_query", x.max_memories_per_query);
  Int(s, "max_memories", x.max_memories);
  Int(s, "chunk_size", x.chunk_size);
  Int(s, "chunk_overlap", x.chunk_overlap);
  Num(s, "min_importance", x.min_importance);
  Num(s, "min_similarity", x.min_similarity);
  Num(s, "document_importance", x.document_importance);
  if (const Json* v = Key(s, "auto_extract_memories")) {
    if (v->is_boolean()) x.auto_extract_memories = v->get<bool>();
    if (v->is_null()) x.auto_extract_memories.reset();
    if (!v->is_boolean() && !v->is_null()) Want(s, "auto_extract_memories", "a boolean or null", *v);
  }
  StrList(s, "ingest_types", x.ingest_types);
  for (const char* k : {"embedding_dimensions", "decision_provider", "decision_mode", "novelty_threshold",
                        "min_sentence_words", "skip_questions"}) {
    FileRule(s, k, x);
  }
}

void Merger::MergeAgents(const Json& s, cfg::AgentConfig* c) {
  if (!c->agents) c->agents = cfg::AgentsConfig{};
  auto& x = *c->agents;
  Bool(s, "enabled", x.enabled);
  Text(s, "mode", x.mode);
  Text(s, "group", x.group);
  StrOrNull(s, "gossip_seed", x.gossip_seed);
  Int(s, "gossip_port", x.gossip_port);
  for (const char* k :
       {"discovery_method", "file_registry_path", "settings", "inject_into_prompt", "refresh_interval"}) {
    FileRule(s, k, x);
  }
  const Json* peers = Key(s, "available_agents");
  if (!peers || !peers->is_array()) {
    FileRule(s, "available_agents", x);
    return;
  }
  // Each peer merges onto the stored peer of its id as a JSON Merge Patch
  // (null removes a key, the key included); a peer's key sent back as GET
  // shows it keeps the key stored for that peer.
  KeptByIdentity(s, "available_agents", *peers, "id", "peer");
  std::vector<cfg::AgentInfo> out;
  for (const Json* ep : Objects(s, "available_agents", *peers)) {
    const Json* id = Key(*ep, "id");
    const std::string want = id && id->is_string() ? id->get<std::string>() : std::string();
    cfg::AgentInfo peer = StoredOr(x.available_agents, [&](const cfg::AgentInfo& a) { return a.id == want; });
    const std::string stored_key = peer.api_key;
    for (const auto& e : PatchOnto(*ep, &peer)) FileProblem(*ep, e);
    if (peer.api_key == kSecretPlaceholder) peer.api_key = stored_key;
    out.push_back(std::move(peer));
  }
  x.available_agents = std::move(out);
}

void Merger::MergeFileSystem(const Json& s, cfg::AgentConfig* c, cfg::ConfigChange& m) {
  if (!c->filesystem) c->filesystem = cfg::FileSystemConfig{};
  auto& x = *c->filesystem;
  m.given.files = Bool(s, "enabled", x.enabled);
  Int(s, "max_file_size", x.max_file_size);
  Int(s, "max_total_size", x.max_total_size);
  Bool(s, "auto_extract", x.auto_extract);
  Int(s, "min_extract_size", x.min_extract_size);
  Bool(s, "deduplication", x.deduplication);
  Bool(s, "auto_cleanup", x.auto_cleanup);
  Int(s, "retention_days", x.retention_days);
  Bool(s, "cleanup_orphans", x.cleanup_orphans);
  FileRule(s, "allowed_types", x);
}

void Merger::MergeTelemetry(const Json& s, cfg::AgentConfig* c) {
  if (!c->telemetry) c->telemetry = cfg::TelemetryConfig{};
  auto& x = *c->telemetry;
  Bool(s, "enabled", x.enabled);
  StrOrNull(s, "endpoint", x.endpoint);
  SecretOrNull(s, "api_key", x.api_key);
  Int(s, "batch_size", x.batch_size);
  Int(s, "flush_interval", x.flush_interval);
  StrList(s, "categories", x.categories);
}

void Merger::MergeSkills(const Json& s, cfg::AgentConfig* c) {
  if (!c->skills) c->skills = cfg::SkillsConfig{};
  Bool(s, "enabled", c->skills->enabled);
  if (Removed(s, "definitions")) c->skills->definitions.clear();
  if (const Json* list = List(s, "definitions", "a list of objects")) {
    KeptByIdentity(s, "definitions", *list, "name", "skill");
    std::vector<cfg::Skill> out;
    for (const Json* ep : Objects(s, "definitions", *list)) {
      const Json& e = *ep;
      std::string name;
      Str(e, "name", name);
      cfg::Skill k = StoredOr(c->skills->definitions, [&](const cfg::Skill& x) { return x.name == name; });
      k.name = name;
      Str(e, "description", k.description);
      Str(e, "instructions", k.instructions);
      Str(e, "icon", k.icon);
      Str(e, "category", k.category);
      Bool(e, "enabled", k.enabled);
      StrList(e, "tags", k.tags);
      StrList(e, "tools", k.tools);
      out.push_back(std::move(k));
    }
    c->skills->definitions = std::move(out);
  }
}

void Merger::MergeRealtime(const Json& s, cfg::AgentConfig* c) {
  if (!c->realtime) c->realtime = cfg::RealtimeConfig{};
  auto& x = *c->realtime;
  Bool(s, "enabled", x.enabled);
  for (auto [key, field] : {std::pair<const char*, std::string*>{"provider", &x.provider},
                            {"model", &x.model},
                            {"gemini_model", &x.gemini_model},
                            {"voice", &x.voice},
                            {"gemini_voice", &x.gemini_voice},
                            {"vad_type", &x.vad_type}}) {
    StrOrNull(s, key, *field);
  }
  Bool(s, "google_search", x.google_search);
  if (const Json* v = Key(s, "stt")) {
    if (!v->is_object()) {
      if (!v->is_null()) Want(s, "stt", "an object or null", *v);
      x.stt.reset();
    } else {
      Member(s, "stt", *v);
      if (!x.stt) x.stt = cfg::STTConfig{};
      StrOrNull(*v, "provider", x.stt->provider);
      StrOrNull(*v, "model", x.stt->model);
      StrOrNull(*v, "language", x.stt->language);
      StrOrNull(*v, "base_url", x.stt->base_url);
    }
  }
  if (const Json* v = Key(s, "tts")) {
    if (!v->is_object()) {
      if (!v->is_null()) Want(s, "tts", "an object or null", *v);
      x.tts.reset();
    } else {
      Member(s, "tts", *v);
      if (!x.tts) x.tts = cfg::TTSConfig{};
      StrOrNull(*v, "provider", x.tts->provider);
      StrOrNull(*v, "voice", x.tts->voice);
      StrOrNull(*v, "model", x.tts->model);
      Num(*v, "speed", x.tts->speed);
      Int(*v, "sample_rate", x.tts->sample_rate);
      Num(*v, "stability", x.tts->stability);
      Num(*v, "similarity", x.tts->similarity);
    }
  }
}

// The elements of a list kept by identity each carry theirs (a text that is
// not empty) and no two the same: an element without one could never be
// told apart, and a second of the same identity would take the first's
// stored secrets.
void Merger::KeptByIdentity(const Json& owner, const char* key, const Json& list, const char* id, const char* what) {
  if (!problems_) return;
  const std::string path = PathOf(owner, key);
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& e = list[i];
    if (!e.is_object()) continue;  // named as not an object
    const Json* v = Key(e, id);
    if (v && !v->is_string() && !v->is_null()) continue;  // named as of the wrong kind
    const std::string at = path + "[" + std::to_string(i) + "]";
    if (!v || v->is_null() || v->get_ref<const std::string&>().empty()) {
      problems_->push_back(fmt::format("{} has no {}: a {} is kept by its {}", at, id, what, id));
      continue;
    }
    const std::string& name = v->get_ref<const std::string&>();
    auto [first, fresh] = seen.emplace(name, i);
    if (!fresh) {
      problems_->push_back(fmt::format("{} has the {} \"{}\" of {}[{}]: a {} is kept by its {}, once", at, id, name,
                                       path, first->second, what, id));
    }
  }
}

// A section removed by null: one that every record has is left empty, the
// others go; what they started hears of it as of a switch turned off.
void Merger::RemoveSections(const Json& body, cfg::AgentConfig* c, cfg::ConfigChange& m) {
  if (Removed(body, "llm")) {
    // No chat can be served without a provider.
    if (problems_) problems_->push_back(UnknownProviderProblem(""));
    c->llm = cfg::LLMConfig{};
  }
  auto empty = [&](const char* key, auto& section) {
    if (!Removed(body, key)) return false;
    section.emplace();
    return true;
  };
  empty("mcp", c->mcp);
  m.given.scheduler |= empty("scheduler", c->scheduler);
  m.given.reflection |= empty("reflection", c->reflection);
  m.given.tasks |= empty("tasks", c->tasks);
  m.given.memory |= empty("memory", c->memory);
  m.given.files |= empty("filesystem", c->filesystem);
  empty("context", c->context);
  empty("skills", c->skills);
  if (Removed(body, "operator")) {
    // As when switched off: its tools go too.
    static const Json kOff = {{"enabled", false}};
    c->operator_.emplace();
    MergeOperator(kOff, *c);
  }
  if (Removed(body, "agents")) c->agents.reset();
  if (Removed(body, "telemetry")) c->telemetry.reset();
  if (Removed(body, "realtime")) c->realtime.reset();
}

void Merger::Run(const Json& body, cfg::AgentConfig* c, cfg::ConfigChange& m) {
  RemoveSections(body, c, m);
  Str(body, "id", c->id);
  Str(body, "name", c->name);
  Str(body, "description", c->description);
  Str(body, "version", c->version);
  StrOrNull(body, "public_url", c->public_url);
  if (Bool(body, "setup_mode", c->setup_mode)) Log("🔧 Setup mode: {}", c->setup_mode ? "true" : "false");
  if (Bool(body, "test_mode", c->test_mode)) Log("🧪 Test mode: {}", c->test_mode ? "true" : "false");

  if (const Json* s = Section(body, "llm")) MergeLLM(*s, c->llm);
  if (const Json* s = Section(body, "mcp")) {
    if (!c->mcp) c->mcp = cfg::MCPConfig{};
    MergeMCP(*s, *c->mcp);
  }
  if (const Json* s = Section(body, "scheduler")) {
    if (!c->scheduler) c->scheduler = cfg::SchedulerConfig{};
    auto& x = *c->scheduler;
    m.given.scheduler |= Bool(*s, "enabled", x.enabled);
    m.given.scheduler |= Str(*s, "interval", x.interval);
    m.given.scheduler |= Int(*s, "max_tasks", x.max_tasks);
  }
  if (const Json* s = Section(body, "reflection")) {
    if (!c->reflection) c->reflection = cfg::ReflectionConfig{};
    auto& x = *c->reflection;
    m.given.reflection |= Bool(*s, "enabled", x.enabled);
    m.given.reflection |= Str(*s, "interval", x.interval);
    m.given.reflection |= Str(*s, "prompt", x.prompt);
    m.given.reflection |= Bool(*s, "after_task", x.after_task);
    m.given.reflection |= Int(*s, "conversation_min", x.conversation_min);
    m.given.reflection |= Int(*s, "lookback_hours", x.lookback_hours);
  }
  if (const Json* s = Section(body, "tasks")) {
    if (!c->tasks) c->tasks = cfg::TasksConfig{};
    auto& x = *c->tasks;
    m.given.tasks = Bool(*s, "enabled", x.enabled);
    Bool(*s, "allow_scheduling", x.allow_scheduling);
    Bool(*s, "allow_recurring", x.allow_recurring);
    Int(*s, "max_tasks", x.max_tasks);
    Bool(*s, "auto_execute", x.auto_execute);
  }
  if (const Json* s = Section(body, "memory")) MergeMemory(*s, c, m);
  if (const Json* s = Section(body, "operator")) MergeOperator(*s, *c);
  if (const Json* s = Section(body, "agents")) MergeAgents(*s, c);
  if (const Json* s = Section(body, "filesystem")) MergeFileSystem(*s, c, m);
  if (const Json* s = Section(body, "context")) {
    if (!c->context) c->context = cfg::ContextConfig{};
    Int(*s, "max_messages", c->context->max_messages);
    Int(*s, "keep_images", c->context->keep_images);
    FileRule(*s, "max_tokens", *c->context);
    FileRule(*s, "compaction", *c->context);
    FileRule(*s, "summary_model", *c->context);
  }
  if (const Json* s = Section(body, "telemetry")) MergeTelemetry(*s, c);
  if (const Json* s = Section(body, "skills")) MergeSkills(*s, c);
  if (const Json* s = Section(body, "realtime")) MergeRealtime(*s, c);
  FileRule(body, "a2a", *c);
}

cfg::ConfigChange MergeConfig(const Json& body, const cfg::AgentConfig& before, cfg::AgentConfig* merged) {
  cfg::ConfigChange change{.before = before, .after = *merged};
  Merger(false, nullptr).Run(body, merged, change);
  return change;
}

std::vector<std::string> ConfigProblems(const Json& body, const cfg::AgentConfig& base) {
  std::vector<std::string> problems;
  // A key the record does not have would be dropped: it is refused, with
  // where that setting is made.
  std::string provider = base.llm.provider, embedding = base.memory ? base.memory->embedding_provider : "";
  if (const Json* llm = Key(body, "llm"); llm && llm->is_object()) {
    if (const Json* p = Key(*llm, "provider"); p && p->is_string()) provider = p->get<std::string>();
  }
  if (const Json* mem = Key(body, "memory"); mem && mem->is_object()) {
    if (const Json* p = Key(*mem, "embedding_provider"); p && p->is_string()) embedding = p->get<std::string>();
  }
  if (body.is_object()) {
    for (const auto& path : cfg::UnknownKeys(body)) problems.push_back(UnknownKeyProblem(path, provider, embedding));
  }
  cfg::AgentConfig scratch = base;
  cfg::ConfigChange marks{.before = base, .after = scratch};
  Merger(true, &problems).Run(body, &scratch, marks);
  return problems;
}

json::OrderedJson RedactedJson(const cfg::AgentConfig& c) {
  json::OrderedJson j = cfg::ToJson(c);
  auto hide = [](json::OrderedJson& obj, const char* key) {
    if (!obj.is_object()) return;
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) *it = kSecretPlaceholder;
  };
  if (auto m = j.find("mcp"); m != j.end() && m->is_object()) {
    hide(*m, "api_key");
    if (auto s = m->find("servers"); s != m->end() && s->is_array()) {
      for (auto& srv : *s) {
        for (const char* secret_map : {"headers", "env"}) {
          if (auto h = srv.find(secret_map); h != srv.end() && h->is_object()) {
            for (auto& [k, v] : h->items()) v = kSecretPlaceholder;
          }
        }
      }
    }
    if (auto cr = m->find("credentials"); cr != m->end() && cr->is_object()) {
      for (auto& [k, v] : cr->items()) hide(v, "credential_id");
    }
  }
  if (auto t = j.find("telemetry"); t != j.end()) hide(*t, "api_key");
  if (auto a = j.find("agents"); a != j.end() && a->is_object()) {
    if (auto list = a->find("available_agents"); list != a->end() && list->is_array()) {
      for (auto& peer : *list) hide(peer, "api_key");
    }
  }
  if (auto op = j.find("operator"); op != j.end() && op->is_object()) {
    for (const char* p : {"quillmont", "browserbase", "steel"}) {
      if (auto sub = op->find(p); sub != op->end()) hide(*sub, "api_key");
    }
  }
  return j;
}

}  // namespace tolvex::settings
