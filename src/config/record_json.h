// The JSON form of configuration records, for the files that declare a
// record's fields: a record type lists its fields once, in file order,
//
//   TOLVEX_RECORD(MyConfig) {
//     v("enabled", r.enabled);
//     v("endpoint", r.endpoint, kOmit);            // left out when empty
//     v("api_key", r.api_key, kOmit | kSecret);    // a secret
//     v("peers", r.peers, kOmit);                  // a list of MyPeer, whose
//   }                                              // table marks kIdentity
//
// written in the record's own namespace. Every use of the configuration's
// JSON walks these tables: the encoder (file order, omit-when-empty), the
// decoder (lays a JSON object onto a record by the file's reading rules, and
// for a hand-written file names what it leaves out), and, through the one
// descent below, the key check of a request body, the key list, and the
// secrets of the configuration API. The record itself is one of them: its own
// keys and the declared sections, in file order (config_json.cpp).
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
#include <variant>
#include <vector>

#include "config/config.h"
#include "config/json_fields.h"

namespace tolvex::config {

// What a field table says of a key besides its name and place.
struct FieldMark {
  // Left out of the written file when empty.
  bool omit = false;
  // A secret (a text, or a map of texts whose every value is one). One that
  // holds nothing is left out of the written file. GET /config shows a stored
  // one as kSecretPlaceholder, and the placeholder sent back in a POST
  // /config body keeps the stored value, whatever the section's merge; where
  // nothing is stored (the field absent or empty) the placeholder is refused.
  bool secret = false;
  // The key that tells the entries of a list of this record apart (a text,
  // not empty, once per list). Every check reads it: a hand-written file
  // keeps one entry of each identity and leaves out one without it, naming
  // them; a POST /config body whose list repeats one, or has an entry without
  // it, is refused, whatever the section's merge; and a secret sent back as
  // the placeholder is found by it.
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
struct IsList : std::bool_constant<IsNullableList<T>::value || IsVector<T>::value> {};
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

inline std::string Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

inline std::string Index(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// ---- what a field table says of its record -------------------------------------

struct RecordFacts {
  std::vector<std::string> keys;   // in file order
  const char* identity = nullptr;  // the key marked kIdentity (none: null)
  bool has_switch = false;         // a boolean "enabled"
};

struct FactsFinder {
  RecordFacts* facts;
  template <class F>
  void operator()(const char* key, const F&, FieldMark mark = {}) {
    facts->keys.emplace_back(key);
    if (mark.identity && facts->identity == nullptr) facts->identity = key;
    if constexpr (std::is_same_v<F, bool>) {
      if (std::string_view(key) == "enabled") facts->has_switch = true;
    }
  }
};

template <class T>
const RecordFacts& FactsOf() {
  static const RecordFacts facts = [] {
    RecordFacts f;
    static const T kShape{};
    FactsFinder find{&f};
    VisitFields(find, kShape);
    return f;
  }();
  return facts;
}

// ---- the entries of a list of records --------------------------------------------

// How the one rule of a list of records judges one entry.
struct Entry {
  enum Kind { kKept, kNotObject, kNoIdentity, kRepeat };
  Kind kind = kKept;
  std::string id;  // its identity, when it has one
  size_t of = 0;   // kRepeat: the entry of that identity that is kept
};

inline bool SwitchedOn(const Json& e) {
  const Json* on = FindField(e, "enabled");
  return on != nullptr && on->is_boolean() && on->get<bool>();
}

// Judges each entry of a list of E alone. One that is not an object (null
// included) is left out. Where E's table marks an identity, so is one
// without it (a text that is not empty), and of entries of one identity one
// is kept: the first, or, with `prefer_on` and an E with the switch
// "enabled", the first switched on when any is.
template <class E>
std::vector<Entry> JudgeEntries(const Json& list, bool prefer_on) {
  const RecordFacts& facts = FactsOf<E>();
  std::vector<Entry> out(list.size());
  std::map<std::string, size_t> kept;  // identity -> the entry kept
  for (size_t i = 0; i < list.size(); ++i) {
    const Json& e = list[i];
    if (!e.is_object()) {
      out[i].kind = Entry::kNotObject;
      continue;
    }
    if (facts.identity == nullptr) continue;
    const Json* v = FindField(e, facts.identity);
    if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
      out[i].kind = Entry::kNoIdentity;
      continue;
    }
    out[i].id = v->get<std::string>();
    auto [it, fresh] = kept.emplace(out[i].id, i);
    if (!fresh && prefer_on && facts.has_switch && !SwitchedOn(list[it->second]) && SwitchedOn(e)) it->second = i;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (out[i].kind != Entry::kKept || out[i].id.empty()) continue;
    if (const size_t first = kept[out[i].id]; first != i) {
      out[i].kind = Entry::kRepeat;
      out[i].of = first;
    }
  }
  return out;
}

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
  } else if constexpr (IsList<T>::value || IsMap<T>::value) {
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
    if ((mark.omit || mark.secret) && IsEmptyValue(v)) return;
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
  } else if constexpr (IsList<T>::value) {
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

// Where the entries of a list stood in the file, when a section rewrote the
// list before it was read (entries keyed by name brought into the list
// form): the list's path ("agent.mcp.servers") to one place per entry
// ("agent.mcp.mcpServers.docs"). Lists not named here are as the file has
// them.
using FilePlaces = std::map<std::string, std::vector<std::string>>;

struct DecodeState {
  // A value of the wrong kind, named by its path, is not read
  // ("agent.llm.max_tokens: expected integer, got string"); an entry of a
  // list or map of records that is not an object is one too, and the rest of
  // its list is read.
  std::vector<std::string>* errors;
  // Set when a hand-written file is read: each key not read, and each list
  // entry left out by the identity rule (JudgeEntries), is noted here by its
  // place in the file (`places` gives those of rewritten lists). A request
  // body's lists are judged before it is read (KeepStoredSecrets).
  std::vector<std::string>* notes = nullptr;
  const FilePlaces* places = nullptr;

  // The place of entry i of the n entries of the list at `path`.
  std::string Place(const std::string& path, size_t i, size_t n) const {
    if (places) {
      if (auto it = places->find(path); it != places->end() && it->second.size() == n) return it->second[i];
    }
    return Index(path, i);
  }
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

// The note of a hand-written file's entry `i` that the identity rule leaves
// out (`at`: its place; `first_at`: the place of the entry kept instead).
template <class E>
std::string LeftOutNote(const Json& list, const Entry& e, const std::string& at, const std::string& first_at) {
  const RecordFacts& facts = FactsOf<E>();
  const std::string id = facts.identity;
  if (e.kind == Entry::kNoIdentity) {
    return at + " has no " + id + " (an entry is told apart by its " + id + "): left out";
  }
  const bool on = facts.has_switch && SwitchedOn(list[e.of]);
  return at + " has the " + id + " \"" + e.id + "\" of " + first_at + ": the first " + (on ? "enabled " : "") +
         "entry of that " + id + " is kept" + (facts.has_switch && !on ? " (none of them is enabled)" : "") +
         ", this one is left out";
}

// Lays j onto v. False when j itself has the wrong kind for v (v is then left
// unchanged); errors of nested keys are recorded and do not fail the caller.
template <class T>
bool Decode(const Json& j, T& v, const std::string& path, DecodeState& st);

struct Decoder {
  const Json* obj;
  const std::string* path;
  DecodeState* st;
  std::vector<const Json*> read;  // the object's values a field took
  template <class T>
  void operator()(const char* key, T& v, FieldMark = {}) {
    const Json* val = FindField(*obj, key);
    if (val == nullptr) return;
    read.push_back(val);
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
  } else if constexpr (IsList<T>::value) {
    if (j.is_null()) {
      if constexpr (IsNullableList<T>::value) {
        v.set_null();
      } else {
        v.clear();
      }
      return true;
    }
    if (!j.is_array()) return TypeError(st, path, "array", j), false;
    using E = typename T::value_type;
    T fresh;
    if constexpr (IsNullableList<T>::value) fresh.set_non_null();
    fresh.reserve(j.size());
    if constexpr (IsRecord<E>::value) {
      const std::vector<Entry> judged = JudgeEntries<E>(j, /*prefer_on=*/true);
      for (size_t i = 0; i < j.size(); ++i) {
        const std::string at = st.Place(path, i, j.size());
        if (judged[i].kind == Entry::kNotObject) {
          TypeError(st, at, "object", j[i]);
          continue;
        }
        if (judged[i].kind != Entry::kKept && st.notes) {
          st.notes->push_back(LeftOutNote<E>(j, judged[i], at, st.Place(path, judged[i].of, j.size())));
          continue;
        }
        E e{};
        Decode(j[i], e, at, st);
        fresh.push_back(std::move(e));
      }
    } else {
      for (size_t i = 0; i < j.size(); ++i) {
        E e{};
        if (!Decode(j[i], e, Index(path, i), st)) return false;
        fresh.push_back(std::move(e));
      }
    }
    v = std::move(fresh);
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (j.is_null()) {
      v.clear();
      return true;
    }
    if (!j.is_object()) return TypeError(st, path, "object", j), false;
    using E = typename T::mapped_type;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string at = Join(path, it.key());
      if constexpr (IsRecord<E>::value) {
        if (!it.value().is_object()) {
          TypeError(st, at, "object", it.value());
          continue;
        }
      }
      E e{};
      if (Decode(it.value(), e, at, st)) v[it.key()] = std::move(e);
    }
    return true;
  } else {
    static_assert(IsRecord<T>::value, "no field table for this type");
    if (j.is_null()) return true;
    if (!j.is_object()) return TypeError(st, path, "object", j), false;
    Decoder dec{&j, &path, &st, {}};
    VisitFields(dec, v);
    if (st.notes) {
      // Keys the record does not have, or another spelling of one the
      // object also has as it is written.
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (std::find(dec.read.begin(), dec.read.end(), &it.value()) == dec.read.end()) {
          st.notes->push_back(Join(path, it.key()) + " is not a configuration key: not read");
        }
      }
    }
    return true;
  }
}

// ---- the descent through the field tables ---------------------------------------

template <class W>
struct FieldStep {
  W* w;
  const typename W::At* at;
  template <class F>
  void operator()(const char* key, const F&, FieldMark mark = {}) {
    w->template Field<F>(*at, key, mark);
  }
};

// The one descent through the field tables, for the walks that follow a
// record type through a JSON value, or through the type alone. A walk W
// stands somewhere (W::At) and says what it does at each step: an optional is
// its value's type; a list of records goes to W::List<E> and a map of records
// to W::Map<E>, which descend into the entries they take; a record, when
// W::Enter<T> takes it, goes to W::Field<F> for each field of its table, which
// descends into what it takes, then to W::Leave<T>; anything else (a plain
// value, a list or map of them) is W::Leaf.
template <class T, class W>
void Descend(W& w, const typename W::At& at) {
  if constexpr (IsOptional<T>::value) {
    Descend<typename T::value_type>(w, at);
  } else if constexpr (IsList<T>::value) {
    if constexpr (IsRecord<typename T::value_type>::value) {
      w.template List<typename T::value_type>(at);
    } else {
      w.Leaf(at);
    }
  } else if constexpr (IsMap<T>::value) {
    if constexpr (IsRecord<typename T::mapped_type>::value) {
      w.template Map<typename T::mapped_type>(at);
    } else {
      w.Leaf(at);
    }
  } else if constexpr (IsRecord<T>::value) {
    if (!w.template Enter<T>(at)) return;
    static const T kShape{};
    FieldStep<W> step{&w, &at};
    VisitFields(step, kShape);
    w.template Leave<T>(at);
  } else {
    w.Leaf(at);
  }
}

// A walk that follows a JSON value (J: Json or OrderedJson, const or not):
// every entry of a list, every member of a map, the fields of an object; a
// value of another kind is not gone into.
template <class Self, class J>
struct FollowJson {
  struct At {
    J* node;
    std::string path;
  };
  template <class E>
  void List(const At& at) {
    if (!at.node->is_array()) return;
    for (size_t i = 0; i < at.node->size(); ++i) Descend<E>(self(), At{&(*at.node)[i], Index(at.path, i)});
  }
  template <class E>
  void Map(const At& at) {
    if (!at.node->is_object()) return;
    for (auto it = at.node->begin(); it != at.node->end(); ++it) {
      Descend<E>(self(), At{&it.value(), Join(at.path, it.key())});
    }
  }
  template <class T>
  bool Enter(const At& at) {
    return at.node->is_object();
  }
  template <class T>
  void Leave(const At&) {}
  void Leaf(const At&) {}
  // The object's value at a field's key (exact), or null.
  static J* Child(const At& at, const char* key) {
    auto it = at.node->find(key);
    return it == at.node->end() ? nullptr : &*it;
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// The keys of a request body that the record does not have (exact keys), as
// paths ("llm.api_key", "agents.available_agents[0].token").
struct KeyWalk : FollowJson<KeyWalk, const Json> {
  std::vector<std::string>* out;
  template <class F>
  void Field(const At& at, const char* key, FieldMark) {
    if (const Json* v = Child(at, key)) Descend<F>(*this, At{v, Join(at.path, key)});
  }
  template <class T>
  void Leave(const At& at) {
    const std::vector<std::string>& keys = FactsOf<T>().keys;
    for (auto it = at.node->begin(); it != at.node->end(); ++it) {
      if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) out->push_back(Join(at.path, it.key()));
    }
  }
};

// Every key path of a record type: under "[]" for the entries of a list of
// records, under "{}" for the members of a map of records; a list or map of
// plain values is one key. Those marked secret, and identity, also go to
// their own lists when given.
struct KeyCollector {
  struct At {
    std::string path;
    FieldMark mark;
  };
  std::vector<std::string>* out;
  std::vector<std::string>* secrets = nullptr;
  std::vector<std::string>* identities = nullptr;
  template <class E>
  void List(const At& at) {
    Descend<E>(*this, At{at.path + "[]", {}});
  }
  template <class E>
  void Map(const At& at) {
    Descend<E>(*this, At{at.path + "{}", {}});
  }
  template <class T>
  bool Enter(const At&) {
    return true;
  }
  template <class F>
  void Field(const At& at, const char* key, FieldMark mark) {
    Descend<F>(*this, At{Join(at.path, key), mark});
  }
  template <class T>
  void Leave(const At&) {}
  void Leaf(const At& at) {
    out->push_back(at.path);
    if (at.mark.secret && secrets) secrets->push_back(at.path);
    if (at.mark.identity && identities) identities->push_back(at.path);
  }
};

// ---- secrets ----------------------------------------------------------------------

// A secret as the configuration API shows it: a text that is not empty, or
// each such value of a map of texts, as the placeholder.
inline void HideSecretValue(OrderedJson& v) {
  auto hide = [](OrderedJson& s) {
    if (s.is_string() && !s.get_ref<const std::string&>().empty()) s = kSecretPlaceholder;
  };
  if (v.is_object()) {
    for (auto& member : v.items()) hide(member.value());
  } else {
    hide(v);
  }
}

// Replaces the secrets in the JSON form of a record by the placeholder.
struct SecretHider : FollowJson<SecretHider, OrderedJson> {
  template <class F>
  void Field(const At& at, const char* key, FieldMark mark) {
    OrderedJson* v = Child(at, key);
    if (v == nullptr) return;
    if (mark.secret) {
      HideSecretValue(*v);
    } else {
      Descend<F>(*this, At{v, Join(at.path, key)});
    }
  }
};

inline bool IsSecretPlaceholder(const Json& v) {
  return v.is_string() && v.get_ref<const std::string&>() == kSecretPlaceholder;
}

inline const OrderedJson* Member(const OrderedJson* obj, const std::string& key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}

// A stored secret's text when it holds one (a text that is not empty).
inline const std::string* StoredSecret(const OrderedJson* v) {
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return nullptr;
  return &v->get_ref<const std::string&>();
}

// Where a body sends the placeholder for a secret that has nothing stored
// behind it (a renamed or new entry, a key never set or set empty), as a
// problem: the placeholder stands for a stored value only.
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
    if (const std::string* kept = StoredSecret(stored)) {
      *it = *kept;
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
    if (const std::string* kept = StoredSecret(Member(stored, m.key()))) {
      m.value() = *kept;
      ++m;
    } else {
      NoStoredSecret(Join(Join(path, key), m.key()), problems);
      m = it->erase(m);
    }
  }
}

// Puts back the stored secrets of a request body where it sends the
// placeholder, beside the JSON form of the stored record (`stored`: the
// stored value at the same place, null when none): an entry of a list is the
// stored entry of its identity (of its position, for a record without one), a
// member of a map the stored member of its key. The entries of each list are
// judged first (JudgeEntries): one without its identity, or repeating one,
// is a problem, and has nothing stored behind it.
struct SecretKeeper {
  struct At {
    Json* body;
    const OrderedJson* stored;
    std::string path;
  };
  std::vector<std::string>* problems;

  void Problem(std::string text) {
    if (problems) problems->push_back(std::move(text));
  }
  template <class E>
  void List(const At& at) {
    if (!at.body->is_array()) return;
    const std::vector<Entry> judged = JudgeEntries<E>(*at.body, /*prefer_on=*/false);
    const char* id = FactsOf<E>().identity;
    for (size_t i = 0; i < at.body->size(); ++i) {
      const std::string place = Index(at.path, i);
      const OrderedJson* stored = nullptr;
      switch (judged[i].kind) {
        case Entry::kNotObject:
          continue;  // named by the section's merge
        case Entry::kNoIdentity:
          Problem(place + " has no " + id + ": an entry is kept by its " + id);
          break;
        case Entry::kRepeat:
          Problem(place + " has the " + id + " \"" + judged[i].id + "\" of " + Index(at.path, judged[i].of) +
                  ": an entry is kept by its " + id + ", once");
          break;
        case Entry::kKept:
          stored = StoredEntry(at.stored, id, judged[i].id, i);
          break;
      }
      Descend<E>(*this, At{&(*at.body)[i], stored, place});
    }
  }
  template <class E>
  void Map(const At& at) {
    if (!at.body->is_object()) return;
    for (auto it = at.body->begin(); it != at.body->end(); ++it) {
      Descend<E>(*this, At{&it.value(), Member(at.stored, it.key()), Join(at.path, it.key())});
    }
  }
  template <class T>
  bool Enter(const At& at) {
    return at.body->is_object();
  }
  template <class F>
  void Field(const At& at, const char* key, FieldMark mark) {
    if (at.body->find(key) == at.body->end()) return;
    const OrderedJson* s = Member(at.stored, key);
    if (mark.secret) {
      KeepSecretValue(*at.body, key, s, at.path, problems);
    } else {
      Descend<F>(*this, At{&(*at.body)[key], s, Join(at.path, key)});
    }
  }
  template <class T>
  void Leave(const At&) {}
  void Leaf(const At&) {}

 private:
  // The stored entry of a list that a body's entry stands for: the one of
  // its identity (`id` names the key, `want` its value), or, for a record
  // without one, the one at its position.
  static const OrderedJson* StoredEntry(const OrderedJson* stored, const char* id, const std::string& want, size_t i) {
    if (stored == nullptr || !stored->is_array()) return nullptr;
    if (id == nullptr) return i < stored->size() ? &(*stored)[i] : nullptr;
    for (const auto& s : *stored) {
      const OrderedJson* have = Member(&s, id);
      if (have && have->is_string() && have->get_ref<const std::string&>() == want) return &s;
    }
    return nullptr;
  }
};

// ---- clearing a key ------------------------------------------------------------

struct KeyClearer {
  std::string_view key;
  bool found = false;
  template <class F>
  void operator()(const char* k, F& field, FieldMark = {}) {
    if (found || key != k) return;
    field = F{};
    found = true;
  }
};

// ---- the record's own table ---------------------------------------------------------

// The field visitors that walk the record itself: those that read it, and
// those that change it. The declared sections take part in each through
// their declaration (config/section_decl.h).
using ReadVisitor = std::variant<Encoder*, FactsFinder*, FieldStep<KeyWalk>*, FieldStep<KeyCollector>*,
                                 FieldStep<SecretHider>*, FieldStep<SecretKeeper>*>;
using WriteVisitor = std::variant<Decoder*, KeyClearer*>;

// The record's own keys and the declared sections, in file order
// (config_json.cpp).
void VisitAgentFields(ReadVisitor v, const AgentConfig& r);
void VisitAgentFields(WriteVisitor v, AgentConfig& r);

}  // namespace record

template <class V, class R>
requires std::is_same_v<std::remove_const_t<R>, AgentConfig>
void VisitFields(V& v, R& r) {
  if constexpr (std::is_const_v<R>) {
    record::VisitAgentFields(record::ReadVisitor(&v), r);
  } else {
    record::VisitAgentFields(record::WriteVisitor(&v), r);
  }
}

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
  record::KeyClearer clear{key};
  VisitFields(clear, *record);
  return clear.found;
}

// The record and the core's record types: their field tables are in
// config_json.cpp, which instantiates these.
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
TOLVEX_CORE_RECORD(AgentConfig)
#undef TOLVEX_CORE_RECORD

}  // namespace tolvex::config
