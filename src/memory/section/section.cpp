
/*
 * Ties the `memory` configuration section to the config layer and works out what its switches
 * amount to. The record pairs fields with their keys, Defaults gives the starting values and
 * MergeMemory copies values from a JSON object into a config; the declaration near the end joins
 * defaults and merge under one key. The predicates in between take a config that may be absent and
 * treat an absent or disabled one as off.
 */
#include "config/section_decl.h"
#include "memory/section/section.h"

namespace tolvex::memory {

using config::kOmit;
using Json = json::Json;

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

// The vector is allocated on first use and never freed, so the reference stays valid even for code
// that runs during static destruction.
const std::vector<std::string>& DefaultIngestTypes() {
  static const std::vector<std::string>& types =
      *new std::vector<std::string>{"text/plain", "text/markdown", "application/json", "text/csv", "application/pdf"};
  return types;
}

// An unset auto_extract_memories counts as on: with the section enabled, unset gives true and only
// an explicit false gives false.
bool IsAutoExtractMemoriesEnabled(const std::optional<MemoryConfig>& memory) {
  if (!memory || !memory->enabled) return false;
  return memory->auto_extract_memories.value_or(true);
}

bool IsMemoryAutoIngestEnabled(const std::optional<MemoryConfig>& memory) {
  return memory && memory->enabled && memory->auto_ingest_files;
}

// An empty list selects the defaults, so it cannot be used to stop ingestion; auto_ingest_files is
// the switch for that.
std::vector<std::string> GetMemoryIngestTypes(const MemoryConfig& memory) {
  if (!memory.ingest_types.empty()) return memory.ingest_types;
  return DefaultIngestTypes();
}

namespace {

void MergeMemory(const Json& s, MemoryConfig& x, config::AgentConfig&, config::BodyRules& r) {
  if (r.Bool(s, "enabled", x.enabled)) r.Give("memory");
  r.Bool(s, "auto_prune", x.auto_prune);
  r.Bool(s, "auto_ingest_files", x.auto_ingest_files);
  r.StrOrNull(s, "embedding_model", x.embedding_model);
  r.StrOrNull(s, "decision_model", x.decision_model);
  r.StrOrNull(s, "embedding_provider", x.embedding_provider);
  r.StrOrNull(s, "ollama_url", x.ollama_url);
  r.Int(s, "max_memories_per_query", x.max_memories_per_query);
  r.Int(s, "max_memories", x.max_memories);
  r.Int(s, "chunk_size", x.chunk_size);
  r.Int(s, "chunk_overlap", x.chunk_overlap);
  r.Num(s, "min_importance", x.min_importance);
  r.Num(s, "min_similarity", x.min_similarity);
  r.Num(s, "document_importance", x.document_importance);
  // Three states are kept apart: a boolean is stored, null clears the optional back to unset, and
  // an absent key leaves x as it was. Anything else is reported through Want and changes nothing.
  if (const Json* v = r.Key(s, "auto_extract_memories")) {
    if (v->is_boolean()) x.auto_extract_memories = v->get<bool>();
    if (v->is_null()) x.auto_extract_memories.reset();
    if (!v->is_boolean() && !v->is_null()) r.Want(s, "auto_extract_memories", "a boolean or null", *v);
  }
  r.StrList(s, "ingest_types", x.ingest_types);
  for (const char* k : {"embedding_dimensions", "decision_provider", "decision_mode", "novelty_threshold",
                        "min_sentence_words", "skip_questions"}) {
    r.FileRule(s, k, x);
  }
}

// These differ from the member initializers in the struct, which are mostly zero: a plain
// MemoryConfig{} has max_memories_per_query 0, this one 5. auto_extract_memories is left unset,
// which IsAutoExtractMemoriesEnabled reads as true.
MemoryConfig Defaults() {
  MemoryConfig m;
  m.enabled = false;
  m.max_memories_per_query = 5;
  m.min_importance = 0.3;
  m.min_similarity = 0;
  m.auto_prune = true;
  m.max_memories = 10000;
  m.embedding_dimensions = 0;
  m.ollama_url = "http://localhost:11434";
  m.decision_provider = "auto";
  m.decision_mode = "differential";
  m.novelty_threshold = 0.8;
  m.min_sentence_words = 4;
  m.skip_questions = true;
  m.auto_ingest_files = true;
  m.ingest_types = DefaultIngestTypes();
  m.chunk_size = 1000;
  m.chunk_overlap = 200;
  m.document_importance = 0.5;
  return m;
}

}  // namespace

// The declaration is built once, at the first call, and later calls return the same object.
const config::SectionDecl& MemoryConfig::Section() {
  static const config::SectionDecl& decl = config::DeclareSection<MemoryConfig>({
      .key = "memory",
      .file_place = 50,
      .merge_place = 50,
      .defaults = [] { return std::optional<MemoryConfig>(Defaults()); },
      .merge = MergeMemory,
      .given_on_null = true,
      .feature = "memory",
  });
  return decl;
}
TOLVEX_REGISTER_SECTION(MemoryConfig)

}  // namespace tolvex::memory

TOLVEX_RECORD_JSON(tolvex::memory::MemoryConfig)
