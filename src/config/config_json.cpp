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
  v("type", r.type);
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

TOLVEX_RECORD(MCPCredential) {
  v("credential_id", r.credential_id);
  v("provider", r.provider);
  v("name", r.name);
}

TOLVEX_RECORD(ExternalMCPServer) {
  v("name", r.name);
  v("type", r.type, kOmit);
  v("url", r.url, kOmit);
  v("headers", r.headers, kOmit);
  v("command", r.command, kOmit);
  v("args", r.args, kOmit);
  v("env", r.env, kOmit);
  v("enabled", r.enabled);
}

TOLVEX_RECORD(MCPConfig) {
  v("enabled", r.enabled);
  v("base_url", r.base_url, kOmit);
  v("api_key", r.api_key, kOmit);
  v("test_mode", r.test_mode, kOmit);
  v("tools", r.tools, kOmit);
  v("credentials", r.credentials, kOmit);
  v("webhooks", r.webhooks, kOmit);
  v("servers", r.servers, kOmit);
}

TOLVEX_RECORD(Skill) {
  v("name", r.name);
  v("description", r.description);
  v("instructions", r.instructions);
  v("icon", r.icon, kOmit);
  v("category", r.category, kOmit);
  v("tags", r.tags, kOmit);
  v("tools", r.tools, kOmit);
  v("enabled", r.enabled);
}

TOLVEX_RECORD(SkillsConfig) {
  v("enabled", r.enabled);
  v("definitions", r.definitions, kOmit);
}

TOLVEX_RECORD(SchedulerConfig) {
  v("enabled", r.enabled);
  v("interval", r.interval);
  v("max_tasks", r.max_tasks);
}

TOLVEX_RECORD(TasksConfig) {
  v("enabled", r.enabled);
  v("allow_scheduling", r.allow_scheduling);
  v("allow_recurring", r.allow_recurring);
  v("max_tasks", r.max_tasks);
  v("auto_execute", r.auto_execute);
}

TOLVEX_RECORD(MemoryConfig) {
  v("enabled", r.enabled);
  v("embedding_model", r.embedding_model);
  v("decision_model", r.decision_model);
  v("max_memories_per_query", r.max_memories_per_query);
  v("min_importance", r.min_importance);
  v("min_similarity", r.min_similarity);
  v("auto_prune", r.auto_prune);
  v("max_memories", r.max_memories);
  v("embedding_provider", r.embedding_provider);
  v("embedding_dimensions", r.embedding_dimensions);
  v("ollama_url", r.ollama_url);
  v("decision_provider", r.decision_provider);
  v("decision_mode", r.decision_mode);
  v("novelty_threshold", r.novelty_threshold);
  v("min_sentence_words", r.min_sentence_words);
  v("skip_questions", r.skip_questions);
  v("auto_extract_memories", r.auto_extract_memories);
  v("auto_ingest_files", r.auto_ingest_files);
  v("ingest_types", r.ingest_types);
  v("chunk_size", r.chunk_size);
  v("chunk_overlap", r.chunk_overlap);
  v("document_importance", r.document_importance);
}

TOLVEX_RECORD(QuillmontProviderConfig) {
  v("base_url", r.base_url);
  v("api_key", r.api_key);
}

TOLVEX_RECORD(BrowserbaseProviderConfig) {
  v("api_key", r.api_key);
  v("project_id", r.project_id);
}

TOLVEX_RECORD(SteelProviderConfig) {
  v("api_key", r.api_key);
  v("base_url", r.base_url);
}

TOLVEX_RECORD(CDPProviderConfig) { v("url", r.url); }

TOLVEX_RECORD(OperatorConfig) {
  v("enabled", r.enabled);
  v("browser_provider", r.browser_provider);
  v("test_mode", r.test_mode, kOmit);
  v("display_width", r.display_width);
  v("display_height", r.display_height);
  v("proxy", r.proxy, kOmit);
  v("proxy_country", r.proxy_country, kOmit);
  v("allowed_domains", r.allowed_domains, kOmit);
  v("blocked_domains", r.blocked_domains, kOmit);
  v("quillmont", r.quillmont, kOmit);
  v("browserbase", r.browserbase, kOmit);
  v("steel", r.steel, kOmit);
  v("cdp", r.cdp, kOmit);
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

TOLVEX_RECORD(CircuitBreakerConfig) {
  v("enabled", r.enabled);
  v("failure_threshold", r.failure_threshold);
  v("reset_after", r.reset_after);
  v("open_duration", r.open_duration);
}

TOLVEX_RECORD(AgentCommSettings) {
  v("default_timeout", r.default_timeout);
  v("retry_count", r.retry_count);
  v("retry_delay", r.retry_delay);
  v("max_context_messages", r.max_context_messages);
  v("allow_recursive_calls", r.allow_recursive_calls);
  v("max_call_depth", r.max_call_depth);
  v("track_call_chain", r.track_call_chain);
  v("call_ttl", r.call_ttl, kOmit);
  v("circuit_breaker", r.circuit_breaker, kOmit);
}

TOLVEX_RECORD(AgentSkillInfo) {
  v("id", r.id);
  v("name", r.name);
  v("description", r.description);
  v("tags", r.tags, kOmit);
  v("examples", r.examples, kOmit);
}

TOLVEX_RECORD(A2ACapabilityInfo) {
  v("streaming", r.streaming);
  v("push_notifications", r.push_notifications);
  v("input_modes", r.input_modes, kOmit);
  v("output_modes", r.output_modes, kOmit);
}

TOLVEX_RECORD(AgentInfo) {
  v("id", r.id);
  v("name", r.name);
  v("description", r.description);
  v("url", r.url);
  v("api_key", r.api_key, kOmit);
  v("capabilities", r.capabilities);
  v("mcp_servers", r.mcp_servers, kOmit);
  v("tags", r.tags);
  v("enabled", r.enabled);
  v("timeout", r.timeout);
  v("features", r.features, kOmit);
  v("skills", r.skills, kOmit);
  v("a2a_capabilities", r.a2a_capabilities, kOmit);
}

TOLVEX_RECORD(AgentsConfig) {
  v("enabled", r.enabled);
  v("mode", r.mode, kOmit);
  v("group", r.group, kOmit);
  v("discovery_method", r.discovery_method, kOmit);
  v("file_registry_path", r.file_registry_path, kOmit);
  v("gossip_seed", r.gossip_seed, kOmit);
  v("gossip_port", r.gossip_port, kOmit);
  v("available_agents", r.available_agents, kOmit);
  v("settings", r.settings);
  v("inject_into_prompt", r.inject_into_prompt, kOmit);
  v("refresh_interval", r.refresh_interval, kOmit);
}

TOLVEX_RECORD(FileSystemConfig) {
  v("enabled", r.enabled);
  v("max_file_size", r.max_file_size);
  v("max_total_size", r.max_total_size);
  v("auto_extract", r.auto_extract);
  v("min_extract_size", r.min_extract_size);
  v("deduplication", r.deduplication);
  v("auto_cleanup", r.auto_cleanup);
  v("retention_days", r.retention_days);
  v("cleanup_orphans", r.cleanup_orphans);
  v("allowed_types", r.allowed_types);
}

TOLVEX_RECORD(STTConfig) {
  v("provider", r.provider);
  v("model", r.model);
  v("language", r.language);
  v("base_url", r.base_url, kOmit);
}

TOLVEX_RECORD(TTSConfig) {
  v("provider", r.provider);
  v("voice", r.voice);
  v("model", r.model);
  v("speed", r.speed, kOmit);
  v("sample_rate", r.sample_rate, kOmit);
  v("stability", r.stability, kOmit);
  v("similarity", r.similarity, kOmit);
}

TOLVEX_RECORD(RealtimeConfig) {
  v("enabled", r.enabled);
  v("provider", r.provider);
  v("model", r.model);
  v("gemini_model", r.gemini_model);
  v("voice", r.voice);
  v("gemini_voice", r.gemini_voice);
  v("vad_type", r.vad_type);
  v("google_search", r.google_search);
  v("stt", r.stt, kOmit);
  v("tts", r.tts, kOmit);
}

TOLVEX_RECORD(ReflectionConfig) {
  v("enabled", r.enabled);
  v("interval", r.interval);
  v("prompt", r.prompt);
  v("after_task", r.after_task);
  v("conversation_min", r.conversation_min);
  v("lookback_hours", r.lookback_hours);
}

TOLVEX_RECORD(A2AConfig) {
  v("enabled", r.enabled);
  v("push_notifications", r.push_notifications, kOmit);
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
TOLVEX_INSTANTIATE(MCPCredential)
TOLVEX_INSTANTIATE(ExternalMCPServer)
TOLVEX_INSTANTIATE(MCPConfig)
TOLVEX_INSTANTIATE(Skill)
TOLVEX_INSTANTIATE(SkillsConfig)
TOLVEX_INSTANTIATE(SchedulerConfig)
TOLVEX_INSTANTIATE(TasksConfig)
TOLVEX_INSTANTIATE(MemoryConfig)
TOLVEX_INSTANTIATE(QuillmontProviderConfig)
TOLVEX_INSTANTIATE(BrowserbaseProviderConfig)
TOLVEX_INSTANTIATE(SteelProviderConfig)
TOLVEX_INSTANTIATE(CDPProviderConfig)
TOLVEX_INSTANTIATE(OperatorConfig)
TOLVEX_INSTANTIATE(CompactionConfig)
TOLVEX_INSTANTIATE(ContextConfig)
TOLVEX_INSTANTIATE(CircuitBreakerConfig)
TOLVEX_INSTANTIATE(AgentCommSettings)
TOLVEX_INSTANTIATE(AgentSkillInfo)
TOLVEX_INSTANTIATE(A2ACapabilityInfo)
TOLVEX_INSTANTIATE(AgentInfo)
TOLVEX_INSTANTIATE(AgentsConfig)
TOLVEX_INSTANTIATE(FileSystemConfig)
TOLVEX_INSTANTIATE(STTConfig)
TOLVEX_INSTANTIATE(TTSConfig)
TOLVEX_INSTANTIATE(RealtimeConfig)
TOLVEX_INSTANTIATE(ReflectionConfig)
TOLVEX_INSTANTIATE(A2AConfig)

#undef TOLVEX_INSTANTIATE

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
  v(10, "mcp", r.mcp, kOmit);
  v(20, "skills", r.skills, kOmit);
  v(30, "scheduler", r.scheduler, kOmit);
  v(40, "tasks", r.tasks, kOmit);
  v(50, "memory", r.memory, kOmit);
  v(60, "operator", r.operator_, kOmit);
  v(70, "context", r.context, kOmit);
  v(80, "agents", r.agents, kOmit);
  v(90, "filesystem", r.filesystem, kOmit);
  v(100, "realtime", r.realtime, kOmit);
  v(120, "reflection", r.reflection, kOmit);
  v(130, "a2a", r.a2a, kOmit);
  v(1000, "version", r.version);
}

// One key of the record: a core field or a declared section.
struct Slot {
  int place;
  const char* key;
  std::function<void()> run;
};

// Runs `core(place, key, field, omit)` for each core field and
// `section(decl)` for each declared section, in file order.
template <class R, class Core, class Section>
void InFileOrder(R& r, Core core, Section section) {
  std::vector<Slot> slots;
  auto add = [&](int place, const char* key, auto& field, Omit omit = Omit::kNo) {
    slots.push_back(Slot{place, key, [&core, key, place, &field, omit] { core(place, key, field, omit); }});
  };
  VisitCoreFields(add, r);
  const std::vector<const SectionDecl*> decls = DeclaredSections();
  for (const SectionDecl* d : decls)
    slots.push_back(Slot{d->file_place, d->key.c_str(), [&section, d] { section(*d); }});
  std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.place < b.place; });
  for (const Slot& s : slots) s.run();
}

OrderedJson EncodeAgent(const AgentConfig& c) {
  OrderedJson obj = OrderedJson::object();
  InFileOrder(
      c,
      [&](int, const char* key, const auto& field, Omit omit) {
        if (omit == Omit::kEmpty && record::IsEmptyValue(field)) return;
        obj[key] = record::Encode(field);
      },
      [&](const SectionDecl& d) {
        const detail::SectionValue* v = c.sections.Find(&d);
        if (v && v->HasValue()) obj[d.key] = d.encode(*v);
      });
  return obj;
}

void DecodeAgent(const Json& j, AgentConfig& c, const std::string& path, record::DecodeState& st) {
  if (j.is_null()) return;
  if (!j.is_object()) return record::TypeError(st, path, "object", j);
  InFileOrder(
      c,
      [&](int, const char* key, auto& field, Omit) {
        if (const Json* val = record::FindField(j, key)) record::Decode(*val, field, Join(path, key), st);
      },
      [&](const SectionDecl& d) {
        if (const Json* val = record::FindField(j, d.key.c_str())) {
          d.decode(*val, c.sections.FindOrMake(d), Join(path, d.key), st.errors);
        }
      });
}

void WalkAgentKeys(const Json& j, std::vector<std::string>& out) {
  if (!j.is_object()) return;
  static const AgentConfig kShape{};
  std::vector<std::string_view> names;
  InFileOrder(
      kShape,
      [&](int, const char* key, const auto& field, Omit) {
        names.emplace_back(key);
        auto it = j.find(key);
        if (it != j.end()) record::WalkKeys<std::remove_cvref_t<decltype(field)>>(*it, key, out);
      },
      [&](const SectionDecl& d) {
        names.emplace_back(d.key);
        auto it = j.find(d.key);
        if (it != j.end()) d.unknown_keys(*it, d.key, out);
      });
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::find(names.begin(), names.end(), it.key()) == names.end()) out.push_back(it.key());
  }
}

}  // namespace

template <>
json::OrderedJson ToJson<AgentConfig>(const AgentConfig& record) {
  return EncodeAgent(record);
}

template <>
std::vector<std::string> ApplyJson<AgentConfig>(const json::Json& j, AgentConfig* record) {
  std::vector<std::string> errors;
  record::DecodeState st{&errors};
  try {
    DecodeAgent(j, *record, "", st);
  } catch (const std::exception& e) {
    errors.push_back(std::string("decode failed: ") + e.what());
  }
  return errors;
}

template <>
bool ClearKey<AgentConfig>(std::string_view key, AgentConfig* record) {
  bool found = false;
  InFileOrder(
      *record,
      [&](int, const char* k, auto& field, Omit) {
        if (found || key != k) return;
        field = std::remove_cvref_t<decltype(field)>{};
        found = true;
      },
      [&](const SectionDecl& d) {
        if (found || key != d.key) return;
        record->sections.Clear(&d);
        found = true;
      });
  return found;
}

std::vector<std::string> KeyPaths() {
  std::vector<std::string> out;
  static const AgentConfig kShape{};
  InFileOrder(
      kShape,
      [&](int, const char* key, const auto& field, Omit) {
        record::CollectKeys<std::remove_cvref_t<decltype(field)>>(key, out);
      },
      [&](const SectionDecl& d) { d.key_paths(d.key, out); });
  return out;
}

std::vector<std::string> UnknownKeys(const json::Json& j) {
  std::vector<std::string> out;
  WalkAgentKeys(j, out);
  return out;
}

std::string EncodeFile(const AgentConfig& cfg) {
  json::OrderedJson root = json::OrderedJson::object();
  root["agent"] = ToJson(cfg);
  return json::MarshalIndent(root, "  ");
}

Error ApplyFileText(std::string_view text, AgentConfig* cfg) { return ApplyFileText(text, cfg, nullptr); }

Error ApplyFileText(std::string_view text, AgentConfig* cfg, std::vector<std::string>* skipped) {
  json::Json root;
  std::string perr;
  // Invalid UTF-8 inside strings becomes U+FFFD rather than failing the file.
  if (!json::Parse(json::ToValidUTF8(text), &root, &perr)) {
    return Error::New("invalid JSON: " + perr);
  }
  std::vector<std::string> errors;
  if (root.is_object()) {
    if (json::Json* agent = detail::FindFieldMut(root, "agent")) {
      if (agent->is_object()) {
        if (json::Json* mcp = detail::FindFieldMut(*agent, "mcp")) detail::NormaliseMCPServers(*mcp);
        for (const SectionDecl* d : DeclaredSections()) {
          if (!d->normalise_file) continue;
          if (json::Json* s = detail::FindFieldMut(*agent, d->key.c_str())) d->normalise_file(*s);
        }
      }
      record::DecodeState st{&errors};
      try {
        DecodeAgent(*agent, *cfg, "agent", st);
      } catch (const std::exception& e) {
        errors.push_back(std::string("agent: decode failed: ") + e.what());
      }
    }
  } else if (!root.is_null()) {
    errors.push_back(std::string("top level: expected object, got ") + record::KindName(root));
  }
  for (const auto& e : errors) {
    log::Printf("⚠️  Config file: ignoring {}", e);
  }
  if (skipped) *skipped = std::move(errors);
  return Error();
}

}  // namespace tolvex::config
