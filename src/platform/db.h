// The process-wide SQLite database.
//
// Concurrency rule: one writer. The file is opened in WAL journal mode; one
// thread owns the write connection and runs every write. Exec and
// Transaction queue a job and wait for the commit that holds it; the writer
// drains its queue, runs everything queued in one transaction (each waiting
// job in a savepoint of its own, so a failing job rolls back only itself)
// and commits once, so concurrent callers share one flush (group commit).
// Commits that carry a waiting caller run with synchronous=FULL: when Exec or
// Transaction returns, the write is on disk. ExecAsync queues a write without
// waiting: such rows are committed within 100 ms or 1,000 rows, in order with
// every other write, never lost on Close, but a crash may lose the last batch
// (a commit of asynchronous rows alone skips the flush unless the last flush
// is 100 ms old).
// Checkpoints run on the writer after the waiters are woken. As every write
// runs inside the writer's transaction, statements that cannot (VACUUM,
// changing the journal mode) are not for Exec.
//
// Reads (Query, QueryRow, QueryAll) run on the caller's thread on a pooled
// read connection of their own and never wait for the writer, with one
// exception: a read of a table that has asynchronous writes still queued
// first has them committed, so a read always sees every write this process
// queued before it. Read connections are bounded (twice the CPUs the
// process may run on, at least 8): a read that finds them all in use waits
// for one, and gives up with the error of its thread's ReadContext when
// that context ends first. A Query whose statement writes ("INSERT ... RETURNING")
// runs on the writer like Exec.
//
// Re-entrancy: a statement issued from inside a transaction body (on the
// writer) runs on the write connection, inside the transaction, and sees its
// uncommitted writes; a statement issued from a row callback runs as usual
// (a write waits for its commit; a nested read reuses the callback's read
// connection and so the outer read's snapshot). An in-memory database has a
// single connection: there reads take the write connection between batches.
//
// Prepared statements are cached by SQL text, per connection. Nothing here
// throws except an exception thrown by a transaction body, which is handed
// back to the caller of Transaction; failures come back as errors with
// SQLite's own text ("no such table: x", "UNIQUE constraint failed: t.id").
// Rows keep no reference to the database and may outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace tolvex {
class Context;
}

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

// A write queued by Database::ExecAsyncPending.
struct PendingWrite {
  uint64_t seq = 0;
};

// Inside Database::Transaction: statements on the same (already locked)
// connection.
class Tx {
 public:
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {});
  Error Query(std::string_view sql, const std::vector<Value>& args, const std::function<bool(const Row&)>& each);
  // Writes data into the BLOB in `column` of the row `rowid` of `table`,
  // starting at byte `offset`, in place (incremental BLOB I/O: no record is
  // built around it). The BLOB must already be that long: insert the row
  // with zeroblob(n) and fill it here. Fails ("no such rowid: N") for a
  // missing row and for a write past the BLOB's end. It saves SQLite's copy
  // of the bytes into a record, not time: a 10 MiB BLOB bound to its INSERT
  // commits as fast or faster.
  Error WriteBlob(std::string_view table, std::string_view column, int64_t rowid, int64_t offset,
                  std::string_view data);

 private:
  friend class Database;
  explicit Tx(Database* db) : db_(db) {}
  Database* db_;
};

class Database {
 public:
  // Opens (creating) the file; ":memory:" for an in-memory database. When
  // a database that had the file open found its log lost or rewritten or
  // its file replaced (ErrLogLost, ErrFileReplaced in db_refusal.h) and left
  // its mark beside the file, and its orderly close could not settle it (a
  // kill), the file at the log's name is renamed aside before SQLite reads
  // the log, unless it continues the file at the database's name (that
  // file still holds the seal the other database's file held); the open
  // fails when that cannot be done.
  static Result<std::shared_ptr<Database>> Open(const std::string& path);
  ~Database();

  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {});
  // Runs a query; `each` is called per row and may return false to stop.
  Error Query(std::string_view sql, const std::vector<Value>& args, const std::function<bool(const Row&)>& each);
  // All rows.
  Result<std::vector<Row>> QueryAll(std::string_view sql, const std::vector<Value>& args = {});
  // The first row, or none.
  Result<std::optional<Row>> QueryRow(std::string_view sql, const std::vector<Value>& args = {});
  // Reads the BLOB in `column` of the row `rowid` of `table` in pieces of at
  // most `chunk` bytes, in order, without loading it whole; `each` may
  // return false to stop. Called from a row callback, it reads on that
  // callback's connection and snapshot (so the BLOB is the row's as read).
  // Fails ("no such rowid: N") for a missing row; a NULL is an empty BLOB.
  Error ReadBlob(std::string_view table, std::string_view column, int64_t rowid, size_t chunk,
                 const std::function<bool(std::string_view)>& each) {
    return ReadBlob(table, column, rowid, 0, chunk, each);
  }
  // The same from byte `offset` on (nothing when the BLOB is no longer).
  Error ReadBlob(std::string_view table, std::string_view column, int64_t rowid, int64_t offset, size_t chunk,
                 const std::function<bool(std::string_view)>& each);
  // Runs fn on the writer as one unit (ROLLBACK of its own work when fn
  // returns an error) and waits for the commit that holds it.
  Error Transaction(const std::function<Error(Tx&)>& fn);
  // The same, for a body that touches only `tables` (every table it reads
  // or writes, also through triggers): its commit need not carry the
  // asynchronous rows queued for other tables, which then wait for their
  // own batch.
  Error Transaction(const std::vector<std::string>& tables, const std::function<Error(Tx&)>& fn);

  // Queues a write and returns at once; a failure is logged.
  void ExecAsync(std::string_view sql, std::vector<Value> args = {});
  // Queues one statement run once per row of arguments. `done`, when given,
  // runs on the writer after the commit with the number of rows that went
  // in (a failing row is skipped, the rest commit).
  void ExecManyAsync(std::string_view sql, std::vector<std::vector<Value>> rows,
                     std::function<void(int64_t written)> done = {});
  // Queues a write as ExecAsync does, and returns a handle by which it can
  // be replaced while it waits: a row inserted now and completed moments
  // later is then written once, in its final form.
  PendingWrite ExecAsyncPending(std::string_view sql, std::vector<Value> args);
  // Replaces the statement and arguments of a pending write that the writer
  // has not taken yet, keeping its place in the queue. False when it has
  // (or the write was dropped): the caller then queues what changed as a
  // write of its own.
  bool ReplacePending(PendingWrite w, std::string_view sql, std::vector<Value> args);
  // Waits until every write queued before the call is committed.
  Error Flush();
  // Waits while more than `rows` queued asynchronous rows have not gone
  // into a commit yet (the writer has fallen behind, e.g. on a server whose
  // CPUs the requests keep busy), so that work which makes many of them
  // can start at the pace the writer keeps. At once on the writer's own
  // thread. The context's error when it ends first.
  Error WaitForBacklog(const Context& ctx, size_t rows);
  // Commits what is queued, stops the writer and closes the connections.
  // Later statements fail with "sql: database is closed". Idempotent; the
  // destructor calls it.
  void Close();
  // Why writes are refused, after checking that the write-ahead log and
  // the database file are still the database's own (two stat calls, the
  // read of the file's seal, and of the log's header and last frame): the
  // error every write gets once the log was found deleted or replaced (its
  // cause is ErrLogLost()) or rewritten in place (ErrLogRewritten()), the
  // file replaced, deleted or copied over (ErrFileReplaced()), SQLite found the file
  // damaged (ErrFileDamaged()) or its header could not be read
  // (ErrFileUnreadable()); each has ErrWritesRefused() as its cause too
  // (db_refusal.h). Empty while writes are accepted.
  Error WriteRefusal();
  // The refusal found so far, without a look (every commit and every flush
  // of the log looks already): for work that asks before each run whether
  // what it would write could be kept (a chat's follow-ups ask at every
  // chat, just after the chat's own commits looked).
  Error KnownWriteRefusal();
  // The whole-file check that the mark beside the file asked for passed
  // (WholeCheckWanted, db_refusal.h): the mark goes (its removal flushed)
  // and the database writes into its file from now on. Until then, a
  // database opened on a file with that mark writes nothing into it (no
  // seal, no checkpoint, none at the close either).
  void WholeCheckPassed();

  struct Stats {
    uint64_t commits = 0;       // transactions committed by the writer
    uint64_t full_commits = 0;  // of which callers waited for (answered once the log is flushed)
    uint64_t log_syncs = 0;     // flushes of the log
    uint64_t jobs = 0;          // jobs (Exec, Transaction, async rows) run
    uint64_t checkpoints = 0;
    uint64_t requeued = 0;            // jobs a batch took and gave back to the queue unrun
    uint64_t queued = 0;              // jobs waiting for the writer now
    uint64_t writer_cache_bytes = 0;  // the writer's page cache after its last commit
    // Looks at a file without the seal that could not tell what another
    // program did to it (it committed into a log that it then started over
    // before the database read it) and took the file as it found it.
    uint64_t files_taken_as_found = 0;
    // Frames of the write-ahead log the database read back to judge its
    // files, and the reads it made of the log for that.
    uint64_t log_frames_read = 0;
    uint64_t log_reads = 0;
  };
  Stats stats() const;

  const std::string& path() const { return path_; }

  // Transaction, for a long body (a read of the whole file) that is to end
  // once `ctx` is done: from then on the statement under way is
  // interrupted (sqlite3_interrupt) and each later one fails at its first
  // step, with SQLite's "interrupted". The call then returns an error whose
  // cause is ctx's (ErrCanceled), whatever the body returned: a body cut
  // short is never taken for one that ran to its end. Its statements check
  // a flag at each step of SQLite's machine.
  Error CancellableTransaction(const Context& ctx, const std::function<Error(Tx&)>& fn);

 private:
  friend class Tx;
  friend void CheckpointForTesting(Database& db);
  Error Transaction(const std::vector<std::string>& tables, const std::function<Error(Tx&)>& fn, bool declared);
  struct Impl;
  struct Conn;
  explicit Database(std::unique_ptr<Impl> impl, std::string path);
  std::unique_ptr<Impl> impl_;
  std::string path_;
};

// The cause of a write's error when the disk under the database (or its
// page limit, max_page_count) left no room for it: SQLite's "database or
// disk is full". A delete needs room too, in the write-ahead log.
const Error& ErrFull();

// While alive, reads of this thread that wait for a read connection end
// with ctx's error ("waiting for a read connection: context canceled") once
// ctx is done; without one they wait until a connection is free. The
// server sets one for each request it handles. Scopes nest.
class ReadContext {
 public:
  explicit ReadContext(const Context& ctx);
  ~ReadContext();
  ReadContext(const ReadContext&) = delete;
  ReadContext& operator=(const ReadContext&) = delete;

 private:
  std::unique_ptr<const Context> ctx_;
  const Context* outer_;
};

// How long asynchronous rows may wait for company before they commit
// (50 ms unless a test changes it).
void SetAsyncWindowForTesting(std::chrono::milliseconds window);

}  // namespace tolvex::db
