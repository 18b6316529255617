#include "platform/db.h"
#include "platform/context.h"
#include "platform/db_testing.h"
#include "platform/db_vfs.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <future>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/db_dropped.h"
#include "platform/db_refusal.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tolvex::db {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;
using test_support::WaitFor;

std::shared_ptr<Database> MustOpen(const std::string& path) {
  auto db = Database::Open(path);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? *db : nullptr;
}

// app.db in `dir`, holding an empty table t (x); null on failure.
std::shared_ptr<Database> OpenWithTableT(TempDir& dir) {
  auto db = MustOpen(dir.File("app.db"));
  if (!db) return nullptr;
  auto made = db->Exec("CREATE TABLE t (x)");
  EXPECT_TRUE(made.ok()) << made.error().message();
  return made.ok() ? db : nullptr;
}

TEST(Database, RoundTripsEveryValueKind) {
  auto db = MustOpen(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (n, i INTEGER, r REAL, s TEXT, b BLOB)").ok());
  std::string binary("a\0b\xff", 4);
  auto ins = db->Exec("INSERT INTO t (n, i, r, s, b) VALUES (?, ?, ?, ?, ?)",
                      {V(nullptr), V(int64_t{-9007199254740993}), V(2.5), V("héllo"), Blob{binary}});
  ASSERT_TRUE(ins.ok()) << ins.error().message();
  EXPECT_EQ(ins->rows_affected, 1);
  EXPECT_EQ(ins->last_insert_id, 1);

  auto row = db->QueryRow("SELECT n, i, r, s, b FROM t");
  ASSERT_TRUE(row.ok()) << row.error().message();
  ASSERT_TRUE(row->has_value());
  const Row& r = **row;
  ASSERT_EQ(r.size(), 5u);
  EXPECT_TRUE(r.IsNull(0));
  EXPECT_EQ(r.OptText(0), std::nullopt);
  EXPECT_EQ(r.OptInt(0), std::nullopt);
  EXPECT_EQ(r.Int(0), 0);
  EXPECT_EQ(r.Text(0), "");
  EXPECT_EQ(r.Int(1), -9007199254740993);
  EXPECT_EQ(r.OptInt(1), -9007199254740993);
  EXPECT_DOUBLE_EQ(r.Double(2), 2.5);
  EXPECT_EQ(r.Text(3), "héllo");
  EXPECT_TRUE(std::holds_alternative<Blob>(r.at(4)));
  EXPECT_EQ(r.BlobBytes(4), binary);
  EXPECT_EQ(r.Index("s"), 3);
  EXPECT_EQ(r.Index("S"), 3);
  EXPECT_EQ(r.Index("missing"), -1);

  // Empty text and empty blob stay what they are (not NULL).
  auto empty = db->QueryRow("SELECT ?, ?", {V(""), Blob{}});
  ASSERT_TRUE(empty.ok() && empty->has_value());
  EXPECT_TRUE(std::holds_alternative<std::string>((*empty)->at(0)));
  EXPECT_TRUE(std::holds_alternative<Blob>((*empty)->at(1)));
  EXPECT_FALSE((*empty)->IsNull(1));

  // bool and optional helpers
  ASSERT_TRUE(db->Exec("INSERT INTO t (i, s) VALUES (?, ?)", {V(true), V(std::optional<std::string>())}).ok());
  auto rows = db->QueryAll("SELECT i, s FROM t WHERE i = 1");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].IsNull(1));
}

// BLOBs written in place into a zeroblob row and read back in pieces: the
// same bytes for every size around page and piece edges (empty, one byte,
// a page and one byte, several MiB), on a file and in memory, whole or in
// parts at offsets; a read may stop early; failures are values.
// A transaction that wrote a large value gives the writer's page cache back
// after its commit; an ordinary one keeps its pages cached.
TEST(Database, WriterGivesItsCacheBackAfterALargeWrite) {
  TempDir dir;
  auto db = MustOpen(dir.File("large.db"));
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)").ok());

  const std::string small(3u << 20, 's');
  ASSERT_TRUE(db->Exec("INSERT INTO t (body) VALUES (?)", {V(small)}).ok());
  EXPECT_GT(db->stats().writer_cache_bytes, 2u << 20);

  const std::string large(20u << 20, 'x');
  ASSERT_TRUE(db->Exec("INSERT INTO t (body) VALUES (?)", {V(large)}).ok());
  EXPECT_LT(db->stats().writer_cache_bytes, 1u << 20);

  auto n = db->QueryRow("SELECT length(body) FROM t ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(n.ok()) << n.error().message();
  ASSERT_TRUE(n->has_value());
  EXPECT_EQ((**n).Int(0), static_cast<int64_t>(large.size()));
}

TEST(Database, IncrementalBlobWriteAndReadRoundTrip) {
  TempDir dir;
  for (const std::string& path : {dir.File("blob.db"), std::string(":memory:")}) {
    SCOPED_TRACE(path);
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE f (id TEXT PRIMARY KEY, data BLOB)").ok());
    for (size_t size : {size_t{0}, size_t{1}, size_t{4097}, (size_t{5} << 20) + 3}) {
      SCOPED_TRACE(size);
      std::string bytes(size, '\0');
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
      int64_t rowid = 0;
      Error err = db->Transaction([&](Tx& tx) -> Error {
        auto r = tx.Exec("INSERT INTO f (id, data) VALUES (?, zeroblob(?))",
                         {V("f" + std::to_string(size)), V(static_cast<int64_t>(size))});
        if (!r.ok()) return r.error();
        rowid = r->last_insert_id;
        // The first half, then the rest at its offset.
        if (auto e = tx.WriteBlob("f", "data", rowid, 0, std::string_view(bytes).substr(0, size / 2))) return e;
        return tx.WriteBlob("f", "data", rowid, static_cast<int64_t>(size / 2),
                            std::string_view(bytes).substr(size / 2));
      });
      ASSERT_FALSE(err) << err.message();
      for (size_t chunk : {size_t{1} << 20, size_t{4096}, size}) {
        if (chunk == 0 || (chunk < 4096 && size > 4096)) continue;
        std::string back;
        size_t pieces = 0;
        ASSERT_FALSE(db->ReadBlob("f", "data", rowid, chunk, [&](std::string_view p) {
          EXPECT_LE(p.size(), chunk);
          back.append(p);
          ++pieces;
          return true;
        }));
        EXPECT_TRUE(back == bytes) << "chunk " << chunk;
        EXPECT_EQ(pieces, (size + chunk - 1) / chunk);
      }
      // As an ordinary column the bytes are the same too.
      auto row = db->QueryRow("SELECT data FROM f WHERE rowid = ?", {V(rowid)});
      ASSERT_TRUE(row.ok() && *row);
      EXPECT_TRUE((*row)->BlobBytes(0) == bytes);
    }
    // A read stops when asked to.
    auto big = db->QueryRow("SELECT rowid FROM f WHERE length(data) > 4096 LIMIT 1");
    ASSERT_TRUE(big.ok() && *big);
    int calls = 0;
    ASSERT_FALSE(db->ReadBlob("f", "data", (*big)->Int(0), 1024, [&](std::string_view) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
    // Past the end, a missing row, a NULL.
    Error past = db->Transaction(
        [&](Tx& tx) { return tx.WriteBlob("f", "data", (*big)->Int(0), 4096, std::string(1 << 20, 'x')); });
    EXPECT_NE(past.message().find("past the end"), std::string::npos) << past.message();
    Error missing = db->Transaction([&](Tx& tx) { return tx.WriteBlob("f", "data", 999, 0, "x"); });
    EXPECT_EQ(missing.message(), "no such rowid: 999");
    EXPECT_EQ(db->ReadBlob("f", "data", 999, 10, [](std::string_view) { return true; }).message(),
              "no such rowid: 999");
    ASSERT_TRUE(db->Exec("INSERT INTO f (id, data) VALUES ('null', NULL)").ok());
    auto null_row = db->QueryRow("SELECT rowid FROM f WHERE id = 'null'");
    int null_pieces = 0;
    EXPECT_FALSE(
        db->ReadBlob("f", "data", (*null_row)->Int(0), 10, [&](std::string_view) { return ++null_pieces > 0; }));
    EXPECT_EQ(null_pieces, 0);
  }
}

// A BLOB read from a row callback reads the row as that read saw it, even
// when the row changed since.
TEST(Database, BlobReadInsideARowCallbackKeepsItsSnapshot) {
  TempDir dir;
  auto db = MustOpen(dir.File("snap.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE f (id TEXT PRIMARY KEY, data BLOB)").ok());
  ASSERT_TRUE(db->Exec("INSERT INTO f VALUES ('a', ?)", {Blob{std::string(10000, 'a')}}).ok());
  std::string seen;
  Error err = db->Query("SELECT rowid FROM f WHERE id = 'a'", {}, [&](const Row& r) {
    EXPECT_TRUE(db->Exec("UPDATE f SET data = ? WHERE id = 'a'", {Blob{std::string(10000, 'b')}}).ok());
    EXPECT_FALSE(db->ReadBlob("f", "data", r.Int(0), 4096, [&](std::string_view p) {
      seen.append(p);
      return true;
    }));
    return false;
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(seen, std::string(10000, 'a'));
  std::string now;
  ASSERT_FALSE(db->ReadBlob("f", "data", 1, 4096, [&](std::string_view p) {
    now.append(p);
    return true;
  }));
  EXPECT_EQ(now, std::string(10000, 'b'));
}

TEST(Database, ConversionsFollowSqlite) {
  auto db = MustOpen(":memory:");
  ASSERT_TRUE(db);
  auto row = db->QueryRow("SELECT '42abc', ' 7', 'x', 3.0, 0.1, 1e20, 12, '2.75'");
  ASSERT_TRUE(row.ok() && row->has_value());
  const Row& r = **row;
  EXPECT_EQ(r.Int(0), 42);
  EXPECT_EQ(r.Int(1), 7);
  EXPECT_EQ(r.Int(2), 0);
  EXPECT_EQ(r.Text(3), "3.0");
  EXPECT_EQ(r.Text(4), "0.1");
  EXPECT_EQ(r.Text(5), "1.0e+20");
  EXPECT_EQ(r.Int(3), 3);
  EXPECT_EQ(r.Text(6), "12");
  EXPECT_DOUBLE_EQ(r.Double(6), 12.0);
  EXPECT_DOUBLE_EQ(r.Double(7), 2.75);
  EXPECT_EQ(r.Int(7), 2);
  // The same conversions SQLite itself makes.
  auto cast = db->QueryRow("SELECT CAST(3.0 AS TEXT), CAST(1e20 AS TEXT), CAST('42abc' AS INTEGER)");
  ASSERT_TRUE(cast.ok() && cast->has_value());
  EXPECT_EQ((*cast)->Text(0), r.Text(3));
  EXPECT_EQ((*cast)->Text(1), r.Text(5));
  EXPECT_EQ((*cast)->Int(2), r.Int(0));
}

TEST(Database, ErrorsAreValues) {
  auto db = MustOpen(":memory:");
  ASSERT_TRUE(db);
  struct Case {
    const char* sql;
    std::vector<Value> args;
    const char* want;
  };
  ASSERT_TRUE(db->Exec("CREATE TABLE u (id TEXT PRIMARY KEY, n INTEGER CHECK (n > 0))").ok());
  ASSERT_TRUE(db->Exec("INSERT INTO u VALUES ('a', 1)").ok());
  std::vector<Case> cases = {
      {"SELECT * FROM x", {}, "no such table: x"},
      {"INSERT INTO u VALUES ('a', 2)", {}, "UNIQUE constraint failed: u.id"},
      {"INSERT INTO u VALUES ('b', 0)", {}, "CHECK constraint failed: n > 0"},
      {"SELEC 1", {}, "near \"SELEC\": syntax error"},
      {"SELECT ?", {}, "sql: expected 1 arguments, got 0"},
      {"SELECT 1", {V(1)}, "sql: expected 0 arguments, got 1"},
  };
  for (const auto& c : cases) {
    auto r = db->Exec(c.sql, c.args);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(r.error().message(), c.want) << c.sql;
    auto q = db->QueryAll(c.sql, c.args);
    ASSERT_FALSE(q.ok()) << c.sql;
  }
  // The connection stays usable, and a failing cached statement is reusable.
  for (int i = 0; i < 2; ++i) {
    auto r = db->Exec("INSERT INTO u VALUES ('a', 3)");
    EXPECT_FALSE(r.ok());
  }
  auto ok = db->QueryRow("SELECT count(*) FROM u");
  ASSERT_TRUE(ok.ok() && ok->has_value());
  EXPECT_EQ((*ok)->Int(0), 1);
}

TEST(Database, MultiStatementExecAndEarlyStop) {
  auto db = MustOpen(":memory:");
  ASSERT_TRUE(db);
  auto r = db->Exec(R"(
    CREATE TABLE a (x INTEGER);
    -- comment between statements
    CREATE INDEX a_x ON a(x);
    INSERT INTO a VALUES (?), (?);
    INSERT INTO a VALUES (?);
  )",
                    {V(1), V(2), V(3)});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->rows_affected, 1);  // of the last statement
  EXPECT_EQ(r->last_insert_id, 3);

  int seen = 0;
  Error e = db->Query("SELECT x FROM a ORDER BY x", {}, [&](const Row& row) {
    ++seen;
    return row.Int(0) < 2;  // stop after the second row
  });
  EXPECT_FALSE(e);
  EXPECT_EQ(seen, 2);

  // A statement issued from inside a row callback (same text too) works.
  std::vector<int64_t> inner;
  e = db->Query("SELECT x FROM a ORDER BY x", {}, [&](const Row& row) {
    auto in = db->QueryRow("SELECT x FROM a ORDER BY x");
    if (in.ok() && in->has_value()) inner.push_back((*in)->Int(0) + row.Int(0));
    return true;
  });
  EXPECT_FALSE(e);
  EXPECT_EQ(inner, (std::vector<int64_t>{2, 3, 4}));

  auto upd = db->Exec("UPDATE a SET x = x + 10 WHERE x >= ?", {V(2)});
  ASSERT_TRUE(upd.ok());
  EXPECT_EQ(upd->rows_affected, 2);
  auto ddl = db->Exec("CREATE TABLE b (y)");
  ASSERT_TRUE(ddl.ok());
  EXPECT_EQ(ddl->rows_affected, 0);
}

TEST(Database, TransactionCommitsOrRollsBack) {
  auto db = MustOpen(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x INTEGER)").ok());

  Error e = db->Transaction([](Tx& tx) {
    if (auto r = tx.Exec("INSERT INTO t VALUES (1)"); !r.ok()) return r.error();
    if (auto r = tx.Exec("INSERT INTO t VALUES (2)"); !r.ok()) return r.error();
    return Error();
  });
  EXPECT_FALSE(e);

  e = db->Transaction([](Tx& tx) {
    tx.Exec("INSERT INTO t VALUES (3)");
    int64_t n = 0;
    tx.Query("SELECT count(*) FROM t", {}, [&](const Row& r) {
      n = r.Int(0);
      return true;
    });
    EXPECT_EQ(n, 3);  // the transaction sees its own write
    return Error::New("stop here");
  });
  EXPECT_EQ(e.message(), "stop here");

  e = db->Transaction([](Tx& tx) {
    tx.Exec("INSERT INTO t VALUES (4)");
    auto bad = tx.Exec("INSERT INTO nope VALUES (1)");
    return bad.ok() ? Error() : bad.error();
  });
  EXPECT_EQ(e.message(), "no such table: nope");

  EXPECT_THROW(db->Transaction([](Tx& tx) -> Error {
    tx.Exec("INSERT INTO t VALUES (5)");
    throw std::runtime_error("boom");
  }),
               std::runtime_error);

  auto rows = db->QueryAll("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Int(0), 1);
  EXPECT_EQ((*rows)[1].Int(0), 2);
  // The connection is out of any transaction again.
  EXPECT_FALSE(db->Transaction([](Tx&) { return Error(); }));
}

TEST(Database, NewFilesAreReadableByTheOwnerOnly) {
  TempDir dir;
  std::string path = dir.File("app.db");
  mode_t old = ::umask(022);
  auto db = MustOpen(path);
  ::umask(old);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x)").ok());
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES ('secret')").ok());
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    SCOPED_TRACE(f);
    std::error_code ec;
    auto perms = fs::status(f, ec).permissions();
    ASSERT_FALSE(ec);
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(Database, OpensFileInWalModeAndPersists) {
  TempDir dir;
  std::string path = dir.File("app.db");
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    auto mode = db->QueryRow("PRAGMA journal_mode");
    ASSERT_TRUE(mode.ok() && mode->has_value());
    EXPECT_EQ((*mode)->Text(0), "wal");
    // The writer's own commits leave the flush of the log to the flusher
    // beside it (NORMAL); its callers wait for that flush.
    int64_t sync = -1;
    ASSERT_FALSE(db->Transaction({}, [&](Tx& tx) {
      return tx.Query("PRAGMA synchronous", {}, [&](const Row& r) {
        sync = r.Int(0);
        return true;
      });
    }));
    EXPECT_EQ(sync, 1);
    auto fk = db->QueryRow("PRAGMA foreign_keys");
    ASSERT_TRUE(fk.ok() && fk->has_value());
    EXPECT_EQ((*fk)->Int(0), 0);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (x)").ok());
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES ('kept')").ok());
    EXPECT_EQ(db->path(), path);
  }
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  auto row = db->QueryRow("SELECT x FROM t");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->Text(0), "kept");

  auto bad = Database::Open(dir.File("missing/dir/app.db"));
  EXPECT_FALSE(bad.ok());
}

TEST(Database, ConcurrentWritersNeverSeeLocked) {
  TempDir dir;
  std::string path = dir.File("app.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (k INTEGER, v TEXT)").ok());

  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex emu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& conn = db;
      for (int i = 0; i < kEach; ++i) {
        Error e;
        if (i % 3 == 0) {
          e = conn->Transaction([&](Tx& tx) {
            auto r = tx.Exec("INSERT INTO t VALUES (?, ?)", {V(t), V("tx")});
            if (!r.ok()) return r.error();
            r = tx.Exec("INSERT INTO t VALUES (?, ?)", {V(t), V("tx")});
            return r.ok() ? Error() : r.error();
          });
        } else {
          auto r = conn->Exec("INSERT INTO t VALUES (?, ?)", {V(t), V("plain")});
          if (!r.ok()) e = r.error();
          auto q = conn->QueryRow("SELECT count(*) FROM t WHERE k = ?", {V(t)});
          if (!q.ok()) e = q.error();
        }
        if (e) {
          failures++;
          std::lock_guard<std::mutex> lk(emu);
          if (first_error.empty()) first_error = e.message();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  auto n = db->QueryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(n.ok() && n->has_value());
  // Every third iteration inserts two rows.
  int per_thread = kEach + (kEach + 2) / 3;
  EXPECT_EQ((*n)->Int(0), kThreads * per_thread);
}

TEST(Database, SecondConnectionWaitsForTheWriteLock) {
  TempDir dir;
  std::string path = dir.File("app.db");
  auto a = MustOpen(path);
  auto b = MustOpen(path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Exec("CREATE TABLE t (x)").ok());
  std::atomic<bool> inside{false};
  std::thread holder([&] {
    a->Transaction([&](Tx& tx) {
      tx.Exec("INSERT INTO t VALUES (1)");
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return Error();
    });
  });
  while (!inside) std::this_thread::yield();
  // Blocks on the lock held by the other connection, then goes through.
  auto r = b->Exec("INSERT INTO t VALUES (2)");
  holder.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  auto n = b->QueryRow("SELECT count(*) FROM t");
  ASSERT_TRUE(n.ok() && n->has_value());
  EXPECT_EQ((*n)->Int(0), 2);
}

TEST(Database, RowsOutliveTheirDatabase) {
  std::vector<Row> rows;
  {
    auto db = MustOpen(":memory:");
    ASSERT_TRUE(db);
    auto r = db->QueryAll("SELECT 1 AS one, 'b' AS two");
    ASSERT_TRUE(r.ok());
    rows = *r;
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Index("two"), 1);
  EXPECT_EQ(rows[0].Text(rows[0].Index("two")), "b");
}

// ---------------------------------------------------------------------------
// The writer: group commit, asynchronous rows, separate readers.

int64_t Count(Database& db, const std::string& sql, const std::vector<Value>& args = {}) {
  auto r = db.QueryRow(sql, args);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() && r->has_value() ? (**r).Int(0) : -1;
}

// Holds the writer inside a transaction body until Release(), so that the
// test can queue work behind it.
class WriterHold {
 public:
  explicit WriterHold(std::shared_ptr<Database> db) : db_(std::move(db)) {
    thread_ = std::thread([this] {
      result_ = db_->Transaction([&](Tx&) {
        inside_ = true;
        while (!release_) std::this_thread::yield();
        return Error();
      });
    });
    while (!inside_) std::this_thread::yield();
  }
  // Waits until `n` jobs are queued behind the hold.
  void WaitQueued(uint64_t n) {
    while (db_->stats().queued < n) std::this_thread::yield();
  }
  Error Release() {
    release_ = true;
    thread_.join();
    return result_;
  }

 private:
  std::shared_ptr<Database> db_;
  std::atomic<bool> inside_{false}, release_{false};
  Error result_;
  std::thread thread_;
};

TEST(DatabaseWriter, QueuedWritesShareOneCommitAndFailAlone) {
  TempDir dir;
  auto db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)").ok());
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1, 'first')").ok());
  const auto before = db->stats();

  WriterHold hold(db);
  struct Case {
    const char* name;
    std::function<Error()> run;
    std::string want_error;
  };
  std::vector<Case> cases = {
      {"plain insert",
       [&] {
         auto r = db->Exec("INSERT INTO t VALUES (2, 'a')");
         return r.ok() ? Error() : r.error();
       },
       ""},
      {"duplicate key",
       [&] {
         auto r = db->Exec("INSERT INTO t VALUES (1, 'dup')");
         return r.ok() ? Error() : r.error();
       },
       "UNIQUE constraint failed: t.id"},
      {"transaction that fails after writing",
       [&] {
         return db->Transaction([](Tx& tx) {
           (void)tx.Exec("INSERT INTO t VALUES (3, 'undone')");
           (void)tx.Exec("UPDATE t SET v = 'undone' WHERE id = 1");
           return Error::New("changed my mind");
         });
       },
       "changed my mind"},
      {"transaction",
       [&] {
         return db->Transaction([](Tx& tx) {
           auto r = tx.Exec("INSERT INTO t VALUES (4, 'b')");
           return r.ok() ? Error() : r.error();
         });
       },
       ""},
      {"multi-statement text with a failing statement",
       [&] {
         auto r = db->Exec("INSERT INTO t VALUES (5, 'c'); INSERT INTO nope VALUES (1)");
         return r.ok() ? Error() : r.error();
       },
       "no such table: nope"},
  };
  std::vector<Error> got(cases.size());
  std::vector<std::thread> callers;
  for (size_t i = 0; i < cases.size(); ++i) {
    callers.emplace_back([&, i] { got[i] = cases[i].run(); });
    hold.WaitQueued(i + 1);  // queued in this order
  }
  EXPECT_FALSE(hold.Release());
  for (auto& c : callers) c.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i].message(), cases[i].want_error);
  }
  // The hold's transaction and the five queued jobs: two commits, both
  // flushed for their waiting callers.
  const auto after = db->stats();
  EXPECT_EQ(after.commits - before.commits, 2u);
  EXPECT_EQ(after.full_commits - before.full_commits, 2u);
  auto rows = db->QueryAll("SELECT id, v FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> seen;
  for (const auto& r : *rows) seen.push_back(r.Text(0) + "=" + r.Text(1));
  EXPECT_EQ(seen, (std::vector<std::string>{"1=first", "2=a", "4=b"}));
}

TEST(DatabaseWriter, ReadersDoNotWaitForTheWriter) {
  TempDir dir;
  auto db = OpenWithTableT(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)").ok());
  // The writer is busy until a reader has read: were reads queued behind
  // writes, this would never end.
  WriterHold hold(db);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t"), 1);
  std::thread reader([&] { EXPECT_EQ(Count(*db, "SELECT x FROM t"), 1); });
  reader.join();
  EXPECT_FALSE(hold.Release());
}

int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A burst of concurrent readers opens a connection each; once the burst is
// over and they idle, the pool closes all but a few (with nothing else
// happening), so load cycles do not add up to handles held for good.
TEST(DatabaseReaders, IdleReadersAboveAFewAreClosed) {
  SetReaderIdleForTesting(std::chrono::milliseconds(100));
  constexpr int kReaders = 16;
  constexpr int kKept = 4;  // the pool's floor
  // As many readers at once as this burst has, whatever the CPUs.
  SetReaderLimitForTesting(kReaders);
  struct Restore {
    ~Restore() {
      SetReaderIdleForTesting(std::chrono::seconds(10));
      SetReaderLimitForTesting(0);
    }
  } restore;
  TempDir dir;
  auto db = OpenWithTableT(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)").ok());
  const int base = ReadConnectionsForTesting();  // those of other databases
  // The burst: every reader holds its connection until all are reading; the
  // last to come counts the connections and descriptors open then (the
  // pool may close idle ones as soon as the readers are done).
  struct Peak {
    int connections = 0;
    int fds = 0;
  };
  auto cycle = [&] {
    std::atomic<int> inside{0};
    Peak peak;
    std::vector<std::thread> ts;
    for (int i = 0; i < kReaders; ++i) {
      ts.emplace_back([&] {
        Error e = db->Query("SELECT x FROM t", {}, [&](const Row&) {
          if (inside.fetch_add(1) + 1 == kReaders) peak = Peak{ReadConnectionsForTesting() - base, OpenFds()};
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (inside.load() < kReaders && std::chrono::steady_clock::now() < until) std::this_thread::yield();
          return true;
        });
        EXPECT_FALSE(e) << e.message();
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(inside.load(), kReaders);
    return peak;
  };
  const auto limit = std::chrono::seconds(60);

  const int fds_before = OpenFds();
  const Peak first = cycle();
  EXPECT_EQ(first.connections, kReaders);
  EXPECT_GE(first.fds, fds_before + kReaders);
  // Each connection closed gives back a descriptor at least; it is counted
  // out before it is closed, so both are waited for.
  const int fds_idle = first.fds - (kReaders - kKept);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      const Peak peak = cycle();
      EXPECT_EQ(peak.connections, kReaders);
      EXPECT_LE(peak.fds, first.fds) << "descriptors add up over bursts";
    }
    EXPECT_TRUE(WaitFor([&] { return ReadConnectionsForTesting() - base == kKept; }, limit))
        << ReadConnectionsForTesting() - base << " read connections";
    EXPECT_TRUE(WaitFor([&] { return OpenFds() <= fds_idle; }, limit))
        << OpenFds() << " descriptors open; at most " << fds_idle << " once idle";
  }
  // The ones kept still serve.
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t"), 1);
}

// Readers that hold their connections until let go.
class HeldReaders {
 public:
  HeldReaders(Database& db, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, &db] {
        Error e = db.Query("SELECT x FROM t", {}, [this](const Row&) {
          std::unique_lock lk(mu_);
          max_inside_ = std::max(max_inside_, ++inside_);
          cv_.notify_all();
          cv_.wait(lk, [this] { return open_; });
          --inside_;
          return true;
        });
        std::lock_guard lk(mu_);
        if (e) errors_.push_back(e.message());
        ++done_;
        cv_.notify_all();
      });
    }
  }
  ~HeldReaders() {
    Open();
    for (auto& t : threads_) t.join();
  }
  // Waits until `n` of them read at once.
  bool WaitInside(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until all have read; the most that read at once, and the errors.
  std::pair<int, std::vector<std::string>> Finish() {
    Open();
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lk(mu_);
    return {max_inside_, errors_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0, max_inside_ = 0, done_ = 0;
  std::vector<std::string> errors_;
  std::vector<std::thread> threads_;
};

// Sets the bound on read connections for a test, and the default again after.
struct ScopedReaderLimit {
  explicit ScopedReaderLimit(int n) { SetReaderLimitForTesting(n); }
  ~ScopedReaderLimit() { SetReaderLimitForTesting(0); }
};

// Many concurrent readers share a bounded set of connections: those that
// find them all in use wait for one and then read as usual.
TEST(DatabaseReaders, ConcurrentReadersStayWithinTheBoundAndWait) {
  constexpr int kLimit = 3;
  ScopedReaderLimit limit(kLimit);
  TempDir dir;
  auto db = OpenWithTableT(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)").ok());
  const int base = ReadConnectionsForTesting();  // those of other databases

  HeldReaders readers(*db, 12);
  ASSERT_TRUE(readers.WaitInside(kLimit));
  // The others wait; give them the chance to get past the bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadConnectionsForTesting() - base, kLimit);
  auto [max_inside, errors] = readers.Finish();
  EXPECT_EQ(max_inside, kLimit);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_LE(ReadConnectionsForTesting() - base, kLimit);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t"), 1);
}

// A reader waiting for a connection gives up when the context of its
// thread's ReadContext ends, with that context's error.
TEST(DatabaseReaders, AWaitingReaderEndsWithItsContext) {
  ScopedReaderLimit limit(1);
  TempDir dir;
  auto db = OpenWithTableT(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)").ok());
  HeldReaders holder(*db, 1);
  ASSERT_TRUE(holder.WaitInside(1));

  enum class End { kCancelledBefore, kCancelledWhileWaiting, kDeadline };
  struct Case {
    const char* name;
    End end;
    const Error& is;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"cancelled before", End::kCancelledBefore, ErrCanceled(), "waiting for a read connection: context canceled"},
      {"cancelled while waiting", End::kCancelledWhileWaiting, ErrCanceled(),
       "waiting for a read connection: context canceled"},
      {"deadline passes", End::kDeadline, ErrDeadlineExceeded(),
       "waiting for a read connection: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = c.end == End::kDeadline
                             ? Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50))
                             : Context::WithCancel(Context::Background());
    if (c.end == End::kCancelledBefore) cancel();
    std::promise<Error> got;
    std::thread reader([&, ctx = ctx] {
      ReadContext scope(ctx);
      got.set_value(db->Query("SELECT x FROM t", {}, [](const Row&) { return true; }));
    });
    auto result = got.get_future();
    if (c.end == End::kCancelledWhileWaiting) {
      // Still waiting: the only connection is held.
      EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << c.name;
      cancel();
    }
    Error e = result.get();
    reader.join();
    EXPECT_EQ(e.message(), c.want) << c.name;
    EXPECT_TRUE(e.Is(c.is)) << c.name;
  }
  // Once the connection is free, a read under a live context goes through.
  auto [max_inside, errors] = holder.Finish();
  EXPECT_TRUE(errors.empty());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ReadContext scope(ctx);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t"), 1);
}

// Large writes, deleted again, as uploads and expiry do: the log is
// checkpointed and reused, so the file on disk stays bounded however long
// the server runs, also while readers come and go and after a statement
// changed the connection's own checkpoint setting.
TEST(DatabaseWriter, WriteAheadLogStaysBounded) {
  TempDir dir;
  auto db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)").ok());
  ASSERT_TRUE(db->Exec("PRAGMA wal_autocheckpoint=0").ok());
  const std::string mib(1 << 20, 'x');
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)Count(*db, "SELECT count(*) FROM t");
  });
  for (int i = 0; i < 300; ++i) {
    auto r = db->Exec("INSERT INTO t (id, b) VALUES (?, ?)", {V(i), Value(Blob{mib})});
    ASSERT_TRUE(r.ok()) << r.error().message();
    if (i % 4 == 3) {
      ASSERT_TRUE(db->Exec("DELETE FROM t").ok());
    }
  }
  stop = true;
  reader.join();
  std::error_code ec;
  auto size = fs::file_size(dir.File("app.db-wal"), ec);
  ASSERT_FALSE(ec) << ec.message();
  // 300 MiB went through the log.
  EXPECT_LT(size, 96u << 20);
}

// A log deleted or replaced under the open database (by another program
// that took it for unused) holds commits that nothing reads again: the
// next write fails saying so, and so does every later one.
TEST(DatabaseWriter, WritesAreRefusedOnceTheLogIsGoneFromUnderIt) {
  struct Case {
    const char* name;
    const char* says;
    std::function<void(const std::string& log)> lose;
  };
  const std::vector<Case> cases = {
      {"deleted", "was deleted", [](const std::string& log) { ASSERT_EQ(::unlink(log.c_str()), 0); }},
      {"replaced", "was replaced by another file",
       [](const std::string& log) {
         const std::string other = log + ".other";
         ASSERT_TRUE(std::ofstream(other).good());
         ASSERT_EQ(::rename(other.c_str(), log.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = OpenWithTableT(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)").ok());
    c.lose(dir.File("app.db-wal"));

    auto first = db->Exec("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(first.error().Is(ErrLogLost())) << first.error().message();
    EXPECT_NE(first.error().message().find("write-ahead log " + dir.File("app.db-wal") + " " + c.says),
              std::string::npos)
        << first.error().message();
    Error later = db->Transaction([](Tx& tx) { return tx.Exec("INSERT INTO t VALUES (3)").error(); });
    EXPECT_TRUE(later.Is(ErrLogLost())) << later.message();
    EXPECT_TRUE(db->WriteRefusal().Is(ErrLogLost()));

    // What the lost log held is in app.db itself: a copy of the file alone
    // (as a process killed now leaves it, with no log) holds the table and
    // the row committed before the loss.
    const std::string copy = dir.File("copy.db");
    std::filesystem::copy_file(dir.File("app.db"), copy);
    auto alone = Database::Open(copy);
    ASSERT_TRUE(alone.ok()) << alone.error().message();
    auto kept = (*alone)->QueryRow("SELECT count(*) FROM t WHERE x = 1");
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    EXPECT_EQ((**kept).Int(0), 1);
    (*alone)->Close();
  }
}

// A copy of the log taken earlier and put back under the open database: the
// lost log is copied into app.db and a mark left beside it. The files as a
// process killed now leaves them (app.db, the stale copy at the log's name,
// the mark) open with every committed row and a sound file: the stale copy
// is set aside, kept under a name of its own, rather than replayed over
// the rows committed after it was taken.
TEST(DatabaseWriter, ALogPutBackIsSetAsideNotReplayed) {
  TempDir dir;
  auto db = OpenWithTableT(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)").ok());
  const std::string log = dir.File("app.db-wal"), stale = dir.File("stale-wal");
  std::filesystem::copy_file(log, stale);
  for (int i = 2; i <= 50; ++i) ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (?)", {V(i)}).ok());
  ASSERT_EQ(::rename(stale.c_str(), log.c_str()), 0);
  EXPECT_TRUE(db->WriteRefusal().Is(ErrLogLost()));

  const std::string killed = dir.File("killed.db");
  std::filesystem::copy_file(dir.File("app.db"), killed);
  std::filesystem::copy_file(log, killed + "-wal");
  ASSERT_TRUE(std::filesystem::exists(dir.File("app.db.log-lost")));
  std::filesystem::copy_file(dir.File("app.db.log-lost"), killed + ".log-lost");
  auto opened = Database::Open(killed);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& k = **opened;
  auto rows = k.QueryRow("SELECT count(*), sum(x) FROM t");
  ASSERT_TRUE(rows.ok() && rows->has_value());
  EXPECT_EQ((**rows).Int(0), 50);
  EXPECT_EQ((**rows).Int(1), 50 * 51 / 2);
  auto check = k.QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok() && check->has_value());
  EXPECT_EQ((**check).Text(0), "ok");
  EXPECT_FALSE(std::filesystem::exists(killed + ".log-lost"));
  int set_aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("killed.db-wal.foreign-", 0) == 0) ++set_aside;
  }
  EXPECT_EQ(set_aside, 1);
  k.Close();
}

// A write that finds no room (here the database's page limit) fails with
// ErrFull() as its cause, whichever statement of the batch met it.
TEST(DatabaseWriter, AFullDatabaseSaysSo) {
  TempDir dir;
  auto db = OpenWithTableT(dir);
  ASSERT_TRUE(db);
  auto pages = db->QueryRow("PRAGMA page_count");
  ASSERT_TRUE(pages.ok() && pages->has_value());
  ASSERT_TRUE(db->Exec("PRAGMA max_page_count = " + std::to_string((**pages).Int(0))).ok());
  auto full = db->Exec("INSERT INTO t VALUES (zeroblob(1000000))");
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().Is(ErrFull())) << full.error().message();
  Error in_tx = db->Transaction([](Tx& tx) { return tx.Exec("INSERT INTO t VALUES (zeroblob(1000000))").error(); });
  EXPECT_TRUE(in_tx.Is(ErrFull())) << in_tx.message();
  // What needs no new page still goes through.
  EXPECT_TRUE(db->Exec("DELETE FROM t").ok());
}

// WriteRefusal says nothing while the log is in place, and finds a lost
// log by itself (nothing else need write first).
TEST(DatabaseWriter, WriteRefusalFindsALostLog) {
  TempDir dir;
  auto db = OpenWithTableT(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)").ok());
  EXPECT_FALSE(db->WriteRefusal());
  ASSERT_EQ(::unlink(dir.File("app.db-wal").c_str()), 0);
  Error refused = db->WriteRefusal();
  EXPECT_TRUE(refused.Is(ErrLogLost())) << refused.message();
  EXPECT_TRUE(db->Exec("INSERT INTO t VALUES (2)").error().Is(ErrLogLost()));
}

// Writes dropped as they are queued (nobody waits for them, so only the log
// is told) are said by cause, not one line each: the first at once, with
// the refusal's reason and not the file's path (the refusal's own line
// names it); later ones are counted and said at most once a minute with
// their number, each cause on its own.
TEST(DatabaseWriter, DroppedWritesAreSaidOncePerCause) {
  TempDir dir;
  auto db = OpenWithTableT(dir);
  ASSERT_TRUE(db);
  ASSERT_EQ(::unlink(dir.File("app.db-wal").c_str()), 0);
  const Error refused = db->WriteRefusal();
  ASSERT_TRUE(refused.Is(ErrWritesRefused())) << refused.message();
  {
    test_support::LogCapture log;
    for (int i = 0; i < 300; ++i) db->ExecAsync("INSERT INTO t VALUES (?)", {V(i)});
    db->ExecManyAsync("INSERT INTO t VALUES (?)", {{V(1)}, {V(2)}});
    EXPECT_EQ(db->ExecAsyncPending("INSERT INTO t VALUES (?)", {V(3)}).seq, 0u);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << log.Text();
    EXPECT_NE(lines[0].find("⚠️ Database write dropped: " + std::string(WritesRefusedReason(refused))),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find(dir.path()), std::string::npos) << lines[0];
  }

  internal::DroppedWrites dropped;
  const Error closed = Error::New("sql: database is closed");
  const auto t0 = internal::DroppedWrites::Clock::now();
  test_support::LogCapture log;
  dropped.Note(refused, t0);
  dropped.Note(closed, t0);
  for (int i = 0; i < 99; ++i) dropped.Note(refused, t0 + std::chrono::seconds(30));
  dropped.Note(closed, t0 + std::chrono::seconds(59));
  dropped.Note(refused, t0 + std::chrono::seconds(61));  // the 101st of its cause
  dropped.Note(refused, t0 + std::chrono::seconds(62));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << log.Text();
  EXPECT_NE(lines[1].find("Database write dropped: sql: database is closed ("), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(WritesRefusedReason(refused) + std::string(" (100 times in 1m1s)")), std::string::npos)
      << lines[2];
}

// A file copied over the database in place (a backup put back with cp)
// starts by cutting it to nothing: the writer's next read through its
// memory map meets the file's end. That read used to end the process with
// SIGBUS; now the statement fails, and every write is refused with the
// reason (the file is not the one the log belongs to).
TEST(DatabaseWriter, AFileCutShortUnderTheMapIsRefusedNotFatal) {
  TempDir dir;
  const std::string path = dir.File("app.db");
  {
    auto db = OpenWithTableT(dir);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Transaction([](Tx& tx) {
                    for (int i = 0; i < 2000; ++i) {
                      if (auto r = tx.Exec("INSERT INTO t VALUES (randomblob(3000))"); !r.ok()) return r.error();
                    }
                    return Error();
                  }).ok());
    db->Close();  // the log is copied into the file
  }
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  // A read inside a write (a read-only cursor of the writer) reads pages
  // through the map; the file is cut once the transaction has begun.
  auto read_in_write = [&](bool cut) {
    return db->Transaction([&](Tx& tx) {
      auto count = [&] {
        return tx.Query("SELECT count(*) FROM t WHERE length(x) > 0", {}, [](const Row&) { return true; });
      };
      if (Error e = count()) return e;
      if (cut && ::truncate(path.c_str(), 0) != 0) return Error::New("truncate failed");
      return count();
    });
  };
  ASSERT_FALSE(read_in_write(false));
  EXPECT_TRUE(read_in_write(true));
  Error refused = db->WriteRefusal();
  EXPECT_TRUE(refused.Is(ErrFileReplaced())) << refused.message();
  EXPECT_NE(refused.message().find(path), std::string::npos) << refused.message();
  EXPECT_TRUE(db->Exec("INSERT INTO t VALUES (1)").error().Is(ErrWritesRefused()));
  db->Close();
  // The file as it was left (empty) is not written into by the close.
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST(DatabaseWriter, AsynchronousWritesAreSeenByLaterReads) {
  // Each form of write statement, queued without waiting, then read at once.
  struct Case {
    const char* write;
    const char* read;
    int64_t want;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (10)", "SELECT count(*) FROM t WHERE x = 10", 1},
      {"insert or replace into \"t\" (x) values (11)", "SELECT count(*) FROM t WHERE x = 11", 1},
      {"REPLACE INTO main.t VALUES (12)", "SELECT count(*) FROM t WHERE x = 12", 1},
      {"UPDATE OR IGNORE t SET x = 13 WHERE x = 1", "SELECT count(*) FROM t WHERE x = 13", 1},
      {"DELETE FROM t WHERE x = 2", "SELECT count(*) FROM t WHERE x = 2", 0},
      {"WITH v(n) AS (SELECT 14) INSERT INTO t SELECT n FROM v", "SELECT count(*) FROM t WHERE x = 14", 1},
      {"INSERT INTO other VALUES (15)", "SELECT count(*) FROM t JOIN other ON other.y = 15", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write);
    TempDir dir;
    auto db = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->Exec("CREATE TABLE t (x); CREATE TABLE other (y); INSERT INTO t VALUES (1), (2), (3), (4), (5)").ok());
    const auto before = db->stats();
    db->ExecAsync(c.write);
    EXPECT_EQ(Count(*db, c.read), c.want);
    // Committed at once for the read, in one commit.
    const auto after = db->stats();
    EXPECT_EQ(after.commits - before.commits, 1u);
  }
}

// A waiting write that names the tables it touches commits without the
// asynchronous rows queued for other tables; any other waiting write takes
// them along, in order.
TEST(DatabaseWriter, DeclaredTransactionsLeaveOtherTablesRowsQueued) {
  SetAsyncWindowForTesting(std::chrono::seconds(30));
  struct Restore {
    ~Restore() { SetAsyncWindowForTesting(std::chrono::milliseconds(50)); }
  } restore;
  auto insert_m = [](Tx& tx) {
    auto r = tx.Exec("INSERT INTO m VALUES (1)");
    return r.ok() ? Error() : r.error();
  };
  struct Case {
    const char* name;
    std::function<Error(Database&)> write;
    uint64_t left_queued;
  };
  const std::vector<Case> cases = {
      {"declared, other tables", [&](Database& db) { return db.Transaction({"m"}, insert_m); }, 1},
      {"declared, the queued rows' table too",
       [&](Database& db) {
         return db.Transaction({"m", "t"}, insert_m);
       },
       0},
      {"not declared", [&](Database& db) { return db.Transaction(insert_m); }, 0},
      {"plain statement",
       [](Database& db) {
         auto r = db.Exec("INSERT INTO m VALUES (1)");
         return r.ok() ? Error() : r.error();
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (x); CREATE TABLE m (y)").ok());
    db->ExecAsync("INSERT INTO t VALUES (1)");
    const auto before = db->stats();
    ASSERT_FALSE(c.write(*db));
    const auto after = db->stats();
    EXPECT_EQ(after.queued, c.left_queued);
    EXPECT_EQ(after.commits - before.commits, 1u);
    // A read of the queued rows' table still sees them.
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM t"), 1);
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM m"), 1);
    EXPECT_EQ(db->stats().queued, 0u);
  }
}

// A caller that comes to wait on a commit while the writer runs a long
// batch of asynchronous rows is taken into that batch: its commit carries
// the rows run so far and the rest follow in order, rather than the caller
// waiting for all of them. A caller that touches the rows' table waits for
// them all. The rows' `done` runs on the writer after their last commit, so
// a body (run on the writer too) that finds it not yet run was taken in
// before the rows' end, whatever the load on the machine; a caller that
// came only once the rows were done tells nothing, and tries again.
TEST(DatabaseWriter, AWaitingCommitIsNotHeldBehindALongAsynchronousBatch) {
  constexpr int kRows = 300000;
  constexpr int kAttempts = 5;
  struct Case {
    const char* name;
    std::vector<std::string> tables;
    bool before_the_rows;  // committed while rows were left
  };
  const Case cases[] = {
      {"other table", {"m"}, true},
      {"the rows' table too", {"m", "a"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool told = false;
    for (int attempt = 0; attempt < kAttempts && !told; ++attempt) {
      TempDir dir;
      auto db = MustOpen(dir.File("app.db"));
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->Exec("CREATE TABLE a (x INTEGER PRIMARY KEY, v TEXT); CREATE TABLE m (y)").ok());
      std::vector<std::vector<Value>> rows;
      for (int i = 0; i < kRows; ++i) rows.push_back({V(i), V("row")});
      std::atomic<int64_t> written{-1};
      db->ExecManyAsync("INSERT INTO a VALUES (?, ?)", std::move(rows), [&](int64_t n) { written = n; });
      // The writer has taken the rows (a full batch starts at once).
      while (db->stats().queued != 0) std::this_thread::yield();
      told = written.load() < 0;
      int64_t written_when_taken_in = -1;
      ASSERT_FALSE(db->Transaction(c.tables, [&](Tx& tx) {
        written_when_taken_in = written.load();
        auto r = tx.Exec("INSERT INTO m VALUES (1)");
        return r.ok() ? Error() : r.error();
      }));
      // What is on disk now, through a handle of its own.
      auto other = MustOpen(dir.File("app.db"));
      ASSERT_TRUE(other);
      EXPECT_EQ(Count(*other, "SELECT count(*) FROM m"), 1);
      if (!c.before_the_rows) {
        EXPECT_EQ(Count(*other, "SELECT count(*) FROM a"), kRows);
      } else if (told) {
        EXPECT_EQ(written_when_taken_in, -1) << "the caller waited for every row";
      }
      other->Close();
      // Every row arrives, once, and is counted once.
      ASSERT_FALSE(db->Flush());
      EXPECT_EQ(Count(*db, "SELECT count(*) FROM a"), kRows);
      EXPECT_EQ(Count(*db, "SELECT count(DISTINCT x) FROM a"), kRows);
      db->Close();
      EXPECT_EQ(written.load(), kRows);
    }
    EXPECT_TRUE(told) << "in " << kAttempts << " attempts the rows were done before the caller came";
  }
}

// A long run of rows that nobody waits for commits in steps, so that a
// caller who comes meanwhile waits for one short commit: other handles see
// the rows arrive part by part, in order, each once.
TEST(DatabaseWriter, ALongRunOfRowsCommitsInSteps) {
  constexpr int kRows = 300000;
  TempDir dir;
  auto db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE a (x INTEGER PRIMARY KEY, v TEXT)").ok());
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < kRows; ++i) rows.push_back({V(i), V("row")});
  const auto before = db->stats();
  db->ExecManyAsync("INSERT INTO a VALUES (?, ?)", std::move(rows));
  auto other = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(other);
  bool part_way = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (int64_t seen = 0; seen < kRows && std::chrono::steady_clock::now() < deadline;) {
    seen = Count(*other, "SELECT count(*) FROM a");
    if (seen > 0 && seen < kRows) {
      part_way = true;
      // Committed in order: what is there is a prefix of the run (one read).
      EXPECT_EQ(Count(*other, "SELECT count(*) - 1 - max(x) FROM a"), 0);
    }
  }
  EXPECT_TRUE(part_way);
  other->Close();
  ASSERT_FALSE(db->Flush());
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM a"), kRows);
  EXPECT_GT(db->stats().commits - before.commits, 1u);
}

// A backlog of many small queued writes (the server under steady load
// while a long transaction held the writer) drains with work that grows with
// its length: each batch takes a commit's worth, not the whole queue only to
// give most of it back after a millisecond of rows. How many rows a batch
// commits before it gives the rest back depends on the machine; what it
// gives back per commit does not.
TEST(DatabaseWriter, ABacklogOfQueuedRowsIsNotTakenWholeByEveryBatch) {
  constexpr int kJobs = 30000;
  TempDir dir;
  auto db = MustOpen(dir.File("app.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE a (x INTEGER PRIMARY KEY)").ok());
  std::promise<void> holding, release;
  auto released = release.get_future().share();
  std::thread hold([&] {
    (void)db->Transaction([&](Tx&) -> Error {
      holding.set_value();
      released.wait();
      return Error();
    });
  });
  holding.get_future().wait();
  const auto before = db->stats();
  for (int i = 0; i < kJobs; ++i) db->ExecAsync("INSERT INTO a VALUES (?)", {V(i)});
  release.set_value();
  hold.join();
  ASSERT_FALSE(db->Flush());
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM a"), kJobs);
  // Taking the whole queue for every batch gave back half the backlog per
  // commit on average (millions of jobs in all); a commit's worth is a
  // small part of it.
  const auto after = db->stats();
  const uint64_t commits = after.commits - before.commits;
  ASSERT_GT(commits, 0u);
  EXPECT_LE(after.requeued - before.requeued, commits * (kJobs / 10)) << commits << " commits";
}

// Rows whose window has passed do not hold a caller that waits on another
// table: its commit goes first and the rows follow. A caller on the rows'
// table waits for them (the order of writes to one table is kept).
TEST(DatabaseWriter, DueRowsDoNotHoldACallerOnAnotherTable) {
  SetAsyncWindowForTesting(std::chrono::milliseconds(1));
  struct Restore {
    ~Restore() { SetAsyncWindowForTesting(std::chrono::milliseconds(50)); }
  } restore;
  constexpr int kRows = 300000;
  struct Case {
    const char* name;
    std::vector<std::string> tables;
    bool before_the_rows;
  };
  const Case cases[] = {
      {"other table", {"m"}, true},
      {"the rows' table too", {"m", "a"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->Exec("CREATE TABLE a (x INTEGER PRIMARY KEY, v TEXT); CREATE TABLE m (y); CREATE TABLE b (z)").ok());
    // The writer is kept busy while the rows and the caller queue.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    std::thread busy([&] {
      (void)db->Transaction({"b"}, [&](Tx&) {
        entered = true;
        released.wait();
        return Error();
      });
    });
    while (!entered) std::this_thread::yield();
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < kRows; ++i) rows.push_back({V(i), V("row")});
    db->ExecManyAsync("INSERT INTO a VALUES (?, ?)", std::move(rows));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the rows' window passes
    Error caller_err = Error::New("not run");
    std::thread caller([&] {
      caller_err = db->Transaction(c.tables, [](Tx& tx) {
        auto r = tx.Exec("INSERT INTO m VALUES (1)");
        return r.ok() ? Error() : r.error();
      });
    });
    while (db->stats().queued < 2) std::this_thread::yield();
    release.set_value();
    caller.join();
    ASSERT_FALSE(caller_err);
    auto other = MustOpen(dir.File("app.db"));
    ASSERT_TRUE(other);
    EXPECT_EQ(Count(*other, "SELECT count(*) FROM m"), 1);
    const int64_t stored = Count(*other, "SELECT count(*) FROM a");
    if (c.before_the_rows) {
      EXPECT_LT(stored, kRows);
    } else {
      EXPECT_EQ(stored, kRows);
    }
    other->Close();
    busy.join();
    ASSERT_FALSE(db->Flush());
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM a"), kRows);
  }
}

TEST(DatabaseWriter, PendingWritesAreReplacedInPlaceUntilTaken) {
  SetAsyncWindowForTesting(std::chrono::seconds(30));
  struct Restore {
    ~Restore() { SetAsyncWindowForTesting(std::chrono::milliseconds(50)); }
  } restore;
  TempDir dir;
  auto db = OpenWithTableT(dir);
  ASSERT_TRUE(db);
  auto w = db->ExecAsyncPending("INSERT INTO t VALUES (?)", {V(1)});
  db->ExecAsync("UPDATE t SET x = x * 10");
  // Still queued: the replacement runs where the first form stood, before
  // the update queued after it.
  EXPECT_TRUE(db->ReplacePending(w, "INSERT INTO t VALUES (?)", {V(2)}));
  EXPECT_EQ(Count(*db, "SELECT x FROM t"), 20);
  // Taken by the writer: no longer replaceable.
  EXPECT_FALSE(db->ReplacePending(w, "INSERT INTO t VALUES (?)", {V(3)}));
  EXPECT_FALSE(db->ReplacePending(PendingWrite{}, "INSERT INTO t VALUES (?)", {V(4)}));
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t"), 1);
}

// Rows committed without a flush of the log do not stay that way when no
// further write comes: the idle writer flushes the log.
TEST(DatabaseWriter, AnIdleWriterFlushesCommitsMadeWithoutAFlush) {
  TempDir dir;
  auto db = OpenWithTableT(dir);  // t is made by a commit flushed just now
  ASSERT_TRUE(db);
  const auto before = db->stats();
  db->ExecAsync("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(db->Flush());
  auto after = db->stats();
  ASSERT_EQ(after.commits - before.commits, 1u);
  if (after.full_commits != before.full_commits)
    GTEST_SKIP() << "the machine was too slow to see a commit without a flush";
  for (int i = 0; i < 200 && db->stats().log_syncs == before.log_syncs; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(db->stats().log_syncs - before.log_syncs, 1u);
  // Nothing more to flush: the writer sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(db->stats().log_syncs - before.log_syncs, 1u);
}

// Holds the log flushes made through vfs::FlushLog on one of the database's
// threads until released, and fails them when asked.
struct HeldFlushes {
  static inline std::atomic<const char*> hold_on{nullptr};  // thread name
  static inline std::atomic<bool> holding{false};
  static inline std::atomic<int> result{0};
  static int Flush() {
    char name[16] = {0};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    for (const char* h; (h = hold_on.load()) != nullptr && std::string_view(name) == h;) {
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    holding = false;
    return result.load();
  }
  HeldFlushes() { vfs::SetLogFlushHookForTesting(&Flush); }
  // Declared after a future that a held flush keeps waiting: a failed
  // assertion releases it before the future's end waits for it.
  struct Release {
    ~Release() { hold_on = nullptr; }
  };
  ~HeldFlushes() {
    hold_on = nullptr;
    vfs::SetLogFlushHookForTesting(nullptr);
  }
};

// Holds the writer inside a transaction on table t (which then inserts
// `value`) until Release or the end of the scope; `inside` runs first in
// the body, on the writer's thread.
class WriterHeld {
 public:
  WriterHeld(Database& db, int64_t value, std::function<void()> inside = {}) {
    tx_ = std::async(std::launch::async, [this, &db, value, inside = std::move(inside)] {
      return db.Transaction({"t"}, [&](Tx& t) {
        in_body_ = true;
        if (inside) inside();
        while (!go_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto e = t.Exec("INSERT INTO t VALUES (?)", {V(value)});
        return e.ok() ? Error() : e.error();
      });
    });
  }
  ~WriterHeld() {
    go_ = true;
    if (tx_.valid()) tx_.wait();
  }
  bool Entered() {
    return WaitFor([&] { return in_body_.load(); });
  }
  void Release() { go_ = true; }
  std::future<Error>& result() { return tx_; }

 private:
  std::atomic<bool> in_body_{false}, go_{false};
  std::future<Error> tx_;
};

// A caller is answered only once the log is flushed past its commit, and
// with an error when that flush fails. The writer flushes for a batch
// itself when it has nothing else to start on; when another caller waits,
// the flush goes to the thread beside it and the writer goes on with the
// next commit meanwhile.
TEST(DatabaseWriter, CallersAreAnsweredOnceTheLogIsFlushed) {
  using namespace std::chrono_literals;
  TempDir dir;
  auto db = OpenWithTableT(dir);
  ASSERT_TRUE(db);
  HeldFlushes flushes;
  auto count = [&] { return Count(*db, "SELECT count(*) FROM t"); };

  // Alone: committed (a reader sees it) but not answered before its flush.
  HeldFlushes::hold_on = "db-writer";
  auto alone = std::async(std::launch::async, [&] { return db->Exec("INSERT INTO t VALUES (1)"); });
  HeldFlushes::Release release_alone;
  ASSERT_TRUE(WaitFor([] { return HeldFlushes::holding.load(); }));
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(alone.wait_for(50ms), std::future_status::timeout);
  HeldFlushes::hold_on = nullptr;
  auto r = alone.get();
  EXPECT_TRUE(r.ok()) << r.error().message();

  // Another caller queued behind a transaction: the transaction's flush is
  // handed over and held, while the writer commits and answers the other.
  WriterHeld tx(*db, 2);
  ASSERT_TRUE(tx.Entered());
  auto queued = std::async(std::launch::async, [&] { return db->Exec("INSERT INTO t VALUES (3)"); });
  HeldFlushes::Release release_tx;
  ASSERT_TRUE(WaitFor([&] { return db->stats().queued == 1; }));
  HeldFlushes::hold_on = "db-logflush";
  tx.Release();
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
  r = queued.get();
  EXPECT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(WaitFor([] { return HeldFlushes::holding.load(); }));
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(tx.result().wait_for(50ms), std::future_status::timeout);
  HeldFlushes::hold_on = nullptr;
  EXPECT_FALSE(tx.result().get());

  HeldFlushes::result = EIO;
  auto failed = db->Exec("INSERT INTO t VALUES (4)");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "sql: flush of the write-ahead log: Input/output error");
  HeldFlushes::result = 0;
}

TEST(DatabaseWriter, WaitForBacklogHoldsCallersUntilTheWriterCatchesUp) {
  using namespace std::chrono_literals;
  TempDir dir;
  auto db = OpenWithTableT(dir);
  ASSERT_TRUE(db);
  // The writer is held in a transaction while 100 rows queue behind it.
  std::atomic<bool> queued{false};
  Error on_writer = Error::New("not run");
  WriterHeld tx(*db, 0, [&] {
    while (!queued) std::this_thread::sleep_for(1ms);
    // The writer's own thread never waits for its queue (the deadline only
    // bounds the test should it wait).
    on_writer = db->WaitForBacklog(Context::WithTimeout(Context::Background(), 5s).first, 0);
  });
  ASSERT_TRUE(tx.Entered());
  std::vector<std::vector<Value>> rows;
  for (int i = 1; i <= 100; ++i) rows.push_back({V(int64_t{i})});
  db->ExecManyAsync("INSERT INTO t VALUES (?)", std::move(rows));
  queued = true;

  EXPECT_FALSE(db->WaitForBacklog(Context::Background(), 100));  // not above the mark: at once
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Error e = db->WaitForBacklog(cancelled, 50);
  EXPECT_TRUE(e.Is(ErrCanceled())) << e.message();
  auto waiting = std::async(std::launch::async, [&] { return db->WaitForBacklog(Context::Background(), 50); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);

  tx.Release();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(tx.result().get());
  EXPECT_FALSE(on_writer) << on_writer.message();
  ASSERT_FALSE(db->Flush());
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM t"), 101);
}

TEST(DatabaseWriter, ManyRowsCountWhatWentInAndCloseCommitsThem) {
  TempDir dir;
  std::string path = dir.File("app.db");
  std::atomic<int64_t> written{-1};
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE e (id INTEGER PRIMARY KEY, v TEXT)").ok());
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < 5000; ++i) rows.push_back({V(i), V("row")});
    rows.push_back({V(7), V("duplicate")});  // fails alone
    db->ExecManyAsync("INSERT INTO e VALUES (?, ?)", std::move(rows), [&](int64_t n) { written = n; });
    for (int i = 5000; i < 5010; ++i) db->ExecAsync("INSERT INTO e VALUES (?, ?)", {V(i), V("single")});
    db->Close();  // an orderly stop: everything queued is committed
    EXPECT_EQ(written.load(), 5000);
    auto late = db->Exec("INSERT INTO e VALUES (-1, 'late')");
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message(), "sql: database is closed");
    EXPECT_FALSE(db->QueryRow("SELECT 1").ok());
    db->Close();  // twice is harmless
  }
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM e"), 5010);
  EXPECT_EQ(Count(*db, "SELECT count(*) FROM e WHERE v = 'duplicate'"), 0);
}

TEST(DatabaseWriter, StatementsFromInsideBodiesAndCallbacks) {
  TempDir dir;
  for (const std::string& path : {std::string(":memory:"), dir.File("app.db")}) {
    SCOPED_TRACE(path);
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (x INTEGER)").ok());
    // Inside a body the handle's own calls run in the transaction and see
    // its writes; a nested transaction rolls back only itself.
    Error e = db->Transaction([&](Tx&) {
      EXPECT_TRUE(db->Exec("INSERT INTO t VALUES (1)").ok());
      EXPECT_EQ(Count(*db, "SELECT count(*) FROM t"), 1);
      Error inner = db->Transaction([&](Tx& tx) {
        (void)tx.Exec("INSERT INTO t VALUES (2)");
        return Error::New("inner only");
      });
      EXPECT_EQ(inner.message(), "inner only");
      EXPECT_FALSE(db->Transaction([&](Tx& tx) {
        auto r = tx.Exec("INSERT INTO t VALUES (3)");
        return r.ok() ? Error() : r.error();
      }));
      db->ExecAsync("INSERT INTO t VALUES (4)");  // queued behind this job
      EXPECT_FALSE(db->Flush());                  // no wait on itself
      return Error();
    });
    EXPECT_FALSE(e);
    auto all = db->QueryRow("SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)");
    ASSERT_TRUE(all.ok() && all->has_value());
    EXPECT_EQ((**all).Text(0), "1,3,4");
    // A row callback writes and reads again.
    std::vector<int64_t> doubled;
    e = db->Query("SELECT x FROM t ORDER BY x", {}, [&](const Row& r) {
      auto w = db->Exec("INSERT INTO t VALUES (?)", {V(r.Int(0) * 10)});
      EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().message());
      doubled.push_back(Count(*db, "SELECT count(*) FROM t WHERE x = ?", {V(r.Int(0))}));
      return true;
    });
    EXPECT_FALSE(e);
    EXPECT_EQ(doubled, (std::vector<int64_t>{1, 1, 1}));
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM t"), 6);
    // A statement that writes, issued as a query, goes through the writer.
    auto ret = db->QueryRow("INSERT INTO t VALUES (99) RETURNING x + 1");
    ASSERT_TRUE(ret.ok()) << ret.error().message();
    ASSERT_TRUE(ret->has_value());
    EXPECT_EQ((**ret).Int(0), 100);
    EXPECT_EQ(Count(*db, "SELECT count(*) FROM t WHERE x = 99"), 1);
  }
}

}  // namespace
}  // namespace tolvex::db
