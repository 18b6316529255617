// Document text extraction and chunking for ingestion.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace tolvex::memory {

struct ExtractResult {
  std::string content;
  std::string title;
  std::shared_ptr<json::Json> metadata;  // object (empty when nothing was found)
};

// Plain text, title and metadata of a document of one of six MIME types
// (compared exactly): text/plain, text/markdown, application/json, text/csv,
// text/html, application/pdf. Others: "unsupported MIME type: %s".
class TextExtractor {
 public:
  Result<ExtractResult> Extract(std::string_view data, std::string_view mime_type) const;
};

// Pieces used by Extract, exposed for tests.
std::string NormalizeWhitespace(std::string_view s);
std::string MarkdownToPlainText(std::string_view s);
// The text of the first level-one heading ("" when none).
std::string MarkdownTitle(std::string_view s);
std::string JSONToText(const json::Json& v, int depth);
std::vector<std::string> ParseCSVLine(std::string_view line);
std::string HTMLToPlainText(std::string_view s);

struct Chunk {
  std::string content;
  int64_t index = 0;
  int64_t start_pos = 0;
  int64_t end_pos = 0;
};

// Cuts a text into chunks of about chunk_size bytes, paragraphs kept whole
// where possible, long paragraphs cut at sentence ends, each chunk starting
// with the tail of the one before.
class DocumentChunker {
 public:
  DocumentChunker(int64_t chunk_size, int64_t chunk_overlap, int64_t min_chunk_size)
      : size_(chunk_size), overlap_(chunk_overlap), min_(min_chunk_size) {}
  std::vector<Chunk> ChunkText(std::string_view text) const;

  // Steps, exposed for tests.
  static std::vector<std::string> SplitIntoParagraphs(std::string_view text);
  static std::vector<std::string> SplitIntoSentences(std::string_view paragraph);
  std::string GetOverlapText(std::string_view text) const;

 private:
  int64_t size_, overlap_, min_;
};

}  // namespace tolvex::memory
