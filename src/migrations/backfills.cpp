#include "migrations/backfills.h"

#include <string>

namespace tolvex::migrations {

namespace {

// Each back-fill of threads.type reads the threads it changes through a
// partial index whose condition is the step's own WHERE (SQLite reads a
// partial index for a statement whose terms include its condition): it
// holds only the threads not yet filled in, so the step reads nothing once
// they are, where its LIKE term could use no other index and read the whole
// table at every start. A write of a thread pays for it only when the
// thread's id or type changes or it is inserted, and then with the two
// terms evaluated; it stores an entry only for a thread the next start
// fills in. Made before the step, after `type` exists.
std::string BackfillIndex(const char* type, const char* where) {
  return std::string("CREATE INDEX IF NOT EXISTS idx_threads_unfilled_") + type + " ON threads(id) WHERE " + where +
         ";\n";
}

}  // namespace

MigrationStep Backfill(const char* name, const char* type, const char* where) {
  return {name, std::string("UPDATE threads SET type = '") + type + "' WHERE " + where, BackfillIndex(type, where)};
}

}  // namespace tolvex::migrations
