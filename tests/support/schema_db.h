// A fresh database (in memory unless a file is named) with every table of
// the schema.
#pragma once

#include <memory>
#include <string>

#include "platform/db.h"

namespace tolvex::test_support {

// Opens `path` (":memory:" by default) and creates the schema; a failure
// fails the current test and returns null.
std::shared_ptr<db::Database> NewSchemaDB(const std::string& path = ":memory:");

}  // namespace tolvex::test_support
