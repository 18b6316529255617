// The memory manager over a real schema with a deterministic embedder.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "events/bus.h"
#include "events/event.h"
#include "memory/memory.h"
#include "memory/section/section.h"
#include "testutil.h"

namespace tolvex::memory {
namespace {

using namespace testing;
using nlohmann::json;

// Members are destroyed in reverse order, so mgr goes before the bus whose raw address it was
// given; keep mgr declared after bus.
struct Fixture {
  std::shared_ptr<db::Database> db = NewDB();
  std::shared_ptr<HashEmbedder> emb = std::make_shared<HashEmbedder>();
  events::EventBus bus;
  std::shared_ptr<MemoryManager> mgr;
  explicit Fixture(memory::MemoryConfig c = Cfg()) {
    bus.Start();
    auto m = MemoryManager::NewWithProvider(db, c, &bus, emb);
    // EXPECT is used because ASSERT macros return from the function, which a constructor does not
    // allow.
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
    mgr = *m;
  }
  std::vector<events::EventPtr> Events(const std::string& type) {
    events::SubscriptionFilters f;
    f.types = {type};
    return bus.GetRecentEvents(1000, f);
  }
  // Counts rows in the table itself, so tests can compare it with IndexCount and see whether table
  // and index agree.
  int64_t Rows() { return (*db->QueryRow("SELECT COUNT(*) FROM memories"))->Int(0); }
};

MemoryCandidate Cand(std::string content, std::string category = "fact", double importance = 0.5) {
  MemoryCandidate c;
  c.content = std::move(content);
  c.category = std::move(category);
  c.importance = importance;
  return c;
}

TEST(Manager, StoresRetrievesAboveTheFloorAndPublishes) {
  Fixture f;
  LogCapture logs;
  f.mgr->StoreMemories({Cand("I prefer green tea every morning.", "preference"), Cand("The server runs on port 8080.")},
                       "thread-abcdefgh-123", "msg-1");
  ASSERT_EQ(f.Rows(), 2);
  EXPECT_EQ(f.mgr->IndexCount(), 2u);
  // Each stored candidate publishes its own event, carrying the thread it was stored for.
  auto stored = f.Events("memory_stored");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]->thread_id, "thread-abcdefgh-123");

  // The thread "t1" does not narrow the search: the memory found was stored under another thread.
  // It only labels the event checked below.
  auto found = f.mgr->RetrieveRelevant("which tea do I prefer each morning", "t1", 5);
  ASSERT_EQ(found.size(), 1u);  // the port fact shares no word: below the 0.3 floor
  EXPECT_EQ(found[0].content, "I prefer green tea every morning.");
  EXPECT_EQ(found[0].category, "preference");
  EXPECT_EQ(found[0].thread_id, "thread-abcdefgh-123");
  EXPECT_EQ(found[0].message_id, "msg-1");
  EXPECT_EQ(found[0].source, "chat");
  EXPECT_EQ(found[0].access_count, 0);  // as before this retrieval
  ASSERT_TRUE(found[0].similarity.has_value());
  EXPECT_GE(*found[0].similarity, 0.3f);
  // The metadata holds the float similarity widened to double, so exact equality is the right
  // comparison.
  EXPECT_DOUBLE_EQ((*found[0].metadata)["similarity"].get<double>(), double(*found[0].similarity));
  EXPECT_TRUE(logs.Contains("[Memory] Skipping result "));
  // The id is "<nanos>_<first 8 characters of the thread id>".
  EXPECT_NE(found[0].id.find("_thread-a"), std::string::npos);
  auto ev = f.Events("memory_retrieved");
  ASSERT_EQ(ev.size(), 1u);
  // The retrieval event names the asking thread, not the one that stored the memory.
  EXPECT_EQ(ev[0]->thread_id, "t1");
  EXPECT_EQ((*ev[0]->data)["count"], 1);
  EXPECT_EQ((*ev[0]->data)["min_similarity"], 0.3);
  // Access tracking counted the retrieval.
  auto row = *f.db->QueryRow("SELECT access_count, last_accessed FROM memories WHERE id = ?", {db::V(found[0].id)});
  EXPECT_EQ(row->Int(0), 1);
  EXPECT_FALSE(row->IsNull(1));

  // Empty query, zero limit: nothing, and no event.
  EXPECT_TRUE(f.mgr->RetrieveRelevant("", "", 5).empty());
  EXPECT_TRUE(f.mgr->RetrieveRelevant("green tea", "", 0).empty());
  // The count still stands at one from the first retrieval, so neither refused call published
  // anything.
  EXPECT_EQ(f.Events("memory_retrieved").size(), 1u);
}

TEST(Manager, DuplicatesAreSkippedPerCategory) {
  Fixture f;
  LogCapture logs;
  f.mgr->StoreMemories(
      {Cand("My dog is called Rex."), Cand("my dog is called rex."), Cand("My dog is called Rex.", "context")}, "t",
      "");
  // The second candidate differs from the first only in letter case and is dropped. The third has
  // the same text in another category and is kept.
  EXPECT_EQ(f.Rows(), 2);
  EXPECT_TRUE(logs.Contains("Skipping duplicate memory: my dog is called rex."));
  // Candidate without metadata is stored with "{}".
  auto meta = *f.db->QueryAll("SELECT metadata FROM memories");
  for (auto& r : meta) EXPECT_EQ(r.Text(0), "{}");
  // Vector stage (3+ entries): a reordering of the same words in the same
  // category is a duplicate.
  f.mgr->StoreMemories({Cand("Alpha beta gamma delta."), Cand("Is called Rex. my dog")}, "t", "");
  // The order of the two candidates matters: the Alpha sentence brings the entries from two to
  // three, which switches on the vector stage, and only then does the reordered sentence arrive
  // and get refused.
  EXPECT_EQ(f.Rows(), 3);
  // Similarity is the number of shared words over the number of distinct words: beta is shared,
  // and alpha, beta and gamma are three, which gives 1/3.
  EXPECT_DOUBLE_EQ(MemoryManager::CalculateStringSimilarity("alpha beta", "beta gamma"), 1.0 / 3);
  // Letter case and runs of spaces are ignored.
  EXPECT_DOUBLE_EQ(MemoryManager::CalculateStringSimilarity("  Hello   World ", "hello world"), 1.0);
  EXPECT_DOUBLE_EQ(MemoryManager::CalculateStringSimilarity(" ", "x"), 0.0);
  // Two texts without words count as equal, while a blank against a real word scores 0.
  EXPECT_DOUBLE_EQ(MemoryManager::CalculateStringSimilarity("", " "), 1.0);
}

TEST(Manager, StoringNeverHoldsTheLockWhileEmbedding) {
  Fixture f;
  // Stored before the hook is set, so the later retrieval has something to find.
  f.mgr->StoreMemories({Cand("Coffee is brewed at seven every day.")}, "t", "");
  // A two-way handshake: entered tells the test that the store is inside the embedder, and release
  // lets it go on.
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::atomic<bool> once{false};
  f.emb->hook = [&](const std::string& t) -> Result<bool> {
    // Only the first text holding "slow" blocks. The exchange also keeps entered from being set
    // twice, which would throw. The retrieval's text lacks the word and passes straight through.
    if (t.find("slow") != std::string::npos && !once.exchange(true)) {
      entered.set_value();
      release_f.wait();
    }
    return true;
  };
  std::thread store([&] { f.mgr->StoreMemories({Cand("A slow embedding service answers late.")}, "t", ""); });
  // Without this wait the retrieval could finish before the store reached the embedder, and the
  // test would prove nothing.
  entered.get_future().wait();
  // While the store waits on the embedder, a retrieval goes through.
  auto fut = std::async(std::launch::async, [&] { return f.mgr->RetrieveRelevant("coffee brewed at seven", "", 3); });
  // The time limit turns a deadlock into a failed test. The outcome is kept and asserted only
  // after the join, because returning early would destroy a joinable thread and end the process.
  bool done = fut.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Must come before the join, since the store thread waits for it.
  release.set_value();
  store.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(fut.get().size(), 1u);
  EXPECT_EQ(f.Rows(), 2);
}

TEST(Manager, PruningKeepsTheLimitAndReadsZeroAsTheDefault) {
  // Zero and negative limits both read as the default of 10000, not as "keep nothing".
  for (int64_t max : {0, -3}) {
    auto c = Cfg();
    c.max_memories = max;
    Fixture f(c);
    EXPECT_EQ(f.mgr->MaxMemories(), 10000);
    f.mgr->StoreMemories({Cand("The build uses Ninja and ccache."), Cand("Documents live in the wiki.")}, "t", "");
    EXPECT_EQ(f.Rows(), 2);  // nothing pruned
  }
  auto c = Cfg();
  c.max_memories = 2;
  Fixture f(c);
  // Writes rows straight into the table, so neither the index nor the pruning that follows a store
  // is involved. A null last becomes SQL NULL, meaning never read.
  auto ins = [&](const std::string& id, double imp, int64_t acc, const char* last) {
    ASSERT_TRUE(f.db->Exec("INSERT INTO memories (id, content, summary, embedding, importance, category, metadata, "
                           "access_count, last_accessed) VALUES (?, ?, '', ?, ?, 'fact', '{}', ?, ?)",
                           {db::V(id), db::V("content " + id), db::Blob{Float32ToBytes(HashEmbed(id))}, db::V(imp),
                            db::V(acc), last ? db::V(last) : db::Value(db::Null{})})
                    .ok());
  };
  ins("keep-high", 0.9, 0, nullptr);
  ins("low-read-often", 0.2, 5, "2024-01-01 00:00:00");
  ins("low-never-read", 0.2, 5, nullptr);
  ins("keep-mid", 0.5, 0, nullptr);
  LogCapture logs;
  f.mgr->PruneOldMemories();
  // Four rows against a limit of two: the two of importance 0.2 go, even though they have the
  // higher access counts. Importance is weighed first.
  EXPECT_TRUE(logs.Contains("Pruned 2 old memories"));
  auto rows = *f.db->QueryAll("SELECT id FROM memories ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Text(0), "keep-high");
  EXPECT_EQ(rows[1].Text(0), "keep-mid");
  // The rows were inserted behind the manager's back, so the index was empty before; a count of
  // two shows that pruning reloaded it from the table.
  EXPECT_EQ(f.mgr->IndexCount(), 2u);
}

TEST(Manager, ChangedSettingsApplyFromTheNextUse) {
  auto c = Cfg();
  c.max_memories = 2;
  Fixture f(c);
  f.mgr->StoreMemories({Cand("The build uses Ninja and ccache."), Cand("Documents live in the wiki."),
                        Cand("Deploys happen on Fridays only.")},
                       "t", "");
  EXPECT_EQ(f.Rows(), 2);  // pruned to the limit it was built with

  // A larger limit keeps what the old one would have pruned.
  c.max_memories = 10;
  f.mgr->UpdateSettings(c);
  EXPECT_EQ(f.mgr->MaxMemories(), 10);
  f.mgr->StoreMemories({Cand("The office opens at nine."), Cand("Lunch is served at noon.")}, "t", "");
  // Two rows were left and two are added; four fits the new limit of ten, while the old limit
  // would have cut back to two.
  EXPECT_EQ(f.Rows(), 4);

  // Pruning off: a smaller limit removes nothing; on again, it prunes.
  c.max_memories = 1;
  c.auto_prune = false;
  f.mgr->UpdateSettings(c);
  f.mgr->StoreMemories({Cand("The parking lot closes at ten.")}, "t", "");
  // Five rows stay although the limit is already one, because pruning is off.
  EXPECT_EQ(f.Rows(), 5);
  c.auto_prune = true;
  f.mgr->UpdateSettings(c);
  f.mgr->StoreMemories({Cand("Coffee is free on Mondays.")}, "t", "");
  // The store adds a sixth row, and pruning then cuts the table to the limit of one.
  EXPECT_EQ(f.Rows(), 1);

  // The similarity floor: an exact match (similarity 1) is below 1.5.
  const std::string kept = (*f.mgr->GetAllMemories(""))[0].content;
  // All rows had the same importance, so the test reads back whichever survived instead of
  // assuming one. Querying with its own text gives similarity 1.
  EXPECT_EQ(f.mgr->RetrieveRelevant(kept, "t", 5).size(), 1u);
  c.min_similarity = 1.5;
  f.mgr->UpdateSettings(c);
  EXPECT_TRUE(f.mgr->RetrieveRelevant(kept, "t", 5).empty());

  // The importance floor of remembered sentences.
  c.min_importance = 0.85;
  f.mgr->UpdateSettings(c);
  // The plain text scores lower by itself, so the configured minimum is returned.
  EXPECT_DOUBLE_EQ(f.mgr->CalculateImportance("plain words here", 1.0), 0.85);

  // The importance of ingested document chunks.
  c.document_importance = 0.25;
  // The settings still hold a limit of one with pruning on; without this raise the ingested chunks
  // would be pruned away.
  c.max_memories = 1000;
  f.mgr->UpdateSettings(c);
  std::string doc;
  for (int i = 0; i < 6; ++i)
    doc += "Paragraph " + std::to_string(i) + " explains how the release train leaves the station.\n\n";
  auto r = f.mgr->IngestFile("file-1", "notes.md", "text/markdown", doc);
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto rows = *f.db->QueryAll("SELECT DISTINCT importance FROM memories WHERE source = 'file'");
  // DISTINCT gives a single row only if all chunks share one importance.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0].Double(0), 0.25);
  // A snapshot taken before an update keeps its values.
  auto before = f.mgr->Config();
  c.document_importance = 0.75;
  f.mgr->UpdateSettings(c);
  // An update installs new settings rather than changing the shared ones, so work already under
  // way keeps a consistent set.
  EXPECT_DOUBLE_EQ(before->document_importance, 0.25);
  EXPECT_DOUBLE_EQ(f.mgr->Config()->document_importance, 0.75);
}

TEST(Manager, IndexBuildSkipsUnreadableRowsAndRefusesOtherLengths) {
  Fixture f;
  f.mgr->StoreMemories({Cand("Sixty four dimensions here.")}, "t", "");
  // A row without a vector and a row with NULL summary are not indexed.
  f.db->Exec("INSERT INTO memories (id, content, summary, category, metadata) VALUES ('novec', 'x', '', 'fact', '{}')");
  f.db->Exec(
      "INSERT INTO memories (id, content, summary, embedding, category, metadata) VALUES ('nullsum', 'x', NULL, ?, "
      "'fact', '{}')",
      {db::Blob{Float32ToBytes(HashEmbed("x"))}});
  // A row of another length is refused by the index.
  f.db->Exec(
      "INSERT INTO memories (id, content, summary, embedding, category, metadata, created_at) VALUES ('short', "
      "'x', '', ?, 'fact', '{}', '2000-01-01 00:00:00')",
      {db::Blob{Float32ToBytes(Vector{1, 2, 3})}});
  auto other = MemoryManager::NewWithProvider(f.db, Cfg(), nullptr, std::make_shared<HashEmbedder>());
  ASSERT_TRUE(other.ok());
  // The table has four rows, but only the first has a vector of the right length and a non-NULL
  // summary.
  EXPECT_EQ((*other)->IndexCount(), 1u);
  // A manager whose embedder makes 32-dimension vectors: its vectors are
  // refused (never mixed into the 64-dimension index) and queries find nothing.
  auto small = MemoryManager::NewWithProvider(f.db, Cfg(), nullptr, std::make_shared<HashEmbedder>(32));
  ASSERT_TRUE(small.ok());
  LogCapture logs;
  (*small)->StoreMemories({Cand("A completely different sentence appears.")}, "t", "");
  EXPECT_TRUE(logs.Contains("embedding dimension mismatch"));
  // The count is still the one row loaded at start; the refused vector was not added.
  EXPECT_EQ((*small)->IndexCount(), 1u);
  // The words match the stored sentence, but a 32-number query cannot be compared with 64-number
  // entries, so the result is empty.
  EXPECT_TRUE((*small)->RetrieveRelevant("Sixty four dimensions", "", 3).empty());
}

TEST(Manager, ListingDeletionAndJSON) {
  Fixture f;
  f.mgr->StoreMemories({Cand("First fact about the deploy."), Cand("Second fact about staging.")}, "tA", "");
  f.mgr->StoreMemories({Cand("Third fact about backups.")}, "tB", "m9");
  // An empty thread id lists the memories of all threads.
  auto all = f.mgr->GetAllMemories("");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  auto only = f.mgr->GetAllMemories("tB");
  ASSERT_EQ(only->size(), 1u);
  auto j = ToJson((*only)[0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order of keys is part of the check. The empty summary is still written, while unset fields
  // such as source_id are left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "content", "summary", "thread_id", "message_id", "importance",
                                            "category", "created_at", "access_count", "source"}));
  // The trailing Z marks the time as UTC.
  EXPECT_EQ(j["created_at"].get<std::string>().back(), 'Z');
  EXPECT_TRUE(f.mgr->GetAllMemories("none")->empty());

  // False means no error: deleting an unknown id succeeds quietly.
  EXPECT_FALSE(f.mgr->DeleteMemory("does-not-exist"));
  EXPECT_FALSE(f.mgr->DeleteMemory((*only)[0].id));
  // Three entries less the one deleted; the unknown id changed nothing.
  EXPECT_EQ(f.mgr->IndexCount(), 2u);
  auto none = f.mgr->DeleteMemoriesBySourceID("file-x");
  ASSERT_TRUE(none.ok());
  // A source with no memories is a success with a count of zero.
  EXPECT_EQ(*none, 0);
  EXPECT_FALSE(f.mgr->ClearAllMemories());
  EXPECT_EQ(f.Rows(), 0);
  EXPECT_EQ(f.mgr->IndexCount(), 0u);
}

TEST(Manager, InertManagerListsButNeitherStoresNorRetrieves) {
  auto db = NewDB();
  memory::MemoryConfig c = Cfg();
  c.enabled = false;
  auto m = MemoryManager::New(db, c, nullptr);
  // Disabled memory still yields a manager, so callers can list stored rows without a provider.
  ASSERT_TRUE(m.ok());
  LogCapture logs;
  (*m)->StoreMemories({Cand("Anything at all here.")}, "t", "");
  EXPECT_TRUE(logs.Contains("[Memory] StoreMemories skipped: initialized=false, enabled=false"));
  EXPECT_TRUE((*m)->RetrieveRelevant("anything at all", "", 5).empty());
  // Storing and retrieving end quietly, but ingestion returns an error, so an upload is not
  // mistaken for stored.
  EXPECT_EQ((*m)->IngestFile("f", "a.txt", "text/plain", "hello").error().message(),
            "memory manager not initialized or disabled");
  EXPECT_TRUE((*m)->GetAllMemories("")->empty());
  EXPECT_TRUE((*m)->ShouldRemember({json{{"role", "user"}, {"content", "I prefer green tea."}}}, "t")->empty());
  // Memory on with a provider that cannot be made.
  c.enabled = true;
  c.embedding_provider = "auto";
  auto bad = MemoryManager::New(db, c, nullptr);
  // With memory enabled, a provider that cannot be made fails the construction instead of giving
  // an inert manager.
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix, which leaves the rest of the message free to change.
  EXPECT_EQ(bad.error().message().rfind("failed to create embedding provider: embedding_provider must be", 0), 0u);
}

}  // namespace
}  // namespace tolvex::memory
