// The declared sections: the registry and the record's set of values.
#include <algorithm>
#include <mutex>

#include "config/section_decl.h"

namespace tolvex::config {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<const SectionDecl*> by_file;  // ascending file place
};

// Never destroyed: background threads read the declarations until the end.
Registry& TheRegistry() {
  static Registry& r = *new Registry;
  return r;
}

}  // namespace

void RegisterSection(const SectionDecl& decl) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lk(r.mu);
  for (const SectionDecl* d : r.by_file) {
    if (d == &decl || d->key == decl.key) return;
  }
  // Sections with the same place keep their order of registration, as upper_bound lands after
  // equals: with 100 and 110 present, a second 100 goes between them.
  auto at = std::upper_bound(r.by_file.begin(), r.by_file.end(), decl.file_place,
                             [](int place, const SectionDecl* d) { return place < d->file_place; });
  r.by_file.insert(at, &decl);
}

// Hands back a copy taken under the lock, so callers can walk it and call `make` without holding
// the mutex.
std::vector<const SectionDecl*> DeclaredSections() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.by_file;
}

SectionSet::SectionSet() {
  for (const SectionDecl* d : DeclaredSections()) values_.emplace_back(d, d->make());
}

detail::SectionValue* SectionSet::Find(const SectionDecl* decl) const {
  for (const auto& [d, v] : values_) {
    if (d == decl) return v.get();
  }
  return nullptr;
}

// A section registered after this set was built has no entry yet and is appended here, so values_
// need not follow file order.
detail::SectionValue& SectionSet::FindOrMake(const SectionDecl& decl) {
  if (detail::SectionValue* v = Find(&decl)) return *v;
  values_.emplace_back(&decl, decl.make());
  return *values_.back().second;
}

// Only appends, so values_ must be empty on entry; operator= clears it first.
void SectionSet::CopyFrom(const SectionSet& o) {
  values_.reserve(o.values_.size());
  for (const auto& [d, v] : o.values_) values_.emplace_back(d, v->Clone());
}

bool SectionSet::operator==(const SectionSet& o) const {
  auto covers = [](const SectionSet& a, const SectionSet& b) {
    for (const auto& [d, v] : a.values_) {
      const detail::SectionValue* w = b.Find(d);
      if (w == nullptr ? v->HasValue() : !v->Equals(*w)) return false;
    }
    return true;
  };
  // Both directions are needed: a value only `o` has an entry for is missed by the first call.
  return covers(*this, o) && covers(o, *this);
}

}  // namespace tolvex::config
