#include "platform/db_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_output.h"
#include "platform/db.h"
#include "support/temp_dir.h"

namespace tolvex::db {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

int64_t Int(Database& db, const std::string& sql) {
  auto row = db.QueryRow(sql);
  EXPECT_TRUE(row.ok() && row->has_value()) << sql;
  return row.ok() && row->has_value() ? (*row)->Int(0) : -1;
}

std::string Text(Database& db, const std::string& sql) {
  auto row = db.QueryRow(sql);
  EXPECT_TRUE(row.ok() && row->has_value()) << sql;
  return row.ok() && row->has_value() ? (*row)->Text(0) : "";
}

// Writes through every path of the log: small commits with and without a
// flush, a commit of many pages, and a transaction larger than the page
// cache, whose spilled pages are written to the log, changed again and
// rewritten in place before the commit recomputes the frames' checksums.
// Returns the rows written.
int64_t WriteEveryKind(Database& db) {
  EXPECT_TRUE(db.Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)").ok());
  EXPECT_TRUE(db.Exec("INSERT INTO t VALUES (1, 'first')").ok());
  for (int i = 2; i < 50; ++i) db.ExecAsync("INSERT INTO t VALUES (?, 'async')", {V(i)});
  EXPECT_FALSE(db.Flush());
  EXPECT_TRUE(db.Exec("INSERT INTO t VALUES (50, ?)", {Value(Blob{std::string(3 << 20, 'b')})}).ok());
  EXPECT_TRUE(db.Exec("PRAGMA cache_size=20").ok());
  auto err = db.Transaction([](Tx& tx) -> Error {
    const std::string kb(1000, 'k');
    for (int i = 100; i < 1100; ++i) {
      if (auto r = tx.Exec("INSERT INTO t VALUES (?, ?)", {V(i), Value(Blob{kb})}); !r.ok()) return r.error();
    }
    // Pages spilled above are changed again.
    if (auto r = tx.Exec("UPDATE t SET v = 'changed' WHERE id % 7 = 0 AND id >= 100"); !r.ok()) return r.error();
    return Error();
  });
  EXPECT_FALSE(err) << err.message();
  std::vector<std::vector<Value>> rows;
  for (int i = 2000; i < 2500; ++i) rows.push_back({V(i), Value(Blob{std::string(900, 'a')})});
  db.ExecManyAsync("INSERT INTO t VALUES (?, ?)", std::move(rows));
  EXPECT_FALSE(db.Flush());
  return 1 + 48 + 1 + 1000 + 500;
}

void ExpectWritten(Database& db, int64_t rows) {
  EXPECT_EQ(Text(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Int(db, "SELECT count(*) FROM t"), rows);
  EXPECT_EQ(Int(db, "SELECT count(*) FROM t WHERE v = 'changed'"), 143);
  EXPECT_EQ(Int(db, "SELECT length(v) FROM t WHERE id = 50"), 3 << 20);
  EXPECT_EQ(Int(db, "SELECT sum(length(v)) FROM t WHERE id BETWEEN 2000 AND 2499"), 500 * 900);
}

TEST(DatabaseLog, CommitsReachTheLogInOneWriteAndReadBackWhole) {
  ASSERT_NE(vfs::Name(), nullptr);
  TempDir dir;
  const std::string path = dir.File("app.db");
  int64_t rows = 0;
  {
    auto db = Database::Open(path);
    ASSERT_TRUE(db.ok()) << db.error().message();
    rows = WriteEveryKind(**db);
    ExpectWritten(**db, rows);  // through the read connections, before any close

    // A commit of 1,000 pages: 2,000 writes by SQLite, some 35 to the file.
    const auto before = vfs::counters();
    ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (3000, ?)", {Value(Blob{std::string(4000 * 1024, 'c')})}).ok());
    const auto after = vfs::counters();
    EXPECT_GE(after.log_writes - before.log_writes, 2000u);
    EXPECT_LE(after.log_file_writes - before.log_file_writes, 50u);
    ASSERT_TRUE((*db)->Exec("DELETE FROM t WHERE id = 3000").ok());
  }
  auto db = Database::Open(path);
  ASSERT_TRUE(db.ok());
  ExpectWritten(**db, rows);
}

// A process killed without closing the database leaves every commit it
// reported done in the file, the ones made without a flush included.
TEST(DatabaseLog, CommitsSurviveTheProcessEndingWithoutAClose) {
  TempDir dir;
  const std::string path = dir.File("app.db");
  auto [out, status] = tolvex::testing::ChildOutput([&](int) {
    auto db = Database::Open(path);
    if (!db.ok()) _exit(2);
    WriteEveryKind(**db);
    // Queued without waiting, then committed at once for the read.
    (*db)->ExecAsync("INSERT INTO t VALUES (9000, 'last')");
    if (Int(**db, "SELECT count(*) FROM t WHERE id = 9000") != 1) _exit(3);
    _exit(::testing::Test::HasFailure() ? 4 : 0);
  });
  ASSERT_EQ(status, 0);
  auto db = Database::Open(path);
  ASSERT_TRUE(db.ok());
  ExpectWritten(**db, 1 + 48 + 1 + 1000 + 500 + 1);
}

sqlite3* OpenRaw(const std::string& path, const char* vfs_name) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs_name), SQLITE_OK);
  return db;
}

void RunSql(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
}

// A checkpoint that a reader's snapshot holds back copies part of the log
// and SQLite leaves those pages unflushed until a later checkpoint copies
// the rest, which then flushes them all at once. FlushDatabase flushes
// them, in steps when the thread asked for steps, and only once.
TEST(DatabaseLog, PagesOfAPartialCheckpointAreFlushedInSteps) {
  TempDir dir;
  const std::string path = dir.File("app.db");
  sqlite3* writer = OpenRaw(path, vfs::Name());
  RunSql(writer, "PRAGMA journal_mode=WAL");
  RunSql(writer, "PRAGMA wal_autocheckpoint=0");
  RunSql(writer, "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)");
  auto insert = [&](int from, int to) {
    for (int i = from; i < to; ++i) RunSql(writer, "INSERT INTO t VALUES (" + std::to_string(i) + ", zeroblob(4000))");
  };
  insert(0, 200);
  // A reader's snapshot from here on holds the later commits' frames back.
  sqlite3* reader = OpenRaw(path, nullptr);
  RunSql(reader, "BEGIN");
  RunSql(reader, "SELECT count(*) FROM t");
  insert(200, 300);

  sqlite3* checkpointer = OpenRaw(path, vfs::Name());
  RunSql(checkpointer, "SELECT count(*) FROM t");  // opens the log
  int log = 0, copied = 0;
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(checkpointer, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied), SQLITE_OK);
  ASSERT_GT(copied, 0);
  ASSERT_LT(copied, log);

  vfs::SetFlushPause(std::chrono::microseconds(100));
  const auto before = vfs::counters();
  EXPECT_TRUE(vfs::FlushDatabase(checkpointer));
  const auto flushed = vfs::counters();
  // About 200 pages of 4 KiB, in steps of 256 KiB.
  EXPECT_GE(flushed.flush_steps - before.flush_steps, 3u);
  EXPECT_TRUE(vfs::FlushDatabase(checkpointer));  // nothing left
  EXPECT_EQ(vfs::counters().flush_steps, flushed.flush_steps);
  vfs::SetFlushPause(std::chrono::microseconds(0));
  EXPECT_FALSE(vfs::FlushDatabase(reader));  // not opened through the layer

  RunSql(reader, "COMMIT");
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(checkpointer, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied), SQLITE_OK);
  EXPECT_EQ(copied, log);
  for (sqlite3* db : {checkpointer, reader, writer}) sqlite3_close(db);
  auto db = Database::Open(path);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(Text(**db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Int(**db, "SELECT count(*) FROM t"), 300);
}

}  // namespace
}  // namespace tolvex::db
