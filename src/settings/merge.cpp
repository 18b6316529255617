// The merge of a POST /config body, section by section. Over 700 lines: one
// file on purpose: the value rules and the keys each section takes are read
// together, as one table of what the configuration API accepts.
#include "settings/merge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <cmath>
#include <map>
#include <unordered_map>
#include <vector>

#include "config/body_rules.h"
#include "config/section_decl.h"
#include "settings/unknown_keys.h"
#include "platform/log.h"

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
  void CheckServerFileKeys(const Json& e, const cfg::ExternalMCPServer* old);
  void RemoveSections(const Json& body, cfg::AgentConfig* c);

  void MergeLLM(const Json& s, cfg::LLMConfig& llm);
  void MergeMCP(const Json& s, cfg::MCPConfig& m);
  void MergeOperator(const Json& s, cfg::AgentConfig& c);
  void MergeMemory(const Json& s, cfg::AgentConfig* c);
  void MergeAgents(const Json& s, cfg::AgentConfig* c);
  void MergeFileSystem(const Json& s, cfg::AgentConfig* c);
  void MergeSkills(const Json& s, cfg::AgentConfig* c);
  void MergeRealtime(const Json& s, cfg::AgentConfig* c);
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
    KeptByIdentity(s, "builtin_tools", *list, "type", "built-in tool");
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

void Merger::MergeMCP(const Json& s, cfg::MCPConfig& m) {
  Bool(s, "enabled", m.enabled);
  for (auto [key, field] : {std::pair<const char*, std::string*>{"base_url", &m.base_url}, {"api_key", &m.api_key}}) {
    const Json* v = Key(s, key);
    if (!v || (std::string(key) == "api_key" && IsSecretPlaceholder(*v))) continue;
    Text(s, key, *field);
  }
  StrList(s, "tools", m.tools);
  OptBool(s, "test_mode", m.test_mode);
  StrList(s, "webhooks", m.webhooks);
  if (Removed(s, "credentials")) m.credentials.clear();
  if (const Json* creds = Section(s, "credentials")) {
    for (const auto& [name, v] : creds->items()) {
      if (v.is_null()) {
        m.credentials.erase(name);
        continue;
      }
      if (!v.is_object()) {
        Want(*creds, name, "an object", v);
        continue;
      }
      Member(*creds, name, v);
      auto stored = m.credentials.find(name);
      cfg::MCPCredential c;
      if (stored != m.credentials.end()) {
        c = stored->second;
      } else {
        c.provider = name;
      }
      if (const Json* id = Key(v, "credential_id"); id && !IsSecretPlaceholder(*id)) {
        if (id->is_string()) {
          c.credential_id = id->get<std::string>();
        } else if (id->is_number()) {
          c.credential_id = fmt::format("{:.0f}", id->get<double>());
        } else if (id->is_null()) {
          c.credential_id.clear();
        } else {
          Want(v, "credential_id", "a string or a number", *id);
        }
      }
      Str(v, "provider", c.provider);
      if (Removed(v, "provider")) c.provider = name;  // as a credential without one has it
      Str(v, "name", c.name);
      m.credentials[name] = std::move(c);
    }
  }
  if (Removed(s, "servers")) m.servers.clear();
  if (const Json* list = List(s, "servers", "a list of objects")) {
    KeptByIdentity(s, "servers", *list, "name", "server");
    std::vector<cfg::ExternalMCPServer> out;
    for (const Json* ep : Objects(s, "servers", *list)) {
      const Json& e = *ep;
      std::string name;
      Str(e, "name", name);
      const cfg::ExternalMCPServer* old = nullptr;
      for (const auto& o : m.servers) {
        if (o.name == name) old = &o;
      }
      CheckServerFileKeys(e, old);
      // What a server runs is never set through this API, and stays: its
      // type, command and arguments, and its environment, which decides what
      // the child loads (LD_PRELOAD, NODE_OPTIONS). GET shows env masked.
      cfg::ExternalMCPServer srv = old ? *old : cfg::ExternalMCPServer{};
      srv.name = name;
      Str(e, "url", srv.url);
      Bool(e, "enabled", srv.enabled);
      if (Removed(e, "headers")) srv.headers.clear();
      if (const Json* h = Section(e, "headers")) SecretMap(e, "headers", *h, srv.headers);
      // A stdio server has a command and no URL. One that could not be
      // connected is refused, not dropped.
      if (srv.name.empty()) continue;  // refused as kept by identity
      if (srv.url.empty() && srv.command.empty()) {
        // A command of its own is refused above already.
        if (!Key(e, "command")) {
          Refuse(e, "has no url: a server is reached at its url (a command is set in the configuration file " +
                        cfg::ConfigPath() + " only)");
        }
        continue;
      }
      out.push_back(std::move(srv));
    }
    m.servers = std::move(out);
    Log("🔌 MCP External servers updated: {} servers", m.servers.size());
  }
}

void Merger::CheckServerFileKeys(const Json& e, const cfg::ExternalMCPServer* old) {
  static const cfg::ExternalMCPServer kNone;
  const cfg::ExternalMCPServer& was = old ? *old : kNone;
  auto list_same = [&](const char* k, const std::vector<std::string>& stored) {
    const Json* v = Key(e, k);
    if (!v || v->is_null()) return !v || stored.empty();
    if (!v->is_array()) return false;
    std::vector<std::string> got;
    for (const auto& x : *v) {
      if (!x.is_string()) return false;
      got.push_back(x.get<std::string>());
    }
    return got == stored;
  };
  // A server without a command is an HTTP server whatever its stored type
  // says; naming that type changes nothing.
  const Json* type = Key(e, "type");
  const std::string t = type && type->is_string() ? type->get<std::string>() : std::string();
  const bool http =
      was.command.empty() && (was.type.empty() || was.type == "http") && (t == "http" || t == "streamable-http");
  FileOnly(e, "type", !type || (type->is_string() && (t == was.type || http)) || (type->is_null() && was.type.empty()));
  FileOnly(e, "command", list_same("command", was.command));
  FileOnly(e, "args", list_same("args", was.args));
  bool env_same = true;
  if (const Json* env = Key(e, "env"); env && !env->is_null()) {
    env_same = env->is_object() && env->size() == was.env.size();
    for (auto it = env_same ? env->begin() : env->end(); it != env->end(); ++it) {
      auto stored = was.env.find(it.key());
      if (stored == was.env.end() || !it.value().is_string() ||
          (!IsSecretPlaceholder(it.value()) && it.value().get_ref<const std::string&>() != stored->second)) {
        env_same = false;
      }
    }
  } else if (env && env->is_null()) {
    env_same = was.env.empty();
  }
  FileOnly(e, "env", env_same);
}

void Merger::MergeOperator(const Json& s, cfg::AgentConfig& c) {
  if (!c.operator_) c.operator_ = cfg::OperatorConfig{};
  auto& op = *c.operator_;
  if (Bool(s, "enabled", op.enabled)) {
    if (!op.enabled) {
      Log("🖥️  Operator disabled, clearing computer builtin tools and operator tools");
      auto& bt = c.llm.builtin_tools;
      bt.erase(std::remove_if(
                   bt.begin(), bt.end(),
                   [](const cfg::BuiltinToolConfig& t) { return IsComputerType(t.type) || t.name == "computer"; }),
               bt.end());
      static const std::vector<std::string> kOperatorTools = {"create_operator_session", "connect_operator_session",
                                                              "list_operator_sessions", "close_operator_session",
                                                              "browser"};
      auto& tools = c.llm.tools;
      tools.erase(std::remove_if(tools.begin(), tools.end(),
                                 [](const std::string& n) {
                                   return std::find(kOperatorTools.begin(), kOperatorTools.end(), n) !=
                                          kOperatorTools.end();
                                 }),
                  tools.end());
    }
  }
  Int(s, "display_width", op.display_width);
  Int(s, "display_height", op.display_height);
  std::string provider;
  if (Str(s, "browser_provider", provider)) {
    op.browser_provider = provider;
    // The provider sub-sections (and their keys) are kept: switching the
    // provider must not lose the others' settings.
  }
  // A provider's key: the placeholder keeps it.
  auto key = [&](const Json& sub, std::string& field) {
    const Json* v = Key(sub, "api_key");
    if (v && IsSecretPlaceholder(*v)) return;
    Str(sub, "api_key", field);
  };
  // A provider's sub-section removed takes its key and address with it.
  if (Removed(s, "quillmont")) op.quillmont.reset();
  if (Removed(s, "browserbase")) op.browserbase.reset();
  if (Removed(s, "steel")) op.steel.reset();
  if (Removed(s, "cdp")) op.cdp.reset();
  if (const Json* q = Section(s, "quillmont")) {
    auto& n = Onto(op.quillmont);
    key(*q, n.api_key);
    Str(*q, "base_url", n.base_url);
  }
  if (const Json* b = Section(s, "browserbase")) {
    auto& n = Onto(op.browserbase);
    key(*b, n.api_key);
    Str(*b, "project_id", n.project_id);
  }
  if (const Json* st = Section(s, "steel")) {
    auto& n = Onto(op.steel);
    key(*st, n.api_key);
    Str(*st, "base_url", n.base_url);
  }
  if (const Json* d = Section(s, "cdp")) {
    Str(*d, "url", Onto(op.cdp).url);
  }
  FileRule(s, "test_mode", op);
  FileRule(s, "proxy", op);
  FileRule(s, "proxy_country", op);
  FileRule(s, "allowed_domains", op);
  FileRule(s, "blocked_domains", op);
}

}  // namespace

void Merger::MergeMemory(const Json& s, cfg::AgentConfig* c) {
  if (!c->memory) c->memory = cfg::MemoryConfig{};
  auto& x = *c->memory;
  if (Bool(s, "enabled", x.enabled)) Give("memory");
  Bool(s, "auto_prune", x.auto_prune);
  Bool(s, "auto_ingest_files", x.auto_ingest_files);
  StrOrNull(s, "embedding_model", x.embedding_model);
  StrOrNull(s, "decision_model", x.decision_model);
  StrOrNull(s, "embedding_provider", x.embedding_provider);
  StrOrNull(s, "ollama_url", x.ollama_url);
  Int(s, "max_memories_per_query", x.max_memories_per_query);
  Int(s, "max_memories", x.max_memories);
  Int(s, "chunk_size", x.chunk_size);
  Int(s, "chunk_overlap", x.chunk_overlap);
  Num(s, "min_importance", x.min_importance);
  Num(s, "min_similarity", x.min_similarity);
  Num(s, "document_importance", x.document_importance);
  if (const Json* v = Key(s, "auto_extract_memories")) {
    if (v->is_boolean()) x.auto_extract_memories = v->get<bool>();
    if (v->is_null()) x.auto_extract_memories.reset();
    if (!v->is_boolean() && !v->is_null()) Want(s, "auto_extract_memories", "a boolean or null", *v);
  }
  StrList(s, "ingest_types", x.ingest_types);
  for (const char* k : {"embedding_dimensions", "decision_provider", "decision_mode", "novelty_threshold",
                        "min_sentence_words", "skip_questions"}) {
    FileRule(s, k, x);
  }
}

void Merger::MergeAgents(const Json& s, cfg::AgentConfig* c) {
  if (!c->agents) c->agents = cfg::AgentsConfig{};
  auto& x = *c->agents;
  Bool(s, "enabled", x.enabled);
  Text(s, "mode", x.mode);
  Text(s, "group", x.group);
  StrOrNull(s, "gossip_seed", x.gossip_seed);
  Int(s, "gossip_port", x.gossip_port);
  for (const char* k :
       {"discovery_method", "file_registry_path", "settings", "inject_into_prompt", "refresh_interval"}) {
    FileRule(s, k, x);
  }
  const Json* peers = Key(s, "available_agents");
  if (!peers || !peers->is_array()) {
    FileRule(s, "available_agents", x);
    return;
  }
  // Each peer merges onto the stored peer of its id as a JSON Merge Patch
  // (null removes a key, the key included); a peer's key sent back as GET
  // shows it keeps the key stored for that peer.
  KeptByIdentity(s, "available_agents", *peers, "id", "peer");
  std::vector<cfg::AgentInfo> out;
  for (const Json* ep : Objects(s, "available_agents", *peers)) {
    const Json* id = Key(*ep, "id");
    const std::string want = id && id->is_string() ? id->get<std::string>() : std::string();
    cfg::AgentInfo peer = StoredOr(x.available_agents, [&](const cfg::AgentInfo& a) { return a.id == want; });
    const std::string stored_key = peer.api_key;
    for (const auto& e : PatchOnto(*ep, &peer)) FileProblem(*ep, e);
    if (peer.api_key == kSecretPlaceholder) peer.api_key = stored_key;
    out.push_back(std::move(peer));
  }
  x.available_agents = std::move(out);
}

void Merger::MergeFileSystem(const Json& s, cfg::AgentConfig* c) {
  if (!c->filesystem) c->filesystem = cfg::FileSystemConfig{};
  auto& x = *c->filesystem;
  if (Bool(s, "enabled", x.enabled)) Give("filesystem");
  Int(s, "max_file_size", x.max_file_size);
  Int(s, "max_total_size", x.max_total_size);
  Bool(s, "auto_extract", x.auto_extract);
  Int(s, "min_extract_size", x.min_extract_size);
  Bool(s, "deduplication", x.deduplication);
  Bool(s, "auto_cleanup", x.auto_cleanup);
  Int(s, "retention_days", x.retention_days);
  Bool(s, "cleanup_orphans", x.cleanup_orphans);
  FileRule(s, "allowed_types", x);
}

void Merger::MergeSkills(const Json& s, cfg::AgentConfig* c) {
  if (!c->skills) c->skills = cfg::SkillsConfig{};
  Bool(s, "enabled", c->skills->enabled);
  if (Removed(s, "definitions")) c->skills->definitions.clear();
  if (const Json* list = List(s, "definitions", "a list of objects")) {
    KeptByIdentity(s, "definitions", *list, "name", "skill");
    std::vector<cfg::Skill> out;
    for (const Json* ep : Objects(s, "definitions", *list)) {
      const Json& e = *ep;
      std::string name;
      Str(e, "name", name);
      cfg::Skill k = StoredOr(c->skills->definitions, [&](const cfg::Skill& x) { return x.name == name; });
      k.name = name;
      Str(e, "description", k.description);
      Str(e, "instructions", k.instructions);
      Str(e, "icon", k.icon);
      Str(e, "category", k.category);
      Bool(e, "enabled", k.enabled);
      StrList(e, "tags", k.tags);
      StrList(e, "tools", k.tools);
      out.push_back(std::move(k));
    }
    c->skills->definitions = std::move(out);
  }
}

void Merger::MergeRealtime(const Json& s, cfg::AgentConfig* c) {
  if (!c->realtime) c->realtime = cfg::RealtimeConfig{};
  auto& x = *c->realtime;
  Bool(s, "enabled", x.enabled);
  for (auto [key, field] : {std::pair<const char*, std::string*>{"provider", &x.provider},
                            {"model", &x.model},
                            {"gemini_model", &x.gemini_model},
                            {"voice", &x.voice},
                            {"gemini_voice", &x.gemini_voice},
                            {"vad_type", &x.vad_type}}) {
    StrOrNull(s, key, *field);
  }
  Bool(s, "google_search", x.google_search);
  if (const Json* v = Key(s, "stt")) {
    if (!v->is_object()) {
      if (!v->is_null()) Want(s, "stt", "an object or null", *v);
      x.stt.reset();
    } else {
      Member(s, "stt", *v);
      if (!x.stt) x.stt = cfg::STTConfig{};
      StrOrNull(*v, "provider", x.stt->provider);
      StrOrNull(*v, "model", x.stt->model);
      StrOrNull(*v, "language", x.stt->language);
      StrOrNull(*v, "base_url", x.stt->base_url);
    }
  }
  if (const Json* v = Key(s, "tts")) {
    if (!v->is_object()) {
      if (!v->is_null()) Want(s, "tts", "an object or null", *v);
      x.tts.reset();
    } else {
      Member(s, "tts", *v);
      if (!x.tts) x.tts = cfg::TTSConfig{};
      StrOrNull(*v, "provider", x.tts->provider);
      StrOrNull(*v, "voice", x.tts->voice);
      StrOrNull(*v, "model", x.tts->model);
      Num(*v, "speed", x.tts->speed);
      Int(*v, "sample_rate", x.tts->sample_rate);
      Num(*v, "stability", x.tts->stability);
      Num(*v, "similarity", x.tts->similarity);
    }
  }
}

// A section removed by null: one that every record has is left empty, the
// others go; what they started hears of it as of a switch turned off.
void Merger::RemoveSections(const Json& body, cfg::AgentConfig* c) {
  if (Removed(body, "llm")) {
    // No chat can be served without a provider.
    Problem(UnknownProviderProblem(""));
    c->llm = cfg::LLMConfig{};
  }
  auto empty = [&](const char* key, auto& section) {
    if (!Removed(body, key)) return false;
    section.emplace();
    return true;
  };
  empty("mcp", c->mcp);
  if (empty("scheduler", c->scheduler)) Give("scheduler");
  if (empty("reflection", c->reflection)) Give("reflection");
  if (empty("tasks", c->tasks)) Give("tasks");
  if (empty("memory", c->memory)) Give("memory");
  if (empty("filesystem", c->filesystem)) Give("filesystem");
  empty("context", c->context);
  empty("skills", c->skills);
  if (Removed(body, "operator")) {
    // As when switched off: its tools go too.
    static const Json kOff = {{"enabled", false}};
    c->operator_.emplace();
    MergeOperator(kOff, *c);
  }
  if (Removed(body, "agents")) c->agents.reset();
  if (Removed(body, "realtime")) c->realtime.reset();
  for (const cfg::SectionDecl* d : cfg::DeclaredSections()) {
    if (Removed(body, d->key.c_str())) d->removed(*c, *this);
  }
}

void Merger::Run(const Json& body, cfg::AgentConfig* c) {
  RemoveSections(body, c);
  Str(body, "id", c->id);
  Str(body, "name", c->name);
  Str(body, "description", c->description);
  Str(body, "version", c->version);
  StrOrNull(body, "public_url", c->public_url);
  if (Bool(body, "setup_mode", c->setup_mode)) Log("🔧 Setup mode: {}", c->setup_mode ? "true" : "false");
  if (Bool(body, "test_mode", c->test_mode)) Log("🧪 Test mode: {}", c->test_mode ? "true" : "false");

  if (const Json* s = Section(body, "llm")) MergeLLM(*s, c->llm);
  // The sections by their merge places: those kept in this package, then
  // the declared ones.
  struct Step {
    int place;
    std::function<void()> run;
  };
  std::vector<Step> steps;
  steps.push_back({10, [&] {
                     if (const Json* s = Section(body, "mcp")) {
                       if (!c->mcp) c->mcp = cfg::MCPConfig{};
                       MergeMCP(*s, *c->mcp);
                     }
                   }});
  steps.push_back({20, [&] {
                     if (const Json* s = Section(body, "scheduler")) {
                       if (!c->scheduler) c->scheduler = cfg::SchedulerConfig{};
                       auto& x = *c->scheduler;
                       if (Bool(*s, "enabled", x.enabled)) Give("scheduler");
                       if (Str(*s, "interval", x.interval)) Give("scheduler");
                       if (Int(*s, "max_tasks", x.max_tasks)) Give("scheduler");
                     }
                   }});
  steps.push_back({30, [&] {
                     if (const Json* s = Section(body, "reflection")) {
                       if (!c->reflection) c->reflection = cfg::ReflectionConfig{};
                       auto& x = *c->reflection;
                       if (Bool(*s, "enabled", x.enabled)) Give("reflection");
                       if (Str(*s, "interval", x.interval)) Give("reflection");
                       if (Str(*s, "prompt", x.prompt)) Give("reflection");
                       if (Bool(*s, "after_task", x.after_task)) Give("reflection");
                       if (Int(*s, "conversation_min", x.conversation_min)) Give("reflection");
                       if (Int(*s, "lookback_hours", x.lookback_hours)) Give("reflection");
                     }
                   }});
  steps.push_back({40, [&] {
                     if (const Json* s = Section(body, "tasks")) {
                       if (!c->tasks) c->tasks = cfg::TasksConfig{};
                       auto& x = *c->tasks;
                       if (Bool(*s, "enabled", x.enabled)) Give("tasks");
                       Bool(*s, "allow_scheduling", x.allow_scheduling);
                       Bool(*s, "allow_recurring", x.allow_recurring);
                       Int(*s, "max_tasks", x.max_tasks);
                       Bool(*s, "auto_execute", x.auto_execute);
                     }
                   }});
  steps.push_back({50, [&] {
                     if (const Json* s = Section(body, "memory")) MergeMemory(*s, c);
                   }});
  steps.push_back({60, [&] {
                     if (const Json* s = Section(body, "operator")) MergeOperator(*s, *c);
                   }});
  steps.push_back({70, [&] {
                     if (const Json* s = Section(body, "agents")) MergeAgents(*s, c);
                   }});
  steps.push_back({80, [&] {
                     if (const Json* s = Section(body, "filesystem")) MergeFileSystem(*s, c);
                   }});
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
  steps.push_back({110, [&] {
                     if (const Json* s = Section(body, "skills")) MergeSkills(*s, c);
                   }});
  steps.push_back({120, [&] {
                     if (const Json* s = Section(body, "realtime")) MergeRealtime(*s, c);
                   }});
  steps.push_back({130, [&] { FileRule(body, "a2a", *c); }});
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
  std::string provider = base.llm.provider, embedding = base.memory ? base.memory->embedding_provider : "";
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
  auto hide = cfg::HideSecret;
  if (auto m = j.find("mcp"); m != j.end() && m->is_object()) {
    hide(*m, "api_key");
    if (auto s = m->find("servers"); s != m->end() && s->is_array()) {
      for (auto& srv : *s) {
        for (const char* secret_map : {"headers", "env"}) {
          if (auto h = srv.find(secret_map); h != srv.end() && h->is_object()) {
            for (auto& [k, v] : h->items()) v = kSecretPlaceholder;
          }
        }
      }
    }
    if (auto cr = m->find("credentials"); cr != m->end() && cr->is_object()) {
      for (auto& [k, v] : cr->items()) hide(v, "credential_id");
    }
  }
  if (auto a = j.find("agents"); a != j.end() && a->is_object()) {
    if (auto list = a->find("available_agents"); list != a->end() && list->is_array()) {
      for (auto& peer : *list) hide(peer, "api_key");
    }
  }
  if (auto op = j.find("operator"); op != j.end() && op->is_object()) {
    for (const char* p : {"quillmont", "browserbase", "steel"}) {
      if (auto sub = op->find(p); sub != op->end()) hide(*sub, "api_key");
    }
  }
  for (const cfg::SectionDecl* d : cfg::DeclaredSections()) {
    if (!d->redact) continue;
    if (auto it = j.find(d->key); it != j.end() && it->is_object()) d->redact(*it);
  }
  return j;
}

}  // namespace tolvex::settings
