/*
 * Writes new memories to the `memories` table and the vector index, keeps near copies out and
 * trims the table to its limit. A batch goes through two passes: the first tests for duplicates
 * and fetches embeddings without the lock, the second tests again and inserts while holding mu_.
 * Both passes share the same SQL and word-overlap tests, so their thresholds apply alike. Pruning
 * comes last, after the lock is released, and ends by initializing the manager again.
 */
#include <nlohmann/json.hpp>

#include <set>

#include "memory/memory.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace tolvex::memory {

using json::Json;

namespace {
// The limit n counts bytes, not characters.
std::string Cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }
}  // namespace

// Zero or a negative setting means 10000, not "no limit", so the excess computed in
// PruneOldMemories never covers the whole table.
int64_t MemoryManager::MaxMemories() const {
  const int64_t max = cfg()->max_memories;
  return max > 0 ? max : 10000;
}

double MemoryManager::CalculateStringSimilarity(const std::string& a, const std::string& b) {
  std::string x = unicode::ToLower(unicode::TrimSpace(a));
  std::string y = unicode::ToLower(unicode::TrimSpace(b));
  if (x == y) return 1.0;
  auto wx = unicode::Fields(x);
  auto wy = unicode::Fields(y);
  if (wx.empty() || wy.empty()) return 0.0;
  std::set<std::string> sx(wx.begin(), wx.end()), sy(wy.begin(), wy.end());
  size_t both = 0;
  for (const auto& w : sx) both += sy.count(w);
  size_t either = sx.size() + sy.size() - both;
  return either == 0 ? 0.0 : static_cast<double>(both) / static_cast<double>(either);
}

// SQL only preselects rows; the word score decides. The LENGTH term measures how many characters
// vanish when the new text is removed from a stored one: a 10-character text found once removes
// 10, more than 8, so the row is picked. Containment alone is not enough afterwards: 5 words
// inside a 6-word memory score 0.83 and count as a duplicate, 4 inside 5 score exactly 0.8 and do
// not.
Result<bool> MemoryManager::TextDuplicate(const std::string& content, const std::string& category) {
  bool dup = false;
  Error err = db_->Query(
      "SELECT content FROM memories WHERE category = ? AND (content = ? OR LOWER(content) = LOWER(?) OR "
      "LENGTH(content) - LENGTH(REPLACE(LOWER(content), LOWER(?), '')) > LENGTH(?) * 0.8) LIMIT 5",
      {db::V(category), db::V(content), db::V(content), db::V(content), db::V(content)}, [&](const db::Row& r) {
        if (r.IsNull(0)) return true;
        if (CalculateStringSimilarity(content, r.Text(0)) > 0.8) dup = true;
        return true;
      });
  if (err) return err;
  return dup;
}

// Nearness in the index only nominates; category and word overlap decide, with a stricter bar than
// TextDuplicate (0.85 against 0.8). Hits whose row can't be loaded are passed over. StoreMemories
// calls this with mu_ held.
bool MemoryManager::VectorDuplicate(const std::vector<IndexHit>& hits, const std::string& content,
                                    const std::string& category) {
  for (const auto& h : hits) {
    auto m = GetMemoryByID(h.id);
    if (!m.ok()) continue;
    if (m->category == category && CalculateStringSimilarity(content, m->content) > 0.85) return true;
  }
  return false;
}

// The SQL test goes first because a match there saves the index query. Its error is returned to
// the caller, while a failed index query just counts as no duplicate found.
Result<bool> MemoryManager::CheckForDuplicates(const std::string& content, const std::string& category) {
  auto t = TextDuplicate(content, category);
  if (!t.ok() || *t) return t;
  auto idx = CurrentIndex();
  if (idx && idx->Count() > 0) {
    auto hits = idx->Query(content, 3);
    if (hits.ok() && VectorDuplicate(*hits, content, category)) return true;
  }
  return false;
}

void MemoryManager::StoreMemories(const std::vector<MemoryCandidate>& candidates, const std::string& thread_id,
                                  const std::string& message_id) {
  if (!initialized_ || !cfg()->enabled) {
    log::Printf("[Memory] StoreMemories skipped: initialized={}, enabled={}", initialized_.load(), cfg()->enabled);
    return;
  }
  log::Printf("[Memory] StoreMemories called with {} candidates for thread {}", candidates.size(), thread_id);
  if (candidates.empty()) {
    log::Printf("[Memory] No candidates to store");
    return;
  }

  // First every outbound call, without the manager's lock: the duplicate
  // test's index query and the candidate's own embedding.
  struct Ready {
    // Points into the caller's `candidates`, which outlives this list.
    const MemoryCandidate* c;
    Vector v;
  };
  std::vector<Ready> ready;
  for (const auto& c : candidates) {
    log::Printf("[Memory] Processing candidate: {} (importance: {:.2f}, category: {})", c.content, c.importance,
                c.category);
    auto dup = CheckForDuplicates(c.content, c.category);
    // A failure here or at the embedding drops this candidate only; the rest of the batch goes on.
    if (!dup.ok()) {
      log::Printf("Error checking for duplicates: {}", dup.error().message());
      continue;
    }
    if (*dup) {
      log::Printf("Skipping duplicate memory: {}", c.content);
      continue;
    }
    log::Printf("[Memory] Generating embedding for: {}", Cut(c.content, 50));
    auto v = GenerateEmbedding(c.content);
    if (!v.ok()) {
      log::Printf("[Memory] Failed to generate embedding: {}", v.error().message());
      continue;
    }
    log::Printf("[Memory] Embedding generated successfully ({} dimensions)", v->size());
    ready.push_back({&c, std::move(*v)});
  }

  {
    // Then the writes under the write lock. The duplicate test runs again
    // here without any outbound call (SQL, and the index with the vector at
    // hand), so candidates of this batch and stores running at the same time
    // cannot slip past each other.
    std::unique_lock lk(mu_);
    for (auto& r : ready) {
      const MemoryCandidate& c = *r.c;
      auto dup = TextDuplicate(c.content, c.category);
      if (!dup.ok()) {
        log::Printf("Error checking for duplicates: {}", dup.error().message());
        continue;
      }
      bool is_dup = *dup;
      // With fewer than three entries in the index, the SQL test alone decides in this pass.
      if (!is_dup && index_ && index_->Count() >= 3) {
        auto hits = index_->QueryVector(r.v, 3);
        if (hits.ok()) is_dup = VectorDuplicate(*hits, c.content, c.category);
      }
      if (is_dup) {
        log::Printf("Skipping duplicate memory: {}", c.content);
        continue;
      }
      // Checked before the insert, so a vector the index can't hold leaves no row behind.
      // Dimensions() of 0 accepts any length; an index of 768 turns away a vector of 1536.
      if (index_ && index_->Dimensions() != 0 && index_->Dimensions() != r.v.size()) {
        log::Printf("Failed to store memory: embedding dimension mismatch: got {}, index holds {}", r.v.size(),
                    index_->Dimensions());
        continue;
      }
      std::string id = NewMemoryID(thread_id);
      // Missing, empty, non-object or unserializable metadata is stored as "{}".
      std::string meta = "{}";
      if (c.metadata && c.metadata->is_object() && !c.metadata->empty()) {
        try {
          meta = json::Marshal(*c.metadata);
        } catch (...) {
          meta = "{}";
        }
      }
      auto ins = db_->Exec(
          "INSERT INTO memories (id, content, summary, embedding, thread_id, message_id, importance, category, "
          "metadata, source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {db::V(id), db::V(c.content), db::V(c.summary), db::Blob{Float32ToBytes(r.v)}, db::V(thread_id),
           db::V(message_id), db::V(c.importance), db::V(c.category), db::V(meta), db::V("chat")});
      if (!ins.ok()) {
        log::Printf("Failed to store memory: {}", ins.error().message());
        continue;
      }
      // Added only after the row is in, so a failed insert leaves no index entry without a row.
      if (index_) index_->Add(id, r.v, c.content);
      Json data = Json::object();
      data["memory_id"] = id;
      data["category"] = c.category;
      data["importance"] = c.importance;
      Publish("memory_stored", thread_id, std::move(data));
    }
  }
  // Pruning runs after the store released its lock (its rebuild needs it).
  if (cfg()->auto_prune) PruneOldMemories();
}

// Deletes the least important rows beyond the limit: with 10003 rows and a limit of 10000, three
// go. Ties fall to the least accessed, then the longest unused; SQLite sorts NULL first, so rows
// with no last_accessed go before dated ones. If the count fails it stays 0 and nothing is
// deleted. Must be called without mu_ held.
void MemoryManager::PruneOldMemories() {
  int64_t count = 0;
  auto row = db_->QueryRow("SELECT COUNT(*) FROM memories");
  if (row.ok() && row->has_value()) count = (*row)->Int(0);
  int64_t max = MaxMemories();
  if (count <= max) return;
  int64_t excess = count - max;
  auto r = db_->Exec(
      "DELETE FROM memories WHERE id IN (SELECT id FROM memories ORDER BY importance ASC, access_count ASC, "
      "last_accessed ASC LIMIT ?)",
      {db::V(excess)});
  if (!r.ok()) {
    log::Printf("Error pruning memories: {}", r.error().message());
    return;
  }
  log::Printf("Pruned {} old memories", excess);
  Initialize();
}

}  // namespace tolvex::memory
