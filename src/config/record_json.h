// The JSON form of configuration records, for the files that declare a
// record's fields: a record type lists its fields once, in file order,
//
//   TOLVEX_RECORD(MyConfig) {
//     v("enabled", r.enabled);
//     v("endpoint", r.endpoint, kOmit);            // left out when empty
//     v("api_key", r.api_key, kOmit | kSecret);    // a secret
//   }
//
// written in the record's own namespace, and the encoder (file order,
// omit-when-empty), the decoder (lays a JSON object onto a record by the
// file's reading rules), the key check, the key list, the check of a
// hand-written file and the secrets of the configuration API walk that
// table.
// Heavy (the whole JSON library): include it in .cpp files only.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "config/json_fields.h"

namespace tolvex::config {

// What a field table says of a key besides its name and place.
struct FieldMark {
  // Left out of the written file when empty.
  bool omit = false;
  // A secret (a text, or a map of texts whose every value is one): GET
  // /config shows it as kSecretPlaceholder, and the placeholder sent back in
  // a POST /config body keeps the stored value.
  bool secret = false;
  // The key that tells the elements of a list of this record apart (a text,
  // never empty, once per list): a POST /config body is checked by it, a
  // secret sent back is found by it, and a hand-written file that repeats
  // one keeps the first element of it.
  bool identity = false;
  constexpr FieldMark operator|(FieldMark o) const {
    return FieldMark{omit || o.omit, secret || o.secret, identity || o.identity};
  }
};
inline constexpr FieldMark kOmit{.omit = true};
inline constexpr FieldMark kSecret{.secret = true};
inline constexpr FieldMark kIdentity{.identity = true};

namespace record {

using json::Json;
using json::OrderedJson;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsNullableList : std::false_type {};
template <class T>
struct IsNullableList<NullableList<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

// Any field visitor, for telling record types (those with a field table,
// found by argument-dependent lookup) from the others.
struct AnyField {
  template <class F>
  void operator()(const char*, F&, FieldMark = {}) const;
};
template <class T>
concept Record = requires(T& r, AnyField& v) {
  VisitFields(v, r);
};
template <class T>
struct IsRecord : std::bool_constant<Record<T>> {};

using detail::FindField;

// ---- encoding ---------------------------------------------------------------

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsNullableList<T>::value || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else {
    return false;  // a record is never empty
  }
}

template <class T>
OrderedJson Encode(const T& v);

struct Encoder {
  OrderedJson* out;
  template <class T>
  void operator()(const char* key, const T& v, FieldMark mark = {}) {
    if (mark.omit && IsEmptyValue(v)) return;
    (*out)[key] = Encode(v);
  }
};

template <class T>
OrderedJson Encode(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                std::is_same_v<T, double>) {
    return OrderedJson(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return OrderedJson(nullptr);
    return Encode(*v);
  } else if constexpr (IsNullableList<T>::value || IsVector<T>::value) {
    if constexpr (IsNullableList<T>::value) {
      if (v.is_null()) return OrderedJson(nullptr);
    }
    OrderedJson arr = OrderedJson::array();
    for (const auto& e : v) arr.push_back(Encode(e));
    return arr;
  } else if constexpr (IsMap<T>::value) {
    OrderedJson obj = OrderedJson::object();
    for (const auto& [k, e] : v) obj[k] = Encode(e);  // std::map: ascending keys
    return obj;
  } else {
    static_assert(IsRecord<T>::value, "no field table for this type");
    OrderedJson obj = OrderedJson::object();
    Encoder enc{&obj};
    VisitFields(enc, v);
    return obj;
  }
}

// ---- decoding ---------------------------------------------------------------

struct DecodeState {
  std::vector<std::string>* errors;
};

inline const char* KindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

inline void TypeError(DecodeState& st, const std::string& path, const char* want, const Json& got) {
  st.errors->push_back(path + ": expected " + want + ", got " + KindName(got));
}

inline std::string Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

// Lays j onto v. False when j itself has the wrong kind for v (v is then left
// unchanged); errors of nested keys are recorded and do not fail the caller.
template <class T>
bool Decode(const Json& j, T& v, const std::string& path, DecodeState& st);

struct Decoder {
  const Json* obj;
  const std::string* path;
  DecodeState* st;
  template <class T>
  void operator()(const char* key, T& v, FieldMark = {}) {
    const Json* val = FindField(*obj, key);
    if (val == nullptr) return;
    Decode(*val, v, Join(*path, key), *st);
  }
};

template <class T>
bool Decode(const Json& j, T& v, const std::string& path, DecodeState& st) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return true;
    if (!j.is_string()) return TypeError(st, path, "string", j), false;
    v = j.get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return true;
    if (!j.is_boolean()) return TypeError(st, path, "boolean", j), false;
    v = j.get<bool>();
    return true;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (j.is_null()) return true;
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      v = j.get<int64_t>();
      return true;
    }
    if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      v = static_cast<int64_t>(j.get<uint64_t>());
      return true;
    }
    return TypeError(st, path, "integer", j), false;
  } else if constexpr (std::is_same_v<T, double>) {
    if (j.is_null()) return true;
    if (!j.is_number()) return TypeError(st, path, "number", j), false;
    v = j.get<double>();
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return true;
    }
    if (v) return Decode(j, *v, path, st);
    typename T::value_type fresh{};
    if (!Decode(j, fresh, path, st)) return false;
    v = std::move(fresh);
    return true;
  } else if constexpr (IsNullableList<T>::value || IsVector<T>::value) {
    if (j.is_null()) {
      if constexpr (IsNullableList<T>::value) {
        v.set_null();
      } else {
        v.clear();
      }
      return true;
    }
    if (!j.is_array()) return TypeError(st, path, "array", j), false;
    T fresh;
    if constexpr (IsNullableList<T>::value) fresh.set_non_null();
    fresh.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type e{};
      if (!Decode(j[i], e, path + "[" + std::to_string(i) + "]", st)) return false;
      fresh.push_back(std::move(e));
    }
    v = std::move(fresh);
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (j.is_null()) {
      v.clear();
      return true;
    }
    if (!j.is_object()) return TypeError(st, path, "object", j), false;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type e{};
      if (Decode(it.value(), e, Join(path, it.key()), st)) v[it.key()] = std::move(e);
    }
    return true;
  } else {
    static_assert(IsRecord<T>::value, "no field table for this type");
    if (j.is_null()) return true;
    if (!j.is_object()) return TypeError(st, path, "object", j), false;
    Decoder dec{&j, &path, &st};
    VisitFields(dec, v);
    return true;
  }
}

// ---- key check -----------------------------------------------------------------

// Collects the keys of a JSON object that a record type does not have, going
// into the values of the keys it has. Keys match exactly.
template <class T>
void WalkKeys(const Json& j, const std::string& path, std::vector<std::string>& out);

struct KeyWalker {
  const Json* obj;
  const std::string* path;
  std::vector<std::string>* out;
  std::vector<std::string_view> names;
  template <class T>
  void operator()(const char* key, const T&, FieldMark = {}) {
    names.emplace_back(key);
    auto it = obj->find(key);
    if (it != obj->end()) WalkKeys<T>(*it, Join(*path, key), *out);
  }
};

template <class T>
void WalkKeys(const Json& j, const std::string& path, std::vector<std::string>& out) {
  if constexpr (IsOptional<T>::value) {
    WalkKeys<typename T::value_type>(j, path, out);
  } else if constexpr (IsNullableList<T>::value || IsVector<T>::value) {
    if (!j.is_array()) return;
    for (size_t i = 0; i < j.size(); ++i) {
      WalkKeys<typename T::value_type>(j[i], path + "[" + std::to_string(i) + "]", out);
    }
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return;
    for (auto it = j.begin(); it != j.end(); ++it)
      WalkKeys<typename T::mapped_type>(it.value(), Join(path, it.key()), out);
  } else if constexpr (IsRecord<T>::value) {
    if (!j.is_object()) return;
    static const T kShape{};
    KeyWalker walk{&j, &path, &out, {}};
    VisitFields(walk, kShape);
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (std::find(walk.names.begin(), walk.names.end(), it.key()) == walk.names.end())
        out.push_back(Join(path, it.key()));
    }
  }
}

// Collects every key path of a record type (KeyPaths), and those of its
// secrets into `secrets` when given.
template <class T>
void CollectKeys(const std::string& path, std::vector<std::string>& out, std::vector<std::string>* secrets = nullptr,
                 bool secret = false);

struct KeyCollector {
  const std::string* path;
  std::vector<std::string>* out;
  std::vector<std::string>* secrets;
  template <class T>
  void operator()(const char* key, const T&, FieldMark mark = {}) {
    CollectKeys<T>(Join(*path, key), *out, secrets, mark.secret);
  }
};

template <class T>
void CollectKeys(const std::string& path, std::vector<std::string>& out, std::vector<std::string>* secrets,
                 bool secret) {
  auto leaf = [&] {
    out.push_back(path);
    if (secret && secrets) secrets->push_back(path);
  };
  if constexpr (IsOptional<T>::value) {
    CollectKeys<typename T::value_type>(path, out, secrets, secret);
  } else if constexpr (IsNullableList<T>::value || IsVector<T>::value) {
    if constexpr (IsRecord<typename T::value_type>::value) {
      CollectKeys<typename T::value_type>(path + "[]", out, secrets);
    } else {
      leaf();
    }
  } else if constexpr (IsMap<T>::value) {
    if constexpr (IsRecord<typename T::mapped_type>::value) {
      CollectKeys<typename T::mapped_type>(path + "{}", out, secrets);
    } else {
      leaf();
    }
  } else if constexpr (IsRecord<T>::value) {
    static const T kShape{};
    KeyCollector collect{&path, &out, secrets};
    VisitFields(collect, kShape);
  } else {
    leaf();
  }
}

// ---- identity ---------------------------------------------------------------------

struct IdentityFinder {
  const char* key = nullptr;
  template <class T>
  void operator()(const char* k, const T&, FieldMark mark = {}) {
    if (mark.identity && key == nullptr) key = k;
  }
};

// The key marked as the identity of a record type (null when none).
template <class T>
const char* IdentityKey() {
  static const char* const key = [] {
    static const T kShape{};
    IdentityFinder find;
    VisitFields(find, kShape);
    return find.key;
  }();
  return key;
}

// ---- secrets ----------------------------------------------------------------------

// A secret as the configuration API shows it: a text that is not empty, or
// every value of a map of texts, as the placeholder.
inline void HideSecretValue(OrderedJson& v) {
  if (v.is_string()) {
    if (!v.get_ref<const std::string&>().empty()) v = kSecretPlaceholder;
  } else if (v.is_object()) {
    for (auto& member : v.items()) member.value() = kSecretPlaceholder;
  }
}

// Replaces the secrets in the JSON form of a T by the placeholder.
template <class T>
void HideSecrets(OrderedJson& j);

struct SecretHider {
  OrderedJson* obj;
  template <class T>
  void operator()(const char* key, const T&, FieldMark mark = {}) {
    auto it = obj->find(key);
    if (it == obj->end()) return;
    if (mark.secret) {
      HideSecretValue(*it);
    } else {
      HideSecrets<T>(*it);
    }
  }
};

template <class T>
void HideSecrets(OrderedJson& j) {
  if constexpr (IsOptional<T>::value) {
    HideSecrets<typename T::value_type>(j);
  } else if constexpr (IsNullableList<T>::value || IsVector<T>::value) {
    if constexpr (IsRecord<typename T::value_type>::value) {
      if (!j.is_array()) return;
      for (auto& e : j) HideSecrets<typename T::value_type>(e);
    }
  } else if constexpr (IsMap<T>::value) {
    if constexpr (IsRecord<typename T::mapped_type>::value) {
      if (!j.is_object()) return;
      for (auto& member : j.items()) HideSecrets<typename T::mapped_type>(member.value());
    }
  } else if constexpr (IsRecord<T>::value) {
    if (!j.is_object()) return;
    static const T kShape{};
    SecretHider hide{&j};
    VisitFields(hide, kShape);
  }
}

inline bool IsSecretPlaceholder(const Json& v) {
  return v.is_string() && v.get_ref<const std::string&>() == kSecretPlaceholder;
}

inline const OrderedJson* Member(const OrderedJson* obj, const std::string& key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// Where a body sends the placeholder for a secret that has nothing stored
// behind it (a renamed or new entry, a key never set), as a problem: the
// placeholder stands for a stored value only, never for an empty one.
inline void NoStoredSecret(const std::string& path, std::vector<std::string>* problems) {
  if (problems == nullptr) return;
  problems->push_back(path + " is \"" + std::string(kSecretPlaceholder) +
                      "\", which stands for a stored value, and none is stored there (a renamed or new entry, or a "
                      "key never set): send the value itself");
}

// The secret `key` of a body's object sent back as the placeholder: it
// becomes the stored value; where nothing is stored it is a problem (and
// leaves the body). In a map of secrets, each member. `path` is the body's
// path of the object.
inline void KeepSecretValue(Json& body, const char* key, const OrderedJson* stored, const std::string& path,
                            std::vector<std::string>* problems) {
  auto it = body.find(key);
  if (IsSecretPlaceholder(*it)) {
    if (stored && stored->is_string()) {
      *it = stored->get<std::string>();
    } else {
      NoStoredSecret(Join(path, key), problems);
      body.erase(it);
    }
    return;
  }
  if (!it->is_object()) return;
  for (auto m = it->begin(); m != it->end();) {
    if (!IsSecretPlaceholder(m.value())) {
      ++m;
      continue;
    }
    const OrderedJson* kept = Member(stored, m.key());
    if (kept && kept->is_string()) {
      m.value() = kept->get<std::string>();
      ++m;
    } else {
      NoStoredSecret(Join(Join(path, key), m.key()), problems);
      m = it->erase(m);
    }
  }
}

// Puts back the stored secrets of a body's part for a T where the body sends
// the placeholder. `stored` is the JSON form of the stored value at the same
// place (null when none). An element of a list is the stored element of the
// same identity, or, for a record without one, of the same position (the
// list is replaced whole); a map's entry the stored entry of its key. A
// placeholder with nothing stored behind it is a problem named by `path`.
template <class T>
void KeepSecrets(Json& body, const OrderedJson* stored, const std::string& path, std::vector<std::string>* problems);

struct SecretKeeper {
  Json* body;
  const OrderedJson* stored;
  const std::string* path;
  std::vector<std::string>* problems;
  template <class T>
  void operator()(const char* key, const T&, FieldMark mark = {}) {
    if (body->find(key) == body->end()) return;
    const OrderedJson* s = Member(stored, key);
    if (mark.secret) {
      KeepSecretValue(*body, key, s, *path, problems);
    } else {
      KeepSecrets<T>((*body)[key], s, Join(*path, key), problems);
    }
  }
};

template <class E>
const OrderedJson* StoredElement(const Json& element, size_t index, const OrderedJson* stored) {
  if (stored == nullptr || !stored->is_array()) return nullptr;
  const char* id = IdentityKey<E>();
  if (id == nullptr) return index < stored->size() ? &(*stored)[index] : nullptr;
  auto want = element.is_object() ? element.find(id) : element.end();
  if (!element.is_object() || want == element.end() || !want->is_string()) return nullptr;
  for (const auto& s : *stored) {
    const OrderedJson* have = Member(&s, id);
    if (have && have->is_string() && have->get_ref<const std::string&>() == want->get_ref<const std::string&>()) {
      return &s;
    }
  }
  return nullptr;
}

template <class T>
void KeepSecrets(Json& body, const OrderedJson* stored, const std::string& path, std::vector<std::string>* problems) {
  if constexpr (IsOptional<T>::value) {
    KeepSecrets<typename T::value_type>(body, stored, path, problems);
  } else if constexpr (IsNullableList<T>::value || IsVector<T>::value) {
    using E = typename T::value_type;
    if constexpr (IsRecord<E>::value) {
      if (!body.is_array()) return;
      for (size_t i = 0; i < body.size(); ++i) {
        KeepSecrets<E>(body[i], StoredElement<E>(body[i], i, stored), path + "[" + std::to_string(i) + "]", problems);
      }
    }
  } else if constexpr (IsMap<T>::value) {
    if constexpr (IsRecord<typename T::mapped_type>::value) {
      if (!body.is_object()) return;
      for (auto it = body.begin(); it != body.end(); ++it) {
        KeepSecrets<typename T::mapped_type>(it.value(), Member(stored, it.key()), Join(path, it.key()), problems);
      }
    }
  } else if constexpr (IsRecord<T>::value) {
    if (!body.is_object()) return;
    static const T kShape{};
    SecretKeeper keep{&body, stored, &path, problems};
    VisitFields(keep, kShape);
  }
}

// ---- a hand-written file ------------------------------------------------------------

// Where the elements of a list stood in the file, when a section rewrote the
// list before it was checked (entries keyed by name brought into the list
// form): the list's path ("agent.mcp.servers") to one path per element
// ("agent.mcp.mcpServers.docs"). Lists not named here are as the file has
// them.
using FilePlaces = std::map<std::string, std::vector<std::string>>;

struct SwitchFinder {
  bool found = false;
  template <class T>
  void operator()(const char* k, const T&, FieldMark = {}) {
    if constexpr (std::is_same_v<T, bool>) {
      if (std::string_view(k) == "enabled") found = true;
    }
  }
};

// Whether a record type has the switch "enabled".
template <class T>
bool HasSwitch() {
  static const bool has = [] {
    static const T kShape{};
    SwitchFinder find;
    VisitFields(find, kShape);
    return find.found;
  }();
  return has;
}

// Whether a list element of the file is switched on.
inline bool SwitchedOn(const Json& e) {
  const Json* on = detail::FindField(e, "enabled");
  return on != nullptr && on->is_boolean() && on->get<bool>();
}

// The one check of a list whose elements are told apart by `id`: an element
// without it is left out, and of elements of one identity the first that is
// switched on is kept (the first of all when none is, or when the elements
// have no switch). Each element left out is named by its place in `at`.
// Returns the indexes of the elements kept, in order.
inline std::vector<size_t> KeepOnePerIdentity(const Json& list, const char* id, bool has_switch,
                                              const std::vector<std::string>& at, std::vector<std::string>& notes) {
  std::map<std::string, size_t> chosen;  // identity -> index kept
  std::vector<std::optional<std::string>> ids(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& e = list[i];
    if (!e.is_object()) continue;
    const Json* v = detail::FindField(e, id);
    if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) continue;
    ids[i] = v->get<std::string>();
    auto [it, fresh] = chosen.emplace(*ids[i], i);
    if (!fresh && has_switch && !SwitchedOn(list[it->second]) && SwitchedOn(e)) it->second = i;
  }
  std::vector<size_t> kept;
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& e = list[i];
    if (e.is_object() && !ids[i]) {
      notes.push_back(at[i] + " has no " + id + " (an entry is told apart by its " + id + "): left out");
      continue;
    }
    if (ids[i]) {
      const size_t first = chosen[*ids[i]];
      if (first != i) {
        const bool on = has_switch && SwitchedOn(list[first]);
        notes.push_back(at[i] + " has the " + id + " \"" + *ids[i] + "\" of " + at[first] + ": the first " +
                        (on ? "enabled " : "") + "entry of that " + id + " is kept" +
                        (has_switch && !on ? " (none of them is enabled)" : "") + ", this one is left out");
        continue;
      }
    }
    kept.push_back(i);
  }
  return kept;
}

// Checks a part of the configuration file before it is read as a T: notes
// each key the record does not read (one it does not have, or another
// spelling of one that the file also has as it is written), and leaves out
// the elements of a list that carry no identity, or one another element
// carries (KeepOnePerIdentity), noting each. Paths as the file's
// ("agent.mcp.servers[1]"), or as `places` gives them.
template <class T>
void CheckFile(Json& j, const std::string& path, std::vector<std::string>& notes, const FilePlaces* places = nullptr);

struct FileChecker {
  Json* obj;
  const std::string* path;
  std::vector<std::string>* notes;
  std::vector<const Json*> read;
  const FilePlaces* places = nullptr;
  template <class T>
  void operator()(const char* key, const T&, FieldMark = {}) {
    Json* v = detail::FindFieldMut(*obj, key);
    if (v == nullptr) return;
    read.push_back(v);
    CheckFile<T>(*v, Join(*path, key), *notes, places);
  }
  // Notes each key of the object that no field read.
  void NoteUnread() const {
    for (auto it = obj->begin(); it != obj->end(); ++it) {
      if (std::find(read.begin(), read.end(), &it.value()) == read.end()) {
        notes->push_back(Join(*path, it.key()) + " is not a configuration key: not read");
      }
    }
  }
};

template <class T>
void CheckFile(Json& j, const std::string& path, std::vector<std::string>& notes, const FilePlaces* places) {
  if constexpr (IsOptional<T>::value) {
    CheckFile<typename T::value_type>(j, path, notes, places);
  } else if constexpr (IsNullableList<T>::value || IsVector<T>::value) {
    using E = typename T::value_type;
    if constexpr (IsRecord<E>::value) {
      if (!j.is_array()) return;
      std::vector<std::string> at;
      const std::vector<std::string>* given = nullptr;
      if (places) {
        if (auto it = places->find(path); it != places->end() && it->second.size() == j.size()) given = &it->second;
      }
      for (size_t i = 0; i < j.size(); ++i) at.push_back(given ? (*given)[i] : path + "[" + std::to_string(i) + "]");
      std::vector<size_t> keep;
      if (const char* id = IdentityKey<E>()) {
        keep = KeepOnePerIdentity(j, id, HasSwitch<E>(), at, notes);
      } else {
        for (size_t i = 0; i < j.size(); ++i) keep.push_back(i);
      }
      Json kept = Json::array();
      for (size_t i : keep) {
        CheckFile<E>(j[i], at[i], notes, places);
        kept.push_back(std::move(j[i]));
      }
      j = std::move(kept);
    }
  } else if constexpr (IsMap<T>::value) {
    if constexpr (IsRecord<typename T::mapped_type>::value) {
      if (!j.is_object()) return;
      for (auto it = j.begin(); it != j.end(); ++it) {
        CheckFile<typename T::mapped_type>(it.value(), Join(path, it.key()), notes, places);
      }
    }
  } else if constexpr (IsRecord<T>::value) {
    if (!j.is_object()) return;
    static const T kShape{};
    FileChecker check{&j, &path, &notes, {}, places};
    VisitFields(check, kShape);
    check.NoteUnread();
  }
}

}  // namespace record

// The field table of a record type, written in the type's namespace.
#define TOLVEX_RECORD(Type)                             \
  template <class V, class R>                           \
  requires std::is_same_v<std::remove_const_t<R>, Type> \
  void VisitFields(V& v, R& r)

// Instantiates ToJson, ApplyJson and ClearKey (config/config.h) for a record
// type beside its field table, for the files that only see its header.
// Written at file scope, with the type's full name.
#define TOLVEX_RECORD_JSON(Type)                                                                       \
  template tolvex::json::OrderedJson tolvex::config::ToJson<Type>(const Type&);                        \
  template std::vector<std::string> tolvex::config::ApplyJson<Type>(const tolvex::json::Json&, Type*); \
  template bool tolvex::config::ClearKey<Type>(std::string_view, Type*);

template <class T>
json::OrderedJson ToJson(const T& record) {
  return record::Encode(record);
}

template <class T>
std::vector<std::string> ApplyJson(const json::Json& j, T* record) {
  std::vector<std::string> errors;
  record::DecodeState st{&errors};
  try {
    record::Decode(j, *record, "", st);
  } catch (const std::exception& e) {
    errors.push_back(std::string("decode failed: ") + e.what());
  }
  return errors;
}

template <class T>
bool ClearKey(std::string_view key, T* record) {
  bool found = false;
  auto clear = [&](const char* k, auto& field, FieldMark = {}) {
    if (found || key != k) return;
    field = std::remove_cvref_t<decltype(field)>{};
    found = true;
  };
  VisitFields(clear, *record);
  return found;
}

// The record's own keys and the core's record types: their field tables are
// in config_json.cpp, which instantiates these.
template <>
json::OrderedJson ToJson<AgentConfig>(const AgentConfig& record);
template <>
std::vector<std::string> ApplyJson<AgentConfig>(const json::Json& j, AgentConfig* record);
template <>
bool ClearKey<AgentConfig>(std::string_view key, AgentConfig* record);

#define TOLVEX_CORE_RECORD(Type)                                                      \
  extern template json::OrderedJson ToJson<Type>(const Type&);                        \
  extern template std::vector<std::string> ApplyJson<Type>(const json::Json&, Type*); \
  extern template bool ClearKey<Type>(std::string_view, Type*);
TOLVEX_CORE_RECORD(PDFConfig)
TOLVEX_CORE_RECORD(VisionConfig)
TOLVEX_CORE_RECORD(ParallelToolsConfig)
TOLVEX_CORE_RECORD(RegexRule)
TOLVEX_CORE_RECORD(RegexConfig)
TOLVEX_CORE_RECORD(BM25Config)
TOLVEX_CORE_RECORD(KeywordRule)
TOLVEX_CORE_RECORD(KeywordConfig)
TOLVEX_CORE_RECORD(ToolLoadingConfig)
TOLVEX_CORE_RECORD(UserLocationConfig)
TOLVEX_CORE_RECORD(CitationsConfig)
TOLVEX_CORE_RECORD(BuiltinToolConfig)
TOLVEX_CORE_RECORD(LLMConfig)
TOLVEX_CORE_RECORD(CompactionConfig)
TOLVEX_CORE_RECORD(ContextConfig)
#undef TOLVEX_CORE_RECORD

}  // namespace tolvex::config
