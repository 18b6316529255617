/*
 * Keeps memories in the database and a copy of their vectors in an in-memory index. When enabled,
 * a new manager runs Initialize to fill the index from the table; RetrieveRelevant embeds a query,
 * finds the nearest ids in the index and reads the records back from the table. Deletions change
 * the table first and then rebuild the index from it. mu_ guards index_, whose object is replaced
 * as a whole, and cfg_mu_ guards the swap of the settings.
 */
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>

#include "events/bus.h"
#include "events/event.h"
#include "memory/memory.h"
#include "memory/section/section.h"
#include "platform/log.h"
#include "platform/unicode.h"

namespace tolvex::memory {

using json::Json;
using json::OrderedJson;

// ---------------------------------------------------------------------------
// Records and encodings.

std::string NewMemoryID(const std::string& thread_id) {
  // Strictly increasing nanoseconds, so two ids made in the same tick differ.
  static std::atomic<int64_t> last{0};
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A failed exchange loads the current value into prev, so next is worked out afresh until no
  // other thread got in between. With last at 100, a clock reading of 90 or 100 gives 101.
  int64_t prev = last.load();
  int64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next));
  return std::to_string(next) + "_" + thread_id.substr(0, 8);
}

// Writes each float as four bytes, lowest first, whatever the host's byte order, so stored vectors
// stay portable: 1.0f is 0x3F800000 and becomes 00 00 80 3F.
std::string Float32ToBytes(const Vector& v) {
  std::string out(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t u;
    std::memcpy(&u, &v[i], 4);
    out[i * 4] = static_cast<char>(u & 0xff);
    out[i * 4 + 1] = static_cast<char>((u >> 8) & 0xff);
    out[i * 4 + 2] = static_cast<char>((u >> 16) & 0xff);
    out[i * 4 + 3] = static_cast<char>((u >> 24) & 0xff);
  }
  return out;
}

// Inverse of Float32ToBytes. A tail of fewer than four bytes is dropped, so 10 bytes give 2
// floats.
Vector BytesToFloat32(std::string_view b) {
  Vector v(b.size() / 4);
  for (size_t i = 0; i < v.size(); ++i) {
    // The cast to unsigned char comes first because a signed 0x80 would widen to 0xFFFFFF80 and
    // its set bits would spoil the higher bytes.
    uint32_t u = static_cast<uint32_t>(static_cast<unsigned char>(b[i * 4])) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(b[i * 4 + 1])) << 8) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(b[i * 4 + 2])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(b[i * 4 + 3])) << 24);
    std::memcpy(&v[i], &u, 4);
  }
  return v;
}

// Leaves out optional fields that are empty or zero, so the first chunk of a document, with index
// 0, shows total_chunks but no chunk_index. The embedding and similarity fields are not written; a
// score appears only through the metadata entry that RetrieveRelevant sets.
OrderedJson ToJson(const Memory& m) {
  OrderedJson j = OrderedJson::object();
  j["id"] = m.id;
  j["content"] = m.content;
  j["summary"] = m.summary;
  j["thread_id"] = m.thread_id;
  if (!m.message_id.empty()) j["message_id"] = m.message_id;
  j["importance"] = m.importance;
  j["category"] = m.category;
  if (m.metadata && m.metadata->is_object() && !m.metadata->empty()) j["metadata"] = json::ToOrdered(*m.metadata);
  j["created_at"] = FormatRFC3339(m.created_at);
  if (m.last_accessed) j["last_accessed"] = FormatRFC3339(*m.last_accessed);
  j["access_count"] = m.access_count;
  j["source"] = m.source;
  if (!m.source_id.empty()) j["source_id"] = m.source_id;
  if (!m.source_name.empty()) j["source_name"] = m.source_name;
  if (!m.parent_id.empty()) j["parent_id"] = m.parent_id;
  if (m.chunk_index != 0) j["chunk_index"] = m.chunk_index;
  if (m.total_chunks != 0) j["total_chunks"] = m.total_chunks;
  if (m.mcp_server_id != 0) j["mcp_server_id"] = m.mcp_server_id;
  if (!m.mcp_server_name.empty()) j["mcp_server_name"] = m.mcp_server_name;
  if (!m.resource_uri.empty()) j["resource_uri"] = m.resource_uri;
  return j;
}

OrderedJson ToJson(const MemoryCandidate& c) {
  OrderedJson j = OrderedJson::object();
  j["content"] = c.content;
  if (!c.summary.empty()) j["summary"] = c.summary;
  j["importance"] = c.importance;
  j["category"] = c.category;
  if (c.metadata && c.metadata->is_object() && !c.metadata->empty()) j["metadata"] = json::ToOrdered(*c.metadata);
  return j;
}

bool CandidateFromJson(const Json& j, MemoryCandidate* out) {
  if (!j.is_object()) return false;
  // Filled apart from the caller's object, so a wrong type halfway through leaves that object
  // untouched. A null value counts as absent and keeps the default; unknown keys are ignored.
  MemoryCandidate c;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (v.is_null()) continue;
    if (k == "content" || k == "summary" || k == "category") {
      if (!v.is_string()) return false;
      (k == "content" ? c.content : k == "summary" ? c.summary : c.category) = v.get<std::string>();
    } else if (k == "importance") {
      if (!v.is_number()) return false;
      c.importance = v.get<double>();
    } else if (k == "metadata") {
      if (!v.is_object()) return false;
      c.metadata = std::make_shared<Json>(v);
    }
  }
  *out = std::move(c);
  return true;
}

namespace {

Time ParseTime(const db::Row& r, size_t i) {
  if (r.IsNull(i)) return Time{};
  auto t = ParseStoredTime(r.Text(i));
  return t.ok() ? t->UTC() : Time{};
}

bool RequiredText(const db::Row& r, size_t i, std::string* out) {
  if (r.IsNull(i)) return false;
  *out = r.Text(i);
  return true;
}

// Empty, malformed or non-object text leaves the pointer null, so users of metadata must check it
// first.
void ParseMetadata(const std::string& text, JsonPtr* out) {
  out->reset();
  if (text.empty()) return;
  Json j;
  if (json::Parse(text, &j) && j.is_object()) *out = std::make_shared<Json>(std::move(j));
}

// The listing's columns, then optionally embedding. source_null_as_chat:
// the re-read by id reads a NULL source as "chat", the listing as "".
constexpr const char* kListColumns =
    "id, content, summary, thread_id, message_id, importance, category, metadata, created_at, last_accessed, "
    "access_count, source, source_id, source_name, parent_id, chunk_index, total_chunks";

// Reads columns by position: 0 to 16 follow kListColumns and 17 is the embedding, so a change to
// that list must be matched here.
Result<Memory> ReadRow(const db::Row& r, bool with_embedding, bool source_null_as_chat) {
  Memory m;
  m.id = r.Text(0);
  std::string meta;
  // A NULL in one of these four columns rejects the row. Initialize filters on the same four,
  // which keeps the index and the readers in agreement.
  if (!RequiredText(r, 1, &m.content) || !RequiredText(r, 2, &m.summary) || !RequiredText(r, 6, &m.category) ||
      !RequiredText(r, 7, &meta))
    return Error::New("converting NULL to string is unsupported");
  m.thread_id = r.Text(3);
  m.message_id = r.Text(4);
  m.importance = r.Double(5);
  ParseMetadata(meta, &m.metadata);
  m.created_at = ParseTime(r, 8);
  if (!r.IsNull(9)) m.last_accessed = ParseTime(r, 9);
  m.access_count = r.Int(10);
  m.source = r.IsNull(11) ? (source_null_as_chat ? "chat" : "") : r.Text(11);
  m.source_id = r.Text(12);
  m.source_name = r.Text(13);
  m.parent_id = r.Text(14);
  m.chunk_index = r.Int(15);
  m.total_chunks = r.Int(16);
  if (with_embedding && r.size() > 17 && !r.IsNull(17)) m.embedding = BytesToFloat32(r.BlobBytes(17));
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and the index build.

MemoryManager::MemoryManager(std::shared_ptr<db::Database> db, memory::MemoryConfig cfg, events::EventBus* bus)
    : db_(std::move(db)), cfg_(std::make_shared<const memory::MemoryConfig>(std::move(cfg))), bus_(bus) {}

// The new config is built before the lock, which then covers just a pointer swap. Only the
// settings change: provider_ and the index stay as they are.
void MemoryManager::UpdateSettings(const memory::MemoryConfig& cfg) {
  auto fresh = std::make_shared<const memory::MemoryConfig>(cfg);
  std::lock_guard<std::mutex> lk(cfg_mu_);
  cfg_ = std::move(fresh);
}

MemoryManager::~MemoryManager() = default;

Result<std::shared_ptr<MemoryManager>> MemoryManager::New(std::shared_ptr<db::Database> db,
                                                          const memory::MemoryConfig& cfg, events::EventBus* bus) {
  // A disabled manager needs no provider and is returned without running Initialize; IngestFile
  // and RetrieveRelevant then stop at their first check.
  if (!cfg.enabled) return NewWithProvider(std::move(db), cfg, bus, nullptr);
  auto p = NewEmbeddingProvider(cfg);
  if (!p.ok()) return Error::Wrap("failed to create embedding provider", p.error());
  return NewWithProvider(std::move(db), cfg, bus, *p);
}

Result<std::shared_ptr<MemoryManager>> MemoryManager::NewWithProvider(std::shared_ptr<db::Database> db,
                                                                      const memory::MemoryConfig& cfg,
                                                                      events::EventBus* bus, ProviderPtr provider) {
  std::shared_ptr<MemoryManager> m(new MemoryManager(std::move(db), cfg, bus));
  if (!cfg.enabled) return m;
  if (!provider) return Error::Wrap("failed to create embedding provider", Error::New("no embedding provider"));
  m->provider_ = std::move(provider);
  log::Printf("Memory manager using {} embedding provider", m->provider_->Name());
  if (auto err = m->Initialize()) return Error::Wrap("failed to initialize memory manager", err);
  return m;
}

size_t MemoryManager::IndexCount() const {
  auto idx = CurrentIndex();
  return idx ? idx->Count() : 0;
}

// The copied pointer keeps the index alive for the caller even if Initialize replaces it right
// after the lock is released.
std::shared_ptr<VectorIndex> MemoryManager::CurrentIndex() const {
  std::shared_lock lk(mu_);
  return index_;
}

Error MemoryManager::Initialize() {
  // Held from the read to the swap, so IngestFile cannot store a chunk after the rows were read
  // and then add it to the index being replaced.
  std::unique_lock lk(mu_);
  // The index's embedding function holds no reference to the manager's
  // lifetime beyond the manager itself (the index lives inside it).
  auto idx = std::make_shared<VectorIndex>([this](const std::string& text) { return GenerateEmbedding(text); });
  // Only what an index entry holds is read: id, content and the vector.
  // Rows that the record readers would refuse (NULL in a required text
  // column) are left out as the readers leave them out.
  Error err = db_->Query(
      "SELECT id, content, embedding FROM memories WHERE content IS NOT NULL AND summary IS NOT NULL AND category IS "
      "NOT NULL AND metadata IS NOT NULL ORDER BY created_at DESC",
      {}, [&](const db::Row& r) {
        if (r.IsNull(2)) return true;
        const auto* blob = std::get_if<db::Blob>(&r.at(2));
        std::string_view bytes;
        // tmp sits outside the branch because bytes becomes a view into it; a value that is
        // already a blob is viewed in place without this copy.
        std::string tmp;
        if (blob) {
          bytes = blob->bytes;
        } else {
          tmp = r.BlobBytes(2);
          bytes = tmp;
        }
        if (bytes.size() / 4 == 0) return true;
        Vector v = BytesToFloat32(bytes);
        // Rows come newest first, so the newest usable vector fixes the index's length, and older
        // ones of another length are refused here and logged.
        if (auto e = idx->Add(r.Text(0), v, r.Text(1)))
          log::Printf("Error scanning memory: {}: {}", r.Text(0), e.message());
        return true;
      });
  // A failed read is only a warning: the rows loaded so far still go into service.
  if (err) log::Printf("Warning: Failed to load existing memories: {}", err.message());
  index_ = idx;
  initialized_ = true;
  log::Printf("Memory manager initialized with {} memories", idx->Count());
  return Error();
}

// Takes no manager lock, as one call may run for up to 60 seconds. A batch, which can carry every
// chunk of a document, gets 300.
Result<Vector> MemoryManager::GenerateEmbedding(const std::string& text) {
  if (!provider_) return Error::New("embedding provider not configured");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto r = provider_->GenerateEmbedding(ctx, text);
  cancel();
  return r;
}

Result<std::vector<Vector>> MemoryManager::GenerateBatchEmbeddings(const std::vector<std::string>& texts) {
  if (!provider_) return Error::New("embedding provider not configured");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(300));
  auto r = provider_->GenerateBatchEmbeddings(ctx, texts);
  cancel();
  return r;
}

void MemoryManager::Publish(const std::string& type, const std::string& thread_id, Json data) {
  if (!bus_) return;
  auto ev = events::NewEvent("MEMORY", type, "info");
  ev.thread_id = thread_id;
  ev.data = std::move(data);
  bus_->Publish(std::move(ev));
}

// ---------------------------------------------------------------------------
// Retrieval.

Result<Memory> MemoryManager::GetMemoryByID(const std::string& id) {
  auto row =
      db_->QueryRow(std::string("SELECT ") + kListColumns + ", embedding FROM memories WHERE id = ?", {db::V(id)});
  if (!row.ok()) return row.error();
  if (!row->has_value()) return Error::New("sql: no rows in result set");
  return ReadRow(**row, true, true);
}

void MemoryManager::UpdateAccessTracking(const std::string& id) {
  // A counter: written in the writer's next batch, not waited for.
  db_->ExecAsync("UPDATE memories SET last_accessed = CURRENT_TIMESTAMP, access_count = access_count + 1 WHERE id = ?",
                 {db::V(id)});
}

std::vector<Memory> MemoryManager::RetrieveRelevant(const std::string& query, const std::string& thread_id,
                                                    int64_t limit) {
  std::vector<Memory> out;
  const auto settings = cfg();
  if (!initialized_ || !settings->enabled) return out;
  auto idx = CurrentIndex();
  if (!idx || idx->Count() == 0) return out;
  // Zero or a negative setting means 0.3, so the floor cannot be turned off with 0.
  double floor = settings->min_similarity > 0 ? settings->min_similarity : 0.3;
  if (query.empty()) {
    log::Printf("Error querying memories: query text is empty");
    return out;
  }
  if (limit < 1) {
    log::Printf("Error querying memories: number of results must be at least 1");
    return out;
  }
  // The query's vector is made before any lock is taken.
  auto qv = GenerateEmbedding(query);
  if (!qv.ok()) {
    log::Printf("Error querying memories: {}", qv.error().message());
    return out;
  }
  std::vector<IndexHit> hits;
  {
    // The index is read again because a deletion may have replaced it during embedding. While mu_
    // is shared, IngestFile cannot add, so count holds for the query. QueryVector refuses a k
    // above it, hence limit 10 over 4 entries becomes 4.
    std::shared_lock lk(mu_);
    auto cur = index_;
    size_t count = cur ? cur->Count() : 0;
    if (count == 0) return out;
    int k = static_cast<int>(std::min<int64_t>(limit, static_cast<int64_t>(count)));
    auto r = cur->QueryVector(*qv, k);
    if (!r.ok()) {
      log::Printf("Error querying memories: {}", r.error().message());
      return out;
    }
    hits = std::move(*r);
  }
  std::vector<std::string> accessed;
  for (const auto& h : hits) {
    // The floor is applied after the top k are chosen, so fewer than limit may come back: limit 3
    // with similarities 0.8, 0.5 and 0.2 and floor 0.3 gives two.
    if (static_cast<double>(h.similarity) < floor) {
      log::Printf("[Memory] Skipping result {} with similarity {:.3f} < {:.3f}", h.id, h.similarity, floor);
      continue;
    }
    auto m = GetMemoryByID(h.id);
    // The row may have been deleted since the index was searched; such a hit is dropped.
    if (!m.ok()) continue;
    if (!m->metadata) m->metadata = std::make_shared<Json>(Json::object());
    (*m->metadata)["similarity"] = static_cast<double>(h.similarity);
    m->similarity = h.similarity;
    m->embedding.clear();
    accessed.push_back(h.id);
    out.push_back(std::move(*m));
  }
  // Counted after the records were read, so they show the values before this
  // retrieval.
  for (const auto& id : accessed) UpdateAccessTracking(id);
  // Sent even when no hit passed the floor, but not after the early returns. thread_id only labels
  // the event; the search covers the memories of every thread.
  Json data = Json::object();
  data["count"] = out.size();
  data["query"] = query;
  data["min_similarity"] = floor;
  Publish("memory_retrieved", thread_id, std::move(data));
  return out;
}

// ---------------------------------------------------------------------------
// Listing and deletion.

Result<std::vector<Memory>> MemoryManager::GetAllMemories(const std::string& thread_id) {
  std::string sql = std::string("SELECT ") + kListColumns + " FROM memories";
  std::vector<db::Value> args;
  if (!thread_id.empty()) {
    sql += " WHERE thread_id = ?";
    args.push_back(db::V(thread_id));
  }
  sql += " ORDER BY created_at DESC";
  std::vector<Memory> out;
  Error err = db_->Query(sql, args, [&](const db::Row& r) {
    auto m = ReadRow(r, false, false);
    // One unreadable row is logged and left out, while a failed query returns its error and no
    // rows.
    if (!m.ok()) {
      log::Printf("Error scanning memory row: {}", m.error().message());
      return true;
    }
    out.push_back(std::move(*m));
    return true;
  });
  if (err) return err;
  return out;
}

Error MemoryManager::DeleteMemory(const std::string& id) {
  auto r = db_->Exec("DELETE FROM memories WHERE id = ?", {db::V(id)});
  if (!r.ok()) return r.error();
  // VectorIndex has no way to remove an entry, so the index is rebuilt from the stored vectors,
  // without calling the provider. This also happens when the id matched no row, which is not an
  // error.
  return Initialize();
}

Error MemoryManager::ClearAllMemories() {
  auto r = db_->Exec("DELETE FROM memories");
  if (!r.ok()) return r.error();
  // Rebuilding from the emptied table also resets the index's vector length, so the next vector
  // added may have a different one.
  return Initialize();
}

Result<int64_t> MemoryManager::DeleteMemoriesBySourceID(const std::string& source_id) {
  auto r = db_->Exec("DELETE FROM memories WHERE source_id = ?", {db::V(source_id)});
  if (!r.ok()) return r.error();
  int64_t n = r->rows_affected;
  // The rebuild is skipped when nothing matched. For an ingested file, source_id is its file_id,
  // so one call removes all of its chunks, and 12 stored chunks return 12.
  if (n > 0) {
    Initialize();
    log::Printf("🗑️  Deleted {} memories for source: {}", n, source_id);
  }
  return n;
}

}  // namespace tolvex::memory
