// The one descent through the field tables (Descend), and the walks that
// follow it through a JSON value or through a record type alone: the keys of
// a request body that a record does not have, and every key path of a
// record type.
// Part of config/record_json.h, which is the header to include.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "config/record_json_facts.h"

namespace tolvex::config::record {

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

}  // namespace tolvex::config::record
