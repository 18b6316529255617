// One server per data folder: a lock on a file in the folder, held for as
// long as the lock value lives.
//
// The lock is flock(LOCK_EX | LOCK_NB) on kFolderLockName in the folder,
// opened close-on-exec (a child process, and the children it leaves behind,
// never keep it) and created readable by its owner only (0600). The holder
// writes its pid into it once it has the lock; a refused taker reads it from
// there to name the holder. The kernel lets go of the lock when the holding
// process ends in any way, so a killed server never keeps the next start
// out. The file itself stays in the folder: it is the lock, not a mark.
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
  // Takes the folder (which must exist) for this process, at once or not at
  // all. Another holder, in this process or another, refuses it with a
  // cause of ErrFolderHeld(): "another server (pid 1234) serves the folder
  // /x (it holds /x/tolvex-agent.lock)". A refused Take writes nothing and
  // creates nothing in the folder when the lock file is there (it always is
  // while a holder lives). Other failures say what failed: "cannot lock the
  // folder /x: open /x/tolvex-agent.lock: permission denied".
  static Result<std::unique_ptr<FolderLock>> Take(const std::string& folder);

  // Lets go of the lock (the file stays, with the last holder's pid).
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // The lock file's path.
  const std::string& path() const { return path_; }

 private:
  FolderLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace tolvex::proc
