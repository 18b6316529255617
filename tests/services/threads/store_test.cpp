/*
 * Exercises saving threads and messages to a database and reading them back: message content,
 * thread metadata, batches, work threads and the events the writes give off. Tests write through
 * the store and then check either with its own readers or with SQL on the same handle, which shows
 * the column text before any decoding. SQL also sets up rows the store would not write itself,
 * such as broken metadata or an unreadable time. An Error that converts to true is a failure, so
 * ASSERT_FALSE around a store call means that it succeeded.
 */
#include "services/threads/store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <thread>

#include "events/bus.h"
#include "support/schema_db.h"

namespace tolvex::services::threads {
namespace {

using json::Json;

// Holds the database handle beside the store built on it, so a test can look at or alter rows
// behind the store's back. Some tests count the rows of whole tables and so rely on starting from
// a database without another test's rows.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test_support::NewSchemaDB();
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a null
    // handle.
    ASSERT_TRUE(db_);
    store_ = NewDatabaseMessageSaver(db_);
  }
  // Gives the metadata column as raw text, which keeps apart forms that would look alike once
  // parsed or defaulted, such as "null" and "{}". Call it only with the id of a stored thread,
  // since the row is dereferenced directly.
  std::string Metadata(const std::string& thread) {
    return (*db_->QueryRow("SELECT metadata FROM threads WHERE id = ?", {thread}))->Text(0);
  }
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<DatabaseMessageSaver> store_;
};

// Needs no database: it checks the two conversions alone, without the kind a stored row can carry.
// That is why `in` and `back` are separate columns: the string "[1, 2]" is stored unchanged, and
// from the text alone it comes back as a list of two numbers.
TEST(ContentTest, StoredFormAndReadBack) {
  struct Case {
    Json in;
    std::string stored;
    Json back;
  } cases[] = {
      {"hello", "hello", "hello"},
      {"[not json", "[not json", "[not json"},
      {"[1, 2]", "[1, 2]", Json::array({1, 2})},  // without a kind (older rows) JSON-looking text reads as JSON
      {"  {\"a\":1} ", "  {\"a\":1} ", Json{{"a", 1}}},
      {"", "", ""},
      {Json::array({Json{{"type", "text"}, {"text", "<hi>"}}}), "[{\"text\":\"\\u003chi\\u003e\",\"type\":\"text\"}]",
       Json::array({Json{{"type", "text"}, {"text", "<hi>"}}})},
      {Json{{"k", "v"}}, "{\"k\":\"v\"}", Json{{"k", "v"}}},
  };
  for (const auto& c : cases) {
    // Strings are stored as they are, with no quotes added, while lists and objects become compact
    // JSON with < and > escaped. The label uses dump(), which shows whether the input was a string
    // or a value.
    EXPECT_EQ(ContentToStored(c.in), c.stored) << c.in.dump();
    EXPECT_EQ(ContentFromStored(c.stored), c.back) << c.stored;
  }
}

TEST_F(StoreTest, CreateThreadAndSaveMessagesRoundTrip) {
  // Subscribed before the first write, so that the insert of the thread itself is among the events
  // read further down.
  auto sub = *events::GetEventBus().Subscribe({{"DATABASE"}, {}, {}, "", ""});
  auto id = store_->CreateThread("My title");
  ASSERT_TRUE(id.ok()) << id.error().message();
  // The third group has to start with 4, the mark of a random (version 4) UUID.
  EXPECT_TRUE(RE2::FullMatch(*id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"));
  auto row =
      *db_->QueryRow("SELECT title, type, parent_id, activity, metadata, created_at FROM threads WHERE id = ?", {*id});
  EXPECT_EQ(row->Text(0), "My title");
  EXPECT_EQ(row->Text(1), "chat");
  EXPECT_TRUE(row->IsNull(2));
  // A new thread has no activity yet, and that is stored as NULL, not as an empty string.
  EXPECT_TRUE(row->IsNull(3));
  EXPECT_EQ(row->Text(4), "{}");
  EXPECT_TRUE(ParseStoredTime(row->Text(5)).ok());

  Json blocks =
      Json::array({Json{{"type", "tool_use"}, {"id", "tu1"}, {"name", "computer"}, {"input", Json::object()}}});
  Json meta = {{"source", "test"}};
  // The three messages cover plain text, a structured value with model and metadata, and text that
  // would parse as JSON. The last is passed as a string, so it has to come back as one.
  ASSERT_FALSE(store_->SaveMessage(*id, "user", "plain text", std::nullopt, nullptr));
  ASSERT_FALSE(store_->SaveMessage(*id, "assistant", blocks, std::string("claude"), &meta));
  ASSERT_FALSE(store_->SaveMessage(*id, "user", "[1,2,3]", std::nullopt, nullptr));

  auto msgs = store_->GetThreadMessages(*id);
  ASSERT_TRUE(msgs.ok()) << msgs.error().message();
  ASSERT_EQ(msgs->size(), 3u);
  EXPECT_EQ((*msgs)[0].content.get(), "plain text");
  EXPECT_FALSE((*msgs)[0].model);
  // Metadata passed as a null pointer reads back as an empty object; the query on the messages
  // table below shows that "{}" is also what the column holds.
  EXPECT_EQ((*msgs)[0].metadata.get(), Json::object());
  EXPECT_EQ((*msgs)[1].content.get(), blocks);
  EXPECT_EQ((*msgs)[1].model, "claude");
  EXPECT_EQ((*msgs)[1].metadata.get(), meta);
  EXPECT_EQ((*msgs)[2].content.get(), "[1,2,3]");  // the user's text, not a list
  EXPECT_EQ((*msgs)[0].thread_id, *id);

  auto stored = *db_->QueryRow("SELECT metadata FROM messages WHERE role = 'user' ORDER BY created_at LIMIT 1");
  EXPECT_EQ(stored->Text(0), "{}");

  // Events: thread insert, then per message an insert (with thread id) and
  // a debug update, then the query.
  std::vector<std::string> seen;
  events::EventPtr ev, insert;
  // With a deadline of now, the loop takes the events already queued and ends at the first result
  // that is not an event, without waiting for more.
  while (sub->Next(Clock::now(), &ev) == events::Subscriber::Wait::kEvent) {
    // The subscription is not limited to one thread, so events are matched here, by the event's
    // own thread id or by the one in its data. Either may carry it.
    if (ev->thread_id != *id && json::GetString(ev->data.get(), "thread_id") != *id) continue;
    seen.push_back(ev->type + "/" + ev->level);
    // Only the first message insert is kept, the one for "plain text"; the checks on length and
    // model below refer to that message.
    if (ev->type == "db_insert" && json::GetString(ev->data.get(), "table") == "messages" && !insert) insert = ev;
  }
  (void)events::GetEventBus().Unsubscribe(sub->id());
  // One thread insert, three pairs for the three messages and one query make eight entries. The
  // test's own SELECTs through db_ add nothing to this list, so reading rows directly does not
  // disturb it.
  EXPECT_EQ(seen, (std::vector<std::string>{"db_insert/info", "db_insert/info", "db_update/debug", "db_insert/info",
                                            "db_update/debug", "db_insert/info", "db_update/debug", "db_query/info"}));
  ASSERT_TRUE(insert);
  // "plain text" is ten characters long.
  EXPECT_EQ((*insert->data)["content_length"], 10);
  EXPECT_TRUE((*insert->data)["model"].is_null());
  EXPECT_EQ((*insert->data)["query"],
            "INSERT INTO messages (id, thread_id, role, content, model, created_at, metadata)");
}

// Whatever a message's text looks like, it reads back as the text that was
// written; values still read back as values. Rows of older files (no kind)
// read as they always did.
TEST_F(StoreTest, ContentReadsBackAsWritten) {
  // A string literal becomes a JSON string here and is not parsed, so these entries are texts even
  // where they look like lists or objects.
  const Json texts[] = {
      "{\"a\": 1}",
      "[1, 2, 3]",
      "  {\"k\":\"v\"} ",
      "[{\"type\":\"tool_result\",\"tool_use_id\":\"t1\",\"content\":\"x\"}]",
      "[]",
      "[not json",
      "plain words",
  };
  const Json values[] = {
      Json::array({Json{{"type", "text"}, {"text", "hi"}}}),
      Json::array(),
      Json{{"k", "v"}},
  };
  // Texts first, then values: ten entries in the order they are saved. The checks below compare by
  // index, so messages must also be read back in that order.
  std::vector<Json> written;
  for (const auto& t : texts) written.push_back(t);
  for (const auto& v : values) written.push_back(v);

  // One by one, and as one batch.
  for (const auto& c : written) ASSERT_FALSE(store_->SaveMessage("single", "user", c, std::nullopt, nullptr));
  std::vector<NewMessage> batch;
  for (const auto& c : written) batch.push_back(MakeNewMessage("batched", "user", c, std::nullopt, nullptr));
  ASSERT_FALSE(store_->SaveBatch(std::nullopt, batch));
  // Values handed over already in their stored form.
  std::vector<NewMessage> encoded;
  for (const auto& v : values) {
    // The content is left null and only stored_content is filled, so reading the value back proves
    // that the stored form is what gets written.
    encoded.push_back(MakeNewMessage("encoded", "user", nullptr, std::nullopt, nullptr));
    encoded.back().stored_content = json::Marshal(v);
  }
  ASSERT_FALSE(store_->SaveBatch(std::nullopt, encoded));
  auto encoded_back = store_->GetThreadMessages("encoded");
  ASSERT_TRUE(encoded_back.ok());
  ASSERT_EQ(encoded_back->size(), std::size(values));
  for (size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(*(*encoded_back)[i].content, values[i]);
  // Saving one by one and saving as a batch must give the same contents, so both threads are held
  // against the same list.
  for (const char* thread : {"single", "batched"}) {
    SCOPED_TRACE(thread);
    auto back = store_->GetThreadMessages(thread);
    ASSERT_TRUE(back.ok()) << back.error().message();
    ASSERT_EQ(back->size(), written.size());
    for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(*(*back)[i].content, written[i]) << written[i].dump();
    // The same rows in their stored form: decoded, and written as JSON
    // piece by piece, they give what GetThreadMessages gives.
    auto rows = store_->GetThreadMessagesStored(thread);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), written.size());
    for (size_t i = 0; i < written.size(); ++i) {
      std::string json_text;
      // The writer hands over its output in pieces that are only views, so the callback appends
      // each one to a string of its own.
      WriteStoredContentJSON((*rows)[i], [&](std::string_view piece) { json_text += piece; });
      // Text must come out as a quoted and escaped JSON string, and a value as bare JSON. The text
      // "[]" therefore gives "\"[]\"", while the empty list gives "[]".
      EXPECT_EQ(json_text, json::Marshal(written[i])) << written[i].dump();
      // Decoding takes the row by move, so this has to stay after the JSON writer, which still
      // needs the row's content.
      const Message m = DecodeStoredMessage(std::move((*rows)[i]));
      EXPECT_EQ(m.id, (*back)[i].id);
      EXPECT_EQ(*m.content, written[i]);
    }
  }
  // The stored text itself is unchanged (other readers see the user's words).
  auto stored = *db_->QueryRow("SELECT content FROM messages WHERE thread_id = 'single' ORDER BY created_at LIMIT 1");
  EXPECT_EQ(stored->Text(0), "{\"a\": 1}");

  // Rows written by an older build carry no kind.
  struct Old {
    const char* stored;
    Json back;
  } old_rows[] = {
      {"[{\"type\":\"text\",\"text\":\"hi\"}]", Json::array({Json{{"type", "text"}, {"text", "hi"}}})},
      {"{\"a\":1}", Json{{"a", 1}}},
      {"[not json", "[not json"},
      {"plain", "plain"},
  };
  // Numbers both the id and the second of the timestamp: old-0 at 10:00:00 up to old-3 at
  // 10:00:03. That makes the order by time match the table. The single digit leaves room for ten
  // rows.
  int n = 0;
  for (const auto& o : old_rows) {
    ASSERT_TRUE(db_->Exec("INSERT INTO messages (id, thread_id, role, content, created_at) VALUES (?, 'old', 'user', "
                          "?, ?)",
                          {"old-" + std::to_string(n), o.stored, "2024-01-01 10:00:0" + std::to_string(n)})
                    .ok());
    ++n;
  }
  auto old = store_->GetThreadMessages("old");
  ASSERT_TRUE(old.ok()) << old.error().message();
  ASSERT_EQ(old->size(), std::size(old_rows));
  // Without a kind the text decides: what parses as a list or object is read as a value, and "[not
  // json" stays text because it does not parse.
  for (size_t i = 0; i < old->size(); ++i) EXPECT_EQ(*(*old)[i].content, old_rows[i].back) << old_rows[i].stored;
  // The stored-form reader must treat rows without a kind just as GetThreadMessages does, or the
  // two would give different JSON for the same row.
  auto old_stored = store_->GetThreadMessagesStored("old");
  ASSERT_TRUE(old_stored.ok());
  for (size_t i = 0; i < old_stored->size(); ++i) {
    std::string json_text;
    WriteStoredContentJSON((*old_stored)[i], [&](std::string_view piece) { json_text += piece; });
    EXPECT_EQ(json_text, json::Marshal(old_rows[i].back)) << old_rows[i].stored;
  }
}

// Saving a message does not require a row in threads, so a message can exist under an id that has
// none. Metadata that does not parse is read as an empty object and does not fail the whole read.
TEST_F(StoreTest, MessageForMissingThreadAndBrokenMetadata) {
  ASSERT_FALSE(store_->SaveMessage("no-such-thread", "user", "hi", std::nullopt, nullptr));
  ASSERT_TRUE(db_->Exec("UPDATE messages SET metadata = '{broken' WHERE thread_id = 'no-such-thread'").ok());
  auto msgs = store_->GetThreadMessages("no-such-thread");
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].metadata.get(), Json::object());
  // An unknown thread gives an empty list, not an error.
  auto empty = store_->GetThreadMessages("nothing-here");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(StoreTest, SaveBatchWritesThreadAndMessagesTogether) {
  NewThread thread;
  thread.id = "batch-thread";
  thread.title = "Batch";
  thread.metadata = Json{{"trigger", Json{{"type", "subscription"}}}};
  const Json meta{{"reasoning_content", "thought"}};
  std::vector<NewMessage> msgs{
      MakeNewMessage("batch-thread", "user", "question", std::nullopt, nullptr),
      MakeNewMessage("batch-thread", "assistant", Json::array({Json{{"type", "tool_use"}, {"name", "ping"}}}),
                     std::string("m1"), &meta),
      MakeNewMessage("batch-thread", "assistant", "answer", std::string("m1"), nullptr),
  };
  // Starts out as the opposite of the expected result, so the check below holds only if SaveBatch
  // itself sets the flag to false on success.
  bool thread_failed = true;
  ASSERT_FALSE(store_->SaveBatch(thread, msgs, &thread_failed));
  EXPECT_FALSE(thread_failed);

  auto back = store_->GetThreadMessages("batch-thread");
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Ids are given by MakeNewMessage before anything is saved, and the batch keeps them, so a
    // caller can refer to a message ahead of the write.
    EXPECT_EQ((*back)[i].id, msgs[i].id);
    EXPECT_EQ((*back)[i].role, msgs[i].role);
    EXPECT_EQ(*(*back)[i].content, *msgs[i].content);
  }
  EXPECT_EQ(*(*back)[0].metadata, Json::object());
  EXPECT_FALSE((*back)[0].model.has_value());
  EXPECT_EQ(*(*back)[1].metadata, meta);
  EXPECT_EQ((*back)[1].model, "m1");
  EXPECT_EQ(Metadata("batch-thread"), R"({"trigger":{"type":"subscription"}})");
  auto row = *db_->QueryRow("SELECT title, updated_at FROM threads WHERE id = ?", {"batch-thread"});
  EXPECT_EQ(row->Text(0), "Batch");
  // The thread's updated_at is the creation time of the batch's last message, not the moment of
  // the write.
  EXPECT_EQ(row->Text(1), FormatStoredTime(msgs.back().created_at));

  // Messages of an existing thread, nothing to create.
  ASSERT_FALSE(
      store_->SaveBatch(std::nullopt, {MakeNewMessage("batch-thread", "user", "more", std::nullopt, nullptr)}));
  EXPECT_EQ(store_->GetThreadMessages("batch-thread")->size(), 4u);
  // No thread and no messages is a valid call that succeeds.
  EXPECT_FALSE(store_->SaveBatch(std::nullopt, {}));
}

// Threads of background work: their own id, type, parent and metadata, and
// no second thread under a taken id.
TEST_F(StoreTest, CreateWorkThread) {
  // has_parent also stands for the presence of a task id, since the one case with a parent is also
  // the one whose metadata holds task_id. A new case that has only one of them needs a separate
  // field.
  struct Case {
    WorkThread thread;
    bool has_parent;
    std::string metadata;
  } cases[] = {
      {{.id = "scheduler_100", .title = "Scheduler: Periodic Task Check", .type = "scheduler"}, false, "{}"},
      {{.id = "task_task_1_100",
        .title = "Task Execution: Count",
        .type = "task",
        .parent_id = "parent-thread",
        .metadata = Json{{"task_id", "task_1"}}},
       true,
       R"({"task_id":"task_1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread.id);
    ASSERT_FALSE(CreateWorkThread(*db_, c.thread));
    auto row = *db_->QueryRow(
        "SELECT title, type, parent_id, metadata, created_at, updated_at, created_by FROM threads WHERE id = ?",
        {c.thread.id});
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Text(0), c.thread.title);
    EXPECT_EQ(row->Text(1), c.thread.type);
    EXPECT_EQ(row->IsNull(2), !c.has_parent);
    if (c.has_parent) {
      EXPECT_EQ(row->Text(2), *c.thread.parent_id);
    }
    EXPECT_EQ(row->Text(3), c.metadata);
    // Both times come out equal at creation, so a work thread does not look changed before
    // anything has happened in it.
    EXPECT_EQ(row->Text(4), row->Text(5));
    EXPECT_EQ(row->Text(6), "owner");
    EXPECT_EQ(store_->GetThreadTaskID(c.thread.id), c.has_parent ? "task_1" : "");

    Error again = CreateWorkThread(*db_, c.thread);
    ASSERT_TRUE(again);
    // rfind with position 0 can only match at the start, so this tests for the prefix and leaves
    // the database's own wording after it open.
    EXPECT_EQ(again.message().rfind("failed to create thread: ", 0), 0u) << again.message();
  }
}

// Each case breaks at a different point, and afterwards the tables must look as they did before
// the call: no messages, only the existing thread, and its updated_at unchanged.
TEST_F(StoreTest, SaveBatchIsAllOrNothing) {
  auto existing = store_->CreateThread("old");
  ASSERT_TRUE(existing.ok());
  const std::string stamp = (*db_->QueryRow("SELECT updated_at FROM threads WHERE id = ?", {*existing}))->Text(0);
  // Builds two messages sharing one id. The first can be inserted and the second cannot, so the
  // failure comes when part of the batch is already written and has to be undone.
  auto twice = [](const std::string& thread) {
    auto m = MakeNewMessage(thread, "user", "a", std::nullopt, nullptr);
    auto dup = MakeNewMessage(thread, "assistant", "b", std::nullopt, nullptr);
    dup.id = m.id;  // the second insert breaks the batch
    return std::vector<NewMessage>{m, dup};
  };
  struct Case {
    const char* name;
    std::optional<NewThread> thread;
    std::vector<NewMessage> messages;
    bool thread_failed;
    std::string error_prefix;
  };
  NewThread fresh;
  fresh.id = "fresh";
  fresh.title = "t";
  // Reuses the id of the stored thread, so creating the thread fails before its message matters.
  NewThread clash;
  clash.id = *existing;
  clash.title = "t";
  const std::vector<Case> cases{
      {"new thread, message fails", fresh, twice("fresh"), false, "failed to save message: "},
      {"thread fails",
       clash,
       {MakeNewMessage(*existing, "user", "x", std::nullopt, nullptr)},
       true,
       "failed to create thread: "},
      {"existing thread, message fails", std::nullopt, twice(*existing), false, "failed to save message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to the opposite of what the case expects, so a flag left untouched by a failing
    // SaveBatch shows up as a mismatch.
    bool thread_failed = !c.thread_failed;
    Error err = store_->SaveBatch(c.thread, c.messages, &thread_failed);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.error_prefix, 0), 0u) << err.message();
    EXPECT_EQ(thread_failed, c.thread_failed);
    EXPECT_EQ((*db_->QueryRow("SELECT COUNT(*) FROM messages"))->Int(0), 0);
    // The one remaining thread is the one created at the top. In the first case this also shows
    // that "fresh", whose own insert had worked, was taken back.
    EXPECT_EQ((*db_->QueryRow("SELECT COUNT(*) FROM threads"))->Int(0), 1);
    EXPECT_EQ((*db_->QueryRow("SELECT title, updated_at FROM threads WHERE id = ?", {*existing}))->Text(1), stamp);
  }
}

// One row whose time cannot be parsed fails the read of the thread, unlike broken metadata, which
// is replaced by an empty object.
TEST_F(StoreTest, UnreadableCreatedAtIsAScanError) {
  ASSERT_TRUE(db_->Exec("INSERT INTO messages (id, thread_id, role, content, created_at) "
                        "VALUES ('m', 't', 'user', 'x', 'yesterday')")
                  .ok());
  auto msgs = store_->GetThreadMessages("t");
  ASSERT_FALSE(msgs.ok());
  EXPECT_EQ(msgs.error().message().rfind("failed to scan message: ", 0), 0u) << msgs.error().message();
}

TEST_F(StoreTest, MergeThreadMetadataCases) {
  auto id = *store_->CreateThread("t");
  ASSERT_FALSE(store_->MergeThreadMetadata(id, Json{{"a", 1}}));
  ASSERT_FALSE(store_->MergeThreadMetadata(id, Json{{"b", Json{{"x", 1}}}}));
  ASSERT_FALSE(store_->MergeThreadMetadata(id, Json{{"b", Json{{"y", 2}}}}));  // replaced whole
  // Merging works on top-level keys only: "a" survives from the first call, but the second "b"
  // replaces the first, so "x" is gone.
  EXPECT_EQ(Metadata(id), "{\"a\":1,\"b\":{\"y\":2}}");

  // A null pointer stores the JSON text null. The next merge treats that as an empty object and
  // leaves just its own key.
  ASSERT_FALSE(store_->UpdateThreadMetadata(id, nullptr));
  EXPECT_EQ(Metadata(id), "null");
  ASSERT_FALSE(store_->MergeThreadMetadata(id, Json{{"only", true}}));
  EXPECT_EQ(Metadata(id), "{\"only\":true}");

  // Text that does not parse is likewise dropped by a merge, which then starts from an empty
  // object.
  ASSERT_TRUE(db_->Exec("UPDATE threads SET metadata = '[1' WHERE id = ?", {id}).ok());
  ASSERT_FALSE(store_->MergeThreadMetadata(id, Json{{"k", "v"}}));
  EXPECT_EQ(Metadata(id), "{\"k\":\"v\"}");

  // A merge has to read the old metadata first, so a missing thread is an error here, while
  // UpdateThreadMetadata below overwrites without that need.
  Error err = store_->MergeThreadMetadata("missing", Json{{"a", 1}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("failed to get existing metadata: ", 0), 0u) << err.message();

  Json whole = {{"z", 0}};
  ASSERT_FALSE(store_->UpdateThreadMetadata(id, &whole));
  EXPECT_EQ(Metadata(id), "{\"z\":0}");
  EXPECT_FALSE(store_->UpdateThreadMetadata("missing", &whole));  // no row: no failure
}

// A merge reads, changes and writes back, so two that overlap could each drop the other's key.
// Every call adds a key of its own, such as "k3_7", so a lost write makes the final count too
// small.
TEST_F(StoreTest, ConcurrentMergesLoseNoKeys) {
  auto id = *store_->CreateThread("t");
  // A second store over the same handle: serialisation must not depend on
  // both callers sharing one store object.
  auto other = NewDatabaseMessageSaver(db_);
  constexpr int kThreads = 8, kPer = 25;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Odd threads use the second store and even ones the first, so that merges through different
      // objects compete for the same row.
      MessageSaver& s = t % 2 ? static_cast<MessageSaver&>(*other) : *store_;
      for (int i = 0; i < kPer; ++i) {
        ASSERT_FALSE(s.MergeThreadMetadata(id, Json{{"k" + std::to_string(t) + "_" + std::to_string(i), i}}));
      }
    });
  }
  for (auto& t : ts) t.join();
  Json meta;
  ASSERT_TRUE(json::Parse(Metadata(id), &meta));
  // 8 threads with 25 merges each must leave 200 keys.
  EXPECT_EQ(meta.size(), static_cast<size_t>(kThreads * kPer));
}

// Only a string under task_id counts: the number 42 is not turned into text. Absent keys, metadata
// that is not an object, SQL NULL and a missing thread all give an empty string, so a caller
// cannot tell these apart.
TEST_F(StoreTest, GetThreadTaskIDCases) {
  auto id = *store_->CreateThread("t");
  struct Case {
    const char* metadata;  // nullptr: SQL NULL
    std::string want;
  } cases[] = {
      {"{\"task_id\":\"task_1\"}", "task_1"},
      {"{\"task_id\":42}", ""},
      {"{}", ""},
      {"not json", ""},
      {"null", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Exec("UPDATE threads SET metadata = ? WHERE id = ?",
                          {c.metadata ? db::Value(std::string(c.metadata)) : db::Value(db::Null{}), id})
                    .ok());
    EXPECT_EQ(store_->GetThreadTaskID(id), c.want) << (c.metadata ? c.metadata : "NULL");
  }
  EXPECT_EQ(store_->GetThreadTaskID("missing"), "");
}

// The optional title has two different empty forms: nullopt leaves the stored title alone, while
// an empty string overwrites it and is stored as "", not as NULL.
TEST_F(StoreTest, UpdateThreadActivity) {
  auto id = *store_->CreateThread("Original");
  ASSERT_FALSE(store_->UpdateThreadActivity(id, "did things", std::nullopt));
  auto row = *db_->QueryRow("SELECT title, activity FROM threads WHERE id = ?", {id});
  EXPECT_EQ(row->Text(0), "Original");
  EXPECT_EQ(row->Text(1), "did things");
  ASSERT_FALSE(store_->UpdateThreadActivity(id, "more", std::string("")));
  row = *db_->QueryRow("SELECT title, activity FROM threads WHERE id = ?", {id});
  EXPECT_FALSE(row->IsNull(0));
  EXPECT_EQ(row->Text(0), "");
  EXPECT_EQ(row->Text(1), "more");
}

// Pins the exact text sent out: keys in a fixed order, not alphabetical, a missing model written
// as null and not left out, and < and > escaped.
TEST_F(StoreTest, MessageJSONForm) {
  Message m;
  m.id = "m1";
  m.thread_id = "t1";
  m.role = "user";
  m.content = Json("hi <there>");
  // 1700000000.25 seconds after the epoch, which is 22:13:20.25 on 14 November 2023 in UTC. The
  // fraction is written without trailing zeros.
  m.created_at = Time::FromUnixNanos(1700000000250000000LL, false);
  m.metadata = Json::object();
  EXPECT_EQ(json::Marshal(MessageToJSON(m)),
            "{\"id\":\"m1\",\"thread_id\":\"t1\",\"role\":\"user\",\"content\":\"hi \\u003cthere\\u003e\","
            "\"model\":null,\"created_at\":\"2023-11-14T22:13:20.25Z\",\"metadata\":{}}");
}

}  // namespace
}  // namespace tolvex::services::threads
