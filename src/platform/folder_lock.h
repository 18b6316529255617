// One server per database: a lock on the folder the database file really is
// in, held for as long as the lock value lives.
//
// The folder is found as SQLite finds the file it opens: the database's path
// with every link on its way followed, the file's own too (a link that
// points at nothing yet is followed to where the file will be made). Two
// data folders that reach one database, the one through links, so meet one
// lock, in the folder where SQLite keeps the file's WAL and shared index.
//
// The lock is two flock(LOCK_EX | LOCK_NB), both opened close-on-exec (a
// child process, and the children it leaves behind, never keep them):
// - on the folder itself (a descriptor of the directory), which nobody
//   removes while the database is in it: a second start is kept out even
//   when the lock file is gone (where the file system cannot lock a folder,
//   the file alone holds it);
// - on kFolderLockName in the folder, created readable by its owner only
//   (0600), as builds before this one took it (they take only that file,
//   and meet it here). The holder writes its pid into it; a refused taker
//   reads it from there to name the holder.
// Where the folder named differs from the database's (its app.db is a link
// into another folder), the lock file in the named folder is taken too
// where it can be opened, as such builds took that one.
//
// A lock file removed (or moved away, or replaced) while the lock is held
// is put back: the holder watches the folder (inotify, or a look every
// second where that cannot be had) and makes the file again, with its lock
// and its pid. The kernel lets go of every lock when the holding process
// ends in any way, so a killed server never keeps the next start out. The
// file itself stays in the folder: it is the lock, not a mark.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"

namespace tolvex::proc {

// The lock file's name in the folder. Not "app.db." followed by anything
// (such names are the database's marks) and none of SQLite's own names
// ("app.db-wal", "app.db-shm", "app.db-journal", "app.db.lock").
inline constexpr const char* kFolderLockName = "tolvex-agent.lock";

// The cause of a refused Take: another process holds the folder.
const Error& ErrFolderHeld();

class FolderLock {
 public:
  // Takes, for this process, the folder of the database file `database`
  // (the file need not be there yet; its folder, after links, must), at
  // once or not at all. Another holder, in this process or another,
  // refuses it with a cause of ErrFolderHeld(): "another server (pid 1234)
  // serves the folder /x (it holds /x/tolvex-agent.lock)", and where the
  // database is reached through a link, "… (it holds
  // /x/tolvex-agent.lock; /y/app.db leads there through a link)". A refused
  // Take writes nothing and creates nothing in the folder when the lock
  // file is there (it always is while a holder lives). Other failures say
  // what failed: "cannot lock the folder /x: open /x/tolvex-agent.lock:
  // permission denied".
  static Result<std::unique_ptr<FolderLock>> Take(const std::string& database);

  // Lets go of the locks (the files stay, with the last holder's pid).
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // The folder taken: absolute, with its links followed.
  const std::string& folder() const;
  // The lock file's path in that folder.
  const std::string& path() const;

 private:
  struct State;
  explicit FolderLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tolvex::proc
