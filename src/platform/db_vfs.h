// A file layer under SQLite, for the database's files. It does four things:
//   - it gathers the writes to the write-ahead log (below);
//   - it keeps the database file's seal: a value of the server's own in the
//     header's user-version field (bytes 60..63), which tells the file the
//     server has open from one put in its place (Seal; the field is taken:
//     the schema is never versioned there);
//   - it guards the writer's memory map of the file: a read past the end of
//     a file cut short under it would end the process with SIGBUS; it is
//     given a page of zeros instead and the file is marked (WatchMapOf);
//   - it paces a checkpoint's flush of the database file and lets its copy
//     give way to other threads.
//
// SQLite writes each log frame as two calls (its 24-byte header, then the
// page), so a commit of n pages costs 2n write system calls. This layer
// wraps the platform's default file layer: appends to a log file collect in
// a buffer that goes to the file in one write when the commit's last page
// has arrived, when the buffer is full, before anything else touches the
// file (a read, a flush, a truncation, its size) and before the commit is
// published to other connections (the shared-memory barrier of the
// database file). A commit is therefore on the file, exactly as without
// the buffer, before SQLite reports it done or any reader can see it, and
// a write error is returned by the write that completes the commit.
//
// A checkpoint's flush of the database file can be paced (SetFlushPause), so
// that the commits' flushes of the log made meanwhile stay short, and its
// copy can give way to other threads (SetCopyYield).
//
// The layer never opens a descriptor of a database or log file of its own:
// what it writes out or flushes goes through SQLite's own descriptor. Closing
// any descriptor of a file drops every lock the process holds on it, SQLite's
// included, and a second program (a backup) would then take the database for
// unused and remove its log under the running writer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/db_format.h"

struct sqlite3;

namespace tolvex::db::vfs {

// Whether two stat results are of one file.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Name to open a connection with (registered on first use; null if SQLite
// has no default file layer to wrap).
const char* Name();

// Flushes of database files made on the calling thread from now on first
// write the pages written since the file's last flush out in small steps,
// at most one per `pause`, each after any flush of a log under way (zero,
// the default: the flush writes them all at once).
void SetFlushPause(std::chrono::microseconds pause);

// Writes of database files made on the calling thread from now on offer
// its CPU to the threads ready to run beside it every few pages (a
// checkpoint beside the writer: its copy runs for milliseconds on end, and
// the scheduler lets a thread woken on the same CPU wait that long, even
// with the other CPU idle).
void SetCopyYield(bool on);

// Flushes the database file of `db` (a connection opened through this
// layer) as a checkpoint would, paced as SetFlushPause set for this thread:
// for a checkpoint that copied part of the log, which SQLite leaves
// unflushed until one copies the rest. False when `db` is not ours or the
// flush failed.
bool FlushDatabase(sqlite3* db);

// SQLite's own descriptor of the write-ahead log of `db` (a connection
// opened through this layer, on the thread that uses it), or -1 when it has
// none open or it cannot be told. It stays open until the connection closes
// its log; the caller never closes it: closing a descriptor of a file drops
// every lock this process holds on it.
int LogDescriptor(sqlite3* db);

// SQLite's own descriptor of the database file of `db` (a connection opened
// through this layer or the platform's default one), or -1 when it cannot
// be told. Never closed by the caller.
int DatabaseDescriptor(sqlite3* db);

// Memory maps of the file open as `fd` (the database file the writer reads
// through its map, or the log whose frame headers the guard reads through
// one) are watched from now on: when the file is cut short under a map
// (another file copied over it) and a read of the map meets its end, the
// process gets SIGBUS, which would end it. The page read is then replaced
// by one of zeros (SQLite finds the page damaged and the statement fails;
// the guard finds frames of no log there) and the file is marked
// (MapFaulted). A
// SIGBUS elsewhere ends the process as before, after a line on standard
// error. A few dozen files at most are watched per process.
void WatchMapOf(int fd);
// Whether a read of a watched map of the file (device, inode) met the
// file's end.
bool MapFaulted(dev_t dev, ino_t ino);

// The seal of a database file: a value of the server's own in bytes 60..63
// of the file (the header's user-version field, which nothing of the
// server reads or sets), renewed after every commit and at the start and
// end of every checkpoint. While a database keeps it (Keep), the
// file at any moment holds the value last written: every write of this
// process into the file goes through this layer, which first reads the
// four bytes back (one pread) and refuses the write (an I/O error, so the
// checkpoint making it stops) once they are not the seal, and writes the
// seal into any copy of the first page. Another file put in its place,
// whether moved over it or copied into it, holds another value: a copy of
// the file taken earlier holds an older seal (or none), and a backup made
// through SQLite holds the log's commits too and a seal that was already
// replaced when the next commit came. A file whose bytes did not change
// (touched, read, backed up) holds the seal still.
class Seal {
 public:
  // What a look at the file found.
  struct Look {
    bool held = false;   // the file holds the seal
    uint32_t seal = 0;   // the seal
    uint32_t found = 0;  // the four bytes found
    long got = 0;        // bytes read (short: the file was cut below them; -1: the read failed)
    int error = 0;       // the read's error number, when it failed
    bool lost = false;   // a write of this process found the file without it
  };
  // The seal of the database file named `db_file` (the full name SQLite
  // opened it by), made on first use and kept for the life of the process.
  static Seal* Of(const std::string& db_file);
  // Starts keeping the seal in the file open as `fd` (SQLite's own
  // descriptor), from the value the file holds; a second database on the
  // same file shares it. False when the file has no SQLite header to hold
  // it.
  bool Keep(int fd);
  // Stops keeping it (the last database of the file closed).
  void Release();
  // Whether the file open as `fd` holds the seal.
  Look Check(int fd);
  // Checks, then writes a new seal. False (nothing written) when the file
  // did not hold the seal; *look says what was found.
  bool Renew(int fd, Look* look);
  // Writes a new seal over whatever the file holds now: another program
  // that copied the log into the file through SQLite's locks wrote its
  // first page without it.
  bool Restore(int fd);
  uint32_t value();
  // Under mu: what the file open as `fd` holds (the file layer reads it
  // back before each of its writes).
  Look LookLocked(int fd);

  std::mutex mu;
  int users = 0;
  uint32_t current = 0;
  bool lost = false;  // a write found the file without the seal
};

// The four bytes where the seal lies in the file open as `fd` (whoever
// wrote them), or false when the file is shorter.
bool ReadSealBytes(int fd, uint32_t* out);

// Tests: called before each write of this process into a sealed database
// file (a checkpoint's pages), outside every lock; null removes it.
void SetSealedWriteHookForTesting(std::function<void()> hook);
// Tests: every read of a seal fails with `error` (an error number, as the
// disk under the file would make it fail); 0 reads again.
void SetSealReadErrorForTesting(int error);

// The shared index of the log of `db` (a connection opened through this
// layer, once it has read): how many of the log's frames are valid, the
// database's size in pages after the last commit, how many were copied
// into the database file (by any connection, of this process or another),
// up to which frame the checkpoint under way (or the last one) copies, and
// the log's salts, which change each time a writer starts the log over
// from its beginning.
struct LogIndex {
  uint32_t change = 0;  // one more at every commit (of any connection)
  uint32_t frames = 0;
  uint32_t pages = 0;  // the database's size in pages after the last commit
  uint32_t copied = 0;
  uint32_t attempted = 0;
  unsigned char salt[format::kSaltBytes] = {};
};
bool ReadLogIndex(sqlite3* db, LogIndex* out);

// A frame SQLite wrote into a log through this layer: its number (from 1),
// its page, whether it ends a commit (and the database's size after it),
// and for a copy of the first page and for a commit's last frame the image
// of its page (format::PageImage), taken as it was written.
struct Appended {
  uint64_t frame = 0;
  uint32_t page = 0;
  bool commit = false;
  uint32_t size = 0;  // a commit's: the database's size in pages after it
  bool imaged = false;
  uint64_t image = 0;
};
// Takes the frames the connection `db` (opened through this layer) wrote
// into its log after frame `after`, up to frame `upto`, in their order, and
// forgets every one up to `upto`: so the database follows its own commits
// without reading them back. A frame written again is the last writing of
// it; a new log (its header written again) forgets the frames before it.
// Only on the thread that uses `db`. False when it has no log of this layer.
bool TakeAppended(sqlite3* db, int page_size, uint32_t after, uint32_t upto, std::vector<Appended>* out);

// Flushes a log file's data (fdatasync) as a commit's flush of the log
// would, so that the paced steps of database-file flushes keep out of its
// way. 0, or the error number.
int FlushLog(int fd);
// Tests: FlushLog calls `hook` (when set) in place of the flush and returns
// what it returns; null restores the flush.
void SetLogFlushHookForTesting(int (*hook)());
// A test's hook replaces the flush (a flush then behaves as on a disk).
bool LogFlushReplaced();

// The file lies on a file system held in memory (tmpfs, ramfs), where a
// flush writes nothing.
bool OnMemoryFileSystem(const char* path);
struct Counters {
  uint64_t log_writes = 0;       // writes SQLite made to log files
  uint64_t log_file_writes = 0;  // writes that reached the files
  uint64_t flush_steps = 0;      // steps of database-file flushes (SetFlushPause)
};
Counters counters();

}  // namespace tolvex::db::vfs
