// A fresh in-memory database with every table of the schema.
#pragma once

#include <memory>

#include "platform/db.h"

namespace tolvex::test_support {

// Opens ":memory:" and creates the schema; a failure fails the current test
// and returns null.
std::shared_ptr<db::Database> NewSchemaDB();

}  // namespace tolvex::test_support
