// The rules a POST /config body follows, for the merge of each section: the
// value rules of its keys (a string, a boolean, a list of strings, the
// file's own reading rules for a key), where a value sits for the
// problems it raises, and the sections a body gave. Each declared section
// merges its part of a body with these (config/section_decl.h); the
// configuration API runs them. Heavy (the whole JSON library): include it in
// .cpp files only.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/change.h"
#include "config/config.h"
#include "config/record_json.h"
#include "platform/log.h"

namespace tolvex::config {

// The merge of one body. Values of a kind that a key's rule does not take
// are recorded as problems ("llm.max_tokens must be a number, not a
// string"). Null removes the key, as JSON Merge Patch (RFC 7396) says, for
// every key alike, secrets included: the field is left as a new record has
// it (empty text, false, 0, no list, no sub-section). A secret sent back as
// the placeholder has become the stored value (KeepStoredSecrets) before a
// section merges it. A dry merge logs nothing and runs no hook: it only
// finds the problems.
class BodyRules {
 public:
  using Json = json::Json;

  BodyRules(bool dry, std::vector<std::string>* problems, ConfigChange::Given* given)
      : dry_(dry), problems_(problems), given_(given) {}

  bool dry() const { return dry_; }
  // Notes that the body gave a switch of the section `key`
  // (ConfigChange::given).
  void Give(std::string_view key) {
    if (given_) given_->Add(key);
  }
  // A problem of the body, as it stands ("mcp.servers[0] has no url").
  void Problem(std::string text) {
    if (problems_) problems_->push_back(std::move(text));
  }
  bool finding_problems() const { return problems_ != nullptr; }
  // Where the problems go (null when none are looked for).
  std::vector<std::string>* problems() const { return problems_; }

  // ---- helpers over the body ------------------------------------------------------
  static const Json* Key(const Json& obj, const char* k) {
    auto it = obj.find(k);
    return it == obj.end() ? nullptr : &*it;
  }

  static const char* KindOf(const Json& v) {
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

  static std::vector<std::string> Strings(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
  }

  static bool IsComputerType(const std::string& t) {
    return t == "computer_20250124" || t == "computer_20251124" || t == "computer";
  }

  // The one rule of the merge: an object of the body merges onto what is
  // stored at its place (a sub-record, the map entry of its key, the list
  // element of its identity), and only the keys it carries change; a key it
  // does not carry keeps its stored value, secrets included. What is not
  // stored yet starts empty. A list the body gives replaces the stored list:
  // its elements that are stored (same identity) keep what they do not carry.
  template <class T>
  static T& Onto(std::optional<T>& stored) {
    if (!stored) stored = T{};
    return *stored;
  }
  template <class T, class Same>
  static T StoredOr(const std::vector<T>& stored, const Same& same) {
    for (const auto& x : stored) {
      if (same(x)) return x;
    }
    return T{};
  }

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
  bool StrList(const Json& o, const char* k, TextList& f) {
    if (Removed(o, k)) {
      f = TextList();
      return true;
    }
    const Json* v = List(o, k, "a list of strings");
    if (!v) return false;
    StringElements(o, k, *v);
    f = TextList(Strings(*v));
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
  // A map of strings merged by key: a string sets its key, null removes the
  // key; keys the body does not carry stay. Members of another kind are
  // problems.
  void StrMap(const Json& owner, const char* k, const Json& obj, std::map<std::string, std::string>& map) {
    for (const auto& [mk, mv] : obj.items()) {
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
    const json::OrderedJson stored = ToJson(*record);
    if (only) {
      if (auto it = stored.find(only); it != stored.end()) doc[only] = Json(*it);
      ClearKey(only, record);
    } else {
      doc = Json(stored);
      *record = R{};
    }
    doc.merge_patch(patch);
    return ApplyJson(doc, record);
  }
  // A key of a stored MCP server that only the configuration file sets: a
  // body may send it back as stored (what GET shows), never change it.
  void FileOnly(const Json& e, const char* k, bool same) {
    if (!Key(e, k) || same || !problems_) return;
    problems_->push_back(PathOf(e, k) + " is set in the configuration file " + ConfigPath() +
                         " only: a request cannot change what a server runs");
  }

 private:
  bool dry_;
  std::vector<std::string>* problems_;
  ConfigChange::Given* given_;
  std::unordered_map<const Json*, std::string> paths_;
};

}  // namespace tolvex::config
