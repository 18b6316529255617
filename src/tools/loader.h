// Per-message tool selection: regular-expression rules, keyword rules or BM25
// ranking of the tools' texts, plus a configured always-loaded set, and the
// tool manifest of the system prompt.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "tools/tool.h"

namespace tolvex::tools {

// The selection settings are the configuration's llm.tool_loading section.
using LoaderSettings = config::ToolLoadingConfig;

// One tool's searchable text. Scoring only needs the counts of the query's
// terms, so the text is kept (lower-cased) and scanned per query instead of
// being turned into per-document term maps.
struct ToolDocument {
  std::string tool_name;
  std::string text;  // lower-cased name pieces, description and property names
  int length = 0;    // number of terms
};

class BM25Index {
 public:
  // Documents in the order of the tool list.
  static BM25Index FromTools(const std::vector<ToolDefinition>& tools);
  // Over the registry's ListTools (name order).
  static BM25Index FromRegistry(const Registry& registry);

  double Score(const std::vector<std::string>& query_terms, const ToolDocument& doc) const;
  // Ranked hits scoring at least `threshold`, best first (ties: index order), at
  // most k, as definitions taken from `all_tools` by name.
  std::vector<ToolDefinition> GetTopK(std::string_view query, int k, const std::vector<ToolDefinition>& all_tools,
                                      double threshold) const;

  const std::vector<ToolDocument>& documents() const { return documents_; }
  double avg_doc_len() const { return avg_doc_len_; }
  // Number of documents holding the term; occurrences of the term in a document.
  int DocFreq(std::string_view term) const;
  static int TermFreq(const ToolDocument& doc, std::string_view term);

 private:
  // Scores of every document for the query's terms.
  std::vector<double> ScoreAll(const std::vector<std::string>& query_terms) const;

  std::vector<ToolDocument> documents_;
  double avg_doc_len_ = 0;
  double k1_ = 1.5;
  double b_ = 0.75;
};

class ToolLoader {
 public:
  // A loader over a given tool list (no registry); builds the BM25 index when
  // the strategy is "bm25".
  static ToolLoader WithTools(std::optional<LoaderSettings> settings, const std::vector<ToolDefinition>& tools);
  // A loader over a registry.
  static ToolLoader WithRegistry(std::optional<LoaderSettings> settings, const Registry* registry);

  std::vector<ToolDefinition> LoadTools(std::string_view message, const std::vector<ToolDefinition>& all_tools) const;

 private:
  // Sorted by name, one entry per name (the last definition of a name wins).
  using Available = std::vector<std::pair<std::string_view, const ToolDefinition*>>;
  std::vector<const ToolDefinition*> ExpandGlob(std::string_view pattern, const Available& available) const;
  std::vector<const ToolDefinition*> LoadByRegex(std::string_view message, const Available& available) const;
  std::vector<const ToolDefinition*> LoadByKeyword(std::string_view message, const Available& available) const;
  std::vector<ToolDefinition> LoadByBM25(std::string_view message, const std::vector<ToolDefinition>& all) const;

  std::optional<LoaderSettings> settings_;
  const Registry* registry_ = nullptr;
  std::optional<BM25Index> bm25_;
};

// Lower-cases (Unicode) and splits at every run of characters other than a-z
// and 0-9, keeping pieces longer than one byte.
std::vector<std::string> Tokenize(std::string_view text);

// The tools offered for one message: reads llm.tool_loading from the
// configuration; without it, or with mode "" or "full", the tools unchanged.
std::vector<ToolDefinition> LoadToolsForMessage(std::string_view message, const std::vector<ToolDefinition>& tools);
// The same with explicit settings (absent: tools unchanged).
std::vector<ToolDefinition> LoadToolsWithSettings(const std::optional<LoaderSettings>& settings,
                                                  std::string_view message, const std::vector<ToolDefinition>& tools);

// "- **name**: first sentence\n" per tool; "" for no tools.
std::string GenerateToolManifest(const std::vector<ToolDefinition>& tools);
std::string ExtractFirstSentence(std::string_view description);

// A pattern's named groups in the form this RE2 accepts: "(?<name>" -> "(?P<name>".
std::string NormalizeRE2Pattern(std::string_view pattern);

}  // namespace tolvex::tools
