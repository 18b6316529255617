// The decoder of configuration records: a JSON object laid onto a record by
// the file's reading rules, values of the wrong kind named by their path,
// and, for a hand-written file, what it leaves out noted by its place.
// Part of config/record_json.h, which is the header to include.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "config/record_json_facts.h"

namespace tolvex::config::record {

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

}  // namespace tolvex::config::record
