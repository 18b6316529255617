#include "platform/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

namespace tolvex::db {

namespace {

// Column-name lists are interned for the life of the process, so a Row can
// keep a plain pointer to its names whatever happens to the statement (or
// the database) it came from. Distinct lists are bounded by the distinct
// queries of the program.
const std::vector<std::string>* InternNames(std::vector<std::string> names) {
  static std::mutex* mu = new std::mutex();
  static auto* pool = new std::set<std::vector<std::string>>();
  std::lock_guard<std::mutex> lk(*mu);
  return &*pool->insert(std::move(names)).first;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Text to integer the way SQLite casts: leading blanks, optional sign, the
// longest run of digits; a real-looking prefix ("3.9e2") is read as a real
// and truncated; no number at all gives 0.
int64_t TextToInt(const std::string& s) {
  const char* p = s.c_str();
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(p, &end);
  if (end == p) return 0;
  // Prefer an exact integer parse when the prefix is integral.
  char* iend = nullptr;
  errno = 0;
  long long v = std::strtoll(p, &iend, 10);
  if (iend == end && errno == 0) return v;
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}

double TextToDouble(const std::string& s) {
  const char* p = s.c_str();
  char* end = nullptr;
  double d = std::strtod(p, &end);
  if (end == p) return 0;
  return d;
}

// A real as SQLite writes it ("%!.15g": always with a decimal point).
std::string RealToText(double d) {
  if (std::isnan(d)) return "";
  if (std::isinf(d)) return d > 0 ? "Inf" : "-Inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  std::string s(buf);
  if (s.find_first_of(".") != std::string::npos) return s;
  size_t e = s.find('e');
  if (e == std::string::npos) return s + ".0";
  return s.substr(0, e) + ".0" + s.substr(e);
}

}  // namespace

// ---------------------------------------------------------------------------
// Row

int64_t Row::Int(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) {
    if (std::isnan(*p)) return 0;
    if (*p >= 9223372036854775807.0) return INT64_MAX;
    if (*p <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(*p);
  }
  if (auto p = std::get_if<std::string>(&v)) return TextToInt(*p);
  if (auto p = std::get_if<Blob>(&v)) return TextToInt(p->bytes);
  return 0;
}

double Row::Double(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::string>(&v)) return TextToDouble(*p);
  if (auto p = std::get_if<Blob>(&v)) return TextToDouble(p->bytes);
  return 0;
}

std::string Row::Text(size_t i) const {
  const Value& v = cols_.at(i);
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<Blob>(&v)) return p->bytes;
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) return RealToText(*p);
  return "";
}

std::optional<std::string> Row::OptText(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Text(i);
}

std::optional<int64_t> Row::OptInt(size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int(i);
}

std::string Row::BlobBytes(size_t i) const { return Text(i); }

int Row::Index(std::string_view name) const {
  if (!names_) return -1;
  for (size_t i = 0; i < names_->size(); ++i) {
    if (IEquals((*names_)[i], name)) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Database

namespace {

constexpr size_t kMaxCachedStatements = 512;

struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  const std::vector<std::string>* names = nullptr;
  bool in_use = false;
};

}  // namespace

struct Database::Impl {
  sqlite3* db = nullptr;
  // Recursive, so that a statement issued from inside a row callback or a
  // transaction body on the same thread joins the held lock instead of
  // deadlocking.
  std::recursive_mutex mu;
  std::unordered_map<std::string, CachedStmt> cache;

  ~Impl() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c.stmt);
    cache.clear();
    if (db) sqlite3_close_v2(db);
  }

  Error LastError() const { return Error::New(sqlite3_errmsg(db)); }

  // A statement ready to bind; released (reset, unbound, finalized when not
  // cached) by the guard below.
  struct Lease {
    Impl* impl = nullptr;
    sqlite3_stmt* stmt = nullptr;
    const std::vector<std::string>* names = nullptr;
    CachedStmt* cached = nullptr;  // null: owned, finalized on release

    Lease() = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& o) noexcept { *this = std::move(o); }
    Lease& operator=(Lease&& o) noexcept {
      std::swap(impl, o.impl);
      std::swap(stmt, o.stmt);
      std::swap(names, o.names);
      std::swap(cached, o.cached);
      return *this;
    }
    ~Lease() { Release(); }
    void Release() {
      if (!stmt) return;
      sqlite3_reset(stmt);
      if (cached) {
        sqlite3_clear_bindings(stmt);
        cached->in_use = false;
      } else {
        sqlite3_finalize(stmt);
      }
      stmt = nullptr;
      cached = nullptr;
    }
  };

  static const std::vector<std::string>* NamesOf(sqlite3_stmt* stmt) {
    int n = sqlite3_column_count(stmt);
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* c = sqlite3_column_name(stmt, i);
      names.emplace_back(c ? c : "");
    }
    return InternNames(std::move(names));
  }

  static bool OnlyBlanks(const char* p, const char* end) {
    for (; p < end; ++p) {
      char c = *p;
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';' && c != '\f' && c != '\v') return false;
    }
    return true;
  }

  // Prepares the first statement of sql; *tail receives the rest of the text
  // (empty when there is nothing but blanks after it).
  Result<Lease> Prepare(std::string_view sql, std::string_view* tail) {
    std::string key(sql);
    auto it = cache.find(key);
    if (it != cache.end() && !it->second.in_use) {
      it->second.in_use = true;
      Lease l;
      l.impl = this;
      l.stmt = it->second.stmt;
      l.names = it->second.names;
      l.cached = &it->second;
      *tail = {};
      return l;
    }
    const bool cached_before = it != cache.end();
    sqlite3_stmt* stmt = nullptr;
    const char* rest = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                cached_before ? 0 : SQLITE_PREPARE_PERSISTENT, &stmt, &rest);
    if (rc != SQLITE_OK) {
      Error e = LastError();
      sqlite3_finalize(stmt);
      return e;
    }
    const char* end = sql.data() + sql.size();
    bool single = rest == nullptr || OnlyBlanks(rest, end);
    *tail = single ? std::string_view() : std::string_view(rest, static_cast<size_t>(end - rest));
    Lease l;
    l.impl = this;
    l.stmt = stmt;
    if (!stmt) return l;  // blank text or a comment
    l.names = NamesOf(stmt);
    // Only a single-statement text whose cache slot is free is cached; a
    // text already in use (re-entered from a row callback) gets a private
    // statement.
    if (single && !cached_before) {
      if (cache.size() >= kMaxCachedStatements) {
        for (auto c = cache.begin(); c != cache.end();) {
          if (!c->second.in_use) {
            sqlite3_finalize(c->second.stmt);
            c = cache.erase(c);
          } else {
            ++c;
          }
        }
      }
      auto [slot, ok] = cache.emplace(std::move(key), CachedStmt{stmt, l.names, true});
      l.cached = &slot->second;
    }
    return l;
  }

  // Binds the statement's parameters from args[*next...]. With `exact` the
  // statement is the whole text and must take every argument.
  Error Bind(sqlite3_stmt* stmt, const std::vector<Value>& args, size_t* next, bool exact) {
    int want = sqlite3_bind_parameter_count(stmt);
    if (exact && static_cast<size_t>(want) != args.size()) {
      return Error::New("sql: expected " + std::to_string(want) + " arguments, got " +
                        std::to_string(args.size()));
    }
    for (int i = 1; i <= want; ++i) {
      if (*next >= args.size()) break;  // unbound parameters stay NULL
      const Value& v = args[(*next)++];
      int rc = SQLITE_OK;
      if (std::holds_alternative<Null>(v)) {
        rc = sqlite3_bind_null(stmt, i);
      } else if (auto p = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, i, *p);
      } else if (auto p = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt, i, *p);
      } else if (auto p = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text64(stmt, i, p->data(), p->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else if (auto p = std::get_if<Blob>(&v)) {
        rc = sqlite3_bind_blob64(stmt, i, p->bytes.data(), p->bytes.size(), SQLITE_TRANSIENT);
      }
      if (rc != SQLITE_OK) return LastError();
    }
    return Error();
  }

  static Value ColumnValue(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(stmt, i);
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, i);
      case SQLITE_TEXT: {
        const unsigned char* t = sqlite3_column_text(stmt, i);
        int n = sqlite3_column_bytes(stmt, i);
        if (!t || n <= 0) return std::string();
        return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n));
      }
      case SQLITE_BLOB: {
        const void* b = sqlite3_column_blob(stmt, i);
        int n = sqlite3_column_bytes(stmt, i);
        if (!b || n <= 0) return Blob{};
        return Blob{std::string(static_cast<const char*>(b), static_cast<size_t>(n))};
      }
      default:
        return Null{};
    }
  }

  // Runs every statement of sql (rows are stepped over), binding args in
  // order across the statements.
  Result<ExecResult> ExecLocked(std::string_view sql, const std::vector<Value>& args) {
    ExecResult res;
    size_t next = 0;
    std::string_view rest = sql;
    while (!rest.empty()) {
      std::string_view tail;
      auto lease = Prepare(rest, &tail);
      if (!lease.ok()) return lease.error();
      sqlite3_stmt* stmt = lease->stmt;
      if (stmt) {
        bool exact = rest.data() == sql.data() && tail.empty();
        if (Error e = Bind(stmt, args, &next, exact)) return e;
        sqlite3_int64 before = sqlite3_total_changes64(db);
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return LastError();
        res.rows_affected = sqlite3_total_changes64(db) != before ? sqlite3_changes64(db) : 0;
        res.last_insert_id = sqlite3_last_insert_rowid(db);
      } else {
        break;
      }
      rest = tail;
    }
    return res;
  }

  Error QueryLocked(std::string_view sql, const std::vector<Value>& args,
                    const std::function<bool(const Row&)>& each) {
    std::string_view tail;
    auto lease = Prepare(sql, &tail);
    if (!lease.ok()) return lease.error();
    sqlite3_stmt* stmt = lease->stmt;
    if (!stmt) return Error();
    size_t next = 0;
    if (Error e = Bind(stmt, args, &next, tail.empty())) return e;
    int ncol = sqlite3_column_count(stmt);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<Value> cols;
      cols.reserve(static_cast<size_t>(ncol));
      for (int i = 0; i < ncol; ++i) cols.push_back(ColumnValue(stmt, i));
      Row row(std::move(cols), lease->names);
      if (!each(row)) return Error();
    }
    if (rc != SQLITE_DONE) return LastError();
    return Error();
  }
};

Database::Database(std::unique_ptr<Impl> impl, std::string path)
    : impl_(std::move(impl)), path_(std::move(path)) {}

Database::~Database() = default;

Result<std::shared_ptr<Database>> Database::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (path.rfind("file:", 0) == 0) {
    flags |= SQLITE_OPEN_URI;
  } else if (!path.empty() && path != ":memory:") {
    // The database holds every conversation: a new file is readable by its
    // owner only, and SQLite gives its journal files the same mode.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  int rc = sqlite3_open_v2(path.c_str(), &impl->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = impl->db ? Error::New(sqlite3_errmsg(impl->db)) : Error::New(sqlite3_errstr(rc));
    return e;
  }
  sqlite3_extended_result_codes(impl->db, 0);
  sqlite3_busy_timeout(impl->db, 5000);
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=OFF"}) {
    auto r = impl->ExecLocked(pragma, {});
    if (!r.ok()) return r.error();
  }
  return std::shared_ptr<Database>(new Database(std::move(impl), path));
}

Result<ExecResult> Database::Exec(std::string_view sql, const std::vector<Value>& args) {
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  return impl_->ExecLocked(sql, args);
}

Error Database::Query(std::string_view sql, const std::vector<Value>& args,
                      const std::function<bool(const Row&)>& each) {
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  return impl_->QueryLocked(sql, args, each);
}

Result<std::vector<Row>> Database::QueryAll(std::string_view sql, const std::vector<Value>& args) {
  std::vector<Row> rows;
  Error e = Query(sql, args, [&](const Row& r) {
    rows.push_back(r);
    return true;
  });
  if (e) return e;
  return rows;
}

Result<std::optional<Row>> Database::QueryRow(std::string_view sql, const std::vector<Value>& args) {
  std::optional<Row> row;
  Error e = Query(sql, args, [&](const Row& r) {
    row = r;
    return false;
  });
  if (e) return e;
  return row;
}

Error Database::Transaction(const std::function<Error(Tx&)>& fn) {
  std::lock_guard<std::recursive_mutex> lk(impl_->mu);
  auto begin = impl_->ExecLocked("BEGIN IMMEDIATE", {});
  if (!begin.ok()) return begin.error();
  auto rollback = [&] {
    // A failed statement may already have ended the transaction.
    if (!sqlite3_get_autocommit(impl_->db)) impl_->ExecLocked("ROLLBACK", {});
  };
  Tx tx(this);
  Error err;
  try {
    err = fn(tx);
  } catch (...) {
    rollback();
    throw;
  }
  if (err) {
    rollback();
    return err;
  }
  if (sqlite3_get_autocommit(impl_->db)) {
    // The body ended the transaction itself (COMMIT/ROLLBACK statement).
    return Error();
  }
  auto commit = impl_->ExecLocked("COMMIT", {});
  if (!commit.ok()) {
    rollback();
    return commit.error();
  }
  return Error();
}

Result<ExecResult> Tx::Exec(std::string_view sql, const std::vector<Value>& args) {
  std::lock_guard<std::recursive_mutex> lk(db_->impl_->mu);
  return db_->impl_->ExecLocked(sql, args);
}

Error Tx::Query(std::string_view sql, const std::vector<Value>& args,
                const std::function<bool(const Row&)>& each) {
  std::lock_guard<std::recursive_mutex> lk(db_->impl_->mu);
  return db_->impl_->QueryLocked(sql, args, each);
}

}  // namespace tolvex::db
