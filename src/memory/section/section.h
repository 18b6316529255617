// The `memory` section of the configuration: long-term memory, its embeddings and its decisions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace tolvex::memory {

struct MemoryConfig {
  bool enabled = false;
  std::string embedding_model;
  std::string decision_model;
  int64_t max_memories_per_query = 0;
  double min_importance = 0;
  double min_similarity = 0;
  bool auto_prune = false;
  int64_t max_memories = 0;
  std::string embedding_provider;
  int64_t embedding_dimensions = 0;
  std::string ollama_url;
  std::string decision_provider;
  std::string decision_mode;
  double novelty_threshold = 0;
  int64_t min_sentence_words = 0;
  bool skip_questions = false;
  std::optional<bool> auto_extract_memories;  // written as null when absent
  bool auto_ingest_files = false;
  config::TextList ingest_types;
  int64_t chunk_size = 0;
  int64_t chunk_overlap = 0;
  double document_importance = 0;
  static const config::SectionDecl& Section();
  bool operator==(const MemoryConfig&) const = default;
};

// The five MIME types ingested by default.
const std::vector<std::string>& DefaultIngestTypes();
bool IsAutoExtractMemoriesEnabled(const std::optional<MemoryConfig>& memory);
bool IsMemoryAutoIngestEnabled(const std::optional<MemoryConfig>& memory);
// ingest_types when non-empty, else DefaultIngestTypes().
std::vector<std::string> GetMemoryIngestTypes(const MemoryConfig& memory);

}  // namespace tolvex::memory
