/*
 * Turns one document into searchable memories: its text is extracted, cut into chunks and embedded
 * in one batch, then each chunk is written to the memories table and added to the index. The steps
 * before storing return at the first error with nothing stored, while a chunk that fails during
 * storing is skipped and the others are kept. Extraction and embedding run before mu_ is taken,
 * because the storing loop holds it exclusively. All chunks of a document share its source_id and
 * parent_id.
 */
#include <nlohmann/json.hpp>

#include <chrono>

#include "events/bus.h"
#include "events/event.h"
#include "memory/extract.h"
#include "memory/memory.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace tolvex::memory {

using json::Json;

namespace {

// Accepts the same six types as TextExtractor by exact comparison, so a value with parameters such
// as "text/html; charset=utf-8" is refused.
bool Supported(const std::string& mime) {
  return mime == "text/plain" || mime == "text/markdown" || mime == "application/json" || mime == "text/csv" ||
         mime == "text/html" || mime == "application/pdf";
}

std::string ChunkID(const std::string& file_id, int64_t index) {
  // The index keeps the chunks of one file apart even if the clock gives the same nanosecond
  // twice. A file_id shorter than 8 characters is used whole: "ab" with index 3 gives an id ending
  // in "_ab_3".
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(now) + "_" + file_id.substr(0, 8) + "_" + std::to_string(index);
}

}  // namespace

Result<IngestFileResult> MemoryManager::IngestFile(const std::string& file_id, const std::string& file_name,
                                                   const std::string& mime_type, const std::string& content) {
  log::Printf("[Ingest] Starting file ingestion: {} (type: {}, size: {} bytes)", file_name, mime_type, content.size());
  if (!initialized_ || !cfg()->enabled) {
    log::Printf("[Ingest] ❌ Memory manager not initialized or disabled");
    return Error::New("memory manager not initialized or disabled");
  }
  if (!Supported(mime_type)) {
    log::Printf("[Ingest] ❌ Unsupported file type: {}", mime_type);
    return Error::New("unsupported file type: " + mime_type);
  }
  auto ex = TextExtractor().Extract(content, mime_type);
  if (!ex.ok()) {
    log::Printf("[Ingest] ❌ Text extraction failed: {}", ex.error().message());
    return Error::Wrap("failed to extract text", ex.error());
  }
  log::Printf("[Ingest] ✓ Extracted {} chars from {}", ex->content.size(), file_name);
  if (unicode::TrimSpace(ex->content).empty()) {
    log::Printf("[Ingest] ❌ No text content extracted");
    return Error::New("no text content extracted from file");
  }
  const auto settings = cfg();
  int64_t size = settings->chunk_size >= 1 ? settings->chunk_size : 1000;
  int64_t overlap = settings->chunk_overlap >= 1 ? settings->chunk_overlap : 200;
  log::Printf("[Ingest] Chunking with size={}, overlap={}", size, overlap);
  // Keeps the overlap below the chunk size. With size 150 and the default overlap 200, it becomes
  // 150 / 5 = 30.
  DocumentChunker chunker(size, overlap < size ? overlap : size / 5, 50);
  auto chunks = chunker.ChunkText(ex->content);
  if (chunks.empty()) {
    log::Printf("[Ingest] ❌ No chunks generated");
    return Error::New("no chunks generated from file");
  }
  log::Printf("[Ingest] ✓ Generated {} chunks", chunks.size());

  log::Printf("[Ingest] Generating embeddings for {} chunks in batch...", chunks.size());
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (const auto& c : chunks) texts.push_back(c.content);
  auto vecs = GenerateBatchEmbeddings(texts);
  if (!vecs.ok()) {
    log::Printf("[Ingest] ❌ Batch embedding generation failed: {}", vecs.error().message());
    return Error::Wrap("failed to generate embeddings", vecs.error());
  }
  log::Printf("[Ingest] ✓ Generated {} embeddings", vecs->size());

  std::string parent = "doc_" + file_id;
  std::string source_name = ex->title.empty() ? file_name : ex->title;
  double importance = settings->document_importance > 0 ? settings->document_importance : 0.5;
  int64_t stored = 0;
  {
    // Initialize needs the same lock, so a rebuild cannot run between a chunk's insert and its
    // Add, which would index that chunk twice.
    std::unique_lock lk(mu_);
    for (const auto& c : chunks) {
      size_t i = static_cast<size_t>(c.index);
      // Vectors are matched to chunks by position, so a short or partly empty batch costs only the
      // chunks it leaves out.
      if (i >= vecs->size() || (*vecs)[i].empty()) {
        log::Printf("Skipping chunk {}: no embedding", c.index);
        continue;
      }
      const Vector& v = (*vecs)[i];
      // Checked before the insert, since Add would refuse the vector and leave a row in the table
      // that no query can find. Dimensions() is 0 while the index is empty, when any length fits.
      if (index_ && index_->Dimensions() != 0 && index_->Dimensions() != v.size()) {
        log::Printf("Failed to store memory chunk {}: embedding dimension mismatch: got {}, index holds {}", c.index,
                    v.size(), index_->Dimensions());
        continue;
      }
      std::string id = ChunkID(file_id, c.index);
      Json meta = Json::object();
      meta["chunk_start"] = c.start_pos;
      meta["chunk_end"] = c.end_pos;
      if (!ex->title.empty()) meta["title"] = ex->title;
      // Extractor metadata is copied last, so a key such as "title" or "chunk_start" in it
      // replaces the value set above.
      if (ex->metadata && ex->metadata->is_object())
        for (auto it = ex->metadata->begin(); it != ex->metadata->end(); ++it) meta[it.key()] = it.value();
      auto ins = db_->Exec(
          "INSERT INTO memories (id, content, summary, embedding, importance, category, metadata, source, source_id, "
          "source_name, parent_id, chunk_index, total_chunks) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {db::V(id), db::V(c.content), db::V(""), db::Blob{Float32ToBytes(v)}, db::V(importance), db::V("document"),
           db::V(json::Marshal(meta)), db::V("file"), db::V(file_id), db::V(source_name), db::V(parent), db::V(c.index),
           db::V(static_cast<int64_t>(chunks.size()))});
      if (!ins.ok()) {
        log::Printf("Failed to store memory chunk {}: {}", c.index, ins.error().message());
        continue;
      }
      // Reached only after the row is stored, because RetrieveRelevant reads each hit back from
      // the table by this id.
      if (index_) index_->Add(id, v, c.content);
      Json data = Json::object();
      data["memory_id"] = id;
      data["category"] = "document";
      data["source"] = "file";
      data["source_name"] = source_name;
      data["chunk_index"] = c.index;
      data["total_chunks"] = chunks.size();
      Publish("memory_stored", "", std::move(data));
      ++stored;
    }
  }
  log::Printf("📚 Ingested file {}: {} chunks stored from {}", file_id, stored, file_name);
  // Goes to the global bus rather than through Publish, and is sent even when stored is 0.
  auto ev = events::NewEvent("FILE", "file_ingested", "info");
  ev.data["file_id"] = file_id;
  ev.data["filename"] = file_name;
  ev.data["mime_type"] = mime_type;
  ev.data["chunks_created"] = stored;
  ev.data["total_chars"] = ex->content.size();
  ev.data["embeddings_generated"] = stored;
  events::GetEventBus().Publish(std::move(ev));
  // A document of which no chunk could be stored is a failure, not a success.
  if (stored == 0) return Error::New("no chunks stored from file");
  return IngestFileResult{file_id, file_name, stored, parent};
}

}  // namespace tolvex::memory
