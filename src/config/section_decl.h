// How a capability declares its section of the configuration record, in its
// own package. The section's header holds its record type (with a field
// table in the .cpp, config/record_json.h) and the static member that names
// the declaration; its .cpp builds the declaration once and registers it:
//
//   const config::SectionDecl& TelemetryConfig::Section() {
//     static const config::SectionDecl& decl = config::DeclareSection<TelemetryConfig>({
//         .key = "telemetry", .file_place = 110, .merge_place = 100,
//         .merge = [](const json::Json& s, TelemetryConfig& x, config::AgentConfig&, config::BodyRules& r) {
//           r.Bool(s, "enabled", x.enabled);
//         }});
//     return decl;
//   }
//   TOLVEX_REGISTER_SECTION(TelemetryConfig)
//
// The configuration file, the store, GET and POST /config, the key list and
// the derived tool names then take the section from its declaration. The
// capability lists its sections (services::Capability::ConfigSections), and
// the README's paragraph on the section names its keys.
// Heavy (the whole JSON library): include it in .cpp files only.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/body_rules.h"
#include "config/config.h"
#include "config/record_json.h"
#include "config/section.h"

namespace tolvex::config {

// Which copy of the record the derived tool names are added to: the record
// as GET /config shows it, or the llm section a chat runs with.
enum class DerivedFor { kRecord, kLLM };

// The tool names (and built-in tools) a section adds to a copy while it is
// on; a name is added once.
class DerivedTools {
 public:
  DerivedTools(DerivedFor which, LLMConfig* llm)
      : which_(which), llm_(llm), seen_(llm->tools.begin(), llm->tools.end()) {}
  DerivedFor which() const { return which_; }
  LLMConfig& llm() { return *llm_; }
  void Append(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (seen_.insert(n).second) llm_->tools.push_back(n);
    }
  }

 private:
  DerivedFor which_;
  LLMConfig* llm_;
  std::set<std::string, std::less<>> seen_;
};

// A declared section, as the configuration code uses it (type-erased; built
// by DeclareSection from a SectionSetup).
struct SectionDecl {
  std::string key;                         // its key in the record ("telemetry")
  int file_place = 0;                      // its place among the record's keys in the file
  int merge_place = 0;                     // its place in the merge of a POST /config body
  int derive_place = 0;                    // its place among the derivations of the shown record
  int llm_derive_place = 0;                // ... and of the llm section a chat runs with
  std::vector<std::string> derived_names;  // every name `derive` may add

  std::function<std::unique_ptr<detail::SectionValue>()> make;
  std::function<void(detail::SectionValue&)> set_defaults;
  // The section as a key of the record (omitted while absent), for the walks
  // of the field tables (config/record_json.h): `read` hands a walk that
  // reads the record the section's value (null: the record holds none, an
  // absent section); `write` hands a walk that changes it the value itself.
  std::function<void(record::ReadVisitor, const detail::SectionValue*)> read;
  std::function<void(record::WriteVisitor, detail::SectionValue&)> write;
  // Rewrites the section's JSON of the file (at `path`) before it is read:
  // notes each thing it leaves out, by its place in the file, and where the
  // entries of a list it rewrote stood. May be empty.
  std::function<void(json::Json&, const std::string& path, std::vector<std::string>& notes, record::FilePlaces&)>
      normalise_file;
  std::function<void(const json::Json&, AgentConfig&, BodyRules&)> merge;          // the section's object of a body
  std::function<void(AgentConfig&, BodyRules&)> removed;                           // the body gave null
  std::function<void(const AgentConfig&, DerivedTools&)> derive;                   // may be empty
  std::function<void(const AgentConfig&, std::map<std::string, bool>&)> features;  // may be empty
};

// What a body's null does to a section: it is left empty (a new record of
// its type, not its defaults), or it goes.
enum class OnNull { kEmpty, kAbsent };

// What a package says of its section of type T. Only `key` and the places
// are required; what is left out has the behaviour its comment names.
template <class T>
struct SectionSetup {
  std::string key{};
  int file_place = 0;   // ascending, between llm (7) and version (1000)
  int merge_place = 0;  // ascending, after llm
  // The section of a new record (default: absent).
  std::function<std::optional<T>()> defaults{};
  // The merge of the section's object in a POST /config body onto the stored
  // section (made empty first when there is none). Default: the body's
  // object is laid onto the section's JSON form as a JSON Merge Patch and read
  // back by the file's rules.
  std::function<void(const json::Json& s, T& section, AgentConfig& c, BodyRules& r)> merge{};
  // A body that gives null for the section: `on_null` says what becomes of
  // it, and with `given_on_null` the null counts as given
  // (ConfigChange::given); `removed`, when set, does it all instead.
  OnNull on_null = OnNull::kEmpty;
  bool given_on_null = false;
  std::function<void(std::optional<T>& section, AgentConfig& c, BodyRules& r)> removed{};
  // Rewrites the section's JSON of the file (at `path`) before it is read;
  // notes each thing it leaves out by its place in the file, and where the
  // entries of each list it rewrote stood.
  std::function<void(json::Json& section, const std::string& path, std::vector<std::string>& notes,
                     record::FilePlaces& places)>
      normalise_file{};
  // Tool names the section adds to the copies while present (its places:
  // derive_place, llm_derive_place; every name it may add: derived_names).
  int derive_place = 0;
  int llm_derive_place = 0;
  std::vector<std::string> derived_names{};
  std::function<void(const T& section, const AgentConfig& c, DerivedTools& out)> derive{};
  // The feature the agent advertises to peers for it (on while the section
  // is present and enabled), or, for other entries, `features`.
  std::string feature{};
  std::function<void(const std::optional<T>& section, const AgentConfig& c, std::map<std::string, bool>& out)>
      features{};
};

// Registers a declaration (idempotent: the first of a key stays).
void RegisterSection(const SectionDecl& decl);

// Builds the declaration of section type T, registers it and hands it back
// (built once, never destroyed).
template <class T>
const SectionDecl& DeclareSection(SectionSetup<T> setup) {
  using Value = detail::SectionValueOf<T>;
  auto* d = new SectionDecl;
  d->key = setup.key;
  d->file_place = setup.file_place;
  d->merge_place = setup.merge_place;
  d->derive_place = setup.derive_place;
  d->llm_derive_place = setup.llm_derive_place;
  d->derived_names = setup.derived_names;
  d->make = [] { return std::make_unique<Value>(); };
  d->set_defaults = [defaults = setup.defaults](detail::SectionValue& v) {
    static_cast<Value&>(v).value = defaults ? defaults() : std::nullopt;
  };
  d->read = [d](record::ReadVisitor visit, const detail::SectionValue* value) {
    static const std::optional<T> kAbsent;
    const std::optional<T>& section = value ? static_cast<const Value*>(value)->value : kAbsent;
    std::visit([&](auto* w) { (*w)(d->key.c_str(), section, kOmit); }, visit);
  };
  d->write = [d](record::WriteVisitor visit, detail::SectionValue& value) {
    std::visit([&](auto* w) { (*w)(d->key.c_str(), static_cast<Value&>(value).value, kOmit); }, visit);
  };
  d->normalise_file = setup.normalise_file;
  d->merge = [merge = setup.merge](const json::Json& s, AgentConfig& c, BodyRules& r) {
    std::optional<T>& section = c.section<T>();
    if (!section) section = T{};
    if (merge) {
      merge(s, *section, c, r);
      return;
    }
    for (const auto& e : BodyRules::PatchOnto(s, &*section)) r.FileProblem(s, e);
  };
  d->removed = [removed = setup.removed, on_null = setup.on_null, given = setup.given_on_null, key = setup.key](
                   AgentConfig& c, BodyRules& r) {
    std::optional<T>& section = c.section<T>();
    if (removed) return removed(section, c, r);
    if (on_null == OnNull::kAbsent) {
      section.reset();
    } else {
      section.emplace();
    }
    if (given) r.Give(key);
  };
  if (setup.derive) {
    d->derive = [derive = setup.derive](const AgentConfig& c, DerivedTools& out) {
      if (const std::optional<T>& section = c.section<T>()) derive(*section, c, out);
    };
  }
  if (!setup.feature.empty()) {
    d->features = [name = setup.feature](const AgentConfig& c, std::map<std::string, bool>& out) {
      const std::optional<T>& section = c.section<T>();
      out[name] = section && section->enabled;
    };
  } else if (setup.features) {
    d->features = [features = setup.features](const AgentConfig& c, std::map<std::string, bool>& out) {
      features(c.section<T>(), c, out);
    };
  }
  RegisterSection(*d);
  return *d;
}

// Registers section type T when the program starts (write it beside T's
// Section() in its .cpp), so that every program that uses the section reads
// and writes it in the file, tests included.
#define TOLVEX_REGISTER_SECTION(Type)                                      \
  namespace {                                                              \
  [[maybe_unused]] const bool kRegistered##Type = (Type::Section(), true); \
  }

}  // namespace tolvex::config
