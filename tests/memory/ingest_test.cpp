// Document ingestion, the memory context block and the recall tool.
#include <gtest/gtest.h>

#include "events/bus.h"
#include "events/event.h"
#include "memory/memory.h"
#include "memory/recall.h"
#include "testutil.h"

namespace tolvex::memory {
namespace {

using namespace testing;
using nlohmann::json;

// An embedder whose batch answer can drop vectors.
class GappyEmbedder : public HashEmbedder {
 public:
  // Takes the hash embedder's answer and damages it in one of two ways: with drop_all every vector
  // is emptied but the count stays right, otherwise the last vector is removed. A batch of one
  // text is left whole in the second mode, so the test needs a document that splits into several
  // chunks.
  Result<std::vector<Vector>> GenerateBatchEmbeddings(const Context& ctx,
                                                      const std::vector<std::string>& texts) override {
    auto r = HashEmbedder::GenerateBatchEmbeddings(ctx, texts);
    if (!r.ok()) return r;
    if (drop_all)
      for (auto& v : *r) v.clear();
    else if (r->size() > 1)
      r->pop_back();
    return r;
  }
  // Read at each batch call, so a test can switch it after the manager has taken the embedder.
  bool drop_all = false;
};

// The heading supplies the title, and twelve paragraphs of about 80 bytes each make roughly 985
// bytes, enough for more than two chunks at a chunk size of 300.
std::string Doc() {
  std::string md = "# Runbook\n\n";
  for (int i = 0; i < 12; ++i)
    md += "Step " + std::to_string(i) + " of the deploy checks the staging servers and restarts the queue workers.\n\n";
  return md;
}

TEST(Ingest, StoresChunksWithTheirRowsAndEvents) {
  auto db = NewDB();
  auto c = Cfg();
  c.chunk_size = 300;
  c.chunk_overlap = 300;  // not below the size: a fifth of it
  // Zero is read as unset: the rows below are expected to carry importance 0.5.
  c.document_importance = 0;
  auto emb = std::make_shared<HashEmbedder>();
  events::EventBus bus;
  bus.Start();
  auto m = *MemoryManager::NewWithProvider(db, c, &bus, emb);
  LogCapture logs;
  auto r = m->IngestFile("file-12345678-abc", "runbook.md", "text/markdown", Doc());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The log shows the overlap as configured, not the reduced value that is used.
  EXPECT_TRUE(logs.Contains("[Ingest] Chunking with size=300, overlap=300"));
  EXPECT_EQ(r->file_id, "file-12345678-abc");
  EXPECT_EQ(r->parent_id, "doc_file-12345678-abc");
  ASSERT_GT(r->chunks_count, 2);
  // Ordering by chunk_index lets the loop treat row i as chunk i. The column numbers below follow
  // this SELECT list, from 0 for id to 11 for thread_id, so a column added in the middle shifts
  // them.
  auto rows = *db->QueryAll(
      "SELECT id, summary, importance, category, metadata, source, source_id, source_name, parent_id, chunk_index, "
      "total_chunks, thread_id FROM memories ORDER BY chunk_index");
  ASSERT_EQ(static_cast<int64_t>(rows.size()), r->chunks_count);
  for (size_t i = 0; i < rows.size(); ++i) {
    // The id holds the first eight characters of the file id and then the chunk index:
    // "file-12345678-abc" gives "_file-123_0" for the first chunk.
    EXPECT_NE(rows[i].Text(0).find("_file-123_" + std::to_string(i)), std::string::npos) << rows[i].Text(0);
    EXPECT_EQ(rows[i].Text(1), "");
    EXPECT_DOUBLE_EQ(rows[i].Double(2), 0.5);
    EXPECT_EQ(rows[i].Text(3), "document");
    auto meta = json::parse(rows[i].Text(4));
    EXPECT_EQ(meta["title"], "Runbook");
    EXPECT_TRUE(meta.contains("chunk_start") && meta.contains("chunk_end"));
    EXPECT_EQ(rows[i].Text(5), "file");
    EXPECT_EQ(rows[i].Text(6), "file-12345678-abc");
    // The source name is the extracted title, not the file name runbook.md.
    EXPECT_EQ(rows[i].Text(7), "Runbook");
    EXPECT_EQ(rows[i].Text(8), "doc_file-12345678-abc");
    EXPECT_EQ(rows[i].Int(9), static_cast<int64_t>(i));
    EXPECT_EQ(rows[i].Int(10), r->chunks_count);
    // A document chunk belongs to no thread, and that is stored as NULL rather than as an empty
    // string.
    EXPECT_TRUE(rows[i].IsNull(11));
  }
  EXPECT_EQ(static_cast<int64_t>(m->IndexCount()), r->chunks_count);
  auto found = m->RetrieveRelevant("deploy staging servers queue workers", "", 2);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].source, "file");
  events::SubscriptionFilters stored;
  stored.types = {"memory_stored"};
  // There is one memory_stored event per chunk, on the bus given to the manager. The limit of 1000
  // is far above the chunk count, so it cuts nothing off.
  EXPECT_EQ(bus.GetRecentEvents(1000, stored).size(), static_cast<size_t>(r->chunks_count));
  events::SubscriptionFilters file_ingested;
  file_ingested.types = {"file_ingested"};
  // The file_ingested event is read from the process-wide bus, not the local one. Other ingestions
  // in the same process can leave events there, so only the last entry is checked.
  auto ingested = events::GetEventBus().GetRecentEvents(10, file_ingested);
  ASSERT_FALSE(ingested.empty());
  EXPECT_EQ((*ingested.back()->data)["chunks_created"], r->chunks_count);
  // Deleting the file removes its chunks.
  auto del = m->DeleteMemoriesBySourceID("file-12345678-abc");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(*del, r->chunks_count);
  // Deletion must clear the index as well as the table, or searches would still match vectors
  // whose rows are gone.
  EXPECT_EQ(m->IndexCount(), 0u);
}

TEST(Ingest, RefusalsAndPartialEmbeddings) {
  auto db = NewDB();
  auto emb = std::make_shared<GappyEmbedder>();
  auto c300 = Cfg();
  // Small enough that Doc() splits into several chunks, which the embedder needs in order to drop
  // one.
  c300.chunk_size = 300;
  auto m = *MemoryManager::NewWithProvider(db, c300, nullptr, emb);
  struct Case {
    std::string mime, data, error;
  } cases[] = {
      {"text/plain; charset=utf-8", "hello", "unsupported file type: text/plain; charset=utf-8"},
      {"image/png", "\x89PNG", "unsupported file type: image/png"},
      {"text/plain", "  \n\n ", "no text content extracted from file"},
      {"application/pdf", "%PDF-1.4 no streams",
       "failed to extract text: no text content found in PDF (may be scanned/image-based)"},
  };
  for (const auto& c : cases) {
    auto r = m->IngestFile("f1", "x", c.mime, c.data);
    ASSERT_FALSE(r.ok()) << c.mime;
    // The cases fail at different stages: an unlisted MIME type is refused by its exact string,
    // blank text extracts without an error but leaves nothing to store, and the extractor's own
    // error comes back behind the prefix "failed to extract text: ".
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The provider returns one vector fewer: that chunk is skipped.
  LogCapture logs;
  auto part = m->IngestFile("f2", "notes.txt", "text/plain", Doc());
  ASSERT_TRUE(part.ok());
  // Column 0 is the number of chunks the document was split into, column 1 the number of rows
  // stored. The skipped chunk still counts in total_chunks: with four chunks there would be three
  // rows, each saying four.
  auto total = (*db->QueryRow("SELECT MAX(total_chunks), COUNT(*) FROM memories WHERE source_id = 'f2'"));
  EXPECT_EQ(total->Int(1), part->chunks_count);
  EXPECT_EQ(total->Int(0), part->chunks_count + 1);
  // Chunk indexes start at 0 and the last vector is the missing one, so the skipped index equals
  // the number stored: of four chunks, index 3 is skipped.
  EXPECT_TRUE(logs.Contains("Skipping chunk " + std::to_string(part->chunks_count) + ": no embedding"));
  // No chunk stored at all is a failure, not a success.
  emb->drop_all = true;
  // Here the vector count is right but each vector is empty, and an empty vector counts as no
  // embedding.
  auto none = m->IngestFile("f3", "notes.txt", "text/plain", Doc());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no chunks stored from file");
}

TEST(ContextBlock, GroupsInFixedOrder) {
  EXPECT_EQ(FormatMemoryContext({}), "");
  Memory chat;
  chat.content = "Likes tea";
  chat.source = "";  // counts as chat
  Memory f1;
  // One character over the limit, so it is cut to 500 and gets "..."; f2 below has exactly 500 and
  // stays whole.
  f1.content = std::string(501, 'x');
  f1.source = "file";
  f1.source_name = "Guide";
  // Zero-based, so index 1 of 5 is shown as "part 2/5".
  f1.chunk_index = 1;
  f1.total_chunks = 5;
  Memory f2;
  f2.content = std::string(500, 'y');
  f2.source = "file";
  f2.source_name = "One";
  // A document of a single chunk is labelled with its name alone.
  f2.total_chunks = 1;
  // Without a source name the entry falls back to a plain bullet.
  Memory f3;
  f3.content = "plain";
  f3.source = "file";
  Memory note;
  note.content = "A note";
  note.source = "manual";
  Memory mcp;
  mcp.content = "resource";
  mcp.source = "mcp";
  mcp.source_name = "r1";
  Memory other;
  other.content = "ignored";
  other.source = "elsewhere";
  EXPECT_EQ(
      FormatMemoryContext({chat}),
      "[KNOWLEDGE CONTEXT - Use when relevant to the query]\n\nFrom conversations:\n  • Likes tea\n\n[END CONTEXT]");
  // The input order is mixed on purpose. Groups come out in their fixed order, while the three
  // file entries keep their input order inside their group.
  EXPECT_EQ(FormatMemoryContext({f1, chat, f2, f3, mcp, note, other}),
            "[KNOWLEDGE CONTEXT - Use when relevant to the query]\n\nFrom conversations:\n  • Likes tea\n\nFrom "
            "documents:\n  [Guide, part 2/5] " +
                std::string(500, 'x') + "...\n  [One] " + std::string(500, 'y') +
                "\n  • plain\n\nFrom notes:\n  • A note\n\nFrom MCP resources:\n  [mcp: r1] resource\n\n[END CONTEXT]");
  // A memory of an unknown source is left out, yet the header and footer remain; only an empty
  // list gives an empty string.
  EXPECT_EQ(FormatMemoryContext({other}), "[KNOWLEDGE CONTEXT - Use when relevant to the query]\n\n[END CONTEXT]");
}

struct RecallFixture : ::testing::Test {
  std::shared_ptr<db::Database> db = NewDB();
  std::shared_ptr<MemoryManager> mgr;
  // The callbacks capture this and read the members when called, so a test can assign or replace
  // mgr after the tool is built. Until then mgr is null.
  RecallTool tool{[this] { return mgr; }, [this] { return db; }};
  // A null title or type is stored as SQL NULL. The day must be a single digit because it is
  // appended to "2026-01-0".
  void Thread(const std::string& id, const char* title, const char* type, int day) {
    db->Exec("INSERT INTO threads (id, title, type, updated_at) VALUES (?, ?, ?, ?)",
             {db::V(id), title ? db::V(title) : db::Value(db::Null{}), type ? db::V(type) : db::Value(db::Null{}),
              db::V("2026-01-0" + std::to_string(day) + " 10:00:00")});
  }
  // The message id is the thread id followed by n, so n must be unique within a thread; it is also
  // the last digit of the seconds and must stay below 10.
  void Msg(const std::string& thread, const std::string& role, const std::string& content, int n) {
    db->Exec("INSERT INTO messages (id, thread_id, role, content, created_at) VALUES (?, ?, ?, ?, ?)",
             {db::V(thread + std::to_string(n)), db::V(thread), db::V(role), db::V(content),
              db::V("2026-01-01 10:00:0" + std::to_string(n))});
  }
  // Marshals the result and parses it again, so tests compare what a client would read. The parsed
  // object sorts its keys; the test of key order therefore calls the tool directly.
  json Run(const json& in) {
    auto r = tool.Run(in);
    EXPECT_TRUE(r.ok());
    return json::parse(tolvex::json::Marshal(*r));
  }
};

TEST_F(RecallFixture, ArgumentsAndScopes) {
  EXPECT_EQ(tool.Name(), "recall");
  // A missing, a non-string and an empty query all give the same error; the number 3 is not
  // converted to text.
  for (json bad : {json::object(), json{{"query", 3}}, json{{"query", ""}}})
    EXPECT_EQ(tool.Run(bad).error().message(), "query is required");
  auto mem = tool.Run({{"query", "x"}, {"scope", "memories"}});
  std::vector<std::string> keys;
  for (auto it = mem->begin(); it != mem->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "scope", "memories", "memories_count"}));
  // An unknown scope is not an error: the arguments are echoed and no result section is added.
  EXPECT_EQ(Run({{"query", "x"}, {"scope", "threads"}}), (json{{"query", "x"}, {"scope", "threads"}}));
  // Blanks pass the required check but hold no word to search for, which gives an empty array.
  EXPECT_EQ(Run({{"query", "   "}})["conversations"], json::array());
}

TEST_F(RecallFixture, ConversationsAndSnippets) {
  // A match may be split between the title ("deploy") and one message ("staging"). The NULL type
  // counts as a chat.
  Thread("t1", "deploy notes", nullptr, 2);
  Msg("t1", "user", "we use staging first", 1);
  Thread("t2", "other", "chat", 3);
  Msg("t2", "user", "deploy", 1);
  Msg("t2", "assistant", "staging", 2);            // the two words only in two messages
  Thread("t3", "deploy staging", "task", 4);       // not a chat thread
  Thread("t4", "Deploy Staging plan", "chat", 1);  // title only
  Msg("t4", "user", "nothing here", 1);
  auto r = Run({{"query", "Deploy staging"}, {"scope", "conversations"}});
  ASSERT_EQ(r["conversations_count"], 2);
  EXPECT_EQ(r["conversations"][0]["thread_id"], "t1");
  EXPECT_EQ(r["conversations"][0]["message_count"], 1);
  EXPECT_EQ(r["conversations"][0]["snippets"][0]["content"], "we use staging first");
  EXPECT_EQ(r["conversations"][1]["thread_id"], "t4");
  // A match on the title alone leaves the snippets key out instead of adding an empty list.
  EXPECT_FALSE(r["conversations"][1].contains("snippets"));
  // With no match the value reads as null, unlike the empty array for a blank query.
  EXPECT_EQ(Run({{"query", "zebra"}, {"scope", "conversations"}})["conversations"], nullptr);

  std::string text(500, 'a');
  text.replace(300, 4, "word");
  // The window starts 66 characters, a third of 200 rounded down, before the word: 300 - 66 = 234.
  // Text is cut on both sides, so both get dots.
  EXPECT_EQ(ExtractSnippet(text, {"word"}, 200), "..." + text.substr(234, 200) + "...");
  text = std::string(500, 'a');
  text.replace(10, 4, "word");
  // 10 - 66 is negative, so the window starts at 0 and has no leading dots.
  EXPECT_EQ(ExtractSnippet(text, {"word"}, 200), text.substr(0, 200) + "...");
  text = std::string(500, 'a');
  text.replace(480, 4, "word");
  // Starting at 480 - 66 = 414 would run past the end, so the window moves back to 300 and keeps
  // its full 200 characters.
  EXPECT_EQ(ExtractSnippet(text, {"word"}, 200), "..." + text.substr(300, 200));
  // Content stored as a JSON array of parts is reduced to its text parts before the snippet is
  // taken.
  EXPECT_EQ(ExtractSnippet(R"([{"type":"text","text":"Hello"},{"type":"image","source":{}}])", {"hello"}, 200),
            "Hello");
}

TEST_F(RecallFixture, UsesTheCurrentManagerAtEachCall) {
  // With no manager yet, the search reports zero memories rather than an error.
  EXPECT_EQ(Run({{"query", "green tea"}, {"scope", "memories"}})["memories_count"], 0);
  mgr = *MemoryManager::NewWithProvider(db, Cfg(), nullptr, std::make_shared<HashEmbedder>());
  mgr->StoreMemories({{"I prefer green tea every morning.", "", 0.7, "preference", nullptr}}, "t", "");
  // A fractional limit such as 2.9 is accepted.
  auto r = Run({{"query", "green tea morning"}, {"scope", "memories"}, {"limit", 2.9}});
  ASSERT_EQ(r["memories_count"], 1);
  EXPECT_EQ(r["memories"][0]["content"], "I prefer green tea every morning.");
  EXPECT_EQ(r["memories"][0]["source"], "chat");
  EXPECT_GT(r["memories"][0]["similarity"].get<double>(), 0.3);
  // A replaced manager (as after /reset) is used at once.
  mgr = *MemoryManager::NewWithProvider(NewDB(), Cfg(), nullptr, std::make_shared<HashEmbedder>());
  // The tool's database callback still returns the first database, so zero results show that
  // memories are searched through the manager.
  EXPECT_EQ(Run({{"query", "green tea morning"}, {"scope", "memories"}})["memories_count"], 0);
  mgr->StoreMemories({{"Green tea every morning is my habit.", "", 0.7, "fact", nullptr}}, "t", "");
  EXPECT_EQ(Run({{"query", "green tea morning"}, {"scope", "memories"}})["memories_count"], 1);
}

}  // namespace
}  // namespace tolvex::memory
