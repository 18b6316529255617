// A connection to the database file and its prepared statements.
//
// Concurrency: a Conn is used by one thread at a time and takes no lock of
// its own: the write connection under Database::Impl::wmu, a read
// connection by the thread that took it from the pool until it gives it
// back, the checkpointer's by that thread alone. Only the list of interned
// column names is shared between threads, behind its own mutex.
#include "platform/db_internal.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/db_vfs.h"

namespace tolvex::db {

namespace internal {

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

std::string Lower(const char* s) {
  std::string out(s ? s : "");
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace internal

namespace {

constexpr size_t kMaxCachedStatements = 512;

}  // namespace

Error Database::Conn::LastError() const {
  const int code = sqlite3_errcode(db);
  if (code == SQLITE_FULL) return Error::WithCause(sqlite3_errmsg(db), ErrFull());
  std::string msg = sqlite3_errmsg(db);
  if ((code == SQLITE_CORRUPT || code == SQLITE_NOTADB) && owner != nullptr) {
    owner->guard->NoteDamage(msg);
    if (Error refused = owner->guard->error()) return refused;  // it says why, SQLite's words among them
  }
  // An I/O error may be a file or log changed under the database (a log
  // cut short by a copy over it): the refusal, when the judgement finds
  // one, is the error.
  if (code == SQLITE_IOERR && owner != nullptr && !owner->memory && owner->opened.load(std::memory_order_acquire)) {
    if (Error refused = owner->guard->Judge(Database::Impl::Guard::Depth::kEveryFrame)) return refused;
  }
  return Error::New(msg);
}

int Database::Conn::Authorize(void* p, int action, const char* a, const char*, const char*, const char*) {
  auto* c = static_cast<Conn*>(p);
  if (c->collecting && action == SQLITE_READ && a) {
    std::string t = Lower(a);
    if (std::find(c->collecting->begin(), c->collecting->end(), t) == c->collecting->end()) {
      c->collecting->push_back(std::move(t));
    }
  }
  return SQLITE_OK;
}

const std::vector<std::string>* Database::Conn::NamesOf(sqlite3_stmt* stmt) {
  int n = sqlite3_column_count(stmt);
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt, i);
    names.emplace_back(c ? c : "");
  }
  return InternNames(std::move(names));
}

bool Database::Conn::OnlyBlanks(const char* p, const char* end) {
  for (; p < end; ++p) {
    char c = *p;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Prepares the first statement of sql; *tail receives the rest of the text
// (empty when there is nothing but blanks after it).
Result<Database::Conn::Lease> Database::Conn::Prepare(std::string_view sql, std::string_view* tail) {
  std::string key(sql);
  auto it = cache.find(key);
  if (it != cache.end() && !it->second.in_use) {
    it->second.in_use = true;
    Lease l;
    l.stmt = it->second.stmt;
    l.names = it->second.names;
    l.tables = it->second.tables;
    l.cached = &it->second;
    *tail = {};
    return l;
  }
  const bool cached_before = it != cache.end();
  sqlite3_stmt* stmt = nullptr;
  const char* rest = nullptr;
  Tables tables;
  collecting = &tables;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              cached_before ? 0 : SQLITE_PREPARE_PERSISTENT, &stmt, &rest);
  collecting = nullptr;
  if (rc != SQLITE_OK) {
    Error e = LastError();
    sqlite3_finalize(stmt);
    return e;
  }
  const char* end = sql.data() + sql.size();
  bool single = rest == nullptr || OnlyBlanks(rest, end);
  *tail = single ? std::string_view() : std::string_view(rest, static_cast<size_t>(end - rest));
  Lease l;
  l.stmt = stmt;
  if (!stmt) return l;  // blank text or a comment
  l.names = NamesOf(stmt);
  l.tables = std::make_shared<const Tables>(std::move(tables));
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
    auto [slot, ok] = cache.emplace(std::move(key), CachedStmt{stmt, l.names, l.tables, true});
    l.cached = &slot->second;
  }
  return l;
}

// Binds the statement's parameters from args[*next...]. With `exact` the
// statement is the whole text and must take every argument. Texts and
// blobs are bound without a copy: the arguments outlive every step of the
// statement, and its bindings are cleared before it is used again.
Error Database::Conn::Bind(sqlite3_stmt* stmt, const std::vector<Value>& args, size_t* next, bool exact) {
  int want = sqlite3_bind_parameter_count(stmt);
  if (exact && static_cast<size_t>(want) != args.size()) {
    return Error::New("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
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
      rc = sqlite3_bind_text64(stmt, i, p->data(), p->size(), SQLITE_STATIC, SQLITE_UTF8);
      bound_bytes += p->size();
    } else if (auto p = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(stmt, i, p->bytes.data(), p->bytes.size(), SQLITE_STATIC);
      bound_bytes += p->bytes.size();
    }
    if (rc != SQLITE_OK) return LastError();
  }
  return Error();
}

Value Database::Conn::ColumnValue(sqlite3_stmt* stmt, int i) {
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
Result<ExecResult> Database::Conn::Exec(std::string_view sql, const std::vector<Value>& args) {
  ExecResult res;
  size_t next = 0;
  std::string_view rest = sql;
  while (!rest.empty()) {
    std::string_view tail;
    auto lease = Prepare(rest, &tail);
    if (!lease.ok()) return lease.error();
    sqlite3_stmt* stmt = lease->stmt;
    if (!stmt) break;
    bool exact = rest.data() == sql.data() && tail.empty();
    if (Error e = Bind(stmt, args, &next, exact)) return e;
    sqlite3_int64 before = sqlite3_total_changes64(db);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return LastError();
    res.rows_affected = sqlite3_total_changes64(db) != before ? sqlite3_changes64(db) : 0;
    res.last_insert_id = sqlite3_last_insert_rowid(db);
    rest = tail;
  }
  return res;
}

// Steps a prepared query, binding args; `tail` is what followed it.
Error Database::Conn::Step(Lease& lease, std::string_view tail, const std::vector<Value>& args,
                           const std::function<bool(const Row&)>& each) {
  sqlite3_stmt* stmt = lease.stmt;
  if (!stmt) return Error();
  size_t next = 0;
  if (Error e = Bind(stmt, args, &next, tail.empty())) return e;
  int ncol = sqlite3_column_count(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<Value> cols;
    cols.reserve(static_cast<size_t>(ncol));
    for (int i = 0; i < ncol; ++i) cols.push_back(ColumnValue(stmt, i));
    Row row(std::move(cols), lease.names);
    if (!each(row)) return Error();
  }
  if (rc != SQLITE_DONE) return LastError();
  return Error();
}

Error Database::Conn::Query(std::string_view sql, const std::vector<Value>& args,
                            const std::function<bool(const Row&)>& each) {
  std::string_view tail;
  auto lease = Prepare(sql, &tail);
  if (!lease.ok()) return lease.error();
  return Step(*lease, tail, args, each);
}

// The writer's connection may create the file, and its log appends go out
// in one write per commit (db_vfs.h); the others only read and checkpoint.
// The writer and the checkpoints go through the file layer of db_vfs.h
// (a checkpoint's flush of the database file is paced there).
Result<std::unique_ptr<Database::Conn>> Database::Impl::OpenConn(bool for_writer, bool wrapped) {
  auto c = std::make_unique<Conn>();
  c->owner = this;
  int flags = open_flags;
  if (!for_writer) flags &= ~SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &c->db, flags, for_writer || wrapped ? vfs::Name() : nullptr);
  if (rc != SQLITE_OK) {
    Error e = c->db ? Error::New(sqlite3_errmsg(c->db)) : Error::New(sqlite3_errstr(rc));
    return e;
  }
  if (!for_writer) {
    // Only the writer, closed last, copies the log into the file as it
    // closes: a connection beside it that found itself last (its file
    // replaced under the name) would copy the writer's log into another
    // file and delete it.
    (void)sqlite3_db_config(c->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // Nothing of the file is read yet: one that is not the writer's (a
    // file put back over the database's name) is closed unread.
    if (Error e = guard->ForeignConnection(c->db)) return e;
  }
  sqlite3_extended_result_codes(c->db, 0);
  sqlite3_busy_timeout(c->db, 5000);
  return c;
}

}  // namespace tolvex::db
