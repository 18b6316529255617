// A plain SQLite connection to a database a test has open through the
// database layer: SQLite's own file layer, as another program (a second
// `sqlite3 app.db`) would reach it, through SQLite's locks alone.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace tolvex::test_support {

struct PlainSqlite {
  sqlite3* db = nullptr;
  explicit PlainSqlite(const std::string& path, int flags = SQLITE_OPEN_READWRITE) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, flags, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
  }
  ~PlainSqlite() { sqlite3_close(db); }
  PlainSqlite(const PlainSqlite&) = delete;
  PlainSqlite& operator=(const PlainSqlite&) = delete;
  // The first column of the first row ("" when none), or "error: ...".
  std::string Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out = "error: ";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out + sqlite3_errmsg(db);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    } else if (rc == SQLITE_DONE) {
      out = "";
    } else {
      out += sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return out;
  }
};

}  // namespace tolvex::test_support
