/*
 * Opens a database and creates the schema in it, handing it out only when both steps succeed.
 */
#include "support/schema_db.h"

#include <gtest/gtest.h>

#include "migrations/schema.h"

namespace tolvex::test_support {

std::shared_ptr<db::Database> NewSchemaDB(const std::string& path) {
  auto opened = db::Database::Open(path);
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  // EXPECT_TRUE records the failure but runs on, so this return keeps a failed open from being
  // dereferenced below.
  if (!opened.ok()) return nullptr;
  auto err = migrations::CreateSchema(**opened);
  EXPECT_FALSE(err) << err.message();
  if (err) return nullptr;
  return *opened;
}

}  // namespace tolvex::test_support
