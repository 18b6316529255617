// The file layer under SQLite of db_vfs.h: the log's write buffer and what
// the writer appended to it (TakeAppended), the seal of the database file
// (SealedWrite, Seal), the paced flush of a checkpoint, and the descriptors
// SQLite holds. The guard of the writer's memory map is in db_mapguard.cpp.
#include "platform/db_vfs.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <chrono>
#include <new>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/db_format.h"

namespace tolvex::db::vfs {

namespace {

constexpr size_t kBufferBytes = 1 << 20;
// The largest write the platform's file layer takes in one call (it masks
// the length to 17 bits), rounded down to whole pages.
constexpr size_t kWriteBytes = 120 << 10;
using format::kFrameHeaderBytes;

std::atomic<uint64_t> g_log_writes{0};
std::atomic<uint64_t> g_log_file_writes{0};
std::atomic<uint64_t> g_flush_steps{0};
// Flushes of a log under way: a database file flushed in steps meanwhile
// waits for them between two steps.
std::atomic<int> g_log_syncs{0};
std::atomic<int (*)()> g_log_flush_hook{nullptr};
// A database file flushed on a thread that asked for steps (a checkpoint
// beside the writer) has the pages written since its last flush go out in
// steps of at most this many bytes, each written to the disk before the
// next starts and paced: every flush of the log made meanwhile queues behind
// one step at most and carries at most one step's pages to the disk, rather
// than all of them at once (a commit that met a whole checkpoint's flush
// took 3 to 15 ms instead of 0.3). Steps of 64 KiB fell behind with four
// busy clients on disk: the log outgrew the paced range and more than half
// of the checkpoints flushed everything at once.
constexpr sqlite3_int64 kWritebackStep = 256 << 10;
// Offsets kept for a database file that is never flushed (no checkpoint
// syncs it): past this many they are dropped.
constexpr size_t kWrittenKept = 1 << 20;
// The pause between two steps on this thread (SetFlushPause); 0: no steps.
thread_local int64_t t_flush_pause_us = 0;
// Database-file pages a thread that asked for it (SetCopyYield) writes
// between two offers of its CPU: a checkpoint copies a page in about 3 us,
// so a thread woken behind it waits some 50 us rather than the whole copy.
constexpr int kPagesPerYield = 16;
thread_local bool t_copy_yield = false;
thread_local int t_pages_since_yield = 0;

sqlite3_vfs* g_base = nullptr;

// Standard layout, `file` first: SQLite's sqlite3_file* is this object.
struct File {
  sqlite3_file file;           // what SQLite sees; pMethods are ours
  sqlite3_file* real;          // the wrapped file, in the same allocation
  const char* name = nullptr;  // database file: its key in Dbs()
  bool log = false;            // a write-ahead log
  File* log_of_db = nullptr;   // database file: its connection's log, when open
  File* db_of_log = nullptr;   // log file: its connection's database file
  // Log files: appends not yet written (len bytes), for the file at off.
  char* buf = nullptr;  // kBufferBytes, allocated at the first append
  size_t len = 0;
  sqlite3_int64 off = 0;
  bool commit_page_next = false;  // the last append was a commit frame's header
  bool direct = false;            // writes go straight through until the next barrier
  // SQLite's own descriptor of the file (database and log files), -1 when
  // it cannot be told for sure (DescriptorOf).
  int fd = -1;
  // Database files: offsets written since the last flush (a checkpoint's
  // copies), flushed in steps before the file is (WritebackInSteps).
  std::vector<sqlite3_int64>* written = nullptr;
  int page = 0;
  // Database files: the file's seal (Seal::Of its name).
  Seal* seal = nullptr;
  // Database files: the first region of the shared log index, once mapped.
  std::atomic<void*> index{nullptr};
  // Log files: the frames SQLite wrote through this file since they were
  // last taken (TakeAppended), in the order of their place in the log.
  std::vector<Appended>* appended = nullptr;
};

static_assert(std::is_standard_layout_v<File>);
File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// Database files by the name pointer SQLite opened them with: a log's name
// is stored in the same allocation, and sqlite3_filename_database() leads
// from it back to exactly that pointer, so a log finds its own connection's
// database file even when several connections share one path.
std::mutex g_mu;
std::unordered_map<const char*, File*>& Dbs() {
  static auto* m = new std::unordered_map<const char*, File*>();
  return *m;
}

using format::kSealAt;
using format::kSealBytes;
std::mutex g_hook_mu;
std::function<void()>* g_sealed_write_hook = nullptr;

void RunSealedWriteHook() {
  std::function<void()> hook;
  {
    std::lock_guard lk(g_hook_mu);
    if (g_sealed_write_hook == nullptr) return;
    hook = *g_sealed_write_hook;
  }
  hook();
}

int Flush(File* f) {
  const size_t n = f->len;
  f->len = 0;
  for (size_t done = 0; done < n;) {
    const size_t part = std::min(n - done, kWriteBytes);
    g_log_file_writes.fetch_add(1, std::memory_order_relaxed);
    int rc = f->real->pMethods->xWrite(f->real, f->buf + done, static_cast<int>(part),
                                       f->off + static_cast<sqlite3_int64>(done));
    if (rc != SQLITE_OK) return rc;
    done += part;
  }
  return SQLITE_OK;
}

// Anything that touches the log besides an append sees it whole.
int FlushIfLog(File* f) { return f->log ? Flush(f) : SQLITE_OK; }

// Nothing should be pending here (the commit's last page flushed it): this
// only guards the order should SQLite ever publish a commit without it.
void FlushLogOf(File* db, bool barrier) {
  File* log = db->log_of_db;
  if (log == nullptr) return;
  (void)Flush(log);
  if (barrier) log->direct = false;
}

int Close(sqlite3_file* p) {
  File* f = Of(p);
  int rc = SQLITE_OK;
  if (f->log) {
    rc = Flush(f);
    std::lock_guard lk(g_mu);
    if (f->db_of_log != nullptr) f->db_of_log->log_of_db = nullptr;
  } else {
    std::lock_guard lk(g_mu);
    if (f->name != nullptr) Dbs().erase(f->name);
    if (f->log_of_db != nullptr) f->log_of_db->db_of_log = nullptr;
  }
  int rc2 = f->real->pMethods->xClose(f->real);
  delete f->written;
  f->written = nullptr;
  delete f->appended;
  f->appended = nullptr;
  sqlite3_free(f->buf);
  f->buf = nullptr;
  return rc != SQLITE_OK ? rc : rc2;
}

int Read(sqlite3_file* p, void* out, int amt, sqlite3_int64 off) {
  File* f = Of(p);
  if (f->log) {
    // A read of the log by its writer (a checkpoint, a page it spilled,
    // checksums recomputed) may be followed by rewrites of earlier frames:
    // those go straight to the file.
    f->direct = true;
    if (int rc = Flush(f)) return rc;
  }
  return f->real->pMethods->xRead(f->real, out, amt, off);
}

// A write into a database file whose seal is kept: made only while the
// file holds the seal, with the seal in any copy of its first page.
int SealedWrite(File* f, const void* data, int amt, sqlite3_int64 off) {
  RunSealedWriteHook();
  Seal& s = *f->seal;
  std::unique_lock lk(s.mu);
  if (s.users == 0) {
    lk.unlock();
    return f->real->pMethods->xWrite(f->real, data, amt, off);
  }
  if (s.lost) return SQLITE_IOERR_WRITE;
  if (f->fd >= 0 && !s.LookLocked(f->fd).held) {
    s.lost = true;
    return SQLITE_IOERR_WRITE;
  }
  if (off <= kSealAt && off + amt >= kSealAt + kSealBytes) {
    thread_local std::vector<char> copy;
    copy.assign(static_cast<const char*>(data), static_cast<const char*>(data) + amt);
    std::memcpy(copy.data() + (kSealAt - off), &s.current, kSealBytes);
    return f->real->pMethods->xWrite(f->real, copy.data(), amt, off);
  }
  return f->real->pMethods->xWrite(f->real, data, amt, off);
}

// Whether a database file's size may be changed now (false: its seal is
// kept and the file no longer holds it).
bool MayResize(File* f) {
  if (f->log || f->seal == nullptr || f->fd < 0) return true;
  Seal& s = *f->seal;
  std::lock_guard lk(s.mu);
  if (s.users == 0) return true;
  if (!s.lost && !s.LookLocked(f->fd).held) s.lost = true;
  return !s.lost;
}

// Notes a write of SQLite's into a log (TakeAppended): a frame's header
// is recorded at its place (`frame` holds the offset until it is taken), a
// header written again at a place recorded (its checksums recomputed, or a
// frame of a transaction rolled back written over) replaces the record, and
// a page that completes a copy of the first page or a commit gets its
// image. A new header of the log forgets what was recorded before it.
void NoteLogWrite(File* f, const void* data, int amt, sqlite3_int64 off) {
  if (off == 0 && amt == format::kLogHeaderBytes) {
    if (f->appended != nullptr) f->appended->clear();
    return;
  }
  if (off < format::kLogHeaderBytes) return;
  if (f->appended == nullptr) f->appended = new std::vector<Appended>();
  std::vector<Appended>& v = *f->appended;
  const auto at = static_cast<uint64_t>(off);
  auto place = [&](uint64_t where) {
    return std::lower_bound(v.begin(), v.end(), where, [](const Appended& a, uint64_t o) { return a.frame < o; });
  };
  if (amt == format::kFrameHeaderBytes) {
    const auto* h = static_cast<const unsigned char*>(data);
    Appended a;
    a.frame = at;
    a.page = format::BigEndian32(h + format::kFramePageAt);
    a.commit = format::EndsCommit(h);
    a.size = format::BigEndian32(h + format::kFrameCommitAt);
    if (v.empty() || v.back().frame < at) {
      v.push_back(a);
      return;
    }
    auto it = place(at);
    if (it == v.end() || it->frame != at) {
      v.insert(it, a);
    } else if (it->page != a.page || it->commit != a.commit) {
      *it = a;  // its page follows
    }
    return;
  }
  const uint64_t head = at - format::kFrameHeaderBytes;
  auto it = !v.empty() && v.back().frame == head ? v.end() - 1 : place(head);
  if (it == v.end() || it->frame != head || (it->page != 1 && !it->commit)) return;
  it->image = format::PageImage(data, static_cast<size_t>(amt), it->page == 1);
  it->imaged = true;
}

int Write(sqlite3_file* p, const void* data, int amt, sqlite3_int64 off) {
  File* f = Of(p);
  if (!f->log) {
    if (f->name != nullptr) {
      if (!f->written) f->written = new std::vector<sqlite3_int64>();
      if (f->written->size() >= kWrittenKept) f->written->clear();  // a file never flushed
      f->written->push_back(off);
      f->page = std::max(f->page, amt);
    }
    if (t_copy_yield && ++t_pages_since_yield >= kPagesPerYield) {
      t_pages_since_yield = 0;
      ::sched_yield();
    }
    if (f->seal != nullptr) return SealedWrite(f, data, amt, off);
    return f->real->pMethods->xWrite(f->real, data, amt, off);
  }
  g_log_writes.fetch_add(1, std::memory_order_relaxed);
  NoteLogWrite(f, data, amt, off);
  const bool commit_page = f->commit_page_next;
  f->commit_page_next = false;
  const bool contiguous = f->len > 0 && off == f->off + static_cast<sqlite3_int64>(f->len);
  const bool through = f->direct || static_cast<size_t>(amt) > kBufferBytes;
  if (!contiguous || through) {
    if (int rc = Flush(f)) return rc;
  }
  if (through) {
    g_log_file_writes.fetch_add(1, std::memory_order_relaxed);
    return f->real->pMethods->xWrite(f->real, data, amt, off);
  }
  if (f->len + static_cast<size_t>(amt) > kBufferBytes) {
    if (int rc = Flush(f)) return rc;
  }
  if (!f->buf) f->buf = static_cast<char*>(sqlite3_malloc(static_cast<int>(kBufferBytes)));
  if (!f->buf) {
    g_log_file_writes.fetch_add(1, std::memory_order_relaxed);
    return f->real->pMethods->xWrite(f->real, data, amt, off);
  }
  if (f->len == 0) f->off = off;
  std::memcpy(f->buf + f->len, data, static_cast<size_t>(amt));
  f->len += static_cast<size_t>(amt);
  // A frame header whose commit field (bytes 4..7) is set is followed by
  // the commit's last page: once that is in, the whole commit goes out, so
  // an error reaches SQLite before it publishes the commit.
  if (commit_page) return Flush(f);
  if (amt == kFrameHeaderBytes) {
    f->commit_page_next = format::EndsCommit(static_cast<const unsigned char*>(data));
  }
  return SQLITE_OK;
}

int Truncate(sqlite3_file* p, sqlite3_int64 size) {
  File* f = Of(p);
  if (int rc = FlushIfLog(f)) return rc;
  if (!MayResize(f)) return SQLITE_IOERR_TRUNCATE;
  return f->real->pMethods->xTruncate(f->real, size);
}

// Writes the database file's pages written since its last flush out to the
// disk in steps of kWritebackStep, at most one per pause and each after any
// flush of a log under way, before the flush proper (which then has little
// left to write). Through SQLite's own descriptor of the file: this process
// never opens one of its own beside it, as closing any descriptor of a file
// drops every lock the process holds on it (SQLite's included), and another
// process would then take the database for unused and remove its log.
void WritebackInSteps(File* f, std::chrono::microseconds pause) {
  if (f->fd < 0) return;  // the flush proper writes them all
  std::vector<sqlite3_int64>& offs = *f->written;
  std::sort(offs.begin(), offs.end());
  const sqlite3_int64 page = std::max(f->page, 1);
  const auto start = std::chrono::steady_clock::now();
  int steps = 0;
  for (size_t i = 0; i < offs.size();) {
    if (steps > 0) std::this_thread::sleep_until(start + steps * pause);
    ++steps;
    size_t j = i;
    for (sqlite3_int64 bytes = 0; j < offs.size() && bytes < kWritebackStep; bytes += page) ++j;
    for (int spins = 0; g_log_syncs.load(std::memory_order_acquire) > 0 && spins < 400; ++spins) {
      std::this_thread::sleep_for(std::chrono::microseconds(25));
    }
    g_flush_steps.fetch_add(1, std::memory_order_relaxed);
    ::sync_file_range(f->fd, offs[i], offs[j - 1] + page - offs[i],
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    i = j;
  }
}

// Marks a flush of a log under way for its scope (g_log_syncs).
struct LogFlushUnderWay {
  LogFlushUnderWay() { g_log_syncs.fetch_add(1, std::memory_order_acq_rel); }
  ~LogFlushUnderWay() { g_log_syncs.fetch_sub(1, std::memory_order_acq_rel); }
};

int Sync(sqlite3_file* p, int flags) {
  File* f = Of(p);
  if (f->log) {
    if (int rc = Flush(f)) return rc;
    LogFlushUnderWay under_way;
    return f->real->pMethods->xSync(f->real, flags);
  }
  if (f->written != nullptr) {
    if (t_flush_pause_us > 0 && !f->written->empty()) {
      WritebackInSteps(f, std::chrono::microseconds(t_flush_pause_us));
    }
    f->written->clear();
  }
  return f->real->pMethods->xSync(f->real, flags);
}

int FileSize(sqlite3_file* p, sqlite3_int64* size) {
  File* f = Of(p);
  if (int rc = FlushIfLog(f)) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

int Lock(sqlite3_file* p, int level) { return Of(p)->real->pMethods->xLock(Of(p)->real, level); }
int Unlock(sqlite3_file* p, int level) { return Of(p)->real->pMethods->xUnlock(Of(p)->real, level); }
int CheckReservedLock(sqlite3_file* p, int* out) { return Of(p)->real->pMethods->xCheckReservedLock(Of(p)->real, out); }

int FileControl(sqlite3_file* p, int op, void* arg) {
  File* f = Of(p);
  if (int rc = FlushIfLog(f)) return rc;
  // A checkpoint grows the file before it copies into it.
  if (op == SQLITE_FCNTL_SIZE_HINT && !MayResize(f)) return SQLITE_IOERR_WRITE;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int SectorSize(sqlite3_file* p) { return Of(p)->real->pMethods->xSectorSize(Of(p)->real); }
int DeviceCharacteristics(sqlite3_file* p) { return Of(p)->real->pMethods->xDeviceCharacteristics(Of(p)->real); }

int ShmMap(sqlite3_file* p, int region, int size, int extend, void volatile** out) {
  File* f = Of(p);
  const int rc = f->real->pMethods->xShmMap(f->real, region, size, extend, out);
  if (rc == SQLITE_OK && region == 0 && *out != nullptr) f->index.store(const_cast<void*>(*out));
  return rc;
}
int ShmLock(sqlite3_file* p, int offset, int n, int flags) {
  File* f = Of(p);
  FlushLogOf(f, false);
  return f->real->pMethods->xShmLock(f->real, offset, n, flags);
}
void ShmBarrier(sqlite3_file* p) {
  File* f = Of(p);
  FlushLogOf(f, true);
  f->real->pMethods->xShmBarrier(f->real);
}
int ShmUnmap(sqlite3_file* p, int del) {
  Of(p)->index.store(nullptr);
  return Of(p)->real->pMethods->xShmUnmap(Of(p)->real, del);
}
int Fetch(sqlite3_file* p, sqlite3_int64 off, int amt, void** out) {
  return Of(p)->real->pMethods->xFetch(Of(p)->real, off, amt, out);
}
int Unfetch(sqlite3_file* p, sqlite3_int64 off, void* mem) {
  return Of(p)->real->pMethods->xUnfetch(Of(p)->real, off, mem);
}

const sqlite3_io_methods kMethodsV1 = {1,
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
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
const sqlite3_io_methods kMethodsV3 = {3,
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

size_t RealOffset() { return (sizeof(File) + 15) & ~size_t{15}; }

// The head of the platform's file object (SQLite's unix layer), which has
// begun so for many years: its methods, the layer that opened it, its
// inode's lock state, and the descriptor.
struct PlatformFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode;
  int fd;
};

// SQLite's own descriptor of `real`, just opened as `name`: taken only when
// the object was made by the layer this one wraps and the descriptor is
// that file's, else -1.
int DescriptorOf(const sqlite3_file* real, const char* name) {
  if (name == nullptr || static_cast<size_t>(g_base->szOsFile) < sizeof(PlatformFileHead)) return -1;
  const auto* head = reinterpret_cast<const PlatformFileHead*>(real);
  if (head->vfs != g_base || head->fd < 0) return -1;
  struct stat open_file {
  }, named{};
  if (::fstat(head->fd, &open_file) != 0 || ::stat(name, &named) != 0) return -1;
  if (!SameFile(open_file, named)) return -1;
  return head->fd;
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* p, int flags, int* out_flags) {
  auto* f = new (p) File();
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(p) + RealOffset());
  std::memset(f->real, 0, static_cast<size_t>(g_base->szOsFile));
  int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK || f->real->pMethods == nullptr) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    p->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  f->file.pMethods = f->real->pMethods->iVersion >= 3 ? &kMethodsV3 : &kMethodsV1;
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
    f->name = name;
    f->fd = DescriptorOf(f->real, name);
    f->seal = Seal::Of(name);
    std::lock_guard lk(g_mu);
    Dbs()[name] = f;
  } else if (name != nullptr && (flags & SQLITE_OPEN_WAL) != 0) {
    f->log = true;
    f->fd = DescriptorOf(f->real, name);
    std::lock_guard lk(g_mu);
    auto it = Dbs().find(sqlite3_filename_database(name));
    if (it != Dbs().end()) {
      f->db_of_log = it->second;
      it->second->log_of_db = f;
    }
  }
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_base->xDelete(g_base, name, sync_dir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_base->xDlSym(g_base, h, sym); }
void DlClose(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }

sqlite3_vfs* Register() {
  g_base = sqlite3_vfs_find(nullptr);
  if (g_base == nullptr || g_base->iVersion < 2 || g_base->xCurrentTimeInt64 == nullptr) return nullptr;
  static sqlite3_vfs v{};
  v.iVersion = 2;
  v.szOsFile = static_cast<int>(RealOffset()) + g_base->szOsFile;
  v.mxPathname = g_base->mxPathname;
  v.zName = "tolvex-log";
  v.xOpen = Open;
  v.xDelete = Delete;
  v.xAccess = Access;
  v.xFullPathname = FullPathname;
  v.xDlOpen = DlOpen;
  v.xDlError = DlError;
  v.xDlSym = DlSym;
  v.xDlClose = DlClose;
  v.xRandomness = Randomness;
  v.xSleep = Sleep;
  v.xCurrentTime = CurrentTime;
  v.xGetLastError = GetLastError;
  v.xCurrentTimeInt64 = CurrentTimeInt64;
  if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) return nullptr;
  return &v;
}

}  // namespace

const char* Name() {
  static sqlite3_vfs* v = Register();
  return v != nullptr ? v->zName : nullptr;
}

void SetFlushPause(std::chrono::microseconds pause) { t_flush_pause_us = pause.count(); }

void SetCopyYield(bool on) {
  t_copy_yield = on;
  t_pages_since_yield = 0;
}

bool FlushDatabase(sqlite3* db) {
  sqlite3_file* p = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &p) != SQLITE_OK || p == nullptr) return false;
  if (p->pMethods != &kMethodsV1 && p->pMethods != &kMethodsV3) return false;
  File* f = Of(p);
  if (f->written == nullptr || f->written->empty()) return true;
  return Sync(p, SQLITE_SYNC_NORMAL) == SQLITE_OK;
}

void SetSealedWriteHookForTesting(std::function<void()> hook) {
  std::lock_guard lk(g_hook_mu);
  delete g_sealed_write_hook;
  g_sealed_write_hook = hook ? new std::function<void()>(std::move(hook)) : nullptr;
}

bool ReadLogIndex(sqlite3* db, LogIndex* out) {
  sqlite3_file* p = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &p) != SQLITE_OK || p == nullptr) return false;
  if (p->pMethods != &kMethodsV3) return false;
  const auto* index = static_cast<const volatile unsigned char*>(Of(p)->index.load());
  if (index == nullptr) return false;
  auto u32 = [&](int at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) reinterpret_cast<unsigned char*>(&v)[i] = index[at + i];
    return v;
  };
  out->change = u32(format::kIndexChangeAt);
  out->frames = u32(format::kIndexFramesAt);
  out->pages = u32(format::kIndexPagesAt);
  out->copied = u32(format::kIndexCopiedAt);
  out->attempted = u32(format::kIndexAttemptedAt);
  for (int i = 0; i < format::kSaltBytes; ++i) out->salt[i] = index[format::kIndexSaltAt + i];
  return true;
}

bool TakeAppended(sqlite3* db, int page_size, uint32_t after, uint32_t upto, std::vector<Appended>* out) {
  out->clear();
  sqlite3_file* p = nullptr;
  if (page_size <= 0) return false;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &p) != SQLITE_OK || p == nullptr) return false;
  if (p->pMethods != &kMethodsV1 && p->pMethods != &kMethodsV3) return false;
  File* f = Of(p);
  if (!f->log) return false;
  if (f->appended == nullptr) return true;
  const uint64_t frame_bytes = static_cast<uint64_t>(format::kFrameHeaderBytes) + static_cast<uint64_t>(page_size);
  std::vector<Appended>& v = *f->appended;
  size_t taken = 0;
  for (; taken < v.size(); ++taken) {
    const uint64_t at = v[taken].frame - format::kLogHeaderBytes;
    const uint64_t frame = at / frame_bytes + 1;
    if (frame > upto) break;
    if (frame > after && at % frame_bytes == 0) {
      Appended a = v[taken];
      a.frame = static_cast<uint32_t>(frame);
      out->push_back(a);
    }
  }
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(taken));
  return true;
}

int LogDescriptor(sqlite3* db) {
  sqlite3_file* p = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &p) != SQLITE_OK || p == nullptr) return -1;
  if (p->pMethods != &kMethodsV1 && p->pMethods != &kMethodsV3) return -1;
  const File* f = Of(p);
  return f->log ? f->fd : -1;
}

int DatabaseDescriptor(sqlite3* db) {
  if (Name() == nullptr) return -1;  // no platform layer known
  sqlite3_file* p = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &p) != SQLITE_OK || p == nullptr) return -1;
  if (p->pMethods == &kMethodsV1 || p->pMethods == &kMethodsV3) p = Of(p)->real;
  if (p->pMethods == nullptr || static_cast<size_t>(g_base->szOsFile) < sizeof(PlatformFileHead)) return -1;
  const auto* head = reinterpret_cast<const PlatformFileHead*>(p);
  return head->vfs == g_base && head->fd >= 0 ? head->fd : -1;
}

int FlushLog(int fd) {
  LogFlushUnderWay under_way;
  int (*hook)() = g_log_flush_hook.load(std::memory_order_acquire);
  if (hook) return hook();
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

void SetLogFlushHookForTesting(int (*hook)()) { g_log_flush_hook.store(hook, std::memory_order_release); }

bool LogFlushReplaced() { return g_log_flush_hook.load(std::memory_order_acquire) != nullptr; }

bool OnMemoryFileSystem(const char* path) {
  struct statfs fs;
  return path != nullptr && ::statfs(path, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

Counters counters() {
  Counters c;
  c.log_writes = g_log_writes.load(std::memory_order_relaxed);
  c.log_file_writes = g_log_file_writes.load(std::memory_order_relaxed);
  c.flush_steps = g_flush_steps.load(std::memory_order_relaxed);
  return c;
}

}  // namespace tolvex::db::vfs
