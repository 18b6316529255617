// The secrets of the configuration API: hidden behind the placeholder in the
// JSON form of a record, and put back from the stored record where a request
// body sends the placeholder.
// Part of config/record_json.h, which is the header to include.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "config/record_json_facts.h"
#include "config/record_json_walks.h"

namespace tolvex::config::record {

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

}  // namespace tolvex::config::record
