// Another program's SQLite connection to a database the server has open:
// SQLite's own file layer, so it reaches the server's files only through
// SQLite's locks, as a second `sqlite3 app.db` would. Its checkpoints can be
// held right after they wrote the database file's first page (the first
// page a checkpoint writes), so that a test looks at the server while
// another program's checkpoint is under way.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::test_support {

class NeighbourDb {
 public:
  explicit NeighbourDb(const std::string& path);
  ~NeighbourDb();
  NeighbourDb(const NeighbourDb&) = delete;
  NeighbourDb& operator=(const NeighbourDb&) = delete;

  bool ok() const { return db_ != nullptr; }
  // Runs `sql`; its first column of its first row, "" when it has none, or
  // "error: " and SQLite's message.
  std::string Run(const std::string& sql);

  // Runs `statements` one after the other on a thread of its own, the
  // first write of this connection into the database file's first page
  // held once the page is written: WaitHeld waits until it is, Finish
  // releases it and returns what each statement answered (Run's text).
  void StartHeld(std::vector<std::string> statements);
  // Whether a write is held (false after `seconds`).
  bool WaitHeld(int seconds = 60);
  std::vector<std::string> Finish();

 private:
  void Release();

  sqlite3* db_ = nullptr;
  std::thread runner_;
  std::vector<std::string> said_;
};

// The name of the file layer NeighbourDb opens its connection with
// (SQLite's own, with the holds above and the hook below), for another
// program's connection a test opens itself.
const char* NeighbourVfs();

// Calls `hook` on the thread of a checkpoint of a connection opened with
// NeighbourVfs() (such a connection writes the database file only when it
// checkpoints): once the checkpoint made its first write into the file
// ("write"), and once it cut the file to the database's size ("truncate"),
// before it records what it copied, so that a
// test acts beside another program's checkpoint under way. The hook runs
// once for each until armed again; null disarms it.
void ArmCheckpointHook(std::function<void(const char* when)> hook);

// SQLite's online backup of the database `from` into `to` in one step, as
// another program makes it while the server runs; false on failure.
bool BackUpWithSQLite(const std::string& from, const std::string& to);

// Whether the write-ahead log `wal` holds a frame of the database's first
// page (which a checkpoint then copies into the file).
bool LogHoldsFirstPage(const std::string& wal);

}  // namespace tolvex::test_support
