// The database file is told by what it holds, not by its times: acts that
// leave its bytes as they were never make the database refuse writes or
// set anything aside, while a backup put back under it is noticed whenever
// its copy ends (inside a checkpoint too), damage SQLite reports is
// remembered for the next open, and the folder an orderly close leaves can
// be opened by any SQLite program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/db.h"
#include "platform/db_refusal.h"
#include "platform/db_vfs.h"
#include "support/log_capture.h"
#include "support/neighbour_db.h"
#include "support/plain_sqlite.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tolvex::db {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::shared_ptr<Database> MustOpen(const std::string& path) {
  auto db = Database::Open(path);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? *db : nullptr;
}

int64_t Count(Database& db, const std::string& sql = "SELECT count(*) FROM t") {
  auto r = db.QueryRow(sql);
  if (!r.ok() || !r->has_value()) return -1;
  return (**r).Int(0);
}

// Rows of about a page each, in one transaction.
Error AddRows(Database& db, int n) {
  return db.Transaction([&](Tx& tx) {
    for (int i = 0; i < n; ++i) {
      if (auto r = tx.Exec("INSERT INTO t VALUES (randomblob(3000))"); !r.ok()) return r.error();
    }
    return Error();
  });
}

// Runs a shell command as another program would (its own process: closing
// its descriptors drops no lock of ours).
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using Plain = test_support::PlainSqlite;

// A data folder of its own (data/app.db) in a temporary folder, with the
// database open on it holding table t.
struct DataFolder {
  TempDir dir;
  std::string folder = dir.File("data");
  std::string file = folder + "/app.db";
  std::string backup = dir.File("backup.db");
  std::shared_ptr<Database> db;
  DataFolder() {
    fs::create_directories(folder);
    db = MustOpen(file);
    if (db && !db->Exec("CREATE TABLE t (x)").ok()) db = nullptr;
  }
  // `rows` rows, then SQLite's online backup of the file into `backup`.
  bool BackedUpAfter(int rows) { return db && !AddRows(*db, rows) && test_support::BackUpWithSQLite(file, backup); }
};

// Leaves the log with a part copied into the file and a part not, the
// first page among the latter: a reader's snapshot holds another program's
// checkpoint back.
void CopyPartOfTheLog(Database& db, const std::string& file) {
  Plain reader(file);
  EXPECT_EQ(reader.Text("BEGIN"), "");
  EXPECT_NE(reader.Text("SELECT count(*) FROM t"), "");
  EXPECT_FALSE(AddRows(db, 100));
  Plain other(file);
  EXPECT_NE(other.Text("PRAGMA wal_checkpoint(PASSIVE)").rfind("error", 0), 0u);
  EXPECT_EQ(reader.Text("COMMIT"), "");
}

std::vector<std::string> Named(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// Acts that leave the file's bytes as they were: the database goes on
// writing, its close and the next open set nothing aside and ask for no
// check, and every row is there. Each used to be taken for a copy over the
// file (its time or size changed), which made the next open set the
// database's own log aside.
TEST(DatabaseIdentity, ActsThatLeaveTheBytesAsTheyWereChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& file)> act;
  };
  const Case cases[] = {
      {"touch", [](const std::string&, const std::string& f) { ASSERT_EQ(Sh("touch '" + f + "'"), 0); }},
      {"touch with a past time",
       [](const std::string&, const std::string& f) { ASSERT_EQ(Sh("touch -d '2001-02-03 04:05' '" + f + "'"), 0); }},
      {"touch with a future time",
       [](const std::string&, const std::string& f) { ASSERT_EQ(Sh("touch -d '2099-02-03 04:05' '" + f + "'"), 0); }},
      {"touch -a", [](const std::string&, const std::string& f) { ASSERT_EQ(Sh("touch -a '" + f + "'"), 0); }},
      {"chmod", [](const std::string&, const std::string& f) { ASSERT_EQ(Sh("chmod 0640 '" + f + "'"), 0); }},
      {"chown to its owner",
       [](const std::string&, const std::string& f) {
         ASSERT_EQ(Sh("chown " + std::to_string(::getuid()) + ":" + std::to_string(::getgid()) + " '" + f + "'"), 0);
       }},
      {"cp -p of the folder elsewhere",
       [](const std::string& d, const std::string&) { ASSERT_EQ(Sh("cp -p -r '" + d + "' '" + d + ".copy'"), 0); }},
      {"a read-only reader",
       [](const std::string&, const std::string& f) {
         Plain reader(f, SQLITE_OPEN_READONLY);
         EXPECT_NE(reader.Text("SELECT count(*) FROM t"), "");
       }},
      {"an online backup",
       [](const std::string& d, const std::string& f) { ASSERT_TRUE(test_support::BackUpWithSQLite(f, d + ".bak")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder data;
    const std::string& folder = data.folder;
    const std::string& file = data.file;
    auto db = data.db;
    ASSERT_TRUE(db);
    ASSERT_FALSE(AddRows(*db, 50));
    c.act(folder, file);
    EXPECT_FALSE(db->WriteRefusal()) << db->WriteRefusal().message();
    // Past a checkpoint (over 4,000 pages) the file is checked again.
    ASSERT_FALSE(AddRows(*db, 5000));
    ASSERT_TRUE(test_support::WaitFor([&] { return db->stats().checkpoints > 0; }, std::chrono::seconds(30)));
    ASSERT_FALSE(AddRows(*db, 10));
    EXPECT_FALSE(db->WriteRefusal()) << db->WriteRefusal().message();
    db->Close();
    EXPECT_TRUE(Named(folder, "app.db.").empty()) << "a mark was left";
    db = MustOpen(file);
    ASSERT_TRUE(db);
    EXPECT_EQ(Count(*db), 5060);
    EXPECT_TRUE(Named(folder, "app.db-wal.").empty());
    db->Close();
  }
}

// A second program that writes through SQLite's locks, and copies the log
// into the file itself (its own checkpoint, which writes the file's first
// page as the log holds it), loses nothing: the database takes the copy
// for SQLite's, goes on, and every row of both is there after a close.
TEST(DatabaseIdentity, AnotherProgramsCheckpointThroughSQLiteLosesNothing) {
  TempDir dir;
  const std::string file = dir.File("app.db");
  auto db = MustOpen(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x)").ok());
  ASSERT_FALSE(AddRows(*db, 100));
  {
    Plain other(file);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(other.Text("INSERT INTO t VALUES (randomblob(3000))"), "");
      EXPECT_NE(other.Text("PRAGMA wal_checkpoint(PASSIVE)").rfind("error", 0), 0u);
      // The server's writes go on; its check finds the file its own.
      EXPECT_FALSE(db->WriteRefusal()) << db->WriteRefusal().message();
      ASSERT_FALSE(AddRows(*db, 20));
    }
  }
  EXPECT_FALSE(db->WriteRefusal()) << db->WriteRefusal().message();
  db->Close();
  EXPECT_TRUE(Named(dir.path(), "app.db.").empty()) << "a mark was left";
  db = MustOpen(file);
  ASSERT_TRUE(db);
  EXPECT_EQ(Count(*db), 142);
  db->Close();
}

// What the database finds another program did is said in one line, and
// again only with its count a minute later: its checkpoints through
// SQLite's locks ("the file holds what the server wrote"), and a log it
// committed into and started over before the database followed it (the
// database cannot tell what that checkpoint wrote, says so, counts it, and
// never says nothing is lost).
TEST(DatabaseIdentity, WhatAnotherProgramDidIsSaidOnceThenCounted) {
  DataFolder data;
  ASSERT_TRUE(data.db);
  test_support::LogCapture log;
  {
    Plain other(data.file);
    for (int round = 0; round < 3; ++round) {
      ASSERT_FALSE(AddRows(*data.db, 5));
      EXPECT_NE(other.Text("PRAGMA wal_checkpoint(PASSIVE)").rfind("error", 0), 0u);
      EXPECT_FALSE(data.db->WriteRefusal()) << data.db->WriteRefusal().message();
    }
  }
  auto said = [&](const std::string& what) {
    int n = 0;
    for (const std::string& line : log.Lines()) n += line.find(what) != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_EQ(said("another program copied the write-ahead log into " + data.file), 1) << log.Text();
  EXPECT_EQ(data.db->stats().files_taken_as_found, 0u);
  // Its own commit, then a start-over, while the database neither commits
  // nor looks.
  auto commit_and_start_over = [&] {
    Plain other(data.file);
    EXPECT_EQ(other.Text("INSERT INTO t VALUES (randomblob(100))"), "");
    EXPECT_NE(other.Text("PRAGMA wal_checkpoint(TRUNCATE)").rfind("error", 0), 0u);
    EXPECT_EQ(other.Text("INSERT INTO t VALUES (randomblob(100))"), "");
  };
  commit_and_start_over();
  EXPECT_FALSE(data.db->WriteRefusal()) << data.db->WriteRefusal().message();
  EXPECT_EQ(data.db->stats().files_taken_as_found, 1u);
  EXPECT_EQ(said("cannot tell whether the file holds"), 1) << log.Text();
  EXPECT_EQ(said("nothing is lost"), 0) << log.Text();
  ASSERT_FALSE(AddRows(*data.db, 1));
  EXPECT_EQ(Count(*data.db), 18);
  // Once more, after a commit the database answered: the line's count of
  // commits differs, its cause does not. It is counted, and the close says
  // it with its number rather than keep it to a third one that never came.
  commit_and_start_over();
  EXPECT_FALSE(data.db->WriteRefusal()) << data.db->WriteRefusal().message();
  EXPECT_EQ(data.db->stats().files_taken_as_found, 2u);
  EXPECT_EQ(said("cannot tell whether the file holds"), 1) << log.Text();
  EXPECT_EQ(Count(*data.db), 20);
  data.db->Close();
  EXPECT_EQ(said("cannot tell whether the file holds"), 2) << log.Text();
  EXPECT_EQ(said("it takes the file as it is (1 time in "), 1) << log.Text();
}

// Another program's checkpoint looked at while it runs: its first write
// (the file's first page, as the log holds it, without the seal) is held
// while the database is asked for its refusal and writes go on. A
// checkpoint records how far it copies only once it has written every
// page, and the database used to compare the file with the log only up to
// there: it took the page for a copy over the file, refused every write
// and set its own log aside at the close. Now nothing is refused, nothing
// is set aside, and every row is there after the close.
TEST(DatabaseIdentity, AnotherConnectionsCheckpointUnderWayIsNotTakenForACopy) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    bool holds_writers;  // it takes the write lock for as long as it runs
    bool part_copied;    // a checkpoint held back by a reader copied a part of the log before
  };
  const Case cases[] = {
      {"PASSIVE", {"PRAGMA wal_checkpoint(PASSIVE)"}, false, false},
      {"PASSIVE, a part copied before", {"PRAGMA wal_checkpoint(PASSIVE)"}, false, true},
      {"TRUNCATE", {"PRAGMA wal_checkpoint(TRUNCATE)"}, true, false},
      {"VACUUM", {"VACUUM", "PRAGMA wal_checkpoint(PASSIVE)"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataFolder data;
    auto db = data.db;
    ASSERT_TRUE(db);
    ASSERT_FALSE(AddRows(*db, 200));
    if (c.part_copied) {
      CopyPartOfTheLog(*db, data.file);
      ASSERT_FALSE(db->WriteRefusal()) << db->WriteRefusal().message();
    }
    ASSERT_TRUE(test_support::LogHoldsFirstPage(data.file + "-wal"));
    test_support::NeighbourDb other(data.file);
    ASSERT_TRUE(other.ok());
    other.StartHeld(c.statements);
    ASSERT_TRUE(other.WaitHeld());
    EXPECT_FALSE(db->WriteRefusal()) << db->WriteRefusal().message();
    Error written;
    std::thread writes([&] { written = AddRows(*db, 20); });
    if (!c.holds_writers) {
      writes.join();
      EXPECT_FALSE(written) << written.message();
    }
    EXPECT_FALSE(db->WriteRefusal()) << db->WriteRefusal().message();
    const std::vector<std::string> said = other.Finish();
    if (writes.joinable()) writes.join();
    EXPECT_FALSE(written) << written.message();
    for (const auto& s : said) EXPECT_NE(s.rfind("error", 0), 0u) << s;
    ASSERT_FALSE(AddRows(*db, 10));
    EXPECT_FALSE(db->WriteRefusal()) << db->WriteRefusal().message();
    db->Close();
    EXPECT_TRUE(Named(data.folder, "app.db.").empty()) << "a mark was left";
    EXPECT_TRUE(Named(data.folder, "app.db-wal.").empty());
    db = MustOpen(data.file);
    ASSERT_TRUE(db);
    EXPECT_EQ(Count(*db), c.part_copied ? 330 : 230);
    db->Close();
  }
}

// A backup copied over the file, and then another program's checkpoint
// that writes the first page into it as the log holds it, before the
// database looks: the page is one of the log's, but the pages checkpoints
// had copied into the file before are not as they were copied (a
// checkpoint never writes them again), so the file is not the database's:
// writes are refused. That checkpoint copied part of the log into the
// file at the name, which is whole only with the rest: the close keeps the
// log with it, and the next start checks the file whole.
TEST(DatabaseIdentity, ABackupPutBackIsNoticedThoughAnotherCheckpointWroteItsFirstPage) {
  DataFolder data;
  ASSERT_TRUE(data.BackedUpAfter(30));
  auto db = data.db;
  ASSERT_FALSE(AddRows(*db, 200));
  CopyPartOfTheLog(*db, data.file);
  ASSERT_FALSE(db->WriteRefusal()) << db->WriteRefusal().message();
  ASSERT_EQ(Sh("cp '" + data.backup + "' '" + data.file + "'"), 0);
  test_support::NeighbourDb other(data.file);
  ASSERT_TRUE(other.ok());
  other.StartHeld({"PRAGMA wal_checkpoint(PASSIVE)"});
  ASSERT_TRUE(other.WaitHeld());
  const Error refused = db->WriteRefusal();
  (void)other.Finish();
  EXPECT_TRUE(refused.Is(ErrFileReplaced())) << refused.message();
  db->Close();
  EXPECT_TRUE(Named(data.folder, "app.db-wal.").empty());
  EXPECT_TRUE(fs::exists(data.file + "-wal"));
  EXPECT_TRUE(WholeCheckWanted(data.file));
  EXPECT_FALSE(fs::exists(data.file + ".file-replaced"));
}

// A log rewritten in place (an older copy of it copied over it: the same
// file, so its name still leads to it) no longer holds what the server's
// log held: the check finds it, writes are refused, nothing of it is
// copied into the file (the close makes no checkpoint), and the close sets
// it aside rather than leave it to be replayed, saying how many of the
// commits answered since the last checkpoint are not in the file. It used
// to go unnoticed until SQLite met pages that did not fit, and the next
// start replayed the older log over the file and served it without them.
TEST(DatabaseIdentity, ALogRewrittenInPlaceIsNeitherCopiedNorReplayed) {
  DataFolder data;
  const std::string &folder = data.folder, &file = data.file;
  auto db = data.db;
  ASSERT_TRUE(db);
  ASSERT_FALSE(AddRows(*db, 10));
  const std::string old_log = data.dir.File("old-wal");
  ASSERT_EQ(Sh("cp '" + file + "-wal' '" + old_log + "'"), 0);
  db->Close();  // the log is copied into the file; the next one is another
  db = MustOpen(file);
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->Exec("INSERT INTO t VALUES (1)").ok());
  ASSERT_EQ(Sh("cp '" + old_log + "' '" + file + "-wal'"), 0);
  test_support::LogCapture log;
  const Error refused = db->WriteRefusal();
  EXPECT_TRUE(refused.Is(ErrLogRewritten())) << refused.message();
  EXPECT_NE(WritesRefusedReason(refused).find("copied a write-ahead log over its own"), std::string::npos);
  EXPECT_NE(refused.message().find("rewritten in place"), std::string::npos) << refused.message();
  EXPECT_TRUE(db->Exec("INSERT INTO t VALUES (2)").error().Is(ErrWritesRefused()));
  db->Close();
  EXPECT_TRUE(log.Contains("the 3 commit(s) the server answered since its last checkpoint are not in " + file))
      << log.Text();
  EXPECT_FALSE(fs::exists(file + "-wal"));
  EXPECT_EQ(Named(folder, "app.db-wal.foreign-").size(), 1u);
  EXPECT_FALSE(fs::exists(file + ".log-rewritten"));
  EXPECT_TRUE(WholeCheckWanted(file));
  Plain plain(file);
  EXPECT_EQ(plain.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(plain.Text("SELECT count(*) FROM t"), "10");
}

// A read error on the file's header (the disk under it failing) is told
// as what it is: writes are refused with the error named, the file is to
// be checked whole at the next start, and the log, the file's own, stays.
// It used to be taken for a file cut short by a copy over it.
TEST(DatabaseIdentity, AReadErrorOnTheFileIsNamedAsOne) {
  TempDir dir;
  const std::string file = dir.File("app.db");
  auto db = MustOpen(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TABLE t (x)").ok());
  ASSERT_FALSE(AddRows(*db, 5));
  vfs::SetSealReadErrorForTesting(EIO);
  const Error refused = db->WriteRefusal();
  vfs::SetSealReadErrorForTesting(0);
  EXPECT_TRUE(refused.Is(ErrFileUnreadable())) << refused.message();
  EXPECT_FALSE(refused.Is(ErrFileReplaced())) << refused.message();
  const std::string reason = WritesRefusedReason(refused);
  EXPECT_NE(reason.find("could not be read"), std::string::npos) << reason;
  EXPECT_NE(reason.find(std::strerror(EIO)), std::string::npos) << reason;
  EXPECT_EQ(reason.find("cut short"), std::string::npos) << reason;
  EXPECT_TRUE(db->Exec("INSERT INTO t VALUES (1)").error().Is(ErrWritesRefused()));
  EXPECT_TRUE(WholeCheckWanted(file));
  db->Close();
  EXPECT_TRUE(Named(dir.path(), "app.db-wal.").empty());
  db = MustOpen(file);
  ASSERT_TRUE(db);
  EXPECT_EQ(Count(*db), 5);
  db->Close();
}

// A backup put back by copying it over the file while a checkpoint of the
// database copies into it (the copy starting before the checkpoint writes
// its first page, or after): the checkpoint stops at its next page, writes
// are refused, the close sets the database's log aside itself, and the
// folder then opens in plain SQLite (no server start between) as exactly
// the backup, sound. The check of the file used to take its stamp after
// the checkpoint, copy included, and the checkpoint wrote on into it.
TEST(DatabaseIdentity, ABackupCopiedOverTheFileDuringACheckpointIsNoticed) {
  for (int copy_at : {1, 2}) {
    SCOPED_TRACE("copied before the checkpoint's write number " + std::to_string(copy_at));
    DataFolder data;
    ASSERT_TRUE(data.BackedUpAfter(30));
    const std::string &folder = data.folder, &file = data.file, &backup = data.backup;
    auto db = data.db;
    std::atomic<int> writes{0};
    std::atomic<bool> copied{false};
    struct Unhook {
      ~Unhook() { vfs::SetSealedWriteHookForTesting(nullptr); }
    } unhook;
    vfs::SetSealedWriteHookForTesting([&] {
      if (++writes == copy_at) {
        EXPECT_EQ(Sh("cp '" + backup + "' '" + file + "'"), 0);
        copied = true;
      }
    });
    ASSERT_FALSE(AddRows(*db, 5000));  // the log outgrows 4,000 pages: a checkpoint
    ASSERT_TRUE(test_support::WaitFor([&] { return copied.load(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(test_support::WaitFor([&] { return static_cast<bool>(db->WriteRefusal()); }, std::chrono::seconds(30)));
    vfs::SetSealedWriteHookForTesting(nullptr);
    const Error refused = db->WriteRefusal();
    EXPECT_TRUE(refused.Is(ErrFileReplaced())) << refused.message();
    EXPECT_TRUE(db->Exec("INSERT INTO t VALUES (1)").error().Is(ErrWritesRefused()));
    db->Close();
    // Nothing of the checkpoint reached the file after the copy.
    EXPECT_EQ(Slurp(file), Slurp(backup));
    EXPECT_FALSE(fs::exists(file + "-wal")) << "the orderly close left the log at its name";
    EXPECT_EQ(Named(folder, "app.db-wal.answered-before-restore-").size(), 1u);
    EXPECT_TRUE(WholeCheckWanted(file));
    Plain plain(file);
    EXPECT_EQ(plain.Text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(plain.Text("SELECT count(*) FROM t"), "30");
  }
}

// After a backup is put back (moved over the file, or copied over it) and
// noticed, the orderly close leaves a folder that SQLite opens as the
// backup: the server's log, which holds the chats answered before the
// swap, is set aside under a name that says so. It used to stay at the
// log's name for the next start, and a plain sqlite3 opened first replayed
// it over the backup and damaged it.
TEST(DatabaseIdentity, TheCloseSetsALogThatDoesNotContinueTheFileAside) {
  for (bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved over it" : "copied over it");
    DataFolder data;
    ASSERT_TRUE(data.BackedUpAfter(40));
    const std::string &folder = data.folder, &file = data.file, &backup = data.backup;
    auto db = data.db;
    ASSERT_FALSE(AddRows(*db, 60));  // answered after the backup, in the log only
    ASSERT_EQ(Sh(std::string(moved ? "mv" : "cp") + " '" + backup + "' '" + file + "'"), 0);
    EXPECT_TRUE(db->WriteRefusal().Is(ErrFileReplaced()));
    db->Close();
    EXPECT_FALSE(fs::exists(file + "-wal"));
    EXPECT_FALSE(fs::exists(file + ".file-replaced"));
    const auto aside = Named(folder, "app.db-wal.answered-before-restore-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_GT(fs::file_size(aside[0]), 0u);
    {
      Plain plain(file);
      EXPECT_EQ(plain.Text("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(plain.Text("SELECT count(*) FROM t"), "40");
    }
    // The next open serves the backup, after its whole check is asked for.
    EXPECT_TRUE(WholeCheckWanted(file));
    db = MustOpen(file);
    ASSERT_TRUE(db);
    EXPECT_EQ(Count(*db), 40);
    EXPECT_FALSE(db->WriteRefusal());
    db->Close();
  }
}

// A server killed after it found its file replaced leaves the mark; the
// next start keeps the log at the name only where a checkpoint of another
// program wrote part of that log into the file at the name (the mark says
// so: the file is whole only with the rest), and sets it aside otherwise,
// with the commits it holds named in the log line, whatever seal the file
// holds (a copy of the file taken while it held the server's seal holds it
// too). Marks of older servers (all named ".log-lost", their case and the
// seal on lines of their own) are read alike.
TEST(DatabaseIdentity, TheStartKeepsALogOnlyWhereAnotherCheckpointWroteItIntoTheFile) {
  for (bool log_in_file : {true, false}) {
    for (bool older_mark : {false, true}) {
      SCOPED_TRACE(std::string(log_in_file ? "part of the log in the file" : "the file's own seal") +
                   (older_mark ? ", an older server's mark" : ""));
      DataFolder data;
      const std::string& folder = data.folder;
      const std::string& file = data.file;
      ASSERT_TRUE(data.db);
      ASSERT_FALSE(AddRows(*data.db, 10));
      data.db->Close();
      // A writer killed before its close: its commits are in the log alone.
      {
        Plain other(file);
        ASSERT_EQ(sqlite3_db_config(other.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
        EXPECT_EQ(other.Text("PRAGMA wal_autocheckpoint=0"), "0");
        for (int i = 0; i < 5; ++i) EXPECT_EQ(other.Text("INSERT INTO t VALUES (randomblob(100))"), "");
      }
      ASSERT_TRUE(fs::exists(file + "-wal"));
      uint32_t seal = 0;
      {
        std::ifstream in(file, std::ios::binary);
        in.seekg(60);
        in.read(reinterpret_cast<char*>(&seal), 4);
      }
      char hex[16];
      std::snprintf(hex, sizeof hex, "%08x", seal);
      const std::string mark = file + (older_mark ? ".log-lost" : ".file-replaced");
      {
        std::ofstream out(mark);
        out << "The database file was replaced.\n"
            << (older_mark ? "case: file-replaced\n" : "") << "seal: " << hex << "\n"
            << (log_in_file ? "log-in-file: 1\n" : "");
      }
      auto db = MustOpen(file);
      ASSERT_TRUE(db);
      EXPECT_EQ(Count(*db), log_in_file ? 15 : 10);
      EXPECT_EQ(Named(folder, "app.db-wal.answered-before-restore-").size(), log_in_file ? 0u : 1u);
      EXPECT_FALSE(fs::exists(mark));
      EXPECT_TRUE(WholeCheckWanted(file));
      db->Close();
    }
  }
}

// A page damaged under the open database: the read that meets it fails,
// writes are refused from then on with the reason, and the mark that asks
// the next open for a check of the whole file is left (the open itself
// would not read that page). The log stays: it is the file's own.
TEST(DatabaseIdentity, DamageMetWhileOpenIsRemembered) {
  TempDir dir;
  const std::string file = dir.File("app.db");
  int64_t root = 0;
  {
    auto db = MustOpen(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (x)").ok());
    ASSERT_TRUE(db->Exec("CREATE TABLE u (x)").ok());
    ASSERT_FALSE(AddRows(*db, 200));
    root = Count(*db, "SELECT rootpage FROM sqlite_schema WHERE name = 't'");
    db->Close();
  }
  ASSERT_GT(root, 1);
  auto db = MustOpen(file);
  ASSERT_TRUE(db);
  EXPECT_FALSE(WholeCheckWanted(file));
  // Another program scribbles over the table's first page.
  ASSERT_EQ(Sh("printf '\\377\\377\\377\\377\\377\\377\\377\\377' | dd of='" + file +
               "' bs=1 seek=" + std::to_string((root - 1) * 4096) + " conv=notrunc status=none"),
            0);
  ASSERT_TRUE(db->Exec("INSERT INTO u VALUES (1)").ok());  // the readers read the file anew
  auto read = db->QueryRow("SELECT count(*) FROM t");
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().message().find("malformed"), std::string::npos) << read.error().message();
  const Error refused = db->WriteRefusal();
  EXPECT_TRUE(refused.Is(ErrFileDamaged())) << refused.message();
  EXPECT_NE(std::string(WritesRefusedReason(refused)).find("damaged"), std::string::npos);
  EXPECT_TRUE(db->Exec("INSERT INTO u VALUES (2)").error().Is(ErrWritesRefused()));
  EXPECT_TRUE(WholeCheckWanted(file));
  db->Close();
  EXPECT_TRUE(WholeCheckWanted(file));
  EXPECT_TRUE(Named(dir.path(), "app.db-wal.").empty());
}

// A mark cut short by a kill as it was written ("<mark>.new", never
// renamed to its name) was begun for a reason: the next open reads it as
// the mark. It used to be ignored, and the start replayed a rewritten log
// over the file without a word.
TEST(DatabaseIdentity, AMarkCutShortAsItWasWrittenIsReadAsTheMark) {
  DataFolder data;
  ASSERT_TRUE(data.db);
  ASSERT_FALSE(AddRows(*data.db, 10));
  data.db->Close();
  {
    std::ofstream wal(data.file + "-wal", std::ios::binary);
    wal << std::string(4096, 'x');  // whatever lies at the log's name
    std::ofstream mark(data.file + ".log-rewritten.new");
    mark << "The write-ahead log";  // cut short
  }
  test_support::LogCapture log;
  auto db = MustOpen(data.file);
  ASSERT_TRUE(db);
  EXPECT_EQ(Named(data.folder, "app.db-wal.foreign-").size(), 1u);
  EXPECT_FALSE(fs::exists(data.file + ".log-rewritten.new"));
  EXPECT_TRUE(WholeCheckWanted(data.file));
  EXPECT_TRUE(log.Contains("the commits (number unknown) the server answered since its last checkpoint are not in"))
      << log.Text();
  EXPECT_EQ(Count(*db), 10);
  db->Close();
}

// A store reached through a link (its app.db moved to another disk and
// linked from the data folder): SQLite keeps its log and shared index beside
// the file the link leads to, and so are its marks read and written there.
// The open through the link used to look for them beside the link: a mark a
// killed server left was never read, and the log it named was replayed.
TEST(DatabaseIdentity, AStoreReachedThroughALinkKeepsItsMarksBesideItsFile) {
  TempDir dir;
  const std::string elsewhere = dir.File("elsewhere"), data = dir.File("data");
  fs::create_directories(elsewhere);
  fs::create_directories(data);
  const std::string link = data + "/app.db", file = elsewhere + "/app.db";
  fs::create_symlink("../elsewhere/app.db", link);  // nothing there yet
  {
    auto db = MustOpen(link);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (x)").ok());
    ASSERT_FALSE(AddRows(*db, 10));
    db->Close();
  }
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  {
    // What a server killed after it found its log rewritten leaves.
    std::ofstream wal(file + "-wal", std::ios::binary);
    wal << std::string(4096, 'x');
    std::ofstream mark(file + ".log-rewritten");
    mark << "The write-ahead log was rewritten in place by another program.\nanswered: 0\n";
  }
  auto db = MustOpen(link);
  ASSERT_TRUE(db);
  EXPECT_EQ(Named(elsewhere, "app.db-wal.foreign-").size(), 1u);
  EXPECT_FALSE(fs::exists(file + ".log-rewritten"));
  EXPECT_TRUE(WholeCheckWanted(link));
  EXPECT_TRUE(fs::exists(file + ".check-wanted"));
  EXPECT_TRUE(Named(data, "app.db.").empty());
  db->WholeCheckPassed();
  EXPECT_FALSE(WholeCheckWanted(link));
  EXPECT_EQ(Count(*db), 10);
  db->Close();
}

// A file to be checked whole that never passed the check (it failed, or a
// stop cut it short) is left as it was found: the open added an empty log
// and a shared index beside it, which its close removes again.
TEST(DatabaseIdentity, AFileThatNeverPassedItsWholeCheckIsLeftWithoutNewFiles) {
  DataFolder data;
  ASSERT_TRUE(data.db);
  ASSERT_FALSE(AddRows(*data.db, 10));
  data.db->Close();
  ASSERT_FALSE(fs::exists(data.file + "-wal"));
  ASSERT_FALSE(fs::exists(data.file + "-shm"));
  const std::string before = Slurp(data.file);
  { std::ofstream(WholeCheckMark(data.file)) << "checked at the next start\n"; }
  auto db = MustOpen(data.file);
  ASSERT_TRUE(db);
  EXPECT_EQ(Count(*db), 10);
  db->Close();
  EXPECT_FALSE(fs::exists(data.file + "-wal"));
  EXPECT_FALSE(fs::exists(data.file + "-shm"));
  EXPECT_EQ(Slurp(data.file), before);
  EXPECT_TRUE(WholeCheckWanted(data.file));
}

// A reader holding one snapshot keeps every checkpoint from copying, and
// the checkpointer tries again every few milliseconds while commits come,
// each try asking the judgement first. The judgement reads each frame of
// the log back once, not at every try: the reads per commit stay flat as
// the log grows.
TEST(DatabaseIdentity, AReaderHeldAcrossManyCommitsCostsTheJudgementEachFrameOnce) {
  DataFolder data;
  ASSERT_TRUE(data.db);
  Plain reader(data.file);
  ASSERT_EQ(reader.Text("BEGIN"), "");
  ASSERT_NE(reader.Text("SELECT count(*) FROM t"), "");
  // Read calls of this process (the writer, the checkpointer and the
  // judgement; the reader reads nothing while it holds its snapshot).
  auto reads = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
      if (key == "syscr:") return value;
    }
    return uint64_t{0};
  };
  const Database::Stats before = data.db->stats();
  const uint64_t reads_before = reads();
  // About 24,000 frames: past the point where the writer would copy the
  // log itself.
  constexpr int kCommits = 800;
  for (int i = 0; i < kCommits; ++i) ASSERT_FALSE(AddRows(*data.db, 30)) << i;
  const uint64_t read_calls = reads() - reads_before;
  const Database::Stats after = data.db->stats();
  const uint64_t frames_read = after.log_frames_read - before.log_frames_read;
  ASSERT_FALSE(data.db->WriteRefusal());
  ASSERT_EQ(reader.Text("COMMIT"), "");
  EXPECT_GT(after.checkpoints - before.checkpoints, uint64_t{10}) << "no checkpoints were tried";
  // Every frame once (the log holds some 30 frames a commit), and a few
  // reads a commit (the log's header before it, the seal and the new
  // frames at each checkpoint's judgement, ...), however long the log.
  EXPECT_LT(frames_read, uint64_t{kCommits} * 40) << frames_read;
  EXPECT_LT(read_calls, uint64_t{kCommits} * 10) << read_calls;
  EXPECT_EQ(Count(*data.db), kCommits * 30);
}

}  // namespace
}  // namespace tolvex::db
