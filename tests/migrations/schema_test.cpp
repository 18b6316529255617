/*
 * Runs the start of the SQLite file through InitDBAt and InitDB in a directory of each test's own,
 * then judges it by the schema SQLite reports, the rows read back and the captured "Migration ..."
 * log lines. Many tests bring a file into the shape an older or interrupted start would leave,
 * start again on the same path and compare. The rollup tests run two queries, one over spans and
 * one over span_usage_minutes, that must give the same lines after each write. The started
 * database is also recorded for GetDB, which outlives a single test, so tests that close a
 * database themselves clear that record with SetDB(nullptr).
 */
#include "migrations/schema.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "events/bus.h"
#include "platform/log.h"
#include "support/scoped_env.h"

namespace tolvex::migrations {
namespace {

namespace fs = std::filesystem;

// Gives a test its own directory and a copy of the log lines written while it runs. The sink may
// be called from whichever thread logs, so lines_ is touched only with mu_ held, also by tests
// that read it directly.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name keeps
    // the tests of one process apart, as in tolvex_schema_4711_SecondStartIsHarmless. The suite
    // name is not part of it.
    dir_ = fs::temp_directory_path() / ("tolvex_schema_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a killed run may have left this very directory; a test that
    // expects a new file would otherwise open an old one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lk(mu_);
      // The line is a view into the logger's buffer, so it is copied into a string of its own.
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it must be gone before the fixture is
    // destroyed, or the next logged line would write to dead memory.
    log::SetSinkForTesting(nullptr);
    fs::remove_all(dir_);
  }
  std::vector<std::string> Columns(db::Database& d, const std::string& table) {
    std::vector<std::string> cols;
    EXPECT_FALSE(d.Query("PRAGMA table_info(" + table + ")", {}, [&](const db::Row& r) {
      cols.push_back(r.Text(1));
      return true;
    }));
    return cols;
  }
  // Reduces the log to the step lines in the order they were written. Whatever the logger puts
  // before "Migration " is cut off, as are line ends, so a time stamp cannot upset a comparison
  // with ExpectedSteps.
  std::vector<std::string> StepLog() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      auto p = l.find("Migration ");
      if (p != std::string::npos) {
        std::string s = l.substr(p);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        out.push_back(s);
      }
    }
    return out;
  }
  // Called between two starts; without it StepLog would list the steps of both.
  void ClearLog() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

  fs::path dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The 1-based position of a named step.
int StepNumber(const std::string& name) {
  const auto& steps = MigrationSteps();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].name == name) return static_cast<int>(i + 1);
  }
  // A wrong name fails the test but does not stop it. The 0 returned matches no step, as positions
  // start at 1.
  ADD_FAILURE() << "no step " << name;
  return 0;
}

// Builds the whole log a start should write, one line per step in step order; `already` holds
// 1-based positions. ExpectedSteps({1}) says "already applied" for the first step and "applied
// successfully" for the others. Callers compare entire lists, so a step left out, logged twice or
// moved fails as well.
std::vector<std::string> ExpectedSteps(const std::vector<int>& already) {
  std::vector<std::string> out;
  const auto& steps = MigrationSteps();
  for (size_t i = 0; i < steps.size(); ++i) {
    bool a = std::find(already.begin(), already.end(), static_cast<int>(i + 1)) != already.end();
    out.push_back("Migration " + steps[i].name + (a ? ": already applied" : ": applied successfully"));
  }
  return out;
}

// The lists are compared in order, so a column that changes its place fails here just as a lost
// one does. A column added to the schema has to be added here at the same position.
TEST_F(SchemaTest, NewFileHasEveryColumnAndIndex) {
  auto opened = InitDBAt((dir_ / "app.db").string());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& d = **opened;
  // A start that succeeds also records its handle: GetDB returns the same database the caller got.
  EXPECT_EQ(GetDB(), *opened);

  using V = std::vector<std::string>;
  EXPECT_EQ(Columns(d, "threads"),
            (V{"id", "title", "type", "parent_id", "created_at", "updated_at", "metadata", "activity", "created_by"}));
  EXPECT_EQ(Columns(d, "messages"),
            (V{"id", "thread_id", "role", "content", "model", "created_at", "metadata", "content_kind"}));
  EXPECT_EQ(Columns(d, "tasks"),
            (V{"id",         "thread_id",   "title",      "description", "type",      "status",  "priority",
               "execute_at", "executed_at", "recurrence", "next_run",    "result",    "source",  "delegator_id",
               "created_at", "updated_at",  "context_id", "a2a_task_id", "artifacts", "history", "push_config"}));
  EXPECT_EQ(Columns(d, "memories"), (V{"id",           "content",         "summary",       "embedding",
                                       "thread_id",    "message_id",      "importance",    "category",
                                       "metadata",     "created_at",      "last_accessed", "access_count",
                                       "source",       "source_id",       "source_name",   "parent_id",
                                       "chunk_index",  "total_chunks",    "mcp_server_id", "mcp_server_name",
                                       "resource_uri", "content_checksum"}));
  EXPECT_EQ(Columns(d, "traces"),
            (V{"id", "parent_trace_id", "source", "name", "thread_id", "service_name", "start_time", "end_time",
               "duration_ms", "status", "root_span_id", "span_count", "error_count", "metadata", "created_at"}));
  EXPECT_EQ(Columns(d, "spans"), (V{"id",
                                    "trace_id",
                                    "parent_span_id",
                                    "name",
                                    "kind",
                                    "start_time",
                                    "end_time",
                                    "duration_ms",
                                    "status",
                                    "status_message",
                                    "category",
                                    "thread_id",
                                    "session_id",
                                    "agent_id",
                                    "attributes",
                                    "input_data",
                                    "output_data",
                                    "token_usage_input",
                                    "token_usage_output",
                                    "cost_usd",
                                    "cache_creation_tokens",
                                    "cache_read_tokens",
                                    "reasoning_tokens",
                                    "provider",
                                    "model",
                                    "created_at",
                                    "task_id"}));
  EXPECT_EQ(Columns(d, "events"), (V{"id", "trace_id", "span_id", "timestamp", "category", "type", "level", "thread_id",
                                     "session_id", "data", "metadata", "error", "created_at"}));
  EXPECT_EQ(Columns(d, "files"),
            (V{"id",          "thread_id",    "message_id",    "filename",   "mime_type",  "file_type", "size_bytes",
               "checksum",    "data",         "width",         "height",     "duration",   "metadata",  "source",
               "source_tool", "access_count", "last_accessed", "created_at", "expires_at", "created_by"}));
  EXPECT_EQ(Columns(d, "mcp_subscriptions"),
            (V{"id", "server", "events", "credential_id", "prompt", "created_at", "updated_at"}));

  // In LIKE an underscore matches any one character, so it is escaped to count only names that
  // begin with idx_ itself. The indexes SQLite makes for keys are named sqlite_autoindex_ and so
  // stay out.
  auto idx = d.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx\\_%' ESCAPE '\\'");
  ASSERT_TRUE(idx.ok());
  // An exact count, so an index added or dropped anywhere in the schema must change this number
  // too.
  EXPECT_EQ((*idx)->Int(0), 44);
  // Declared types that readers depend on.
  auto types =
      d.QueryAll("SELECT name, type FROM pragma_table_info('threads') WHERE name IN ('created_at','updated_at')");
  for (const auto& r : *types) EXPECT_EQ(r.Text(1), "DATETIME");
  // The sort direction is read from the stored CREATE INDEX text.
  auto desc = d.QueryRow("SELECT sql FROM sqlite_master WHERE name = 'idx_events_timestamp'");
  EXPECT_NE((*desc)->Text(0).find("timestamp DESC"), std::string::npos);

  // Even on a new file four steps find their work done. Position 9, for one, is threads_add_type:
  // the new table already has the column, while on the older file below the same step is applied.
  EXPECT_EQ(StepLog(), ExpectedSteps({1, 2, 9, 10}));
}

TEST_F(SchemaTest, SecondStartIsHarmless) {
  std::string path = (dir_ / "app.db").string();
  ASSERT_TRUE(InitDBAt(path).ok());
  {
    // The block lets go of this copy of the handle before the second start.
    auto d = GetDB();
    ASSERT_TRUE(d->Exec("INSERT INTO threads (id, title) VALUES ('t1', 'x')").ok());
  }
  ClearLog();
  auto again = InitDBAt(path);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // Steps that add a column find it there the second time. The steps not listed, such as the
  // back-fills, run again and report success again, so their statements must stay harmless when
  // repeated.
  EXPECT_EQ(StepLog(), ExpectedSteps({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, StepNumber("messages_add_content_kind"),
                                      StepNumber("threads_add_created_by"), StepNumber("files_add_created_by")}));
  EXPECT_EQ((*(*again)->QueryRow("SELECT COUNT(*) FROM threads"))->Int(0), 1);
  // Nine columns, as listed for a new file above: nothing was added twice.
  EXPECT_EQ(Columns(**again, "threads").size(), 9u);
}

// Each back-fill of threads.type reads only the threads it changes: its
// statement, as it stands, reads through an index that holds those threads
// alone. Threads written as "chat" after a start (as any writer that does
// not name the type) are filled in at the next one.
TEST_F(SchemaTest, BackfillsReadOnlyTheThreadsTheyChange) {
  const std::string path = (dir_ / "app.db").string();
  auto opened = InitDBAt(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // Maps each step to the type it fills in. The type is also the last part of the step's index
  // name, which the checks below put together: "task" gives idx_threads_unfilled_task.
  const std::map<std::string, std::string> backfills = {{"threads_backfill_type_scheduler", "scheduler"},
                                                        {"threads_backfill_type_task", "task"},
                                                        {"threads_backfill_type_reflection", "reflection"}};
  auto& d = **opened;
  for (const auto& [name, type] : backfills) {
    const auto& step = MigrationSteps()[static_cast<size_t>(StepNumber(name) - 1)];
    // EXPLAIN QUERY PLAN shows how SQLite would run the statement without running it, so no thread
    // is changed here. Field 3 of a plan row is its description, and a single row means there is
    // no second read or sort.
    auto plan = d.QueryAll("EXPLAIN QUERY PLAN " + step.sql);
    ASSERT_TRUE(plan.ok() && plan->size() == 1u) << step.sql;
    // A SCAN is wanted here, unlike in the chat reads below: the index holds only the threads
    // still to be filled, so walking all of it touches no others.
    EXPECT_EQ((*plan)[0].Text(3), "SCAN threads USING INDEX idx_threads_unfilled_" + type) << step.sql;
  }
  // No type is named, so all four rows take the default "chat". The first three ids match one
  // back-fill each; the last matches none and must keep its type.
  ASSERT_TRUE(d.Exec("INSERT INTO threads (id, title) VALUES ('scheduler_1', 'a'), ('task_k_2', 'b'), "
                     "('reflection_3', 'c'), ('chat-4', 'd')")
                  .ok());
  // Counts the threads the back-fills would still change, by putting each step's own WHERE clause
  // behind a COUNT, so the count follows the step if its condition changes. INDEXED BY makes
  // SQLite refuse the statement when that index cannot serve the condition, so a mismatch between
  // index and step fails here too.
  auto unfilled = [&](db::Database& on) {
    int n = 0;
    for (const auto& [name, type] : backfills) {
      const std::string& sql = MigrationSteps()[static_cast<size_t>(StepNumber(name) - 1)].sql;
      auto r = on.QueryRow("SELECT COUNT(*) FROM threads INDEXED BY idx_threads_unfilled_" + type +
                           sql.substr(sql.find(" WHERE ")));
      EXPECT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "" : r.error().message());
      if (r.ok() && r->has_value()) n += static_cast<int>((*r)->Int(0));
    }
    return n;
  };
  // One thread for each of the three back-fills; chat-4 is not counted.
  EXPECT_EQ(unfilled(d), 3);
  auto again = InitDBAt(path);
  ASSERT_TRUE(again.ok()) << again.error().message();
  std::map<std::string, std::string> types;
  auto rows = (*again)->QueryAll("SELECT id, type FROM threads");
  ASSERT_TRUE(rows.ok());
  for (const auto& r : *rows) types[r.Text(0)] = r.Text(1);
  EXPECT_EQ(
      types,
      (std::map<std::string, std::string>{
          {"scheduler_1", "scheduler"}, {"task_k_2", "task"}, {"reflection_3", "reflection"}, {"chat-4", "chat"}}));
  // Once filled, the threads no longer meet the conditions, so a further start finds nothing to
  // write.
  EXPECT_EQ(unfilled(**again), 0);
}

TEST_F(SchemaTest, OlderFileIsUpgradedInPlace) {
  std::string path = (dir_ / "old.db").string();
  {
    // Opened directly rather than through InitDBAt, so that no migration runs before the old
    // tables are in place.
    auto d = *db::Database::Open(path);
    // Old shapes of some of the tables, each short of columns that the later checks look for, with
    // rows stored before the upgrade. The thread ids try the edges of the back-fill patterns.
    // Tables not made here, such as tasks and events, are left to the start.
    for (const char* sql : {
             "CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
             "updated_at DATETIME DEFAULT CURRENT_TIMESTAMP, metadata TEXT DEFAULT '{}')",
             "CREATE TABLE memories (id TEXT PRIMARY KEY, content TEXT NOT NULL, embedding BLOB)",
             "CREATE TABLE spans (id TEXT PRIMARY KEY, trace_id TEXT NOT NULL, name TEXT NOT NULL, "
             "start_time TIMESTAMP NOT NULL)",
             "CREATE TABLE traces (id TEXT PRIMARY KEY, name TEXT NOT NULL, start_time TIMESTAMP NOT NULL)",
             "CREATE TABLE mcp_subscriptions (id TEXT PRIMARY KEY, server TEXT NOT NULL UNIQUE)",
             "CREATE TABLE messages (id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, role TEXT NOT NULL, "
             "content TEXT NOT NULL, model TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
             "metadata TEXT DEFAULT '{}')",
             "INSERT INTO messages (id, thread_id, role, content) VALUES ('m1', 'plain', 'user', '[1,2]')",
             "CREATE TABLE files (id TEXT PRIMARY KEY, thread_id TEXT, message_id TEXT, filename TEXT NOT NULL, "
             "mime_type TEXT NOT NULL, file_type TEXT NOT NULL, size_bytes INTEGER NOT NULL, checksum TEXT, "
             "data BLOB NOT NULL, width INTEGER, height INTEGER, duration INTEGER, metadata TEXT DEFAULT '{}', "
             "source TEXT DEFAULT 'unknown', source_tool TEXT, access_count INTEGER DEFAULT 0, "
             "last_accessed TIMESTAMP, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, expires_at TIMESTAMP)",
             "INSERT INTO files (id, filename, mime_type, file_type, size_bytes, data) "
             "VALUES ('f1', 'a.png', 'image/png', 'image', 1, x'00')",
             "INSERT INTO threads (id, title) VALUES ('scheduler_1', 'a'), ('task_abc', 'b'), "
             "('reflection_9', 'c'), ('plain', 'd'), ('taskX', 'e'), ('task', 'f')",
         }) {
      ASSERT_TRUE(d->Exec(sql).ok()) << sql;
    }
  }
  auto opened = InitDBAt(path);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& d = **opened;
  std::map<std::string, std::string> types;
  auto rows = d.QueryAll("SELECT id, type FROM threads");
  ASSERT_TRUE(rows.ok());
  for (const auto& r : *rows) types[r.Text(0)] = r.Text(1);
  // "task" stays "chat" because the pattern needs one more character after those four letters,
  // while "taskX" has it.
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"scheduler_1", "scheduler"},
                                                       {"task_abc", "task"},
                                                       {"reflection_9", "reflection"},
                                                       {"plain", "chat"},
                                                       {"taskX", "task"},  // "_" matches any character
                                                       {"task", "chat"}}));
  auto cols = Columns(d, "threads");
  EXPECT_NE(std::find(cols.begin(), cols.end(), "parent_id"), cols.end());
  // The threads of an older file read as owners' threads.
  auto guests = d.QueryRow("SELECT COUNT(*) FROM threads WHERE COALESCE(created_by, '') != 'owner'");
  ASSERT_TRUE(guests.ok());
  // COALESCE turns a NULL into '', which differs from 'owner' and would be counted, so zero means
  // that no row was left without a value.
  EXPECT_EQ((*guests)->Int(0), 0);
  // So do the files of an older file.
  auto guest_files = d.QueryRow("SELECT COUNT(*) FROM files WHERE COALESCE(created_by, '') != 'owner'");
  ASSERT_TRUE(guest_files.ok() && guest_files->has_value());
  EXPECT_EQ((*guest_files)->Int(0), 0);
  EXPECT_NE(std::find(cols.begin(), cols.end(), "activity"), cols.end());
  for (const char* c : {"source", "chunk_index", "resource_uri", "content_checksum"}) {
    auto m = Columns(d, "memories");
    EXPECT_NE(std::find(m.begin(), m.end(), c), m.end()) << c;
  }
  auto s = Columns(d, "spans");
  for (const char* c : {"task_id", "cache_read_tokens", "provider", "model"})
    EXPECT_NE(std::find(s.begin(), s.end(), c), s.end()) << c;
  auto t = Columns(d, "traces");
  for (const char* c : {"parent_trace_id", "source"}) EXPECT_NE(std::find(t.begin(), t.end(), c), t.end()) << c;
  auto m = Columns(d, "mcp_subscriptions");
  EXPECT_NE(std::find(m.begin(), m.end(), "credential_id"), m.end());
  // Stored messages gain a content kind left NULL: they read as before.
  auto kind = d.QueryRow("SELECT content, content_kind FROM messages WHERE id = 'm1'");
  ASSERT_TRUE(kind.ok() && kind->has_value()) << (kind.ok() ? "" : kind.error().message());
  EXPECT_EQ((*kind)->Text(0), "[1,2]");
  EXPECT_TRUE((*kind)->IsNull(1));
  // Indexes on the old tables whose columns are missing only warn.
  auto steps = StepLog();
  // Each step must log its line on an old file as well, whether or not it found work. This is an
  // ASSERT because steps[8] below would read past the end of a shorter list.
  ASSERT_EQ(steps.size(), MigrationSteps().size());
  EXPECT_EQ(steps[8], "Migration threads_add_type: applied successfully");
  // The older file gets the chat road's index too.
  auto idx = d.QueryRow("SELECT sql FROM sqlite_master WHERE name = 'idx_messages_thread_created'");
  ASSERT_TRUE(idx.ok() && idx->has_value());
  // The index leads with thread_id and goes on with created_at, so one thread's messages come out
  // already sorted by time; the plans in the next test depend on that order.
  EXPECT_NE((*idx)->Text(0).find("messages(thread_id, created_at)"), std::string::npos);
}

// The reads a chat makes look rows up by key: none scans a table that grows
// with the stored threads and messages.
TEST_F(SchemaTest, ChatRoadReadsUseIndexes) {
  auto opened = InitDBAt((dir_ / "app.db").string());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& d = **opened;
  const char* const reads[] = {
      "SELECT id, thread_id, role, content, model, created_at, metadata, content_kind FROM messages "
      "WHERE thread_id = ? ORDER BY created_at ASC",
      "SELECT id, role, content, model, created_at, metadata FROM messages WHERE thread_id = ? "
      "ORDER BY created_at ASC",
      "SELECT COALESCE(type, 'chat'), parent_id FROM threads WHERE id = ?",
      "SELECT metadata FROM threads WHERE id = ?",
      "UPDATE threads SET updated_at = ? WHERE id = ?",
      "UPDATE spans SET end_time = ? WHERE id = ?",
      "UPDATE traces SET span_count = ? WHERE id = ?",
  };
  for (const char* sql : reads) {
    SCOPED_TRACE(sql);
    // One value for each "?" in the text: the first read has one, the UPDATE of threads has two.
    // What the value is does not matter, as the statement is only planned.
    std::vector<db::Value> args(static_cast<size_t>(std::count(sql, sql + std::strlen(sql), '?')), db::V("x"));
    auto plan = d.QueryAll(std::string("EXPLAIN QUERY PLAN ") + sql, args);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    ASSERT_FALSE(plan->empty());
    // A plan row that begins with SCAN walks a whole table or index, and TEMP B-TREE means the
    // rows are sorted after being read. Either would make a chat slower as the stored data grows,
    // so neither may appear in any row of the plan.
    for (const auto& r : *plan) {
      std::string detail = r.Text(3);
      EXPECT_EQ(detail.rfind("SCAN", 0), std::string::npos) << detail;
      EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
    }
  }
  // The system prompt's reflection memories: the newest five, read in order
  // from an index that holds reflection memories only, whatever else is
  // stored. A file from before that index gets it at the next start.
  ASSERT_TRUE(d.Exec("DROP INDEX idx_memories_reflection_created").ok());
  auto reopened = InitDBAt((dir_ / "app.db").string());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  auto& m = **reopened;
  // Every fiftieth memory belongs to a reflection thread: 0, 50, 100, 150, 200 and 250, six in
  // all. The times run from "100000" to "100299", all of one length, so their order as text is
  // their order as numbers. The limit of five then leaves out the oldest, memory 0.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(m.Exec("INSERT INTO memories (id, content, thread_id, category, created_at) VALUES (?, ?, ?, 'c', ?)",
                       {db::V("m" + std::to_string(i)), db::V("memory " + std::to_string(i)),
                        db::V(i % 50 == 0 ? "Reflection_" + std::to_string(i) : "thread-" + std::to_string(i)),
                        db::V(std::to_string(100000 + i))})
                    .ok());
  }
  const std::string reflection =
      "SELECT content, category FROM memories WHERE thread_id LIKE 'reflection_%' ORDER BY created_at DESC LIMIT 5";
  // One plan row means no sort step: the index already gives the memories newest first, and the
  // read can stop after five.
  auto plan = m.QueryAll("EXPLAIN QUERY PLAN " + reflection);
  ASSERT_TRUE(plan.ok() && plan->size() == 1u);
  EXPECT_NE((*plan)[0].Text(3).find("USING INDEX idx_memories_reflection_created"), std::string::npos)
      << (*plan)[0].Text(3);
  auto rows = m.QueryAll(reflection);
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.Text(0));
  // LIKE ignores case: "Reflection_…" threads count.
  EXPECT_EQ(got, (std::vector<std::string>{"memory 250", "memory 200", "memory 150", "memory 100", "memory 50"}));
}

// The per-minute usage rollup must always equal the sums over spans that
// the usage and activity views would compute from spans directly: after
// inserts, the tracer's insert-then-finish updates, re-keying updates and
// deletes, and after filling an older file that had spans before the table.
class UsageRollupTest : public SchemaTest {
 protected:
  // Direct sums over spans, one line per group, in the rollup's terms.
  static constexpr const char* kFromSpans =
      "SELECT substr(start_time, 1, 16), 'u', DATE(start_time), thread_id, task_id, COUNT(*), "
      "SUM(token_usage_input), COALESCE(SUM(token_usage_output), 0), "
      "COALESCE(SUM(token_usage_input + token_usage_output), 0), COALESCE(SUM(cache_creation_tokens), 0), "
      "COALESCE(SUM(cache_read_tokens), 0), COALESCE(SUM(reasoning_tokens), 0) FROM spans "
      "WHERE kind = 'llm' AND token_usage_input IS NOT NULL GROUP BY 1, 3, 4, 5 "
      "UNION ALL SELECT substr(start_time, 1, 16), kind, NULL, NULL, NULL, COUNT(*), 0, "
      "COALESCE(SUM(CASE WHEN kind = 'llm' THEN token_usage_output END), 0), 0, 0, 0, 0 FROM spans "
      "WHERE kind = 'tool' OR (kind = 'llm' AND token_usage_input IS NULL AND token_usage_output IS NOT NULL) "
      "GROUP BY 1, 2 ORDER BY 1, 2, 3, 4, 5";
  // Puts the rollup into the same twelve columns and order as kFromSpans. Rows with has_input
  // become 'u', the others keep their kind, and an empty day becomes NULL. has_thread and has_task
  // tell a span without an id from one whose id is the empty string; without them the two groups
  // would look alike here. Rows are not filtered by calls, so a row left behind with a count of
  // zero shows up as a difference.
  static constexpr const char* kFromRollup =
      "SELECT minute, CASE WHEN has_input THEN 'u' ELSE kind END, NULLIF(day, ''), "
      "CASE WHEN has_thread THEN thread_id END, CASE WHEN has_task THEN task_id END, calls, input, output, total, "
      "cache_creation, cache_read, reasoning FROM span_usage_minutes ORDER BY 1, 2, 3, 4, 5";
  // Turns each row into one string with "|" after each cell. NULL is spelled out, so it differs
  // from empty text: the cells NULL and '' give "NULL||". A failed query fails the test, so two
  // empty lists cannot pass for agreement unnoticed.
  static std::vector<std::string> Lines(db::Database& d, const char* sql) {
    std::vector<std::string> out;
    EXPECT_FALSE(d.Query(sql, {}, [&](const db::Row& r) {
      std::string line;
      for (size_t i = 0; i < r.size(); ++i) line += (r.IsNull(i) ? std::string("NULL") : r.Text(i)) + "|";
      out.push_back(line);
      return true;
    })) << sql;
    return out;
  }
  // Both queries sort by their first five columns, so the lists can be compared line by line; a
  // group that is absent, extra or different fails. `when` names the write that came before.
  static void ExpectSame(db::Database& d, const std::string& when) {
    EXPECT_EQ(Lines(d, kFromRollup), Lines(d, kFromSpans)) << when;
  }
  // A failing ASSERT leaves only this function: the test is marked as failed but goes on with its
  // next line.
  static void Run(db::Database& d, const std::string& sql) {
    auto r = d.Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
};

TEST_F(UsageRollupTest, FollowsEveryWriteOfSpans) {
  auto opened = InitDBAt((dir_ / "app.db").string());
  ASSERT_TRUE(opened.ok());
  auto& d = **opened;
  // The spans below cover each way of being counted. With input tokens an llm span goes into a 'u'
  // group by minute, day, thread and task. Span 'e' has output only and goes into an 'llm' row by
  // minute alone, and 'f' into a 'tool' row whose output stays 0. 'g' is of another kind and 'i'
  // has no tokens yet, so neither is counted.
  const char* const kCols =
      "INSERT INTO spans (id, trace_id, name, kind, start_time, thread_id, task_id, token_usage_input, "
      "token_usage_output, cache_creation_tokens, cache_read_tokens, reasoning_tokens) VALUES ";
  // Two minutes, two days by the UTC date (an offset moves one), NULL and
  // empty thread and task ids, a call without output, one with output only,
  // tool and other kinds, a start time SQLite cannot read.
  Run(d, std::string(kCols) +
             "('a', 't', 'n', 'llm', '2026-03-01 10:00:05.5+00:00', 'th1', 'k1', 10, 1, 2, 3, 4),"
             "('b', 't', 'n', 'llm', '2026-03-01 10:00:59+00:00', 'th1', 'k1', 20, 2, 0, 0, 0),"
             "('c', 't', 'n', 'llm', '2026-03-01 10:01:00+00:00', NULL, '', 30, NULL, 0, 0, 0),"
             "('d', 't', 'n', 'llm', '2026-03-01 00:30:00+02:00', '', NULL, 40, 4, 0, 0, 0),"
             "('e', 't', 'n', 'llm', '2026-03-01 10:00:30+00:00', 'th2', 'k2', NULL, 7, 0, 0, 0),"
             "('f', 't', 'n', 'tool', '2026-03-01 10:00:31+00:00', 'th1', 'k1', 5, 5, 0, 0, 0),"
             "('g', 't', 'n', 'internal', '2026-03-01 10:00:32+00:00', 'th1', 'k1', 9, 9, 0, 0, 0),"
             "('h', 't', 'n', 'llm', 'yesterday at noon', 'th3', 'k3', 1, 1, 0, 0, 0),"
             "('i', 't', 'n', 'llm', '2026-03-01 10:02:00+00:00', 'th1', 'k1', NULL, NULL, 0, 0, 0)");
  // 'a' and 'b' share the minute "2026-03-01 10:00", thread and task, so they make one row: 2
  // calls, input 30, output 3, total 33. 'c' adds input 30 but a total of 0, as 30 plus NULL is
  // NULL. 'd' keeps the minute "2026-03-01 00:30" as written, while its day is 2026-02-28, because
  // 00:30 at +02:00 is 22:30 UTC the day before. 'h' gets a NULL day, and its minute is just the
  // first 16 characters, "yesterday at noo".
  ExpectSame(d, "after inserts");
  // The tracer's way: started without usage, finished with it.
  Run(d, "UPDATE spans SET token_usage_input = 50, token_usage_output = 5, reasoning_tokens = 1 WHERE id = 'i'");
  // 'i' had no share in the rollup before this update, so there is nothing to take away and only
  // the new values to add.
  ExpectSame(d, "after finishing a call");
  // 'a' leaves its row, where 'b' remains with 1 call and input 20, and starts a new one under th9
  // and k9. 'f' is a tool span, whose row has no thread or task, so its row must not change.
  Run(d, "UPDATE spans SET thread_id = 'th9', task_id = 'k9' WHERE id IN ('a', 'f')");
  ExpectSame(d, "after moving to another thread and task");
  // 'b' was the last span in its group. The sums over spans no longer have that group, so the
  // rollup must delete the row instead of keeping it with zero calls.
  Run(d, "UPDATE spans SET start_time = '2026-03-02 23:59:59.999+00:00' WHERE id = 'b'");
  ExpectSame(d, "after moving to another minute");
  // These three changes move a span between the two sorts of row. 'c' goes from a 'u' row to a
  // 'tool' row, 'g' is counted for the first time, now with input 9, and 'd' falls back to an
  // 'llm' row holding only its output of 4.
  Run(d, "UPDATE spans SET kind = 'tool' WHERE id = 'c'");
  Run(d, "UPDATE spans SET kind = 'llm' WHERE id = 'g'");
  Run(d, "UPDATE spans SET token_usage_input = NULL WHERE id = 'd'");
  ExpectSame(d, "after changing kinds and dropping usage");
  // Touches every span but no column the rollup is built from, so its numbers must stay as they
  // are.
  Run(d, "UPDATE spans SET status = 'ok', end_time = start_time");
  ExpectSame(d, "after an update of other columns");
  // Each of the three is the only span left in its row, so three rows must go: one 'u', one 'llm'
  // and one 'tool'.
  Run(d, "DELETE FROM spans WHERE id IN ('a', 'e', 'f')");
  ExpectSame(d, "after deletes");
  Run(d, "DELETE FROM spans");
  // Counted in the table itself: with no spans left there may be no rows at all.
  EXPECT_EQ((*d.QueryRow("SELECT COUNT(*) FROM span_usage_minutes"))->Int(0), 0);
}

TEST_F(UsageRollupTest, OlderFileIsFilledOnceAndKeptAfterwards) {
  std::string path = (dir_ / "app.db").string();
  ASSERT_TRUE(InitDBAt(path).ok());
  {
    // As a file of an earlier version: spans, but no rollup yet.
    auto d = GetDB();
    // The triggers go before the table. Left in place, they would still fire on writes of spans
    // and fail for want of the table they write to.
    Run(*d, "DROP TRIGGER span_usage_minutes_insert");
    Run(*d, "DROP TRIGGER span_usage_minutes_delete");
    Run(*d, "DROP TRIGGER span_usage_minutes_update_old");
    Run(*d, "DROP TRIGGER span_usage_minutes_update_new");
    Run(*d, "DROP TABLE span_usage_minutes");
    // Nothing counts these two spans as they are stored, so only the filling at the next start can
    // bring them into the rollup.
    Run(*d,
        "INSERT INTO spans (id, trace_id, name, kind, start_time, thread_id, token_usage_input, token_usage_output) "
        "VALUES ('a', 't', 'n', 'llm', '2026-03-01 10:00:05+00:00', 'th1', 10, 1), "
        "('b', 't', 'n', 'tool', '2026-03-01 10:00:06+00:00', 'th1', 0, 0)");
  }
  // The first start logged its steps as well; after this, the observability_indexes line found
  // below can only come from the second.
  ClearLog();
  auto again = InitDBAt(path);
  ASSERT_TRUE(again.ok());
  auto log = StepLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "Migration observability_indexes: applied successfully"), log.end());
  ExpectSame(**again, "after filling");
  // A start cut short between filling and the last trigger refills rather
  // than adding twice; a complete file is not refilled.
  Run(**again, "DROP TRIGGER span_usage_minutes_update_new");
  // The file now has a filled table but lacks one trigger. Filling on top of the old rows would
  // give span 'a' 2 calls and input 20 instead of 1 and 10.
  ASSERT_TRUE(InitDBAt(path).ok());
  ExpectSame(*GetDB(), "after a start cut short");
  ASSERT_TRUE(InitDBAt(path).ok());
  ExpectSame(*GetDB(), "after another start");
  // Changes output from 1 to 3, which reaches the rollup only if the dropped trigger was made
  // again: taking away the old values and adding the new ones are the work of two separate
  // triggers.
  Run(*GetDB(), "UPDATE spans SET token_usage_output = 3 WHERE id = 'a'");
  ExpectSame(*GetDB(), "after an update on the upgraded file");
}

// Span and event indexes that no query reads are neither made nor kept in
// a file that an earlier version made with them; the indexes the queries
// read stay.
TEST_F(SchemaTest, UnreadSpanAndEventIndexesAreDropped) {
  // Index names paired with the table and column they stand on, in the form a CREATE INDEX
  // statement takes after ON.
  const std::vector<std::pair<std::string, std::string>> unread = {
      {"idx_spans_parent", "spans(parent_span_id)"}, {"idx_spans_thread", "spans(thread_id)"},
      {"idx_spans_status", "spans(status)"},         {"idx_spans_task", "spans(task_id)"},
      {"idx_events_thread", "events(thread_id)"},    {"idx_events_type", "events(type)"}};
  std::string path = (dir_ / "app.db").string();
  auto present = [](db::Database& d, const std::string& name) {
    auto r = d.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", {db::V(name)});
    return r.ok() && r->has_value() && (**r).Int(0) == 1;
  };
  {
    auto opened = InitDBAt(path);
    ASSERT_TRUE(opened.ok());
    for (const auto& [name, on] : unread) {
      // A new file must not have the index in the first place. This check also makes sure that the
      // CREATE INDEX below is what brings it in.
      EXPECT_FALSE(present(**opened, name)) << name;
      // As a file of an earlier version.
      ASSERT_TRUE((*opened)->Exec("CREATE INDEX " + name + " ON " + on).ok()) << name;
    }
  }
  // The file now holds all six indexes, so their absence after this start shows that they were
  // dropped and not merely left unmade.
  auto again = InitDBAt(path);
  ASSERT_TRUE(again.ok());
  for (const auto& [name, on] : unread) EXPECT_FALSE(present(**again, name)) << name;
  for (const char* kept : {"idx_spans_trace", "idx_spans_kind", "idx_spans_start_time", "idx_events_trace",
                           "idx_events_span", "idx_events_timestamp", "idx_events_category", "idx_events_level"}) {
    EXPECT_TRUE(present(**again, kept)) << kept;
  }
}

TEST_F(SchemaTest, ConstraintsHoldAndForeignKeysDoNot) {
  auto opened = InitDBAt((dir_ / "app.db").string());
  ASSERT_TRUE(opened.ok());
  auto& d = **opened;
  // Priority 11 is refused here and 10 accepted two lines on, which pins the upper bound. The same
  // pair of checks is made for the type, with 'daily' refused and 'recurring' accepted.
  EXPECT_FALSE(d.Exec("INSERT INTO tasks (id, title, priority) VALUES ('a', 't', 11)").ok());
  EXPECT_FALSE(d.Exec("INSERT INTO tasks (id, title, type) VALUES ('b', 't', 'daily')").ok());
  EXPECT_TRUE(d.Exec("INSERT INTO tasks (id, title, priority, type) VALUES ('c', 't', 10, 'recurring')").ok());
  // No enforcement: a message may name a missing thread, and deleting a
  // thread leaves its messages.
  ASSERT_TRUE(d.Exec("INSERT INTO threads (id) VALUES ('t')").ok());
  ASSERT_TRUE(d.Exec("INSERT INTO messages (id, thread_id, role, content) VALUES ('m1', 't', 'user', 'hi')").ok());
  ASSERT_TRUE(d.Exec("INSERT INTO messages (id, thread_id, role, content) VALUES ('m2', 'nope', 'user', 'x')").ok());
  ASSERT_TRUE(d.Exec("DELETE FROM threads WHERE id = 't'").ok());
  // Both remain: 'm1', whose thread was deleted, and 'm2', whose thread never existed. SQLite
  // enforces foreign keys only on a connection that has switched them on.
  EXPECT_EQ((*d.QueryRow("SELECT COUNT(*) FROM messages"))->Int(0), 2);
  // RETURNING gives back the row as stored, so the defaults are seen without a second query. The
  // "chat" default is what the back-fills later replace.
  auto def = d.QueryRow("INSERT INTO threads (id) VALUES ('d') RETURNING type, metadata");
  ASSERT_TRUE(def.ok() && def->has_value());
  EXPECT_EQ((*def)->Text(0), "chat");
  EXPECT_EQ((*def)->Text(1), "{}");
}

TEST_F(SchemaTest, DataDirIsCreatedAndStartEventsPublished) {
  // Neither of the two directories exists yet, so the start has to create the whole path and not
  // just its last part.
  fs::path data = dir_ / "nested" / "data";
  // Held in an optional so that the variable can be given back in the middle of the test and not
  // only at its end.
  std::optional<test_support::ScopedEnv> data_dir(std::in_place, "DATA_DIR", data.string());
  EXPECT_EQ(DatabasePath(), (data / "app.db").string());
  // Subscribed before the start, so that the events the start publishes reach this queue.
  auto sub = *events::GetEventBus().Subscribe({{"DATABASE"}, {}, {}, "", ""});
  auto opened = InitDB();
  // Given back before the first ASSERT, which may leave the test early. The check for "./app.db"
  // below also needs it, as that is the path used when DATA_DIR is not set.
  data_dir.reset();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(fs::exists(data / "app.db"));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(DatabasePath(), "./app.db");

  std::vector<std::string> seen;
  events::EventPtr ev;
  // The deadline is the present moment, so the loop takes what is already queued and ends at the
  // first call that yields no event, without waiting.
  while (sub->Next(Clock::now(), &ev) == events::Subscriber::Wait::kEvent) {
    // Joins type and table in one string. The connection event names no table, so its string ends
    // with the colon.
    seen.push_back(ev->type + ":" + json::GetString(ev->data.get(), "table"));
  }
  (void)events::GetEventBus().Unsubscribe(sub->id());
  // One event for the connection, then nine for the tables from threads to mcp_subscriptions. This
  // is an ASSERT because the last index read below is 9.
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[0], "db_connection:");
  EXPECT_EQ(seen[1], "db_schema:threads");
  EXPECT_EQ(seen[9], "db_schema:mcp_subscriptions");
}

TEST_F(SchemaTest, UnopenableFileIsAnError) {
  // InitDBAt does not create the directories of its path, unlike InitDB with DATA_DIR.
  auto r = InitDBAt((dir_ / "missing" / "dir" / "app.db").string());
  ASSERT_FALSE(r.ok());
  const std::string& m = r.error().message();
  // The failure may show at the open or only at the first table made, so either message will do.
  // rfind with position 0 asks whether the text begins with the prefix.
  EXPECT_TRUE(m.rfind("Failed to open database:", 0) == 0 || m.rfind("Failed to create threads table:", 0) == 0) << m;
}

// The whole file is checked only where there is a reason to look: a start
// after the last server lost its log or found its file replaced (the mark
// beside the file). A file that then fails SQLite's quick check (an index
// page overwritten, as a torn write or another program would leave it) is
// not served: the open fails with a message that names the file, what
// SQLite found and what to do, and no handle is recorded. Without the mark
// the start reads no more of the file than the schema (the overwritten
// page is not met).
TEST_F(SchemaTest, DamagedFileIsRefusedWhenTheLastServerLostIt) {
  const std::string path = (dir_ / "app.db").string();
  int64_t root = 0, page_size = 0;
  {
    auto opened = InitDBAt(path);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& d = **opened;
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(d.Exec("INSERT INTO threads (id, title) VALUES (?, ?)",
                         {db::V("t" + std::to_string(i)), db::V(std::string(100, 'x'))})
                      .ok());
    }
    // Any index on threads will do. Its root page number and the page size give the place in the
    // file to overwrite.
    auto r = d.QueryRow("SELECT rootpage FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'threads' LIMIT 1");
    ASSERT_TRUE(r.ok() && r->has_value());
    root = (**r).Int(0);
    auto ps = d.QueryRow("PRAGMA page_size");
    ASSERT_TRUE(ps.ok() && ps->has_value());
    page_size = (**ps).Int(0);
    d.Close();  // the log is copied into the file and removed
    // Clears the recorded handle, which is closed by now, so that the nullptr check at the end
    // speaks of the refused start and not of this one.
    SetDB(nullptr);
  }
  // Page 1 holds the file header and the schema. Overwriting that would stop any start, not just
  // one that checks the whole file.
  ASSERT_GT(root, 1);
  // Pages still in a log would be read in place of those in the file and hide the overwritten one.
  ASSERT_FALSE(fs::exists(path + "-wal"));
  {
    // Opened for reading and writing: with std::ios::out alone the file would be emptied first.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Pages count from 1, so with 4096-byte pages root page 5 begins at (5 - 1) * 4096 = 16384.
    f.seekp((root - 1) * page_size);
    const std::string zeros(static_cast<size_t>(page_size), '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(f.good());
  }
  {
    auto unchecked = InitDBAt(path);
    ASSERT_TRUE(unchecked.ok()) << unchecked.error().message();
    (*unchecked)->Close();
    SetDB(nullptr);
  }
  {
    // The inner block closes the stream, so the mark is on disk before the next start looks for
    // it.
    std::ofstream mark(path + ".log-lost");
    mark << "The write-ahead log was deleted or replaced while the server had the file open.\n";
  }
  auto r = InitDBAt(path);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fs::exists(path + ".log-lost"));
  // The first mark is replaced by one that asks for a check, so the reason to look is not lost
  // when the file is refused.
  EXPECT_TRUE(fs::exists(path + ".check-wanted")) << "the next start checks again";
  const std::string& m = r.error().message();
  // The path follows the colon without a space, and the message must begin exactly so.
  EXPECT_EQ(m.rfind("Failed to open database:" + path + " is damaged", 0), 0u) << m;
  EXPECT_NE(m.find("quick check"), std::string::npos) << m;
  EXPECT_NE(m.find("restore it from a backup"), std::string::npos) << m;
  EXPECT_EQ(GetDB(), nullptr);
}

// A stop during the check of the whole file (its context done) ends the
// check: the file is closed unserved, no handle is recorded, the error's
// cause is the context's, the log says the check was stopped and runs
// again, and the mark stays, as a check cut short is not one that passed.
// The next start checks the file again, and only that check removes the
// mark.
TEST_F(SchemaTest, AStoppedWholeFileCheckLeavesItsMarkForTheNextStart) {
  const std::string path = (dir_ / "app.db").string();
  {
    auto opened = InitDBAt(path);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE((*opened)->Exec("INSERT INTO threads (id, title) VALUES (?, 'x')", {db::V(std::to_string(i))}).ok());
    }
    (*opened)->Close();
    SetDB(nullptr);
  }
  const std::string mark = path + ".check-wanted";
  // The stream is a temporary that closes at the end of this statement, so the mark is written
  // before the start. This mark alone is enough to bring on the check.
  std::ofstream(mark) << "checked whole at the next start\n";
  auto [stopping, stop] = Context::WithCancel(Context::Background());
  // Cancelled before the start begins, so the outcome does not depend on how fast the check runs.
  stop();
  ClearLog();
  auto stopped = InitDBAt(path, stopping);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(ErrCanceled())) << stopped.error().message();
  // The file is whole, and a check cut short says nothing about it, so the message must not speak
  // of damage.
  EXPECT_EQ(stopped.error().message().find("is damaged"), std::string::npos) << stopped.error().message();
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_EQ(GetDB(), nullptr);
  // Looks for the text in any captured line. It takes mu_ itself, so it must not be called with
  // the lock held.
  auto logged = [&](const std::string& text) {
    std::lock_guard lk(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  EXPECT_TRUE(logged("the check of " + path + " was stopped"));
  EXPECT_TRUE(logged("it runs again at the next start"));
  // This line reports a finished check; after a stop it would tell the reader of the log that the
  // file had passed.
  EXPECT_FALSE(logged("checked whole in"));

  // Leaves only the next start's lines, so the two texts looked for below cannot come from the
  // stopped one.
  ClearLog();
  auto checked = InitDBAt(path);
  ASSERT_TRUE(checked.ok()) << checked.error().message();
  EXPECT_TRUE(logged("🔍 Database: checking " + path + " whole"));
  EXPECT_TRUE(logged(path + " checked whole in"));
  // The check ran to its end and passed, so the mark has done its work and later starts need not
  // read the whole file.
  EXPECT_FALSE(fs::exists(mark));
  auto rows = (*checked)->QueryRow("SELECT count(*) FROM threads");
  ASSERT_TRUE(rows.ok() && rows->has_value());
  // The stopped start left the stored rows untouched.
  EXPECT_EQ((**rows).Int(0), 50);
  (*checked)->Close();
  // Leaves no closed database recorded for tests that run later in the same process.
  SetDB(nullptr);
}

}  // namespace
}  // namespace tolvex::migrations
