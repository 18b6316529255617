#include "platform/db_vfs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

// A folder on a disk (the stepped write-out of checkpoints runs only where
// a flush writes): the system's temporary folder, or the build folder when
// that one is held in memory. Removed with the object.
struct DiskDir {
  DiskDir() {
    std::string base = fs::temp_directory_path().string();
    if (vfs::OnMemoryFileSystem(base.c_str())) base = TOLVEX_BINARY_DIR;
    std::string tmpl = base + "/tolvex-disk-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~DiskDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;
};

// Runs a shell command; its standard output and exit status.
std::pair<std::string, int> Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Whether /proc/locks lists a lock of process `pid` on the file `path`.
bool HoldsLock(pid_t pid, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: POSIX  ADVISORY  READ 1234 fd:00:5678 1073741826 1073742335"
    std::istringstream in(line);
    std::string id, kind, advisory, mode, file;
    long holder = 0;
    if (!(in >> id >> kind >> advisory >> mode >> holder >> file)) continue;
    if (holder != pid) continue;
    const auto colon = file.rfind(':');
    if (colon != std::string::npos && std::stoull(file.substr(colon + 1)) == st.st_ino) return true;
  }
  return false;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The documented ways of reading the database from a second program while
// the server writes it (the README's backup, a read-only and a plain query)
// after the server's checkpoints wrote their pages out in steps: the server
// keeps its lock on the file through the write-out, the second program
// leaves the write-ahead log in place, and every write answered before the
// server is killed is in the file after it.
TEST(DatabaseLog, SecondProgramsReadingBesideTheWriterLeaveItsLogInPlace) {
  const std::string sqlite3_cli = Shell("command -v sqlite3").first;
  ASSERT_FALSE(sqlite3_cli.empty()) << "the sqlite3 program is not installed (scripts/install-deps)";
  DiskDir dir;
  ASSERT_FALSE(dir.path.empty());
  ASSERT_FALSE(vfs::OnMemoryFileSystem(dir.path.c_str()));
  const std::string path = dir.path + "/app.db";

  int acks[2], go[2];
  ASSERT_EQ(::pipe(acks), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The server: writes it waits for, each answered with its id.
    ::close(acks[0]);
    ::close(go[1]);
    auto db = Database::Open(path);
    if (!db.ok() || !(*db)->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)").ok()) _exit(2);
    int64_t id = 0;
    auto write = [&] {
      ++id;
      if (!(*db)->Exec("INSERT INTO t VALUES (?, randomblob(60000))", {V(id)}).ok()) return;
      const std::string line = std::to_string(id) + "\n";
      if (::write(acks[1], line.data(), line.size()) < 0) _exit(4);
    };
    while (vfs::counters().flush_steps == 0 && id < 2000) write();
    // The write-out under way ends: no step for 200 ms.
    for (uint64_t steps = 0; steps != vfs::counters().flush_steps;) {
      steps = vfs::counters().flush_steps;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string line = vfs::counters().flush_steps > 0 ? "written-out\n" : "no-steps\n";
    if (::write(acks[1], line.data(), line.size()) < 0) _exit(4);
    char c;
    if (::read(go[0], &c, 1) != 1) _exit(5);
    for (int i = 0; i < 100000; ++i) write();  // until killed
    _exit(0);
  }
  ::close(acks[1]);
  ::close(go[0]);
  // Answered ids from the child, up to a line `until` (or its end).
  std::string pending;
  std::vector<int64_t> answered;
  auto read_until = [&](const std::string& until, size_t answers) {
    char buf[4096];
    for (;;) {
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
          answered.push_back(std::stoll(line));
          if (answers > 0 && answered.size() >= answers) return line;
        } else if (line == until || line == "no-steps") {
          return line;
        }
      }
      const ssize_t n = ::read(acks[0], buf, sizeof buf);
      if (n <= 0) return std::string();
      pending.append(buf, static_cast<size_t>(n));
    }
  };
  auto kill_child = [&] {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  };

  const std::string phase = read_until("written-out", 0);
  if (phase != "written-out") kill_child();
  ASSERT_EQ(phase, "written-out") << "no checkpoint wrote its pages out in steps";
  EXPECT_TRUE(HoldsLock(pid, path)) << "the writer's lock on the file is gone after the write-out";
  const ino_t log = InodeOf(path + "-wal");
  EXPECT_NE(log, 0u);
  const size_t before = answered.size();

  const std::string in_dir = "cd '" + dir.path + "' && sqlite3 ";
  auto backup = Shell(in_dir + "app.db \".backup backup.db\"");
  EXPECT_EQ(backup.second, 0) << backup.first;
  auto read_only = Shell(in_dir + "-readonly app.db \"select count(*) from t\"");
  EXPECT_EQ(read_only.second, 0);
  auto plain = Shell(in_dir + "app.db \"select count(*) from t\"");
  EXPECT_EQ(plain.second, 0);
  EXPECT_GE(std::atoll(plain.first.c_str()), static_cast<long long>(before));
  auto backed_up = Shell(in_dir + "backup.db \"select count(*) from t\"");
  EXPECT_GE(std::atoll(backed_up.first.c_str()), static_cast<long long>(before)) << backed_up.first;
  EXPECT_EQ(InodeOf(path + "-wal"), log) << "the write-ahead log was removed under the writer";
  EXPECT_TRUE(HoldsLock(pid, path));

  // More writes, and the writer killed among them.
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  read_until("", before + 150);
  kill_child();
  read_until("", 0);  // answered before the kill
  ::close(acks[0]);
  ::close(go[1]);
  EXPECT_EQ(InodeOf(path + "-wal"), log);
  ASSERT_GE(answered.size(), before + 150);

  auto db = Database::Open(path);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ(Text(**db, "PRAGMA integrity_check"), "ok");
  std::set<int64_t> stored;
  ASSERT_FALSE((*db)->Query("SELECT id FROM t", {}, [&](const Row& r) {
    stored.insert(r.Int(0));
    return true;
  }));
  size_t lost = 0;
  for (int64_t id : answered) lost += stored.count(id) == 0 ? 1 : 0;
  EXPECT_EQ(lost, 0u) << "of " << answered.size() << " answered writes";
}

}  // namespace
}  // namespace tolvex::db
