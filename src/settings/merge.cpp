// The merge of a POST /config body: the record's own keys and the llm and
// context sections here, then each declared section by its own rules
// (config/section_decl.h), in the merge order.
#include "settings/merge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "config/body_rules.h"
#include "config/section_decl.h"
#include "memory/section/section.h"
#include "platform/log.h"
#include "settings/unknown_keys.h"

namespace tolvex::settings {

namespace cfg = ::tolvex::config;
using json::Json;

namespace {

// The merge of one body (config/body_rules.h says its rules). A dry merge
// logs nothing and runs no hook: it only finds the problems.
class Merger : public cfg::BodyRules {
 public:
  Merger(bool dry, std::vector<std::string>* problems, cfg::ConfigChange::Given* given)
      : BodyRules(dry, problems, given) {}

  // Merges into `c`.
  void Run(const Json& body, cfg::AgentConfig* c);

 private:
  void RemoveSections(const Json& body, cfg::AgentConfig* c);

  void MergeLLM(const Json& s, cfg::LLMConfig& llm);
};

// ---- sections ---------------------------------------------------------------------------

void Merger::MergeLLM(const Json& s, cfg::LLMConfig& llm) {
  if (const Json* p = Key(s, "provider");
      p && (p->is_null() || (p->is_string() && !IsChatProvider(p->get_ref<const std::string&>())))) {
    // A name no chat client serves (none at all included) would be saved and
    // fail every chat.
    Problem(UnknownProviderProblem(p->is_string() ? p->get<std::string>() : ""));
  } else {
    StrOrNull(s, "provider", llm.provider);
  }
  StrOrNull(s, "base_url", llm.base_url);
  if (const Json* m = Key(s, "model")) {
    if (m->is_null()) llm.model.clear();
    if (!m->is_null() && !m->is_string()) Want(s, "model", "a string or null", *m);
    if (m->is_string()) {
      llm.model = m->get<std::string>();
      const std::string type = cfg::ComputerToolVersion(llm.model);
      for (auto& t : llm.builtin_tools) {
        if (IsComputerType(t.type) && t.type != type) {
          t.type = type;
          Log("🖥️  Updated computer tool type to {} for model {}", type, llm.model);
        }
      }
    }
  }
  StrOrNull(s, "system_prompt", llm.system_prompt);
  Int(s, "max_tokens", llm.max_tokens);
  FileRule(s, "max_turns", llm);
  FileRule(s, "vision", llm);
  FileRule(s, "parallel_tools", llm);
  OptNum(s, "temperature", llm.temperature);
  if (StrList(s, "tools", llm.tools)) {
    // The names that capability sections add follow their sections (a copy
    // shown by GET carries them): they are never kept as chosen tools.
    cfg::DropDerivedToolNames(llm.tools);
  }
  if (Removed(s, "tool_loading")) llm.tool_loading.reset();
  if (const Json* tl = Section(s, "tool_loading")) {
    Log("🔧 Updating tool_loading config: {}", json::FormatV(*tl));
    if (!llm.tool_loading) llm.tool_loading = cfg::ToolLoadingConfig{};
    auto& t = *llm.tool_loading;
    if (Str(*tl, "mode", t.mode)) Log("   mode={}", t.mode);
    Str(*tl, "strategy", t.strategy);
    StrList(*tl, "always_load", t.always_load);
    Int(*tl, "max_tools", t.max_tools);
    if (Removed(*tl, "bm25")) t.bm25.reset();
    if (Removed(*tl, "regex")) t.regex.reset();
    if (Removed(*tl, "keyword")) t.keyword.reset();
    if (const Json* b = Section(*tl, "bm25")) {
      if (!t.bm25) t.bm25 = cfg::BM25Config{};
      Int(*b, "top_k", t.bm25->top_k);
      Num(*b, "threshold", t.bm25->threshold);
    }
    if (const Json* r = Section(*tl, "regex")) {
      if (!t.regex) t.regex = cfg::RegexConfig{};
      if (Removed(*r, "rules")) t.regex->rules = {};
      if (const Json* rules = List(*r, "rules", "a list of objects")) {
        cfg::NullableList<cfg::RegexRule> out;
        out.set_non_null();
        for (const Json* ep : Objects(*r, "rules", *rules)) {
          const Json& e = *ep;
          cfg::RegexRule rule;
          Str(e, "pattern", rule.pattern);
          StrList(e, "tools", rule.tools);
          out.push_back(std::move(rule));
        }
        t.regex->rules = std::move(out);
      }
    }
    if (const Json* kw = Section(*tl, "keyword")) {
      if (!t.keyword) t.keyword = cfg::KeywordConfig{};
      if (Removed(*kw, "rules")) t.keyword->rules = {};
      if (const Json* rules = List(*kw, "rules", "a list of objects")) {
        cfg::NullableList<cfg::KeywordRule> out;
        out.set_non_null();
        for (const Json* ep : Objects(*kw, "rules", *rules)) {
          const Json& e = *ep;
          cfg::KeywordRule rule;
          StrList(e, "keywords", rule.keywords);
          StrList(e, "tools", rule.tools);
          out.push_back(std::move(rule));
        }
        t.keyword->rules = std::move(out);
      }
    }
  }
  if (Removed(s, "builtin_tools")) llm.builtin_tools.clear();
  if (const Json* list = List(s, "builtin_tools", "a list of objects")) {
    std::vector<cfg::BuiltinToolConfig> out;
    for (const Json* ep : Objects(s, "builtin_tools", *list)) {
      const Json& e = *ep;
      std::string type;
      Str(e, "type", type);
      cfg::BuiltinToolConfig t =
          StoredOr(llm.builtin_tools, [&](const cfg::BuiltinToolConfig& x) { return x.type == type; });
      t.type = type;
      Str(e, "name", t.name);
      OptInt(e, "max_uses", t.max_uses);
      StrList(e, "allowed_domains", t.allowed_domains);
      StrList(e, "blocked_domains", t.blocked_domains);
      OptInt(e, "display_width_px", t.display_width_px);
      OptInt(e, "display_height_px", t.display_height_px);
      OptInt(e, "display_number", t.display_number);
      if (Removed(e, "user_location")) t.user_location.reset();
      if (Removed(e, "citations")) t.citations.reset();
      if (const Json* loc = Section(e, "user_location")) {
        cfg::UserLocationConfig& u = Onto(t.user_location);
        Str(*loc, "type", u.type);
        Str(*loc, "city", u.city);
        Str(*loc, "region", u.region);
        Str(*loc, "country", u.country);
        Str(*loc, "timezone", u.timezone);
      }
      if (const Json* c = Section(e, "citations")) Bool(*c, "enabled", Onto(t.citations).enabled);
      OptInt(e, "max_content_tokens", t.max_content_tokens);
      out.push_back(std::move(t));
    }
    llm.builtin_tools = std::move(out);
  }
}

}  // namespace

// A section removed by null: one that every record has is left empty, the
// others go; what they started hears of it as of a switch turned off.
void Merger::RemoveSections(const Json& body, cfg::AgentConfig* c) {
  if (Removed(body, "llm")) {
    // No chat can be served without a provider.
    Problem(UnknownProviderProblem(""));
    c->llm = cfg::LLMConfig{};
  }
  if (Removed(body, "context")) c->context.emplace();
  for (const cfg::SectionDecl* d : cfg::DeclaredSections()) {
    if (Removed(body, d->key.c_str())) d->removed(*c, *this);
  }
}

void Merger::Run(const Json& sent, cfg::AgentConfig* c) {
  // A secret sent back as GET shows it (the placeholder) stands for the
  // stored value, whichever section holds it and however it merges; with
  // nothing stored behind it (an entry renamed or new) it is refused.
  Json body = sent;
  cfg::KeepStoredSecrets(body, *c, problems());
  RemoveSections(body, c);
  Str(body, "id", c->id);
  Str(body, "name", c->name);
  Str(body, "description", c->description);
  Str(body, "version", c->version);
  StrOrNull(body, "public_url", c->public_url);
  if (Bool(body, "setup_mode", c->setup_mode)) Log("🔧 Setup mode: {}", c->setup_mode ? "true" : "false");
  if (Bool(body, "test_mode", c->test_mode)) Log("🧪 Test mode: {}", c->test_mode ? "true" : "false");

  if (const Json* s = Section(body, "llm")) MergeLLM(*s, c->llm);
  // The context section and the declared sections, by their merge places.
  struct Step {
    int place;
    std::function<void()> run;
  };
  std::vector<Step> steps;
  steps.push_back({90, [&] {
                     if (const Json* s = Section(body, "context")) {
                       if (!c->context) c->context = cfg::ContextConfig{};
                       Int(*s, "max_messages", c->context->max_messages);
                       Int(*s, "keep_images", c->context->keep_images);
                       FileRule(*s, "max_tokens", *c->context);
                       FileRule(*s, "compaction", *c->context);
                       FileRule(*s, "summary_model", *c->context);
                     }
                   }});
  for (const cfg::SectionDecl* d : cfg::DeclaredSections()) {
    steps.push_back({d->merge_place, [this, d, &body, c] {
                       if (const Json* s = Section(body, d->key.c_str())) d->merge(*s, *c, *this);
                     }});
  }
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.place < b.place; });
  for (const Step& step : steps) step.run();
}

cfg::ConfigChange MergeConfig(const Json& body, const cfg::AgentConfig& before, cfg::AgentConfig* merged) {
  cfg::ConfigChange change{.before = before, .after = *merged};
  Merger(false, nullptr, &change.given).Run(body, merged);
  return change;
}

std::vector<std::string> ConfigProblems(const Json& body, const cfg::AgentConfig& base) {
  std::vector<std::string> problems;
  // A key the record does not have would be dropped: it is refused, with
  // where that setting is made.
  std::string provider = base.llm.provider, embedding = base.section<memory::MemoryConfig>()
                                                            ? base.section<memory::MemoryConfig>()->embedding_provider
                                                            : "";
  if (const Json* llm = cfg::BodyRules::Key(body, "llm"); llm && llm->is_object()) {
    if (const Json* p = cfg::BodyRules::Key(*llm, "provider"); p && p->is_string()) provider = p->get<std::string>();
  }
  if (const Json* mem = cfg::BodyRules::Key(body, "memory"); mem && mem->is_object()) {
    if (const Json* p = cfg::BodyRules::Key(*mem, "embedding_provider"); p && p->is_string())
      embedding = p->get<std::string>();
  }
  if (body.is_object()) {
    for (const auto& path : cfg::UnknownKeys(body)) problems.push_back(UnknownKeyProblem(path, provider, embedding));
  }
  cfg::AgentConfig scratch = base;
  Merger(true, &problems, nullptr).Run(body, &scratch);
  return problems;
}

json::OrderedJson RedactedJson(const cfg::AgentConfig& c) {
  json::OrderedJson j = cfg::ToJson(c);
  cfg::HideSecrets(j);
  return j;
}

}  // namespace tolvex::settings
