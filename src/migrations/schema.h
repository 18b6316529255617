// The database file, its schema (every table, column and index) and the
// named schema steps that run at every start.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/db.h"
#include "platform/error.h"

namespace tolvex::migrations {

// "<DATA_DIR>/app.db" when DATA_DIR is set and non-empty, else "./app.db".
std::string DatabasePath();

// Opens app.db (creating DATA_DIR with mode 0755 first), creates every table
// and index, adds newer columns to older files, runs the schema steps, and
// records the handle as the process-wide one. An error (open failure or a
// table that cannot be created) carries the message the process ends with,
// e.g. "Failed to create threads table:<sqlite error>".
Result<std::shared_ptr<db::Database>> InitDB();
// The same for a given file path (no directory handling).
Result<std::shared_ptr<db::Database>> InitDBAt(const std::string& path);
// Creates the schema on an open handle and runs the steps.
Error CreateSchema(db::Database& db);

// The named steps (name, statement), in order.
const std::vector<std::pair<std::string, std::string>>& MigrationSteps();
// Runs every step; a failure is logged "Migration <name>: already applied".
void RunMigrations(db::Database& db);

// The process-wide handle recorded by InitDB (null before).
std::shared_ptr<db::Database> GetDB();
void SetDB(std::shared_ptr<db::Database> db);

}  // namespace tolvex::migrations
