// Long-term memory: memories with their embeddings in the `memories` table,
// mirrored by an exact in-memory similarity index; retrieval, storing with a
// duplicate test and pruning, the remember decision, document ingestion,
// listing and deletion.
//
// Locking: one reader-writer lock per manager. The write lock covers index
// builds and the insert steps of storing and ingestion; the read lock covers
// index queries. No lock is ever held while an embedding service or a model is
// called: texts are embedded first, then the lock is taken for the scan or
// the writes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "memory/embeddings.h"
#include "memory/index.h"
#include "memory/section/section.h"
#include "platform/db.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"

namespace tolvex::events {
class EventBus;
}

namespace tolvex::memory {

// Where a memory came from: "chat", "file", "manual", "mcp".
// A JSON value kept behind a pointer (the full JSON header stays out of
// this one).
using JsonPtr = std::shared_ptr<json::Json>;

inline constexpr const char* kSourceChat = "chat";
inline constexpr const char* kSourceFile = "file";
inline constexpr const char* kSourceManual = "manual";
inline constexpr const char* kSourceMCP = "mcp";

struct Memory {
  std::string id;
  std::string content;
  std::string summary;
  Vector embedding;
  std::string thread_id;
  std::string message_id;
  double importance = 0;
  std::string category;
  JsonPtr metadata;  // object, or none
  Time created_at;
  std::optional<Time> last_accessed;
  int64_t access_count = 0;
  std::string source;
  std::string source_id;
  std::string source_name;
  std::string parent_id;
  int64_t chunk_index = 0;
  int64_t total_chunks = 0;
  int64_t mcp_server_id = 0;
  std::string mcp_server_name;
  std::string resource_uri;
  // Set by retrieval (also written into metadata["similarity"]).
  std::optional<float> similarity;
};

// The JSON form of a memory (declared key order; empty optional keys left out).
json::OrderedJson ToJson(const Memory& m);

struct MemoryCandidate {
  std::string content;
  std::string summary;
  double importance = 0;
  std::string category;
  JsonPtr metadata;  // object, or none
};

json::OrderedJson ToJson(const MemoryCandidate& c);
// Reads a candidate object (keys content, summary, importance, category,
// metadata); false when the value is not an object or a key has a wrong type.
bool CandidateFromJson(const json::Json& j, MemoryCandidate* out);

struct IngestFileResult {
  std::string file_id;
  std::string file_name;
  int64_t chunks_count = 0;
  std::string parent_id;
};

// Where the model decision calls go (the published endpoints by default;
// tests point them at loopback servers).
struct DecisionEndpoints {
  std::string anthropic = "https://api.anthropic.com/v1/messages";
  std::string gemini_base = "https://generativelanguage.googleapis.com";
  // Provider -> chat-completions URL; empty map: the configuration's table.
  std::map<std::string, std::string> chat;
};

class MemoryManager {
 public:
  // Builds the manager. With memory off the manager is inert (no provider, no
  // index). Errors: "failed to create embedding provider: %w",
  // "failed to initialize memory manager: %w".
  static Result<std::shared_ptr<MemoryManager>> New(std::shared_ptr<db::Database> db, const memory::MemoryConfig& cfg,
                                                    events::EventBus* bus);
  // The same with a given provider (tests, benchmarks); nullptr: inert
  // when memory is off, an error otherwise.
  static Result<std::shared_ptr<MemoryManager>> NewWithProvider(std::shared_ptr<db::Database> db,
                                                                const memory::MemoryConfig& cfg, events::EventBus* bus,
                                                                ProviderPtr provider);
  ~MemoryManager();

  // The settings in force (a snapshot: a later update does not change it).
  std::shared_ptr<const memory::MemoryConfig> Config() const { return cfg(); }
  // Replaces the settings from the next store, recall or ingestion on. The
  // embedding provider stays the one the manager was built with.
  void UpdateSettings(const memory::MemoryConfig& cfg);
  bool Initialized() const { return initialized_.load(); }
  bool Enabled() const { return cfg()->enabled; }
  size_t IndexCount() const;

  // Nearest memories at or above the similarity floor; never fails towards
  // the caller (an empty list).
  std::vector<Memory> RetrieveRelevant(const std::string& query, const std::string& thread_id, int64_t limit);
  // Stores the candidates that are not duplicates; failures are only logged.
  void StoreMemories(const std::vector<MemoryCandidate>& candidates, const std::string& thread_id,
                     const std::string& message_id);
  // Every memory (or those of one thread), newest first.
  Result<std::vector<Memory>> GetAllMemories(const std::string& thread_id);
  Error DeleteMemory(const std::string& id);
  Error ClearAllMemories();
  Result<int64_t> DeleteMemoriesBySourceID(const std::string& source_id);
  Result<IngestFileResult> IngestFile(const std::string& file_id, const std::string& file_name,
                                      const std::string& mime_type, const std::string& content);

  // The remember decision over a thread's messages ({role, content} objects).
  Result<std::vector<MemoryCandidate>> ShouldRemember(const std::vector<json::Json>& messages,
                                                      const std::string& thread_id);
  std::vector<MemoryCandidate> ShouldRememberDifferential(const std::vector<json::Json>& messages,
                                                          const std::string& thread_id);

  // For tests: where the model decision sends its requests.
  void SetDecisionEndpointsForTesting(DecisionEndpoints e) { endpoints_ = std::move(e); }

  // Pieces exposed for tests.
  static std::vector<std::string> ExtractSentences(const std::string& text);
  static std::string InferCategory(const std::string& sentence);
  double CalculateImportance(const std::string& sentence, double similarity) const;
  static double CalculateStringSimilarity(const std::string& a, const std::string& b);
  // (novel, similarity)
  Result<std::pair<bool, double>> CheckNovelty(const std::string& sentence, double threshold);
  Result<bool> CheckForDuplicates(const std::string& content, const std::string& category);
  void PruneOldMemories();
  Result<std::string> CallCompletionAPI(const std::string& prompt);
  // The limit pruning keeps the table to (max_memories, else its default).
  int64_t MaxMemories() const;

 private:
  MemoryManager(std::shared_ptr<db::Database> db, memory::MemoryConfig cfg, events::EventBus* bus);

  Error Initialize();
  Result<Vector> GenerateEmbedding(const std::string& text);
  Result<std::vector<Vector>> GenerateBatchEmbeddings(const std::vector<std::string>& texts);
  Result<Memory> GetMemoryByID(const std::string& id);
  void UpdateAccessTracking(const std::string& id);
  std::shared_ptr<VectorIndex> CurrentIndex() const;
  // Text stage of the duplicate test.
  Result<bool> TextDuplicate(const std::string& content, const std::string& category);
  // Vector stage over hits already found.
  bool VectorDuplicate(const std::vector<IndexHit>& hits, const std::string& content, const std::string& category);
  Result<std::vector<MemoryCandidate>> ShouldRememberModel(const std::vector<json::Json>& messages);
  Result<std::string> CallAnthropic(const std::string& prompt, const std::string& model);
  Result<std::string> CallGemini(const std::string& prompt, const std::string& model);
  Result<std::string> CallOpenAICompatible(const std::string& prompt, const std::string& model,
                                           const std::string& provider);
  void Publish(const std::string& type, const std::string& thread_id, json::Json data);
  std::shared_ptr<const memory::MemoryConfig> cfg() const {
    std::lock_guard<std::mutex> lk(cfg_mu_);
    return cfg_;
  }

  std::shared_ptr<db::Database> db_;
  mutable std::mutex cfg_mu_;
  std::shared_ptr<const memory::MemoryConfig> cfg_;  // replaced whole by UpdateSettings
  events::EventBus* bus_;
  ProviderPtr provider_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<VectorIndex> index_;  // replaced whole at every build (under mu_)
  std::atomic<bool> initialized_{false};
  DecisionEndpoints endpoints_;
};

// Memory ids: "<unix nanos>_<first 8 characters of the thread id>".
std::string NewMemoryID(const std::string& thread_id);
// Little-endian IEEE 754 single-precision bytes, no header.
std::string Float32ToBytes(const Vector& v);
Vector BytesToFloat32(std::string_view b);

// The knowledge context block put in front of the user's message.
std::string FormatMemoryContext(const std::vector<Memory>& memories);

}  // namespace tolvex::memory
