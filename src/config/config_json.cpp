// JSON form of the configuration records: one field table per record type of
// the core (the declared sections bring theirs, config/section_decl.h), and
// the record's own keys laid out with the declared sections by their places
// in the file.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <type_traits>

#include "config/config.h"
#include "config/json_fields.h"
#include "config/provider_facts.h"
#include "config/record_json.h"
#include "config/section_decl.h"
#include "platform/log.h"

namespace tolvex::config {

// Field tables. The key order is the order in the file.

TOLVEX_RECORD(PDFConfig) {
  v("enabled", r.enabled);
  v("max_file_size", r.max_file_size);
  v("max_pages", r.max_pages);
  v("allow_urls", r.allow_urls);
}

TOLVEX_RECORD(VisionConfig) {
  v("enabled", r.enabled);
  v("max_images", r.max_images);
  v("max_image_size", r.max_image_size);
  v("allowed_types", r.allowed_types);
  v("resize_images", r.resize_images);
  v("max_dimension", r.max_dimension);
  v("pdf", r.pdf, kOmit);
}

TOLVEX_RECORD(ParallelToolsConfig) {
  v("enabled", r.enabled);
  v("max_concurrent", r.max_concurrent);
}

TOLVEX_RECORD(RegexRule) {
  v("pattern", r.pattern);
  v("tools", r.tools);
}

TOLVEX_RECORD(RegexConfig) { v("rules", r.rules); }

TOLVEX_RECORD(BM25Config) {
  v("top_k", r.top_k);
  v("threshold", r.threshold);
}

TOLVEX_RECORD(KeywordRule) {
  v("keywords", r.keywords);
  v("tools", r.tools);
}

TOLVEX_RECORD(KeywordConfig) { v("rules", r.rules); }

TOLVEX_RECORD(ToolLoadingConfig) {
  v("mode", r.mode);
  v("strategy", r.strategy);
  v("always_load", r.always_load);
  v("max_tools", r.max_tools);
  v("regex", r.regex, kOmit);
  v("bm25", r.bm25, kOmit);
  v("keyword", r.keyword, kOmit);
}

TOLVEX_RECORD(UserLocationConfig) {
  v("type", r.type);
  v("city", r.city);
  v("region", r.region);
  v("country", r.country);
  v("timezone", r.timezone);
}

TOLVEX_RECORD(CitationsConfig) { v("enabled", r.enabled); }

TOLVEX_RECORD(BuiltinToolConfig) {
  v("type", r.type, kIdentity);
  v("name", r.name);
  v("max_uses", r.max_uses, kOmit);
  v("allowed_domains", r.allowed_domains, kOmit);
  v("blocked_domains", r.blocked_domains, kOmit);
  v("user_location", r.user_location, kOmit);
  v("citations", r.citations, kOmit);
  v("max_content_tokens", r.max_content_tokens, kOmit);
  v("display_width_px", r.display_width_px, kOmit);
  v("display_height_px", r.display_height_px, kOmit);
  v("display_number", r.display_number, kOmit);
}

TOLVEX_RECORD(LLMConfig) {
  v("provider", r.provider);
  v("model", r.model);
  v("base_url", r.base_url, kOmit);
  v("max_tokens", r.max_tokens);
  v("max_turns", r.max_turns, kOmit);
  v("temperature", r.temperature, kOmit);
  v("system_prompt", r.system_prompt, kOmit);
  v("tools", r.tools, kOmit);
  v("builtin_tools", r.builtin_tools, kOmit);
  v("vision", r.vision, kOmit);
  v("parallel_tools", r.parallel_tools, kOmit);
  v("tool_loading", r.tool_loading, kOmit);
}

TOLVEX_RECORD(CompactionConfig) {
  v("enabled", r.enabled);
  v("trigger_ratio", r.trigger_ratio);
  v("keep_recent", r.keep_recent);
  v("summary_max_tokens", r.summary_max_tokens);
  v("model", r.model);
}

TOLVEX_RECORD(ContextConfig) {
  v("max_messages", r.max_messages);
  v("max_tokens", r.max_tokens);
  v("keep_images", r.keep_images);
  v("compaction", r.compaction, kOmit);
  v("summary_model", r.summary_model, kOmit);
}

namespace detail {

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// The object's value for a field: the exact key, else a key equal to it
// without regard to ASCII letter case.
const json::Json* FindField(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  const json::Json* found = nullptr;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (AsciiEqualFold(i.key(), key)) found = &i.value();
  }
  return found;
}

json::Json* FindFieldMut(json::Json& obj, const char* key) { return const_cast<json::Json*>(FindField(obj, key)); }

}  // namespace detail

#define TOLVEX_INSTANTIATE(Type)                                               \
  template json::OrderedJson ToJson<Type>(const Type&);                        \
  template std::vector<std::string> ApplyJson<Type>(const json::Json&, Type*); \
  template bool ClearKey<Type>(std::string_view, Type*);

TOLVEX_INSTANTIATE(PDFConfig)
TOLVEX_INSTANTIATE(VisionConfig)
TOLVEX_INSTANTIATE(ParallelToolsConfig)
TOLVEX_INSTANTIATE(RegexRule)
TOLVEX_INSTANTIATE(RegexConfig)
TOLVEX_INSTANTIATE(BM25Config)
TOLVEX_INSTANTIATE(KeywordRule)
TOLVEX_INSTANTIATE(KeywordConfig)
TOLVEX_INSTANTIATE(ToolLoadingConfig)
TOLVEX_INSTANTIATE(UserLocationConfig)
TOLVEX_INSTANTIATE(CitationsConfig)
TOLVEX_INSTANTIATE(BuiltinToolConfig)
TOLVEX_INSTANTIATE(LLMConfig)
TOLVEX_INSTANTIATE(CompactionConfig)
TOLVEX_INSTANTIATE(ContextConfig)

namespace {

using json::Json;
using json::OrderedJson;
using record::Join;

// The record's own keys with their places in the file; the declared
// sections stand between llm (7) and version (1000) by theirs.
template <class V, class R>
void VisitCoreFields(V& v, R& r) {
  v(1, "id", r.id);
  v(2, "name", r.name);
  v(3, "description", r.description);
  v(4, "test_mode", r.test_mode);
  v(5, "setup_mode", r.setup_mode);
  v(6, "public_url", r.public_url, kOmit);
  v(7, "llm", r.llm);
  v(70, "context", r.context, kOmit);
  v(1000, "version", r.version);
}

// One key of the record: a core field or a declared section.
struct Slot {
  int place;
  std::function<void()> run;
};

// Gives the visitor each key of the record in file order: the core fields,
// and the declared sections through their declarations.
template <class Visitor, class R>
void VisitInFileOrder(Visitor v, R& r) {
  std::vector<Slot> slots;
  auto core = [&](int place, const char* key, auto& field, FieldMark mark = {}) {
    slots.push_back(Slot{place, [v, key, &field, mark] { std::visit([&](auto* w) { (*w)(key, field, mark); }, v); }});
  };
  VisitCoreFields(core, r);
  for (const SectionDecl* d : DeclaredSections()) {
    slots.push_back(Slot{d->file_place, [v, d, &r] {
                           if constexpr (std::is_const_v<R>) {
                             d->read(v, r.sections.Find(d));
                           } else {
                             d->write(v, r.sections.FindOrMake(*d));
                           }
                         }});
  }
  std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.place < b.place; });
  for (const Slot& s : slots) s.run();
}

}  // namespace

namespace record {

void VisitAgentFields(ReadVisitor v, const AgentConfig& r) { VisitInFileOrder(v, r); }
void VisitAgentFields(WriteVisitor v, AgentConfig& r) { VisitInFileOrder(v, r); }

}  // namespace record

TOLVEX_INSTANTIATE(AgentConfig)
#undef TOLVEX_INSTANTIATE

namespace {

// Every key path, with those marked secret and identity into their lists.
std::vector<std::string> CollectKeyPaths(std::vector<std::string>* secrets, std::vector<std::string>* identities) {
  std::vector<std::string> out;
  record::KeyCollector collect{&out, secrets, identities};
  record::Descend<AgentConfig>(collect, {"", {}});
  return out;
}

}  // namespace

std::vector<std::string> KeyPaths() { return CollectKeyPaths(nullptr, nullptr); }

std::vector<std::string> SecretKeyPaths() {
  std::vector<std::string> secrets;
  CollectKeyPaths(&secrets, nullptr);
  return secrets;
}

std::vector<std::string> IdentityKeyPaths() {
  std::vector<std::string> identities;
  CollectKeyPaths(nullptr, &identities);
  return identities;
}

void HideSecrets(json::OrderedJson& shown) {
  record::SecretHider hide;
  record::Descend<AgentConfig>(hide, {&shown, ""});
}

void KeepStoredSecrets(json::Json& body, const AgentConfig& stored, std::vector<std::string>* problems) {
  const OrderedJson stored_json = ToJson(stored);
  record::SecretKeeper keep{problems};
  record::Descend<AgentConfig>(keep, {&body, &stored_json, ""});
}

std::vector<std::string> UnknownKeys(const json::Json& j) {
  std::vector<std::string> out;
  record::KeyWalk walk{{}, &out};
  record::Descend<AgentConfig>(walk, {&j, ""});
  return out;
}

std::string EncodeFile(const AgentConfig& cfg) {
  json::OrderedJson root = json::OrderedJson::object();
  root["agent"] = ToJson(cfg);
  return json::MarshalIndent(root, "  ");
}

Error ApplyFileText(std::string_view text, AgentConfig* cfg) { return ApplyFileText(text, cfg, nullptr); }

namespace {

// A provider that no chat client serves would be shown by GET /config and
// refused when posted back, and would fail every chat: the one the record
// held before is used instead, and said so.
void KeepChatProvider(AgentConfig& cfg, const std::string& before, std::vector<std::string>& notes) {
  if (cfg.llm.provider == before) return;  // not the file's
  const ProviderFacts* f = FindProviderFacts(cfg.llm.provider);
  if (f && f->family != Family::kNone) return;
  std::string names;
  for (const auto& p : AllProviderFacts()) {
    if (p.family == Family::kNone) continue;
    if (!names.empty()) names += ", ";
    names += p.name;
  }
  notes.push_back("agent.llm.provider \"" + cfg.llm.provider + "\" is not a model provider (one of " + names + "): \"" +
                  before + "\" is used");
  cfg.llm.provider = before;
}

}  // namespace

Error ApplyFileText(std::string_view text, AgentConfig* cfg, std::vector<std::string>* skipped) {
  json::Json root;
  std::string perr;
  // Invalid UTF-8 inside strings becomes U+FFFD rather than failing the file.
  const std::string valid = json::ToValidUTF8(text);
  if (!json::Parse(valid, &root, &perr)) {
    return Error::New("invalid JSON: " + perr);
  }
  // What the file holds that the record does not take: named here, and the
  // file is kept before a write replaces it (Config::Load).
  std::vector<std::string> notes;
  for (const auto& path : json::DuplicateKeys(valid)) {
    notes.push_back(path + " is written more than once: the last one is read");
  }
  std::vector<std::string> errors;
  if (root.is_object()) {
    json::Json* agent = detail::FindFieldMut(root, "agent");
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (&it.value() != agent) {
        notes.push_back(it.key() + " is not a configuration key (the configuration stands under \"agent\"): not read");
      }
    }
    if (agent) {
      const std::string provider_before = cfg->llm.provider;
      record::FilePlaces places;
      if (agent->is_object()) {
        for (const SectionDecl* d : DeclaredSections()) {
          if (!d->normalise_file) continue;
          if (json::Json* s = detail::FindFieldMut(*agent, d->key.c_str())) {
            d->normalise_file(*s, Join("agent", d->key), notes, places);
          }
        }
      }
      record::DecodeState st{&errors, &notes, &places};
      try {
        record::Decode(*agent, *cfg, "agent", st);
      } catch (const std::exception& e) {
        errors.push_back(std::string("agent: decode failed: ") + e.what());
      }
      KeepChatProvider(*cfg, provider_before, notes);
    }
  } else if (!root.is_null()) {
    errors.push_back(std::string("top level: expected object, got ") + record::KindName(root));
  }
  const std::string file = ConfigPath();
  for (const auto& n : notes) {
    log::Printf("⚠️  Config file {}: {}", file, n);
  }
  for (const auto& e : errors) {
    log::Printf("⚠️  Config file {}: ignoring {}", file, e);
  }
  if (skipped) {
    *skipped = std::move(notes);
    skipped->insert(skipped->end(), errors.begin(), errors.end());
  }
  return Error();
}

}  // namespace tolvex::config
