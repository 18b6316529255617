// The sections of the configuration record that capabilities declare in
// their own packages. The record (AgentConfig) keeps each such section as an
// optional value of the section's own type, found by that type:
//
//   const std::optional<mcp::MCPConfig>& m = cfg.section<mcp::MCPConfig>();
//
// A section type T names its declaration with a static member
// `static const config::SectionDecl& Section();` (config/section_decl.h says
// what a declaration holds). Only the declaring package and the packages that
// read the section include its header; this one stays light.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tolvex::config {

struct SectionDecl;

namespace detail {

// One section's value inside a record, of its declaration's type.
struct SectionValue {
  virtual ~SectionValue() = default;
  virtual std::unique_ptr<SectionValue> Clone() const = 0;
  virtual bool HasValue() const = 0;
  // Both values are of one declaration.
  virtual bool Equals(const SectionValue& other) const = 0;
};

template <class T>
struct SectionValueOf final : SectionValue {
  std::optional<T> value;
  std::unique_ptr<SectionValue> Clone() const override { return std::make_unique<SectionValueOf>(*this); }
  bool HasValue() const override { return value.has_value(); }
  bool Equals(const SectionValue& other) const override {
    return value == static_cast<const SectionValueOf&>(other).value;
  }
};

}  // namespace detail

// The declared sections of one record, each absent until given a value.
// A new set holds an (absent) entry for every section registered so far, so
// that reading a section through a non-const record writes nothing: two
// threads may read one record as they read a const one.
class SectionSet {
 public:
  SectionSet();
  SectionSet(const SectionSet& o) { CopyFrom(o); }
  SectionSet& operator=(const SectionSet& o) {
    if (this != &o) {
      values_.clear();
      CopyFrom(o);
    }
    return *this;
  }
  SectionSet(SectionSet&&) noexcept = default;
  SectionSet& operator=(SectionSet&&) noexcept = default;

  // The section of type T (absent when the record holds none).
  template <class T>
  const std::optional<T>& Get() const {
    if (const detail::SectionValue* v = Find(&T::Section())) {
      return static_cast<const detail::SectionValueOf<T>*>(v)->value;
    }
    static const std::optional<T> kAbsent;
    return kAbsent;
  }
  template <class T>
  std::optional<T>& Mut() {
    const SectionDecl* decl = &T::Section();
    if (detail::SectionValue* v = Find(decl)) return static_cast<detail::SectionValueOf<T>*>(v)->value;
    auto fresh = std::make_unique<detail::SectionValueOf<T>>();
    std::optional<T>& out = fresh->value;
    values_.emplace_back(decl, std::move(fresh));
    return out;
  }

  // The value of a declaration, by the declaration (null when never set).
  detail::SectionValue* Find(const SectionDecl* decl) const;
  // The value of a declaration, made absent when there is none yet.
  detail::SectionValue& FindOrMake(const SectionDecl& decl);

  // Equal when every declaration has the same value in both (absent and
  // never set are the same).
  bool operator==(const SectionSet& o) const;

 private:
  void CopyFrom(const SectionSet& o);
  std::vector<std::pair<const SectionDecl*, std::unique_ptr<detail::SectionValue>>> values_;
};

}  // namespace tolvex::config
