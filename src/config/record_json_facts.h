// The marks of a field table's keys, and what the field tables say of their
// records: the type traits that tell records, lists, maps and optionals
// apart, the facts of a record type (its keys, the key marked identity, its
// switch "enabled"), and the rule that judges the entries of a list of
// records by their identity.
// Part of config/record_json.h, which is the header to include.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

}  // namespace record

}  // namespace tolvex::config
