// JSON form of the configuration records: one field table per record type,
// walked by an encoder (file order, omit-when-empty) and a decoder that lays a
// JSON object onto an existing record.
// Over 700 lines: half of it is the field tables, which the encoder and
// decoder templates must see in this file.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "config/config.h"
#include "config/json_fields.h"
#include "platform/log.h"

namespace tolvex::config {

namespace {

using namespace detail;

enum class Omit { kNo, kEmpty };
constexpr Omit kOmit = Omit::kEmpty;

template <class T>
struct IsRecord : std::false_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsNullableList : std::false_type {};
template <class T>
struct IsNullableList<NullableList<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class V>
struct IsMap<std::map<std::string, V>> : std::true_type {};

}  // namespace

// Field tables. The key order is the order in the file.
#define TOLVEX_RECORD(Type)                             \
  namespace {                                           \
  template <>                                           \
  struct IsRecord<Type> : std::true_type {};            \
  }                                                     \
  template <class V, class R>                           \
  requires std::is_same_v<std::remove_const_t<R>, Type> \
  void VisitFields(V& v, R& r)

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

TOLVEX_RECORD(TelemetryConfig) {
  v("enabled", r.enabled);
  v("endpoint", r.endpoint);
  v("api_key", r.api_key, kOmit);
  v("batch_size", r.batch_size, kOmit);
  v("flush_interval", r.flush_interval, kOmit);
  v("categories", r.categories, kOmit);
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

TOLVEX_RECORD(AgentConfig) {
  v("id", r.id);
  v("name", r.name);
  v("description", r.description);
  v("test_mode", r.test_mode);
  v("setup_mode", r.setup_mode);
  v("public_url", r.public_url, kOmit);
  v("llm", r.llm);
  v("mcp", r.mcp, kOmit);
  v("skills", r.skills, kOmit);
  v("scheduler", r.scheduler, kOmit);
  v("tasks", r.tasks, kOmit);
  v("memory", r.memory, kOmit);
  v("operator", r.operator_, kOmit);
  v("context", r.context, kOmit);
  v("agents", r.agents, kOmit);
  v("filesystem", r.filesystem, kOmit);
  v("realtime", r.realtime, kOmit);
  v("telemetry", r.telemetry, kOmit);
  v("reflection", r.reflection, kOmit);
  v("a2a", r.a2a, kOmit);
  v("version", r.version);
}

#undef TOLVEX_RECORD

namespace {

using json::Json;
using json::OrderedJson;

// ---- encoding ---------------------------------------------------------------

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsNullableList<T>::value || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else {
    return false;  // a record is never empty
  }
}

template <class T>
OrderedJson Encode(const T& v);

struct Encoder {
  OrderedJson* out;
  template <class T>
  void operator()(const char* key, const T& v, Omit omit = Omit::kNo) {
    if (omit == Omit::kEmpty && IsEmptyValue(v)) return;
    (*out)[key] = Encode(v);
  }
};

template <class T>
OrderedJson Encode(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                std::is_same_v<T, double>) {
    return OrderedJson(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return OrderedJson(nullptr);
    return Encode(*v);
  } else if constexpr (IsNullableList<T>::value || IsVector<T>::value) {
    if constexpr (IsNullableList<T>::value) {
      if (v.is_null()) return OrderedJson(nullptr);
    }
    OrderedJson arr = OrderedJson::array();
    for (const auto& e : v) arr.push_back(Encode(e));
    return arr;
  } else if constexpr (IsMap<T>::value) {
    OrderedJson obj = OrderedJson::object();
    for (const auto& [k, e] : v) obj[k] = Encode(e);  // std::map: ascending keys
    return obj;
  } else {
    static_assert(IsRecord<T>::value, "no field table for this type");
    OrderedJson obj = OrderedJson::object();
    Encoder enc{&obj};
    VisitFields(enc, v);
    return obj;
  }
}

// ---- decoding ---------------------------------------------------------------

struct DecodeState {
  std::vector<std::string>* errors;
};

const char* KindName(const Json& j) {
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

void TypeError(DecodeState& st, const std::string& path, const char* want, const Json& got) {
  st.errors->push_back(path + ": expected " + want + ", got " + KindName(got));
}

std::string Join(const std::string& path, std::string_view key) {
  if (path.empty()) return std::string(key);
  std::string out = path;
  out += '.';
  out += key;
  return out;
}

// Lays j onto v. False when j itself has the wrong kind for v (v is then left
// unchanged); errors of nested keys are recorded and do not fail the caller.
template <class T>
bool Decode(const Json& j, T& v, const std::string& path, DecodeState& st);

struct Decoder {
  const Json* obj;
  const std::string* path;
  DecodeState* st;
  template <class T>
  void operator()(const char* key, T& v, Omit = Omit::kNo) {
    const Json* val = FindField(*obj, key);
    if (val == nullptr) return;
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
  } else if constexpr (IsNullableList<T>::value || IsVector<T>::value) {
    if (j.is_null()) {
      if constexpr (IsNullableList<T>::value) {
        v.set_null();
      } else {
        v.clear();
      }
      return true;
    }
    if (!j.is_array()) return TypeError(st, path, "array", j), false;
    T fresh;
    if constexpr (IsNullableList<T>::value) fresh.set_non_null();
    fresh.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type e{};
      if (!Decode(j[i], e, path + "[" + std::to_string(i) + "]", st)) return false;
      fresh.push_back(std::move(e));
    }
    v = std::move(fresh);
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (j.is_null()) {
      v.clear();
      return true;
    }
    if (!j.is_object()) return TypeError(st, path, "object", j), false;
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type e{};
      if (Decode(it.value(), e, Join(path, it.key()), st)) v[it.key()] = std::move(e);
    }
    return true;
  } else {
    static_assert(IsRecord<T>::value, "no field table for this type");
    if (j.is_null()) return true;
    if (!j.is_object()) return TypeError(st, path, "object", j), false;
    Decoder dec{&j, &path, &st};
    VisitFields(dec, v);
    return true;
  }
}

// ---- key check -----------------------------------------------------------------

// Collects the keys of a JSON object that a record type does not have, going
// into the values of the keys it has. Keys match exactly.
template <class T>
void WalkKeys(const Json& j, const std::string& path, std::vector<std::string>& out);

struct KeyWalker {
  const Json* obj;
  const std::string* path;
  std::vector<std::string>* out;
  std::vector<std::string_view> names;
  template <class T>
  void operator()(const char* key, const T&, Omit = Omit::kNo) {
    names.emplace_back(key);
    auto it = obj->find(key);
    if (it != obj->end()) WalkKeys<T>(*it, Join(*path, key), *out);
  }
};

template <class T>
void WalkKeys(const Json& j, const std::string& path, std::vector<std::string>& out) {
  if constexpr (IsOptional<T>::value) {
    WalkKeys<typename T::value_type>(j, path, out);
  } else if constexpr (IsNullableList<T>::value || IsVector<T>::value) {
    if (!j.is_array()) return;
    for (size_t i = 0; i < j.size(); ++i) {
      WalkKeys<typename T::value_type>(j[i], path + "[" + std::to_string(i) + "]", out);
    }
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) return;
    for (auto it = j.begin(); it != j.end(); ++it)
      WalkKeys<typename T::mapped_type>(it.value(), Join(path, it.key()), out);
  } else if constexpr (IsRecord<T>::value) {
    if (!j.is_object()) return;
    static const T kShape{};
    KeyWalker walk{&j, &path, &out, {}};
    VisitFields(walk, kShape);
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (std::find(walk.names.begin(), walk.names.end(), it.key()) == walk.names.end())
        out.push_back(Join(path, it.key()));
    }
  }
}

// Collects every key path of a record type (KeyPaths).
template <class T>
void CollectKeys(const std::string& path, std::vector<std::string>& out);

struct KeyCollector {
  const std::string* path;
  std::vector<std::string>* out;
  template <class T>
  void operator()(const char* key, const T&, Omit = Omit::kNo) {
    CollectKeys<T>(Join(*path, key), *out);
  }
};

template <class T>
void CollectKeys(const std::string& path, std::vector<std::string>& out) {
  if constexpr (IsOptional<T>::value) {
    CollectKeys<typename T::value_type>(path, out);
  } else if constexpr (IsNullableList<T>::value || IsVector<T>::value) {
    if constexpr (IsRecord<typename T::value_type>::value) {
      CollectKeys<typename T::value_type>(path + "[]", out);
    } else {
      out.push_back(path);
    }
  } else if constexpr (IsMap<T>::value) {
    if constexpr (IsRecord<typename T::mapped_type>::value) {
      CollectKeys<typename T::mapped_type>(path + "{}", out);
    } else {
      out.push_back(path);
    }
  } else if constexpr (IsRecord<T>::value) {
    static const T kShape{};
    KeyCollector collect{&path, &out};
    VisitFields(collect, kShape);
  } else {
    out.push_back(path);
  }
}

}  // namespace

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

template <class T>
json::OrderedJson ToJson(const T& record) {
  return Encode(record);
}

template <class T>
std::vector<std::string> ApplyJson(const json::Json& j, T* record) {
  std::vector<std::string> errors;
  DecodeState st{&errors};
  try {
    Decode(j, *record, "", st);
  } catch (const std::exception& e) {
    errors.push_back(std::string("decode failed: ") + e.what());
  }
  return errors;
}

template <class T>
bool ClearKey(std::string_view key, T* record) {
  bool found = false;
  auto clear = [&](const char* k, auto& field, Omit = Omit::kNo) {
    if (found || key != k) return;
    field = std::remove_cvref_t<decltype(field)>{};
    found = true;
  };
  VisitFields(clear, *record);
  return found;
}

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
TOLVEX_INSTANTIATE(TelemetryConfig)
TOLVEX_INSTANTIATE(ReflectionConfig)
TOLVEX_INSTANTIATE(A2AConfig)
TOLVEX_INSTANTIATE(AgentConfig)

#undef TOLVEX_INSTANTIATE

std::vector<std::string> KeyPaths() {
  std::vector<std::string> out;
  CollectKeys<AgentConfig>("", out);
  return out;
}

std::vector<std::string> UnknownKeys(const json::Json& j) {
  std::vector<std::string> out;
  WalkKeys<AgentConfig>(j, "", out);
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
    if (json::Json* agent = FindFieldMut(root, "agent")) {
      if (agent->is_object()) {
        if (json::Json* mcp = FindFieldMut(*agent, "mcp")) NormaliseMCPServers(*mcp);
      }
      DecodeState st{&errors};
      try {
        Decode(*agent, *cfg, "agent", st);
      } catch (const std::exception& e) {
        errors.push_back(std::string("agent: decode failed: ") + e.what());
      }
    }
  } else if (!root.is_null()) {
    errors.push_back(std::string("top level: expected object, got ") + KindName(root));
  }
  for (const auto& e : errors) {
    log::Printf("⚠️  Config file: ignoring {}", e);
  }
  if (skipped) *skipped = std::move(errors);
  return Error();
}

}  // namespace tolvex::config
