// The database file, its schema (every table, column and index) and the
// named schema steps that run at every start. The tables and the opening of
// the file are in schema.cpp; the steps and their run in steps.cpp, with
// the back-fills of threads.type (backfills.h) and the observability read
// path, the usage rollup among it (usage_rollup.h), in files of their own.
//
// The schema is versioned by its named steps, not by SQLite's `user_version`
// (PRAGMA user_version, bytes 60..63 of the file's header): that field holds
// the database's seal, which tells the file the server has open from a copy
// put in its place and is renewed at every commit (platform/db_vfs.h). A
// value written there is overwritten by the next commit.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/db.h"
#include "platform/error.h"

namespace tolvex::migrations {

// "<DATA_DIR>/app.db" when DATA_DIR is set and non-empty, else "./app.db".
std::string DatabasePath();
// The folder of DatabasePath(): DATA_DIR when set and non-empty, else ".".
std::string DatabaseFolder();

// Opens app.db (creating DATA_DIR with mode 0755 first), creates every table
// and index, adds newer columns to older files, runs the schema steps, and
// records the handle as the process-wide one. An error (open failure or a
// table that cannot be created) carries the message the process ends with,
// e.g. "Failed to create threads table:<sqlite error>".
//
// Where the last server that had the file open found its log or the file
// replaced (db::WholeCheckWanted), the whole file is checked first, which
// reads all of it. `ctx` ends that check: once it is done the check stops,
// the file is closed unserved, the mark stays (a check cut short never
// counts as passed, so the next start checks again), and the error's cause
// is ctx's (ErrCanceled).
Result<std::shared_ptr<db::Database>> InitDB(const Context& ctx = Context::Background());
// The same for a given file path (no directory handling).
Result<std::shared_ptr<db::Database>> InitDBAt(const std::string& path, const Context& ctx = Context::Background());
// Creates the schema on an open handle and runs the steps.
Error CreateSchema(db::Database& db);

// A named step. Its statements run in one go: `prepare`, then `fill` when
// `filled` (a query) finds no row, then `sql`; the step's line says whether
// they all succeeded. `prepare` makes what the step reads through (an index)
// or needs (a table); `fill` reads a whole table, so a query decides before
// anything else is read whether it runs. A start reads none of a table the
// steps need not change.
struct MigrationStep {
  std::string name;
  std::string sql;
  std::string prepare = {};
  std::string fill = {};
  std::string filled = {};
};

// The named steps, in order: the thirteen column additions and back-fills
// (each back-fill reads its threads through a partial index whose condition
// is its own, which holds only the threads it would change), the
// observability read path (its rollup of span usage per minute and the
// indexes of the observability views), the chat road's indexes, the
// reflection memories' index, the kind of each message's content, who
// created a thread and who a file was stored for, then the removal of the
// indexes no query reads.
const std::vector<MigrationStep>& MigrationSteps();
// Runs every step; a failure is logged "Migration <name>: already applied".
void RunMigrations(db::Database& db);

// The process-wide handle recorded by InitDB (null before).
std::shared_ptr<db::Database> GetDB();
void SetDB(std::shared_ptr<db::Database> db);

// Sums over spans read whole minutes from the rollup span_usage_minutes
// (kept by the schema) and only the minutes cut by a time bound from spans.
// For a bound in the stored form: its minute (the first 16 characters,
// "YYYY-MM-DD HH:MM") and the text just past every time of that minute.
// A stored time whose minute sorts after the bound's minute sorts after the
// bound, and one whose minute sorts before it sorts before the bound; the
// times of the bound's own minute are those in [minute, past).
struct BoundMinute {
  std::string minute, past;
};
inline BoundMinute MinuteOfBound(const std::string& stored) {
  BoundMinute m{stored.substr(0, 16), stored.substr(0, 16)};
  if (!m.past.empty()) ++m.past.back();
  return m;
}

}  // namespace tolvex::migrations
