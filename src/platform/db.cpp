// The process-wide SQLite database: opening and closing, and the calls of
// db.h, which hand writes to the writer (db_writer.cpp) and run reads on
// a read connection (db_readers.cpp). See db_internal.h for the other files.
//
// Concurrency: as db.h says. Open runs before any other thread knows the
// database. Close may run on any thread, more than once; from the
// writer's own thread (a transaction body) it only asks the writer to stop. The rest
// takes the locks of the files it calls into, and a read of an in-memory
// database holds wmu while it reads.
#include "platform/db.h"

#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/context.h"
#include "platform/db_internal.h"
#include "platform/db_vfs.h"
#include "platform/log.h"

namespace tolvex::db {

namespace internal {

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

}  // namespace internal

namespace {}  // namespace

// ---------------------------------------------------------------------------
// Opening and closing

Database::Impl::Impl() : guard(std::make_unique<Guard>(*this)) {}
Database::Impl::~Impl() = default;

void Database::Impl::Close() {
  {
    std::lock_guard lk(mu);
    if (!thread.joinable()) return;
    stopping = true;
  }
  work_cv.notify_all();
  if (std::this_thread::get_id() == writer_id) return;  // from a transaction body: cannot join itself
  thread.join();
  if (flusher.joinable()) flusher.join();
  StopCheckpoints();
  // The close's checkpoint writes into the file: it asks first, as every
  // write into the file does (while the descriptors it looks through are
  // still known), and makes none when the file or the log is not the
  // database's own, or the look could not decide.
  {
    std::lock_guard wl(wmu);
    // A file whose name is gone (its folder removed) has nothing at its
    // name to protect: it closes as it is.
    struct stat named {};
    const bool gone = !db_file.empty() && ::stat(db_file.c_str(), &named) != 0 && errno == ENOENT;
    if (writer && !memory && !gone && !until_checked.load(std::memory_order_acquire)) {
      (void)guard->Judge(Guard::Depth::kNewFrames);
    }
    if (writer && guard->KeepFileAsIs()) {
      (void)sqlite3_db_config(writer->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
  }
  guard->SayCounted();
  log_fd.store(-1, std::memory_order_release);  // SQLite's, closed with the writer
  db_fd.store(-1, std::memory_order_release);
  {
    std::lock_guard lk(pool_mu);
    g_readers_open.fetch_sub(static_cast<int>(pool.size()), std::memory_order_relaxed);
    readers -= pool.size();
    pool.clear();
    pool_cv.notify_all();  // waiting readers fail: it is closed
  }
  std::lock_guard wl(wmu);
  // A log that is not the file's own goes aside now, not at the next start:
  // any SQLite program may open the folder meanwhile, and would replay it.
  const Error refused_with = guard->error();
  const bool log_foreign =
      refused_with.Is(ErrLogLost()) || refused_with.Is(ErrLogRewritten()) || refused_with.Is(ErrFileReplaced());
  const bool log_in_file = refused_with.Is(ErrFileReplaced()) && guard->LogNeededByFile();
  writer.reset();
  if (seal != nullptr) seal->Release();
  seal = nullptr;
  if (log_foreign) {
    if (Error e = internal::SettleForeignLog(path, "the stop", log_in_file)) {
      log::Printf("❌ Database: {}", e.message());
    }
  }
  // A file that never passed its whole check is left as it was found: the
  // empty log and the shared index the open added beside it go.
  if (until_checked.load(std::memory_order_acquire) && !db_file.empty()) {
    struct stat st {};
    const std::string wal = db_file + "-wal", shm = db_file + "-shm";
    if (!wal_before && ::stat(wal.c_str(), &st) == 0 && st.st_size == 0) (void)::unlink(wal.c_str());
    if (!shm_before) (void)::unlink(shm.c_str());
  }
}

Database::Database(std::unique_ptr<Impl> impl, std::string path) : impl_(std::move(impl)), path_(std::move(path)) {}

Database::~Database() {
  if (impl_ && impl_->thread.joinable() && std::this_thread::get_id() == impl_->writer_id) {
    // The last handle went away on the writer itself (in a transaction body
    // or a callback): it cannot join itself, so it is left to finish.
    impl_->Close();
    impl_->thread.detach();
    (void)impl_.release();
    return;
  }
  Close();
}

namespace {

// Creates `path` as an empty file readable by its owner only, unless it
// exists. Made under a name of its own and given the database's name only
// once closed, without replacing anything: no descriptor of a database file
// is ever closed here (closing one drops the locks SQLite holds on it).
void CreatePrivateFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  std::string tmp = path + ".new-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return;
  ::close(fd);
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0 && errno != EEXIST) {
    (void)::link(tmp.c_str(), path.c_str());  // a file system without it
  }
  ::unlink(tmp.c_str());  // left when the name was taken meanwhile, or linked
}

}  // namespace

Result<std::shared_ptr<Database>> Database::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (path.rfind("file:", 0) == 0) {
    impl->open_flags |= SQLITE_OPEN_URI;
  } else if (!path.empty() && path != ":memory:") {
    // The database holds every conversation: a new file is readable by its
    // owner only, and SQLite gives its journal files the same mode.
    CreatePrivateFile(internal::FileOpenedAs(path));
  }
  // What lies beside the file before SQLite opens it: a file that is to be
  // checked whole and fails the check is left as it was found.
  if (!(impl->open_flags & SQLITE_OPEN_URI) && !path.empty() && path != ":memory:") {
    const std::string file = internal::FileOpenedAs(path);
    struct stat st {};
    impl->wal_before = ::stat((file + "-wal").c_str(), &st) == 0;
    impl->shm_before = ::stat((file + "-shm").c_str(), &st) == 0;
  }
  auto w = impl->OpenConn(true);
  if (!w.ok()) return w.error();
  impl->writer = std::move(*w);
  sqlite3* wdb = impl->writer->db;
  // SQLite has opened the file and read nothing of the log yet: a log that
  // does not continue the file is set aside now.
  if (!(impl->open_flags & SQLITE_OPEN_URI) && !path.empty() && path != ":memory:") {
    if (Error e = internal::SettleForeignLog(path, "the start")) return e;
  }
  const char* file = sqlite3_db_filename(wdb, "main");
  impl->memory = file == nullptr || *file == '\0';
  impl->flush_in_memory = !impl->memory && vfs::OnMemoryFileSystem(file);
  const std::string mmap = WriterMmapPragma();
  // The writer's commits do not flush the log themselves: the log flusher
  // does, before the callers are answered (FlushLoop).
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=OFF",
                             kCacheSize, mmap.c_str(), "PRAGMA journal_size_limit=67108864", kWriterTempStore}) {
    auto r = impl->writer->Exec(pragma, {});
    if (!r.ok()) return r.error();
  }
  if (!impl->memory) {
    // The log is open from here on (the database is in WAL mode); the
    // flushes use SQLite's own descriptor of it. Should that not be known,
    // every commit of the writer flushes the log itself.
    impl->wal_path = sqlite3_filename_wal(file);
    impl->db_file = file;
    (void)impl->writer->Exec("SELECT 1 FROM sqlite_schema LIMIT 1", {});  // a read opens the log
    impl->log_fd.store(vfs::LogDescriptor(wdb), std::memory_order_release);
    // The file's own descriptor, which the checks of the file at the
    // database's name compare with, and its seal (db_guard.h).
    impl->db_fd.store(vfs::DatabaseDescriptor(wdb), std::memory_order_release);
    vfs::WatchMapOf(impl->db_fd.load());
    vfs::WatchMapOf(impl->log_fd.load());  // the guard reads the log's frame headers through a map
    (void)impl->writer->Query("PRAGMA page_size", {}, [&](const Row& r) {
      impl->page_size = static_cast<int>(r.Int(0));
      return false;
    });
    if (vfs::Seal* seal = vfs::Seal::Of(file); seal->Keep(impl->db_fd.load())) impl->seal = seal;
    // A new seal from the start on (but in a file still to be checked
    // whole): a copy of the file taken before holds an older one.
    if (impl->seal != nullptr && !WholeCheckWanted(path)) {
      vfs::Seal::Look look;
      (void)impl->seal->Renew(impl->db_fd.load(), &look);
    }
    impl->guard->Start();
    // A file to be checked whole is left as it is until the check passes:
    // one the check refuses is kept byte for byte for whoever recovers it.
    if (WholeCheckWanted(path)) {
      impl->until_checked.store(true, std::memory_order_release);
      (void)sqlite3_db_config(wdb, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    if (impl->log_fd.load() < 0) {
      auto r = impl->writer->Exec("PRAGMA synchronous=FULL", {});
      if (!r.ok()) return r.error();
    }
  }
  // Checkpoints are asked for by the writer after each batch (see MaybeCheckpoint).
  if (!impl->memory) sqlite3_wal_hook(wdb, &Impl::WalHook, impl.get());
  impl->opened.store(true, std::memory_order_release);
  std::shared_ptr<Database> db(new Database(std::move(impl), path));
  db->impl_->self = db.get();
  Impl* raw = db->impl_.get();
  raw->thread = std::thread([raw] {
    ::pthread_setname_np(::pthread_self(), "db-writer");
    raw->Run();
  });
  return db;
}

Result<ExecResult> Database::Exec(std::string_view sql, const std::vector<Value>& args) {
  if (Conn* w = impl_->HeldWriter()) return w->Exec(sql, args);
  Job j;
  j.kind = Job::Kind::kExec;
  j.sql = sql;
  j.args = &args;
  if (Error e = impl_->Submit(&j)) return e;
  return std::move(j.exec);
}

void Database::ExecAsync(std::string_view sql, std::vector<Value> args) {
  std::vector<std::vector<Value>> rows;
  rows.push_back(std::move(args));
  ExecManyAsync(sql, std::move(rows));
}

void Database::ExecManyAsync(std::string_view sql, std::vector<std::vector<Value>> rows,
                             std::function<void(int64_t)> done) {
  auto* j = new Job();
  j->kind = Job::Kind::kAsync;
  j->wait = false;
  j->own_sql = std::string(sql);
  j->rows = std::move(rows);
  j->on_done = std::move(done);
  if (Error e = impl_->Submit(j)) {
    impl_->dropped.Note(e);
    if (j->on_done) j->on_done(0);
    delete j;
  }
}

PendingWrite Database::ExecAsyncPending(std::string_view sql, std::vector<Value> args) {
  auto* j = new Job();
  j->kind = Job::Kind::kAsync;
  j->wait = false;
  j->replaceable = true;
  j->own_sql = std::string(sql);
  j->rows.push_back(std::move(args));
  PendingWrite w;
  if (Error e = impl_->Submit(j, &w.seq)) {
    impl_->dropped.Note(e);
    delete j;
    return PendingWrite{};
  }
  return w;
}

bool Database::ReplacePending(PendingWrite w, std::string_view sql, std::vector<Value> args) {
  return w.seq != 0 && impl_->Replace(w.seq, sql, std::move(args));
}

Error Database::Flush() { return impl_->Flush(); }

Error Database::WaitForBacklog(const Context& ctx, size_t rows) { return impl_->WaitForBacklog(ctx, rows); }

void Database::Close() {
  if (impl_) impl_->Close();
}

Error Database::KnownWriteRefusal() { return impl_->guard->error(); }

Error Database::WriteRefusal() {
  // A log rewritten in place is looked for here too (its header and its
  // last frame), and before each checkpoint, not at every flush.
  return impl_->guard->Judge(Database::Impl::Guard::Depth::kLogEnds);
}

void Database::WholeCheckPassed() {
  Impl& im = *impl_;
  if (im.memory || im.db_file.empty()) return;
  const std::string check = WholeCheckMark(path_);
  bool removed = ::unlink(check.c_str()) == 0;
  removed = ::unlink((check + ".new").c_str()) == 0 || removed;
  if (removed) (void)internal::SyncFolderOf(check);
  std::lock_guard wl(im.wmu);
  if (!im.until_checked.load(std::memory_order_acquire)) return;
  if (im.writer) (void)sqlite3_db_config(im.writer->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  im.until_checked.store(false, std::memory_order_release);
}

Database::Stats Database::stats() const {
  Stats s;
  s.commits = impl_->n_commits.load();
  s.full_commits = impl_->n_full.load();
  s.log_syncs = impl_->n_log_syncs.load();
  s.jobs = impl_->n_jobs.load();
  s.checkpoints = impl_->n_checkpoints.load();
  s.requeued = impl_->n_requeued.load();
  s.writer_cache_bytes = impl_->writer_cache_bytes.load();
  s.files_taken_as_found = impl_->guard->taken_as_found.load();
  s.log_frames_read = impl_->guard->frames_read.load();
  s.log_reads = impl_->guard->log_reads.load();
  std::lock_guard lk(impl_->mu);
  s.queued = impl_->queue.size();
  return s;
}

Error Database::Query(std::string_view sql, const std::vector<Value>& args,
                      const std::function<bool(const Row&)>& each) {
  Impl& im = *impl_;
  if (Conn* w = im.HeldWriter()) return w->Query(sql, args, each);
  if (im.memory) {
    im.Barrier(nullptr);
    std::lock_guard wl(im.wmu);
    if (!im.writer) return Impl::Closed();
    Impl::HoldGuard hold(Impl::Held{&im, im.writer.get(), 1, true});
    return im.writer->Query(sql, args, each);
  }
  Impl::Held* held = im.FindHeld();
  Conn* c = nullptr;
  std::optional<Impl::HoldGuard> hold;
  if (held) {
    c = held->conn;
  } else {
    auto got = im.AcquireReader();
    if (!got.ok()) return got.error();
    c = *got;
    hold.emplace(Impl::Held{&im, c, 1, false});
  }
  struct Giveback {
    Impl& im;
    Conn* c;
    bool own;
    ~Giveback() {
      if (own) im.ReleaseReader(c);
    }
  } giveback{im, c, !held};
  std::string_view tail;
  auto lease = c->Prepare(sql, &tail);
  if (!lease.ok()) return lease.error();
  if (lease->stmt && !sqlite3_stmt_readonly(lease->stmt)) {
    // A statement that writes runs on the writer; its rows come back here.
    lease->Release();
    Job j;
    j.kind = Job::Kind::kQuery;
    j.sql = sql;
    j.args = &args;
    if (Error e = im.Submit(&j)) return e;
    if (j.err) return j.err;
    for (const Row& r : j.out) {
      if (!each(r)) break;
    }
    return Error();
  }
  if (lease->tables) im.Barrier(lease->tables.get());
  return c->Step(*lease, tail, args, each);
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

Error Database::Transaction(const std::function<Error(Tx&)>& fn) { return Transaction({}, fn, false); }

Error Database::Transaction(const std::vector<std::string>& tables, const std::function<Error(Tx&)>& fn) {
  return Transaction(tables, fn, true);
}

Error Database::Transaction(const std::vector<std::string>& tables, const std::function<Error(Tx&)>& fn,
                            bool declared) {
  Impl& im = *impl_;
  if (Conn* w = im.HeldWriter()) {
    // Nested (from a transaction body, or a row callback of an in-memory
    // database): a savepoint of the held connection.
    static thread_local int depth = 0;
    std::string name = "tolvex_nested_" + std::to_string(++depth);
    struct Depth {
      ~Depth() { --depth; }
    } restore;
    auto sp = w->Exec("SAVEPOINT " + name, {});
    if (!sp.ok()) return sp.error();
    Tx tx(this);
    Error err;
    try {
      err = fn(tx);
    } catch (...) {
      if (!sqlite3_get_autocommit(w->db)) {
        (void)w->Exec("ROLLBACK TO " + name, {});
        (void)w->Exec("RELEASE " + name, {});
      }
      throw;
    }
    if (sqlite3_get_autocommit(w->db)) return err;
    if (err) (void)w->Exec("ROLLBACK TO " + name, {});
    auto rel = w->Exec("RELEASE " + name, {});
    if (!err && !rel.ok()) return rel.error();
    return err;
  }
  Job j;
  j.kind = Job::Kind::kTx;
  j.fn = &fn;
  if (declared) j.tables = &tables;
  if (Error e = im.Submit(&j)) return e;
  if (j.exc) std::rethrow_exception(j.exc);
  return j.err;
}

namespace {

// Incremental BLOB I/O on a connection. A missing row comes back as SQLite's
// own text ("no such rowid: 7"); a NULL column cannot be opened and is read
// as empty.
Error BlobIO(sqlite3* db, std::string_view table, std::string_view column, int64_t rowid, bool write,
             const std::function<Error(sqlite3_blob*, int64_t size)>& fn) {
  std::string t(table), c(column);
  sqlite3_blob* b = nullptr;
  int rc = sqlite3_blob_open(db, "main", t.c_str(), c.c_str(), rowid, write ? 1 : 0, &b);
  if (rc != SQLITE_OK) {
    Error e = Error::New(sqlite3_errmsg(db));
    sqlite3_blob_close(b);
    if (!write && e.message().find("cannot open value of type null") != std::string::npos) return fn(nullptr, 0);
    return e;
  }
  Error e = fn(b, sqlite3_blob_bytes(b));
  rc = sqlite3_blob_close(b);
  if (!e && rc != SQLITE_OK) e = Error::New(sqlite3_errstr(rc));
  return e;
}

}  // namespace

Error Tx::WriteBlob(std::string_view table, std::string_view column, int64_t rowid, int64_t offset,
                    std::string_view data) {
  Database::Conn* w = db_->impl_->HeldWriter();
  if (!w) return Error::New("sql: blob write outside a transaction");
  return BlobIO(w->db, table, column, rowid, true, [&](sqlite3_blob* b, int64_t size) -> Error {
    if (offset < 0 || offset + static_cast<int64_t>(data.size()) > size) {
      return Error::New("sql: blob write past the end (" + std::to_string(offset + data.size()) + " > " +
                        std::to_string(size) + ")");
    }
    constexpr size_t kPiece = size_t{1} << 30;
    for (size_t done = 0; done < data.size(); done += kPiece) {
      size_t n = std::min(kPiece, data.size() - done);
      if (int rc = sqlite3_blob_write(b, data.data() + done, static_cast<int>(n), static_cast<int>(offset + done));
          rc != SQLITE_OK) {
        return Error::New(sqlite3_errmsg(w->db));
      }
    }
    return Error();
  });
}

Error Database::ReadBlob(std::string_view table, std::string_view column, int64_t rowid, int64_t offset, size_t chunk,
                         const std::function<bool(std::string_view)>& each) {
  Impl& im = *impl_;
  if (chunk == 0) chunk = 1;
  offset = std::max<int64_t>(offset, 0);
  auto read = [&](Conn* c) {
    return BlobIO(c->db, table, column, rowid, false, [&](sqlite3_blob* b, int64_t size) -> Error {
      if (offset >= size) return Error();
      std::string buf(static_cast<size_t>(std::min<int64_t>(size - offset, static_cast<int64_t>(chunk))), '\0');
      for (int64_t at = offset; at < size;) {
        int n = static_cast<int>(std::min<int64_t>(size - at, static_cast<int64_t>(buf.size())));
        if (int rc = sqlite3_blob_read(b, buf.data(), n, static_cast<int>(at)); rc != SQLITE_OK) {
          return Error::New(sqlite3_errmsg(c->db));
        }
        at += n;
        if (!each(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
      }
      return Error();
    });
  };
  if (Impl::Held* held = im.FindHeld()) return read(held->conn);
  if (im.memory) {
    im.Barrier(nullptr);
    std::lock_guard wl(im.wmu);
    if (!im.writer) return Impl::Closed();
    Impl::HoldGuard hold(Impl::Held{&im, im.writer.get(), 1, true});
    return read(im.writer.get());
  }
  // Queued asynchronous writes to the table are committed first, as for a query.
  Tables tables{Lower(std::string(table).c_str())};
  im.Barrier(&tables);
  auto got = im.AcquireReader();
  if (!got.ok()) return got.error();
  Conn* c = *got;
  Impl::HoldGuard hold(Impl::Held{&im, c, 1, false});
  Error e = read(c);
  im.ReleaseReader(c);
  return e;
}

Result<ExecResult> Tx::Exec(std::string_view sql, const std::vector<Value>& args) { return db_->Exec(sql, args); }

Error Tx::Query(std::string_view sql, const std::vector<Value>& args, const std::function<bool(const Row&)>& each) {
  return db_->Query(sql, args, each);
}

Error Database::CancellableTransaction(const Context& ctx, const std::function<Error(Tx&)>& fn) {
  // What the stop and the writer share: the connection is interrupted only
  // while the body runs (never once it has returned, nor after it closed).
  struct Stop {
    std::mutex mu;
    sqlite3* conn = nullptr;
    std::atomic<bool> asked{false};
  };
  auto stop = std::make_shared<Stop>();
  Error err = Transaction([&](Tx& tx) -> Error {
    Conn* w = impl_->HeldWriter();
    if (!w) return Error::New("sql: no write connection");
    {
      std::lock_guard lk(stop->mu);
      stop->conn = w->db;
    }
    // A statement that begins after the stop fails at its first step: the
    // interrupt below reaches only one under way (SQLite clears it when a
    // statement starts on an idle connection).
    sqlite3_progress_handler(
        w->db, 1, [](void* asked) { return static_cast<std::atomic<bool>*>(asked)->load() ? 1 : 0; }, &stop->asked);
    // Undone however the body ends (it may throw).
    struct Disarm {
      Stop& stop;
      sqlite3* db;
      ~Disarm() {
        {
          std::lock_guard lk(stop.mu);
          stop.conn = nullptr;
        }
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
      }
    } disarm{*stop, w->db};
    DoneCallback on_stop(ctx, [stop] {
      stop->asked = true;
      std::lock_guard lk(stop->mu);
      if (stop->conn) sqlite3_interrupt(stop->conn);
    });
    return fn(tx);
  });
  if (stop->asked || ctx.Done()) {
    Error why = ctx.Err() ? ctx.Err() : ErrCanceled();
    return Error::WithCause("sql: stopped before its end: " + why.message(), why);
  }
  return err;
}

}  // namespace tolvex::db
