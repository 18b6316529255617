// The copy of the write-ahead log into the database file after a long read.
// While another program holds one snapshot, no checkpoint copies the log
// past it and the log grows with every commit, past the point where the
// writer would copy the rest itself; once the reader lets go, the copy of
// all that runs beside the writer, and the commits made meanwhile are
// answered while it runs; the log file it left is cut back to its usual
// size a step at a time.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/db.h"
#include "platform/db_vfs.h"
#include "support/plain_sqlite.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tolvex::db {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::WaitFor;

using Plain = test_support::PlainSqlite;

// Rows of about a page each, in one transaction.
Error AddRows(Database& db, int n) {
  return db.Transaction([&](Tx& tx) {
    for (int i = 0; i < n; ++i) {
      if (auto r = tx.Exec("INSERT INTO t VALUES (randomblob(3000))"); !r.ok()) return r.error();
    }
    return Error();
  });
}

int64_t Count(Database& db) {
  auto r = db.QueryRow("SELECT count(*) FROM t");
  if (!r.ok() || !r->has_value()) return -1;
  return (**r).Int(0);
}

// The frames the log file has room for (4,096-byte pages).
int64_t LogFrames(const std::string& wal) {
  std::error_code ec;
  const auto size = fs::file_size(wal, ec);
  return ec || size < 32 ? 0 : static_cast<int64_t>((size - 32) / (4096 + 24));
}

// The salts in the log's header: SQLite changes them each time it starts
// the log over from its beginning.
std::string LogSalts(const std::string& wal) {
  std::ifstream in(wal, std::ios::binary);
  std::string salts(8, '\0');
  in.seekg(16);
  if (!in.read(salts.data(), 8)) return "";
  return salts;
}

// Holds the first page a checkpoint writes into the database file from
// the moment it is armed until it is opened (or a minute passed, so that a
// copy the writer itself makes cannot hold the test for good).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, reached = false, open = false;
  void AtWrite() {
    std::unique_lock lk(mu);
    if (!armed || open) return;
    reached = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::minutes(1), [&] { return open; });
  }
  void Arm() {
    std::lock_guard lk(mu);
    armed = true;
  }
  bool Reached() {
    std::lock_guard lk(mu);
    return reached;
  }
  void Open() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// A database with table t, and a reader (another connection, as another
// program) that holds one snapshot while the writer commits.
class LongRead : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database::Open(file_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = *opened;
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (x)").ok());
    ASSERT_NO_FATAL_FAILURE(Add(30));
    reader_ = std::make_unique<Plain>(file_);
    ASSERT_EQ(reader_->Text("BEGIN"), "");
    ASSERT_EQ(reader_->Text("SELECT count(*) FROM t"), "30");
  }
  void TearDown() override {
    reader_.reset();
    if (db_) db_->Close();
  }

  // Commits `n` rows in one transaction.
  void Add(int n) {
    ASSERT_FALSE(AddRows(*db_, n));
    rows_ += n;
  }
  // Commits until the log holds `frames` frames.
  void GrowTo(int64_t frames) {
    while (LogFrames(wal_) < frames) ASSERT_NO_FATAL_FAILURE(Add(30));
  }
  // The reader lets go.
  void Release() {
    ASSERT_EQ(reader_->Text("COMMIT"), "");
    reader_.reset();
  }
  // Every row committed is there, and writes are not refused.
  void ExpectEveryRow() {
    EXPECT_FALSE(db_->WriteRefusal()) << db_->WriteRefusal().message();
    EXPECT_EQ(Count(*db_), rows_);
  }

  TempDir dir_;
  const std::string file_ = dir_.File("app.db"), wal_ = file_ + "-wal";
  std::shared_ptr<Database> db_;
  std::unique_ptr<Plain> reader_;
  int64_t rows_ = 0;
};

// The reader holds its snapshot while the writer commits some 20,000
// frames, past 16,000, where the writer waits for the checkpointer and
// copies what is left itself. Once it lets go, the first page the copy
// after it writes is held: commits made then are answered, the log not
// started over yet. Once the copy goes on it catches up and the log starts
// over, with every row and no refusal.
TEST_F(LongRead, TheCopyAfterItRunsBesideTheCommits) {
  Gate gate;
  vfs::SetSealedWriteHookForTesting([&] { gate.AtWrite(); });
  struct Unhook {
    Gate& gate;
    ~Unhook() {
      gate.Open();
      vfs::SetSealedWriteHookForTesting(nullptr);
    }
  } unhook{gate};

  ASSERT_NO_FATAL_FAILURE(GrowTo(20000));
  // The checkpoints tried meanwhile copied what lay below the snapshot;
  // two more tries (each after a commit) and none of them is still
  // copying it.
  const uint64_t tried = db_->stats().checkpoints;
  ASSERT_TRUE(WaitFor(
      [&] {
        Add(1);
        return db_->stats().checkpoints >= tried + 2;
      },
      std::chrono::seconds(60)));
  gate.Arm();
  ASSERT_NO_FATAL_FAILURE(Release());
  const std::string salts = LogSalts(wal_);
  ASSERT_EQ(salts.size(), 8u);

  // A commit asks for the copy; its first page waits at the gate.
  ASSERT_NO_FATAL_FAILURE(Add(1));
  ASSERT_TRUE(WaitFor([&] { return gate.Reached(); }, std::chrono::seconds(60))) << "no copy began";

  constexpr int kMeanwhile = 20;
  std::atomic<int> answered{0}, failed{0};
  std::thread writes([&] {
    for (int i = 0; i < kMeanwhile; ++i) {
      if (AddRows(*db_, 1)) ++failed;
      ++answered;
    }
  });
  const bool all_answered = WaitFor([&] { return answered.load() == kMeanwhile; }, std::chrono::seconds(30));
  EXPECT_TRUE(all_answered) << answered.load() << " of " << kMeanwhile
                            << " commits answered while the copy after the read ran";
  EXPECT_EQ(LogSalts(wal_), salts) << "the log started over before the copy ended";
  gate.Open();
  writes.join();
  EXPECT_EQ(failed.load(), 0);
  rows_ += kMeanwhile;

  // The copy catches up and the log starts over at a commit.
  EXPECT_TRUE(WaitFor(
      [&] {
        Add(1);
        return LogSalts(wal_) != salts;
      },
      std::chrono::seconds(60)))
      << "the log never started over";
  ExpectEveryRow();
}

// The log file the read left is larger than the size SQLite cuts it back
// to as it starts over (64 MiB; some 164 MiB here): the commit that starts
// it over cuts off no more than 64 MiB, and so does each start-over after,
// until the file is back at that size. A commit that cut gigabytes at once
// took a second and more.
TEST_F(LongRead, TheLogItLeftIsCutBackAStepAtEachStartOver) {
  constexpr int64_t kKept = 64 << 20, kStep = 64 << 20;
  ASSERT_NO_FATAL_FAILURE(GrowTo(40000));
  ASSERT_NO_FATAL_FAILURE(Release());
  std::error_code ec;
  int64_t size = static_cast<int64_t>(fs::file_size(wal_, ec));
  ASSERT_FALSE(ec);
  ASSERT_GT(size, kKept + kStep);
  std::string salts = LogSalts(wal_);
  std::vector<int64_t> cuts;
  EXPECT_TRUE(WaitFor(
      [&] {
        Add(30);
        const int64_t now = static_cast<int64_t>(fs::file_size(wal_, ec));
        if (now < size) cuts.push_back(size - now);
        size = now;
        return size <= kKept;
      },
      std::chrono::seconds(120)))
      << "the log file is " << size << " bytes";
  ASSERT_FALSE(cuts.empty());
  for (int64_t cut : cuts) EXPECT_LE(cut, kStep) << "bytes cut off at one start-over";
  EXPECT_GE(cuts.size(), 2u);
  EXPECT_NE(LogSalts(wal_), salts);
  ExpectEveryRow();
}

}  // namespace
}  // namespace tolvex::db
