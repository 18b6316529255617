// The back-fills of threads.type, schema steps that fill in the type of the
// threads older files stored before the column existed.
#pragma once

#include "migrations/schema.h"

namespace tolvex::migrations {

// The step `name`: threads matching `where` (the step's own condition) get
// the type `type`. It reads them through a partial index of its own (made by
// the step, see backfills.cpp).
MigrationStep Backfill(const char* name, const char* type, const char* where);

}  // namespace tolvex::migrations
