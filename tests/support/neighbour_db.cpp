/*
 * Wraps SQLite's "unix" file layer so that a test can stop, or be called back from, another
 * connection's writes into the database file. SQLite calls the functions in kMethods, which
 * forward to the real file; Write and Truncate also consult two process-wide states, the hold and
 * the checkpoint hook. NeighbourDb opens its connection through this layer and runs statements on
 * a thread that may block inside Write. The expected order is StartHeld, WaitHeld, then Finish,
 * which releases the write before it joins the thread.
 */
#include "support/neighbour_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

namespace tolvex::test_support {

namespace {

// Whether the next write of a main database file's first page is held, and
// where that stands.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`. StartHeld sets `armed`, the matching write swaps it for `held`, and Release
  // sets `released`. `held` stays true after the release, until the next StartHeld.
  bool armed = false, held = false, released = false;
};
Hold& TheHold() {
  // Never deleted, so a thread still inside Write while the program exits finds a live mutex.
  static auto* h = new Hold();
  return *h;
}

// Set by VfsName before the layer is registered, so Open can rely on it.
sqlite3_vfs* g_base = nullptr;

// The checkpoint hook (ArmCheckpointHook): what it calls, and which of its
// two moments are still to come.
struct CheckpointHook {
  std::mutex mu;
  std::function<void(const char*)> call;
  bool write = false, truncate = false;
};
CheckpointHook& TheCheckpointHook() {
  static auto* h = new CheckpointHook();
  return *h;
}

// Calls the checkpoint hook at `when`, once, if armed for it.
void AtCheckpoint(const char* when) {
  CheckpointHook& h = TheCheckpointHook();
  std::function<void(const char*)> call;
  {
    std::lock_guard lk(h.mu);
    bool& due = when[0] == 'w' ? h.write : h.truncate;
    if (!due || !h.call) return;
    // Cleared before the call, so that writes the hook itself causes through this layer don't call
    // it again.
    due = false;
    call = h.call;
  }
  // Called on a copy with the mutex free, so the hook may block or call ArmCheckpointHook without
  // a deadlock.
  call(when);
}

// SQLite's own file, behind ours in the same allocation.
struct File {
  // Must stay the first member: SQLite passes a pointer to it, and Of casts that back to the whole
  // File.
  sqlite3_file file;
  sqlite3_file* real;
  bool main_db;
};
File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* Real(sqlite3_file* f) { return Of(f)->real; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), b, n, o); }
int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  // The real write comes first, so during a hold the page is already in the file while SQLite,
  // still waiting for this call, keeps its locks.
  const int rc = Real(f)->pMethods->xWrite(Real(f), b, n, o);
  if (Of(f)->main_db) AtCheckpoint("write");
  if (Of(f)->main_db && o == 0) {
    Hold& h = TheHold();
    std::unique_lock lk(h.mu);
    if (h.armed) {
      // One hold per arming: later writes to offset 0 pass straight through.
      h.armed = false;
      h.held = true;
      h.cv.notify_all();
      // The wait gives up `mu`, which WaitHeld and Release need. The predicate keeps wakeups meant
      // for WaitHeld from ending the hold.
      h.cv.wait(lk, [&] { return h.released; });
    }
  }
  return rc;
}
int Truncate(sqlite3_file* f, sqlite3_int64 s) {
  const int rc = Real(f)->pMethods->xTruncate(Real(f), s);
  if (Of(f)->main_db) AtCheckpoint("truncate");
  return rc;
}
int Sync(sqlite3_file* f, int fl) { return Real(f)->pMethods->xSync(Real(f), fl); }
int FileSize(sqlite3_file* f, sqlite3_int64* s) { return Real(f)->pMethods->xFileSize(Real(f), s); }
int Lock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int Unlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int CheckReservedLock(sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); }
int FileControl(sqlite3_file* f, int op, void* a) { return Real(f)->pMethods->xFileControl(Real(f), op, a); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
  return Real(f)->pMethods->xShmMap(Real(f), i, sz, ext, p);
}
int ShmLock(sqlite3_file* f, int off, int n, int fl) { return Real(f)->pMethods->xShmLock(Real(f), off, n, fl); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int del) { return Real(f)->pMethods->xShmUnmap(Real(f), del); }
int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Real(f)->pMethods->xFetch(Real(f), o, n, p); }
int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); }

// Version 3 tells SQLite that the shared memory and fetch entries are present. The order is that
// of sqlite3_io_methods.
const sqlite3_io_methods kMethods = {3,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     Fetch,
                                     Unfetch};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  File* file = Of(f);
  // The real file's bytes start right after our File, in the room that szOsFile adds for them.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const int rc = g_base->xOpen(g_base, name, file->real, flags, out);
  // SQLite calls xClose whenever pMethods is set, even after a failed open, so it is set only for
  // a file that did open.
  f->pMethods = rc == SQLITE_OK && file->real->pMethods != nullptr ? &kMethods : nullptr;
  return rc;
}

const char* VfsName() {
  // Static because SQLite keeps the pointer it is given at registration. Entries not replaced
  // below remain the base layer's functions.
  static sqlite3_vfs vfs = [] {
    g_base = sqlite3_vfs_find("unix");
    sqlite3_vfs v = *g_base;
    // SQLite allocates this many bytes per file. With a 24-byte File and a base that needs 120, it
    // is 144.
    v.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
    v.zName = "tolvex-test-neighbour";
    v.pNext = nullptr;
    v.xOpen = Open;
    return v;
  }();
  // The 0 keeps this from becoming the default layer, so connections that don't name it are
  // unaffected.
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  return registered ? vfs.zName : nullptr;
}

}  // namespace

const char* NeighbourVfs() { return VfsName(); }

void ArmCheckpointHook(std::function<void(const char* when)> hook) {
  CheckpointHook& h = TheCheckpointHook();
  std::lock_guard lk(h.mu);
  // Read before the move below, which may leave `hook` empty.
  h.write = h.truncate = static_cast<bool>(hook);
  h.call = std::move(hook);
}

NeighbourDb::NeighbourDb(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, VfsName()) != SQLITE_OK) {
    // A failed open can still leave a handle that has to be closed; the null afterwards makes ok()
    // false.
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  sqlite3_busy_timeout(db_, 30000);
}

// The thread uses db_, so it must be released and joined before the connection closes.
NeighbourDb::~NeighbourDb() {
  (void)Finish();
  sqlite3_close(db_);
}

std::string NeighbourDb::Run(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::string out = "error: ";
  // Compiles only the first statement in `sql`; text after it is ignored.
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out + sqlite3_errmsg(db_);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    // Copied before the next step, which invalidates SQLite's pointer. The remaining rows are
    // stepped through so that the statement runs to its end.
    out = t ? reinterpret_cast<const char*>(t) : "";
    while (rc == SQLITE_ROW) rc = sqlite3_step(st);
  }
  if (rc == SQLITE_DONE) {
    // The prefix still being there means no row replaced it.
    if (out.rfind("error: ", 0) == 0) out = "";
  } else {
    out = std::string("error: ") + sqlite3_errmsg(db_);
  }
  sqlite3_finalize(st);
  return out;
}

// Armed before the thread starts, so its first write can't slip past. An earlier run must be
// finished first, since assigning to a joinable thread terminates the program. `said_` belongs to
// the thread until Finish has joined it.
void NeighbourDb::StartHeld(std::vector<std::string> statements) {
  {
    Hold& h = TheHold();
    std::lock_guard lk(h.mu);
    h.armed = true;
    h.held = h.released = false;
  }
  said_.clear();
  runner_ = std::thread([this, statements = std::move(statements)] {
    for (const auto& sql : statements) said_.push_back(Run(sql));
  });
}

std::vector<std::string> NeighbourDb::Finish() {
  // Without the release first, the join would wait forever on a held write.
  Release();
  if (runner_.joinable()) runner_.join();
  return said_;
}

bool NeighbourDb::WaitHeld(int seconds) {
  Hold& h = TheHold();
  std::unique_lock lk(h.mu);
  // Returns at once when the write is already held.
  return h.cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return h.held; });
}

void NeighbourDb::Release() {
  Hold& h = TheHold();
  std::lock_guard lk(h.mu);
  // Disarming lets a write that comes after the release pass without stopping.
  h.armed = false;
  h.released = true;
  h.cv.notify_all();
}

bool LogHoldsFirstPage(const std::string& wal) {
  const int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[32];
  bool found = false;
  if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)) {
    // The page size is big-endian at byte 8 of the log header: 00 00 10 00 is 4096. Frames, each a
    // 24-byte header and a page, then start at 32, 4152, 8272.
    const uint32_t page = (uint32_t{head[8]} << 24) | (uint32_t{head[9]} << 16) | (uint32_t{head[10]} << 8) | head[11];
    for (off_t at = sizeof head; !found && page >= 512; at += 24 + page) {
      unsigned char frame[24];
      if (::pread(fd, frame, sizeof frame, at) != static_cast<ssize_t>(sizeof frame)) break;
      // A frame whose salts differ from the header's is left from before the log was restarted, so
      // the current frames end here.
      if (std::memcmp(frame + 8, head + 16, 8) != 0) break;
      found = frame[0] == 0 && frame[1] == 0 && frame[2] == 0 && frame[3] == 1;
    }
  }
  ::close(fd);
  return found;
}

bool BackUpWithSQLite(const std::string& from, const std::string& to) {
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  bool ok = sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_busy_timeout(src, 5000);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    ok = b != nullptr && sqlite3_backup_step(b, -1) == SQLITE_DONE;
    // The finish stands on the left of && so that it runs even after a failed step.
    if (b != nullptr) ok = sqlite3_backup_finish(b) == SQLITE_OK && ok;
  }
  sqlite3_close(dst);
  sqlite3_close(src);
  return ok;
}

}  // namespace tolvex::test_support
