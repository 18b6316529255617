// Seeded random sequences of what the database and another program may do
// to one database file, in one process: the Database and plain SQLite
// connections (SQLite's own file layer, as a second `sqlite3 app.db` would
// use) on the same file, every step run to its end, one after the other.
//
// Without an outside change, nothing another program does through SQLite's
// locks may make the database refuse writes, leave a mark or set a log
// aside, and every committed row is there after a reopen. With one outside
// change at a random step (a backup put back by cp or by mv, by mv while the
// database's own checkpoint copies, or after another program's checkpoint
// copied the whole log; an earlier copy of the log copied over the live
// one), the database notices it no later than its next write into the file
// (its checkpoint, its close, a commit that starts the log over), and after
// the reopen the store holds exactly the backup, or nothing of the foreign
// log. Whatever another program wrote after the change, the store is sound
// (or the start refuses it), and unless the change was noticed every row
// the database committed is there; only a file the database said it took
// as found, unable to tell what another program did, is spared that.
//
// TOLVEX_DB_SEQUENCE_SEED sets the first sequence's seed (default 1);
// TOLVEX_DB_SEQUENCES how many sequences past the ones that cover every
// pair of steps. A failing sequence names its seed and its steps.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/db.h"
#include "platform/db_refusal.h"
#include "platform/db_testing.h"
#include "platform/db_vfs.h"
#include "support/log_capture.h"
#include "support/neighbour_db.h"
#include "support/temp_dir.h"

namespace tolvex::db {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A plain SQLite connection of "another program". Its busy time-out is
// short: a checkpoint a reader holds back comes back partial at once.
struct Plain {
  sqlite3* db = nullptr;
  explicit Plain(const std::string& path, int flags = SQLITE_OPEN_READWRITE, const char* vfs = nullptr) {
    if (sqlite3_open_v2(path.c_str(), &db, flags, vfs) != SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
      return;
    }
    sqlite3_busy_timeout(db, 50);
    (void)Text("PRAGMA wal_autocheckpoint=0");
  }
  ~Plain() { sqlite3_close(db); }
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;
  // The first column of the first row, "" without one, "error: ..." on failure.
  std::string Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      return std::string("error: ") + sqlite3_errmsg(db);
    }
    std::string out;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    } else if (rc != SQLITE_DONE) {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return out;
  }
  bool Ok(const std::string& sql) { return Text(sql).rfind("error: ", 0) != 0; }
};

enum Step : int {
  kCommit,         // the database: a small commit
  kCommitGrow,     // the database: a commit that grows the file
  kOwnCheckpoint,  // the database's own checkpoint
  kLook,           // the database is asked whether it refuses writes (/health)
  kIdle,           // nothing for a moment
  kReopen,         // the database closes and opens again
  kOtherInsert,    // another program: a row
  kOtherTable,     // another program: a table (its first page changes)
  kOtherAuto,      // another program: a row, then its own automatic checkpoint
  kOtherPassive,   // another program's checkpoints
  kOtherFull,
  kOtherRestart,
  kOtherTruncate,
  kOtherVacuum,   // another program: VACUUM
  kReaderToggle,  // a reader held open across steps begins, or ends
  // The steps the sequences drawn before them never held:
  kOtherGrow,              // another program: many large rows (the file grows)
  kOtherShrink,            // another program: half its rows go (a VACUUM after makes the database smaller)
  kOtherCheckpointLooked,  // another program's checkpoint, each mode in turn, the database looking while it copies
  kOtherCheckpointBeside,  // another program's checkpoint, the database committing and checkpointing while it copies
  kOtherAutoVacuum,  // another program turns auto-vacuum on (a commit that frees pages makes the database smaller)
  kSteps
};
// How many kinds of step the sequences drawn before the last four came had.
constexpr int kEarlierSteps = kReaderToggle + 1;
constexpr std::array<const char*, kSteps> kStepNames = {"commit",
                                                        "commit-grow",
                                                        "own-checkpoint",
                                                        "look",
                                                        "idle",
                                                        "reopen",
                                                        "other-insert",
                                                        "other-table",
                                                        "other-autocheckpoint",
                                                        "other-passive",
                                                        "other-full",
                                                        "other-restart",
                                                        "other-truncate",
                                                        "other-vacuum",
                                                        "reader",
                                                        "other-grow",
                                                        "other-shrink",
                                                        "other-checkpoint-looked",
                                                        "other-checkpoint-beside",
                                                        "other-auto-vacuum"};

enum class Change {
  kNone,
  kBackupCp,
  kBackupMv,
  kOldLog,
  kBackupMvInOwnCheckpoint,
  kBackupCpAfterOtherCheckpoint,
  kChanges
};
constexpr std::array<const char*, 6> kChangeNames = {
    "none",
    "backup put back by cp",
    "backup put back by mv",
    "an earlier log copied over the live one",
    "backup put back by mv while the database's own checkpoint copies",
    "another program's whole checkpoint, then a copy of the file taken before it put back by cp"};

bool WritesIntoFileOfServer(int s) { return s == kOwnCheckpoint || s == kReopen; }
// Steps of another program that commit, and steps after which the database
// has followed whatever the log holds (its commit, its look, its
// checkpoint, its reopen).
bool OtherCommits(int s) {
  return s == kOtherInsert || s == kOtherTable || s == kOtherAuto || s == kOtherVacuum || s == kOtherGrow ||
         s == kOtherShrink || s == kOtherAutoVacuum;
}
// (Another program's checkpoint that the database looks beside follows
// it only where it copied something: World::looked_in_step.)
bool DatabaseFollows(int s) {
  return s == kCommit || s == kCommitGrow || s == kLook || s == kOwnCheckpoint || s == kReopen;
}
bool IsOther(int s) { return (s >= kOtherInsert && s <= kOtherVacuum) || s >= kReaderToggle; }
bool OtherWritesIntoFile(int s) {
  return s == kOtherAuto || s == kOtherPassive || s == kOtherFull || s == kOtherRestart || s == kOtherTruncate ||
         s == kOtherVacuum || s == kOtherCheckpointLooked || s == kOtherCheckpointBeside;
}

// Rows of table t (the database's) and o (the other program's).
struct Counts {
  int64_t t = -1, o = -1;
  bool operator==(const Counts&) const = default;
};

Counts CountsOf(Plain& p) {
  Counts c;
  const std::string t = p.Text("SELECT count(*) FROM t"), o = p.Text("SELECT count(*) FROM o");
  if (t.rfind("error", 0) != 0 && !t.empty()) c.t = std::stoll(t);
  if (o.rfind("error", 0) != 0 && !o.empty()) c.o = std::stoll(o);
  return c;
}

// The rows of a database file as it lies (its log, if any, left out).
Counts CountsOfFile(const std::string& file) {
  Plain p("file:" + file + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  return p.db != nullptr ? CountsOf(p) : Counts{};
}

// The salts in the header of the log `wal` ("" without one).
std::string LogSalt(const std::string& wal) {
  std::FILE* f = std::fopen(wal.c_str(), "rb");
  if (f == nullptr) return "";
  char head[32] = {};
  const size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return got == sizeof head ? std::string(head + 16, 8) : "";
}

std::vector<std::string> Named(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
  }
  return out;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
  return s;
}

// One sequence's world: the folder, the database and the other program.
class World {
 public:
  World() {
    fs::create_directories(folder_);
    {
      // Made and closed once, so that the database keeps its seal from the
      // first step on (a file without a header has none yet).
      auto db = Database::Open(file_);
      EXPECT_TRUE(db.ok());
      if (db.ok()) {
        EXPECT_TRUE((*db)->Exec("CREATE TABLE t (x)").ok());
        EXPECT_TRUE((*db)->Exec("CREATE TABLE o (x)").ok());
        (*db)->Close();
      }
    }
    Open();
  }
  ~World() {
    reader_.reset();
    if (db_) db_->Close();
  }

  // Runs one step; what went wrong, "" when nothing did. Each step of the
  // other program is one run of it (`sqlite3 app.db "..."`): its
  // connection is opened for the step and closed at its end.
  std::string Run(int step, bool refusal_allowed) {
    other_.reset();
    allowed_ = refusal_allowed;
    looked_in_step_ = false;
    auto server = [&](const Error& e) -> std::string {
      if (!e) return "";
      if (refusal_allowed && e.Is(ErrWritesRefused())) {
        refused_ = true;
        return "";
      }
      return e.message();
    };
    const auto closed_after = [&](std::string r) {
      other_.reset();
      return r;
    };
    return closed_after(RunStep(step, server));
  }

 private:
  Plain& Other() {
    if (!other_) other_ = std::make_unique<Plain>(file_, SQLITE_OPEN_READWRITE, test_support::NeighbourVfs());
    return *other_;
  }

  template <typename Server>
  std::string RunStep(int step, const Server& server) {
    const bool refusal_allowed = allowed_;
    switch (step) {
      case kCommit:
      case kCommitGrow: {
        const int rows = step == kCommit ? 1 : 40;
        const Error e = db_->Transaction([&](Tx& tx) {
          for (int i = 0; i < rows; ++i) {
            auto r = tx.Exec(step == kCommit ? "INSERT INTO t VALUES (randomblob(200))"
                                             : "INSERT INTO t VALUES (randomblob(3000))");
            if (!r.ok()) return r.error();
          }
          return Error();
        });
        if (!e) t_ += rows;
        t_tried_ += rows;
        return server(e);
      }
      case kOwnCheckpoint:
        CheckpointForTesting(*db_);
        return server(db_->WriteRefusal());
      case kLook:
        return server(db_->WriteRefusal());
      case kIdle:
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return "";
      case kReopen: {
        bool was_refused = refused_ || static_cast<bool>(db_->WriteRefusal());
        db_->Close();
        taken_ += db_->stats().files_taken_as_found;  // the close's own look too
        db_.reset();
        if (!Marks().empty()) {
          if (!refusal_allowed) return "the close left " + Joined(Marks());
          was_refused = true;  // the close's own look refused
        }
        if (was_refused) {
          refused_ = true;
          return "";  // the sequence ends with this close
        }
        Open();
        return db_ ? "" : "the open failed";
      }
      case kOtherInsert:
      case kOtherAuto: {
        if (step == kOtherAuto) (void)Other().Text("PRAGMA wal_autocheckpoint=1");
        const bool ok = Other().Ok("INSERT INTO o VALUES (randomblob(300))");
        if (ok) ++o_, ++other_commits_;
        return "";
      }
      case kOtherTable:
        (void)Other().Text("CREATE TABLE IF NOT EXISTS zz_other_" + std::to_string(tables_++) + " (a)");
        return "";
      case kOtherPassive:
        (void)Other().Text("PRAGMA wal_checkpoint(PASSIVE)");
        return "";
      case kOtherFull:
        (void)Other().Text("PRAGMA wal_checkpoint(FULL)");
        return "";
      case kOtherRestart:
        (void)Other().Text("PRAGMA wal_checkpoint(RESTART)");
        return "";
      case kOtherTruncate:
        (void)Other().Text("PRAGMA wal_checkpoint(TRUNCATE)");
        return "";
      case kOtherVacuum:
        (void)Other().Text("VACUUM");
        return "";
      case kOtherGrow: {
        if (Other().Ok("WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < 30) "
                       "INSERT INTO o SELECT randomblob(3000) FROM r")) {
          o_ += 30;
          ++other_commits_;
        }
        return "";
      }
      case kOtherShrink:
        // The middle half of its rows, the same ones every run of a seed.
        if (Other().Ok("DELETE FROM o WHERE rowid IN (SELECT rowid FROM o ORDER BY rowid LIMIT "
                       "(SELECT count(*) / 2 FROM o) OFFSET (SELECT count(*) / 4 FROM o))")) {
          o_ -= std::stoll(Other().Text("SELECT changes()"));
          ++other_commits_;
        }
        return "";
      case kOtherAutoVacuum:
        (void)Other().Text("PRAGMA auto_vacuum=FULL");
        (void)Other().Text("VACUUM");
        return "";
      case kOtherCheckpointLooked: {
        // Each mode in turn; the database looks once the checkpoint wrote
        // its first page, and again once it cut the file (a VACUUM's).
        static constexpr const char* kModes[] = {"PASSIVE", "FULL", "RESTART", "TRUNCATE"};
        const char* mode = kModes[looked_++ % 4];
        std::string wrong;
        test_support::ArmCheckpointHook([&](const char*) {
          looked_in_step_ = true;
          if (wrong.empty()) wrong = server(db_->WriteRefusal());
        });
        (void)Other().Text(std::string("PRAGMA wal_checkpoint(") + mode + ")");
        test_support::ArmCheckpointHook(nullptr);
        return wrong;
      }
      case kOtherCheckpointBeside: {
        // A passive checkpoint (it leaves SQLite's write lock free): while
        // it copies, the database commits, tries its own checkpoint (which
        // finds SQLite's checkpoint lock taken) and looks.
        std::string wrong;
        test_support::ArmCheckpointHook([&](const char* when) {
          if (!wrong.empty() || std::string_view(when) != "write") return;
          looked_in_step_ = true;
          const Error e = db_->Exec("INSERT INTO t VALUES (randomblob(200))").error();
          ++t_tried_;
          if (!e) ++t_;
          wrong = server(e);
          if (wrong.empty()) {
            CheckpointForTesting(*db_);
            wrong = server(db_->WriteRefusal());
          }
        });
        (void)Other().Text("PRAGMA wal_checkpoint(PASSIVE)");
        test_support::ArmCheckpointHook(nullptr);
        return wrong;
      }
      case kReaderToggle:
        if (reader_) {
          reader_.reset();
        } else {
          reader_ = std::make_unique<Plain>(file_);
          (void)reader_->Text("BEGIN");
          (void)reader_->Text("SELECT count(*) FROM t");
        }
        return "";
      default:
        return "no such step";
    }
  }

 public:
  // The outside change, by a program that goes around SQLite: a backup
  // taken through SQLite (its log's commits in it), or a copy of the file
  // as it lies (`plain`: what was checkpointed into it only).
  // A copy of the file as it lies is not always a sound database (a
  // checkpoint a reader held back leaves the file whole only with the log):
  // backup_sound() says whether it is.
  bool TakeBackup(bool plain) {
    const bool ok =
        plain ? Sh("cp '" + file_ + "' '" + backup_ + "'") == 0 : test_support::BackUpWithSQLite(file_, backup_);
    backup_counts_ = CountsOfFile(backup_);
    backup_other_commits_ = other_commits_;
    {
      Plain p("file:" + backup_ + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
      backup_sound_ = p.db != nullptr && p.Text("PRAGMA integrity_check") == "ok";
    }
    return ok && (backup_counts_.t >= 0 || (plain && !backup_sound_));
  }
  bool TakeLogCopy() { return Sh("cp '" + file_ + "-wal' '" + old_log_ + "' 2>/dev/null") == 0; }
  bool Apply(Change c) {
    const std::string moved = "cp '" + backup_ + "' '" + file_ + ".tmp' && mv '" + file_ + ".tmp' '" + file_ + "'";
    switch (c) {
      case Change::kBackupCp:
        return Sh("cp '" + backup_ + "' '" + file_ + "'") == 0;
      case Change::kBackupMv:
        return Sh(moved) == 0;
      case Change::kOldLog:
        return Sh("cp '" + old_log_ + "' '" + file_ + "-wal'") == 0;
      case Change::kBackupMvInOwnCheckpoint: {
        // Moved over the name as the database's own checkpoint writes its
        // first page into the file it has open.
        bool done = false, ok = true;
        if (db_) {
          vfs::SetSealedWriteHookForTesting([&] {
            if (done) return;
            done = true;
            ok = Sh(moved) == 0;
          });
          CheckpointForTesting(*db_);
          vfs::SetSealedWriteHookForTesting(nullptr);
        }
        return done ? ok : Sh(moved) == 0;
      }
      case Change::kBackupCpAfterOtherCheckpoint:
        (void)Other().Text("PRAGMA wal_checkpoint(PASSIVE)");
        other_.reset();
        return Sh("cp '" + backup_ + "' '" + file_ + "'") == 0;
      case Change::kNone:
      case Change::kChanges:
        break;
    }
    return true;
  }
  // The salts of the log at the name now.
  std::string Salt() const { return LogSalt(file_ + "-wal"); }
  // The salts of the log as SQLite's shared index has them now (a
  // checkpoint that starts the log over changes them there first).
  std::string IndexSalt() const {
    std::FILE* f = std::fopen((file_ + "-shm").c_str(), "rb");
    if (f == nullptr) return "";
    char head[40] = {};
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    return got == sizeof head ? std::string(head + 32, 8) : "";
  }
  // The bytes of the file at the name now, but for the database's seal in
  // its header (see FileBytes' use).
  std::string FileBytes() const {
    std::FILE* f = std::fopen(file_.c_str(), "rb");
    if (f == nullptr) return "";
    std::string out;
    char buf[65536];
    for (size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, got);
    std::fclose(f);
    if (out.size() >= 64) out.replace(60, 4, 4, '\0');
    return out;
  }

  // Ends the sequence: the database and the other program close, and the
  // file is opened again as the server's start would (the whole check
  // first when a mark asks for it). What the store holds then.
  struct End {
    std::string open_error;  // the open, or the whole check, refused the store
    bool checked_whole = false;
    std::string integrity;
    Counts counts;
    std::vector<std::string> marks, set_aside;
  };
  End Finish() {
    // A reader that closes after the database closed is the last
    // connection: SQLite's close copies the log at the name into the file.
    if (!db_ && reader_) reader_closed_last_ = true;
    reader_.reset();
    if (db_) {
      if (db_->WriteRefusal()) refused_ = true;
      db_->Close();
      taken_ += db_->stats().files_taken_as_found;  // the close's own look too
      db_.reset();
    }
    End end;
    end.marks = Marks();
    if (!end.marks.empty()) refused_ = true;
    end.set_aside = Named(folder_, "app.db-wal.");
    auto db = Database::Open(file_);
    if (!db.ok()) {
      end.open_error = db.error().message();
      return end;
    }
    if (WholeCheckWanted(file_)) {
      end.checked_whole = true;
      auto r = (*db)->QueryRow("PRAGMA quick_check");
      if (!r.ok() || !r->has_value() || (**r).Text(0) != "ok") {
        end.open_error = r.ok() && r->has_value() ? (**r).Text(0) : "the whole check failed";
        (*db)->Close();
        return end;
      }
      (*db)->WholeCheckPassed();
    }
    (*db)->Close();
    Plain p(file_);
    end.integrity = p.Text("PRAGMA integrity_check");
    end.counts = CountsOf(p);
    return end;
  }

  bool refused() const { return refused_; }
  // The last step's checkpoint of another program had the database look
  // (or commit) while it copied: the database followed the log then.
  bool looked_in_step() const { return looked_in_step_; }
  // Whether the backup holds every row committed so far: as many of the
  // database's, and the other program's unchanged since it was taken.
  bool BackupHoldsAll() const {
    return backup_counts_.t == t_ && backup_other_commits_ == other_commits_ && backup_counts_.o == o_;
  }
  bool reader_closed_last() const { return reader_closed_last_; }
  Counts counts() const { return Counts{t_, o_}; }
  // Rows of the database's commits, those answered with an error among
  // them (a commit refused after it went into the log).
  int64_t rows_tried() const { return t_tried_; }
  Counts backup_counts() const { return backup_counts_; }
  bool backup_sound() const { return backup_sound_; }
  uint64_t taken_as_found() const { return db_ ? db_->stats().files_taken_as_found + taken_ : taken_; }
  bool open() const { return db_ != nullptr; }

 private:
  static int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }
  void Open() {
    auto db = Database::Open(file_);
    EXPECT_TRUE(db.ok()) << db.error().message();
    db_ = db.ok() ? *db : nullptr;
  }
  std::vector<std::string> Marks() const { return Named(folder_, "app.db."); }

  TempDir dir_;
  std::string folder_ = dir_.File("data");
  std::string file_ = folder_ + "/app.db";
  std::string backup_ = dir_.File("backup.db");
  std::string old_log_ = dir_.File("old.db-wal");
  std::shared_ptr<Database> db_;
  std::unique_ptr<Plain> other_, reader_;
  int64_t t_ = 0, o_ = 0, t_tried_ = 0;
  int tables_ = 0;
  int looked_ = 0;
  bool looked_in_step_ = false;
  // Commits of the other program that changed its rows, so far and when
  // the backup was taken.
  int other_commits_ = 0, backup_other_commits_ = 0;
  bool refused_ = false;
  bool allowed_ = false;
  bool reader_closed_last_ = false;
  uint64_t taken_ = 0;
  Counts backup_counts_;
  bool backup_sound_ = true;
};

int64_t EnvNumber(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : fallback;
}

constexpr int kLength = 14;

// A sequence drawn from the first `kinds` kinds of step (sequences found
// before the later kinds came are drawn as they were then).
std::vector<int> Sequence(std::mt19937& rng, int kinds = kSteps) {
  std::vector<int> steps(kLength);
  std::uniform_int_distribution<int> pick(0, kinds - 1);
  for (int& s : steps) s = pick(rng);
  return steps;
}

std::string Described(uint32_t seed, const std::vector<int>& steps, Change change, int at, int backup_at) {
  std::string s = "seed " + std::to_string(seed) + ": ";
  for (size_t i = 0; i < steps.size(); ++i) {
    if (change != Change::kNone && static_cast<int>(i) == backup_at) s += "[copy taken] ";
    if (change != Change::kNone && static_cast<int>(i) == at) s += std::string("[") + kChangeNames[int(change)] + "] ";
    s += kStepNames[steps[i]];
    s += ' ';
  }
  return s;
}

// One sequence with no outside change: never a refusal, a mark or a log set
// aside, and every row there after the reopen.
void NoOutsideChange(uint32_t seed, const std::vector<int>& steps) {
  const std::string what = Described(seed, steps, Change::kNone, -1, -1);
  World w;
  ASSERT_TRUE(w.open()) << what;
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string wrong = w.Run(steps[i], false);
    ASSERT_EQ(wrong, "") << what << "(step " << i + 1 << ")";
  }
  const World::End end = w.Finish();
  ASSERT_FALSE(w.refused()) << what;
  EXPECT_EQ(end.open_error, "") << what;
  EXPECT_TRUE(end.marks.empty()) << what << ": " << Joined(end.marks);
  EXPECT_TRUE(end.set_aside.empty()) << what << ": " << Joined(end.set_aside);
  EXPECT_FALSE(end.checked_whole) << what;
  EXPECT_EQ(end.integrity, "ok") << what;
  EXPECT_EQ(end.counts, w.counts()) << what << ": t " << end.counts.t << " of " << w.counts().t << ", o "
                                    << end.counts.o << " of " << w.counts().o;
}

// Sequences with no outside change, until every pair of steps was walked.
TEST(DatabaseSequences, AnotherProgramThroughSQLiteNeverMakesTheDatabaseRefuse) {
  const uint32_t first = static_cast<uint32_t>(EnvNumber("TOLVEX_DB_SEQUENCE_SEED", 1));
  const int64_t extra = EnvNumber("TOLVEX_DB_SEQUENCES", 0);
  std::set<std::pair<int, int>> pairs;
  int run = 0;
  int64_t past_cover = 0;
  for (uint32_t seed = first; run < 2000 && !HasFailure(); ++seed, ++run) {
    if (pairs.size() == size_t{kSteps} * kSteps && past_cover++ >= extra) break;
    std::mt19937 rng(seed);
    const std::vector<int> steps = Sequence(rng);
    for (size_t i = 0; i + 1 < steps.size(); ++i) pairs.emplace(steps[i], steps[i + 1]);
    NoOutsideChange(seed, steps);
  }
  if (HasFailure()) return;
  EXPECT_EQ(pairs.size(), size_t{kSteps} * kSteps) << "pairs of steps not covered";
  std::printf("%d sequences of %d steps from seed %u cover all %zu pairs of steps\n", run, kLength, first,
              pairs.size());
}

// What the sequences with an outside change came to.
struct Tally {
  int noticed = 0, unnoticed = 0, taken_as_found = 0, vacuumed = 0, restarted = 0, other_after_change = 0;
  // Of the last three, the stores left damaged (or refused by the start),
  // and those left sound with fewer of the database's rows than the backup.
  int blind_damaged = 0, blind_short = 0;
};

// One sequence with one outside change at a random step (the seed draws the
// steps, the change and where it lands), judged by the oracle above.
void OneOutsideChange(uint32_t seed, bool earlier_kinds, Tally* tally, int step_kinds = kSteps) {
  std::mt19937 rng(seed);
  const std::vector<int> steps = Sequence(rng, step_kinds);
  // The change, and whether a backup is taken through SQLite or as a copy
  // of the file as it lies. Before the last two kinds came, a seed chose
  // among the first three alone, a backup taken through SQLite.
  constexpr int kKinds = static_cast<int>(Change::kChanges) - 1;
  const auto change = static_cast<Change>(1 + static_cast<int>(earlier_kinds ? seed % 3 : seed % kKinds));
  const bool plain = !earlier_kinds && (change == Change::kBackupCpAfterOtherCheckpoint || (seed / kKinds) % 2 == 1);
  const int backup_at = std::uniform_int_distribution<int>(0, kLength / 2)(rng);
  const int at = std::uniform_int_distribution<int>(backup_at + 1, kLength - 2)(rng);
  std::string what = Described(seed, steps, change, at, backup_at);
  if (change != Change::kOldLog) what += plain ? "(a copy of the file) " : "(a backup through SQLite) ";
  test_support::LogCapture log;
  World w;
  ASSERT_TRUE(w.open()) << what;
  bool applied = false, other_wrote = false, other_after = false, first_write_seen = false, must_be_harmless = false;
  bool other_committed_after = false;
  uint64_t taken_at_change = 0;
  bool backup_holds_all = false;
  // A file is taken as found only where another program committed into
  // the log since the database last followed it (and started it over).
  bool other_unfollowed = false;
  // Another program's VACUUM after the change, before the database
  // looked: it rewrites every page through the log, from whatever file
  // lies at the name, and leaves nothing that tells its file from the
  // database's own.
  bool vacuumed_unlooked = false, looked_since_change = false;
  // Another program started the log over since the database last
  // followed it, and the change came before the database looked again: the
  // copies in the log that the database compares the file with are gone,
  // and only its fingerprints of the file are left.
  bool restarted_unlooked = false;
  std::string followed_salt = w.IndexSalt();  // the log's as the database last followed it
  auto taken_only_where_blind = [&](uint64_t before, const std::string& when) {
    if (w.taken_as_found() > before) {
      EXPECT_TRUE(other_unfollowed) << what << "taken as found " << when
                                    << " with no commit of another program left unfollowed";
    }
  };
  for (int i = 0; i < kLength; ++i) {
    if (i == backup_at) {
      ASSERT_TRUE(change == Change::kOldLog ? (w.TakeLogCopy(), true) : w.TakeBackup(plain)) << what;
    }
    if (i == at) {
      const uint64_t taken = w.taken_as_found();
      taken_at_change = taken;
      // Rows are only ever added: a backup with as many rows as were
      // committed holds every one of them.
      backup_holds_all = change != Change::kOldLog && w.BackupHoldsAll();
      ASSERT_TRUE(w.Apply(change)) << what;
      taken_only_where_blind(taken, "as the change was made");
      applied = true;
      if (change == Change::kBackupCpAfterOtherCheckpoint) other_wrote = true;
    }
    if (!w.open()) break;  // closed refused: the sequence ends
    const int step = steps[i];
    const std::string salt = w.Salt(), index_salt = w.IndexSalt();
    const uint64_t taken = w.taken_as_found();
    // A file put back by mv is not the one the database has open, which
    // its checkpoint and its close write into (and its reopen then pairs
    // the file at the name with its log); one put back by cp is: there a
    // checkpoint that found nothing to copy wrote nothing into it. (Its
    // seal it may write: a copy taken since the database last renewed
    // the seal carries it, and holds what the file held then, so the
    // seal renewed in it is no write of what the database holds.)
    const bool moved = change == Change::kBackupMv || change == Change::kBackupMvInOwnCheckpoint;
    const bool may_write = applied && !first_write_seen && WritesIntoFileOfServer(step);
    const std::string bytes = may_write && !moved ? w.FileBytes() : "";
    const std::string wrong = w.Run(step, applied);
    const bool wrote = may_write && (moved || step == kReopen || w.FileBytes() != bytes);
    ASSERT_EQ(wrong, "") << what << "(step " << i + 1 << ")";
    taken_only_where_blind(taken, "at step " + std::to_string(i + 1));
    const bool followed = DatabaseFollows(step) || w.looked_in_step();
    if (OtherCommits(step)) {
      other_unfollowed = true;
    } else if (followed) {
      other_unfollowed = false;
    }
    if (applied && followed && !looked_since_change && index_salt != followed_salt) restarted_unlooked = true;
    if (applied && followed) looked_since_change = true;
    if (followed) followed_salt = w.IndexSalt();
    if (applied && (step == kOtherVacuum || step == kOtherAutoVacuum) && !looked_since_change) vacuumed_unlooked = true;
    if (applied && IsOther(step) && !looked_since_change && w.IndexSalt() != index_salt) restarted_unlooked = true;
    // Another program's run writes into the file by its checkpoints, and
    // on a file moved over the name by its close too: it is the last
    // connection of that file, whose close copies the log into it.
    if (applied && (OtherWritesIntoFile(step) || (moved && IsOther(step)))) other_wrote = true;
    if (applied && IsOther(step)) other_after = true;
    if (applied && OtherCommits(step)) other_committed_after = true;
    // The database's first write into the file after the change (a
    // checkpoint that copied, the close, a commit that started the log
    // over): by
    // then it has noticed, unless it had nothing to notice (checked at
    // the end: it must then have kept every row) or said it could not
    // tell.
    const bool restarted = (step == kCommit || step == kCommitGrow) && !salt.empty() && w.Salt() != salt;
    if (applied && !first_write_seen && (wrote || restarted)) {
      first_write_seen = true;
      must_be_harmless = !w.refused() && w.taken_as_found() == 0;
    }
  }
  const uint64_t taken = w.taken_as_found();
  const World::End end = w.Finish();
  taken_only_where_blind(taken, "at the end");
  // Files taken as found once the change was made.
  const uint64_t blind = applied ? w.taken_as_found() - taken_at_change : 0;
  if (w.reader_closed_last()) other_wrote = other_after = true;
  if (other_after) ++tally->other_after_change;
  SCOPED_TRACE(what);
  // Where the database cannot tell (the README says which cases), the
  // store is what another program made of the files, whether or not the
  // database met the change later: it may miss commits, even some the
  // backup held, or be damaged (the pages of a backup mixed with the
  // log's). Such stores are counted.
  const auto count_what_the_blind_cases_left = [&] {
    if (!end.open_error.empty() || end.integrity != "ok") {
      ++tally->blind_damaged;
    } else if (change != Change::kOldLog && end.counts.t < w.backup_counts().t) {
      ++tally->blind_short;
    }
  };
  if (blind > 0) {
    // Another program committed into the log and started it over before
    // the database followed its commits: said in one line.
    ++tally->taken_as_found;
    EXPECT_TRUE(log.Contains("it takes the file as it is")) << log.Text();
    count_what_the_blind_cases_left();
    return;
  }
  if (!w.refused()) {
    if (vacuumed_unlooked || restarted_unlooked) {
      ++(vacuumed_unlooked ? tally->vacuumed : tally->restarted);
      count_what_the_blind_cases_left();
    } else {
      // Not noticed: then the change did not matter, whatever another
      // program did after it. Every row the database committed is there,
      // and the other program's too unless it committed on top of the
      // changed file (its commits then show what it read there).
      ++tally->unnoticed;
      EXPECT_EQ(end.open_error, "");
      EXPECT_EQ(end.integrity, "ok");
      EXPECT_EQ(end.counts.t, w.counts().t) << "t " << end.counts.t << " of " << w.counts().t;
      if (!other_committed_after) {
        EXPECT_EQ(end.counts.o, w.counts().o) << "o " << end.counts.o << " of " << w.counts().o;
      }
    }
    if (::testing::Test::HasFailure()) return;
    return;
  }
  ++tally->noticed;
  // (Late is harmless where the backup put back held every row: a copy
  // taken since the seal was last renewed, which passes for the file.)
  EXPECT_FALSE(must_be_harmless && !backup_holds_all) << "noticed only after the database wrote into the file";
  // Sound, or refused by the start.
  if (end.open_error.empty()) {
    EXPECT_EQ(end.integrity, "ok");
  }
  if (other_wrote) {
    // Another program copied a log into the changed file through SQLite
    // (the database's into a backup put back, or the foreign log into
    // the file): the store is what it made of it, and the start checks it
    // whole.
    EXPECT_TRUE(end.checked_whole || !end.open_error.empty()) << end.integrity;
  } else if (change == Change::kOldLog) {
    // Nothing of the foreign log reached the file. A log copied over the
    // live one takes the frames a partly copied file needed along with
    // it: the start (its open, or its whole check) then refuses the file
    // rather than serve it.
    if (end.open_error.empty()) {
      EXPECT_LE(end.counts.t, w.rows_tried());
    }
  } else if (w.backup_sound()) {
    // Exactly the backup, unless another program wrote on after the
    // change (its commits continue the file at the name, with the log),
    // or the backup's first page was a copy the log holds (a copy of the
    // file taken after a checkpoint copied it): the log then stays with the
    // file (it may be what completes it) and the start checks the two whole,
    // the backup and the commits the log holds over it.
    EXPECT_EQ(end.open_error, "");
    const bool log_kept = end.checked_whole && end.set_aside.empty();
    if (!other_after && !log_kept) {
      EXPECT_EQ(end.counts, w.backup_counts()) << "t " << end.counts.t << " of the backup's " << w.backup_counts().t;
    } else if (!other_after) {
      EXPECT_GE(end.counts.t, w.backup_counts().t)
          << "t " << end.counts.t << " of the backup's " << w.backup_counts().t;
    }
  }
  if (::testing::Test::HasFailure()) return;
}

// Sequences with one outside change at a random step.
TEST(DatabaseSequences, AnOutsideChangeIsNoticedByTheNextWriteIntoTheFile) {
  const uint32_t first = static_cast<uint32_t>(EnvNumber("TOLVEX_DB_SEQUENCE_SEED", 1));
  const int64_t count = EnvNumber("TOLVEX_DB_SEQUENCE_COUNT", 3 * (kSteps * kSteps / (kLength - 4))) +
                        EnvNumber("TOLVEX_DB_SEQUENCES", 0);
  Tally t;
  for (uint32_t seed = first; seed < first + count && !HasFailure(); ++seed) OneOutsideChange(seed, false, &t);
  std::printf(
      "%lld sequences from seed %u: %d noticed, %d unnoticed (every row kept), %d taken as found (said), %d "
      "unnoticed after another program's VACUUM of the changed file, %d after another program started the log over "
      "on it, before the database looked (of these three, %d left damaged, %d short of the backup's rows); another "
      "program acted after the change in %d\n",
      static_cast<long long>(count), first, t.noticed, t.unnoticed, t.taken_as_found, t.vacuumed, t.restarted,
      t.blind_damaged, t.blind_short, t.other_after_change);
}

// The sequences without an outside change that found faults in earlier
// builds: another program's VACUUMs, shrinks and auto-vacuum, with the
// database committing and checkpointing between them, used to leave it a
// fingerprint of a page the database had left, and it took the file for a
// backup put back.
TEST(DatabaseSequences, TheSequencesWithoutAChangeThatFoundFaultsPass) {
  for (uint32_t seed : {248u, 100532u, 200090u, 300098u}) {
    std::mt19937 rng(seed);
    NoOutsideChange(seed, Sequence(rng));
  }
}

// The sequences that found faults in earlier builds, drawn as they were
// then: an earlier log copied over the live one, then another program's
// TRUNCATE and insert (9305); backups put back after another program's
// whole checkpoint (6663, 20261292, 777225); and those found while this
// oracle was written.
TEST(DatabaseSequences, TheSequencesThatFoundFaultsPass) {
  Tally t;
  for (uint32_t seed : {9305u, 6663u, 20261292u, 777225u}) OneOutsideChange(seed, true, &t, kEarlierSteps);
  for (uint32_t seed : {57u,       9344u,     35u,       20135u,    80092u,    200142u,   300132u,   100784u,
                        201565u,   200825u,   500025u,   2000302u,  6000199u,  15000180u, 22000420u, 22000524u,
                        41000062u, 44000459u, 46000380u, 49000180u, 66000197u, 87000435u}) {
    OneOutsideChange(seed, false, &t, kEarlierSteps);
  }
}

}  // namespace
}  // namespace tolvex::db
