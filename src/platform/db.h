// The process-wide SQLite database.
//
// Concurrency rule: one connection, opened in WAL journal mode with
// synchronous=FULL and a 5000 ms busy time-out, guarded by one mutex. Every
// statement and every transaction holds that mutex for its whole run, so
// writers are serialised and a reader never sees a half-applied transaction.
// Statements are short; nobody holds the lock across network calls.
// The lock is re-entrant: a statement issued on the same thread from inside a
// row callback or a transaction body runs on the held connection (inside the
// transaction). Prepared statements are cached by SQL text. Nothing here
// throws; failures come back as errors with SQLite's own text ("no such
// table: x", "UNIQUE constraint failed: t.id"). Rows keep no reference to
// the database and may outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace tolvex::db {

struct Null {};
struct Blob {
  std::string bytes;
};
// A bound parameter or a column value.
using Value = std::variant<Null, int64_t, double, std::string, Blob>;

inline Value V(std::nullptr_t) { return Null{}; }
inline Value V(int64_t v) { return v; }
inline Value V(int v) { return static_cast<int64_t>(v); }
inline Value V(bool v) { return static_cast<int64_t>(v ? 1 : 0); }
inline Value V(double v) { return v; }
inline Value V(std::string v) { return v; }
inline Value V(const char* v) { return std::string(v); }
inline Value V(std::string_view v) { return std::string(v); }
template <class T>
Value V(const std::optional<T>& v) {
  return v ? V(*v) : Value(Null{});
}

class Row {
 public:
  explicit Row(std::vector<Value> cols, const std::vector<std::string>* names)
      : cols_(std::move(cols)), names_(names) {}
  size_t size() const { return cols_.size(); }
  const Value& at(size_t i) const { return cols_.at(i); }
  bool IsNull(size_t i) const { return std::holds_alternative<Null>(cols_.at(i)); }
  // Conversions as SQLite's own (NULL -> 0 / "").
  int64_t Int(size_t i) const;
  double Double(size_t i) const;
  std::string Text(size_t i) const;
  std::optional<std::string> OptText(size_t i) const;
  std::optional<int64_t> OptInt(size_t i) const;
  std::string BlobBytes(size_t i) const;
  // Column index by name, or -1.
  int Index(std::string_view name) const;

 private:
  std::vector<Value> cols_;
  const std::vector<std::string>* names_;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

class Database;

// Inside Database::Transaction: statements on the same (already locked)
// connection.
class Tx {
 public:
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {});
  Error Query(std::string_view sql, const std::vector<Value>& args,
              const std::function<bool(const Row&)>& each);

 private:
  friend class Database;
  explicit Tx(Database* db) : db_(db) {}
  Database* db_;
};

class Database {
 public:
  // Opens (creating) the file; ":memory:" for an in-memory database.
  static Result<std::shared_ptr<Database>> Open(const std::string& path);
  ~Database();

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {});
  // Runs a query; `each` is called per row and may return false to stop.
  Error Query(std::string_view sql, const std::vector<Value>& args,
              const std::function<bool(const Row&)>& each);
  // All rows.
  Result<std::vector<Row>> QueryAll(std::string_view sql, const std::vector<Value>& args = {});
  // The first row, or none.
  Result<std::optional<Row>> QueryRow(std::string_view sql, const std::vector<Value>& args = {});
  // Runs fn in BEGIN IMMEDIATE ... COMMIT (ROLLBACK when fn returns an error).
  Error Transaction(const std::function<Error(Tx&)>& fn);

  const std::string& path() const { return path_; }

 private:
  friend class Tx;
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl, std::string path);
  std::unique_ptr<Impl> impl_;
  std::string path_;
};

}  // namespace tolvex::db
