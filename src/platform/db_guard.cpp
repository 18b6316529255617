// Where the database's run meets the guard of its files (db_guard.h): at
// the open, around each commit of the writer and each checkpoint of this
// process, and at each connection opened by the database's name. Each asks
// the judgement (db_judgement.cpp) where the run may write into the file,
// and keeps what is known of the log up to date as the writer commits.
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/db_format.h"
#include "platform/db_internal.h"
#include "platform/db_vfs.h"
#include "platform/log.h"

namespace tolvex::db {

void Database::Impl::Guard::Start() {
  if (db.memory || db.writer == nullptr || db.page_size <= 0) return;
  std::lock_guard lk(know_mu);
  // Another program's checkpoint or commit may move the log meanwhile.
  for (int tries = 0; tries < 8; ++tries) {
    vfs::LogIndex index;
    if (StableIndex(&index) && Baseline(index)) return;
  }
}

// Before a batch begins its transaction (under wmu): a new seal (a copy of
// the file taken before this commit then holds an older one). A file that
// no longer held the seal, and another program's checkpoint since the last
// look, are judged now, before the commit writes new copies of the pages
// they are judged by (and outside a transaction: a lost log can still be
// copied into the file).
Error Database::Impl::Guard::BeforeBatch() {
  if (active()) return error();
  if (db.memory || db.writer == nullptr || db.page_size <= 0) return Error();
  if (db.seal != nullptr && !db.until_checked.load(std::memory_order_acquire)) {
    vfs::Seal::Look look;
    if (!db.seal->Renew(db.db_fd.load(std::memory_order_acquire), &look)) {
      if (Error e = Judge(Depth::kNamesAndSeal)) return e;
    }
  }
  bool others = false;
  {
    std::lock_guard lk(know_mu);
    vfs::LogIndex index;
    others = known.ok && StableIndex(&index) && OthersCopiedIn(index);
  }
  return others ? Judge(Depth::kNewFrames) : Error();
}

// As a batch begins, under SQLite's write lock (no other connection can
// commit or start the log over meanwhile): where the log stands, for the
// commit's following (AfterCommit). A log whose header no longer carries
// the index's salts is another copied over it (one read): judged before the
// commit goes into it. A commit into a log copied whole starts it over: the
// judgement is asked now, while the old log still holds the copies another
// program's checkpoint may have written into the file, and then what is
// known is taken afresh from the file, which holds all of it.
Error Database::Impl::Guard::BeforeCommit() {
  if (db.memory || db.writer == nullptr || db.page_size <= 0) return Error();
  if (active()) return error();
  vfs::LogIndex index;
  if (!StableIndex(&index)) return Error();
  began_frames = index.frames;
  std::memcpy(began_salt, index.salt, sizeof began_salt);
  if (index.frames > 0 && db.log_fd.load(std::memory_order_acquire) >= 0 && LogHeader(index.salt) != Header::kSame) {
    if (Error e = Judge(Depth::kLogEnds)) return e;
  }
  if (index.frames == 0 || index.copied < index.frames) return Error();
  if (Error e = Judge(Depth::kLogEnds)) return e;
  const int fd = db.db_fd.load(std::memory_order_acquire);
  if (db.seal == nullptr || fd < 0 || !db.seal->Check(fd).held) return Error();
  std::lock_guard lk(know_mu);
  if (StableIndex(&index) && index.copied == index.frames && format::SameSalt(index.salt, began_salt)) {
    (void)Baseline(index);
  }
  return Error();
}

// After each commit of the writer (under wmu): the commit followed. The
// frames it wrote are taken as the file layer saw them; frames of other
// connections before them are read back.
void Database::Impl::Guard::AfterCommit(bool answered) {
  if (db.memory || db.writer == nullptr || db.page_size <= 0 || active()) return;
  vfs::LogIndex index;
  if (!StableIndex(&index)) return;
  const bool restarted = !format::SameSalt(index.salt, began_salt);
  std::vector<vfs::Appended> own;
  const uint32_t own_after = restarted ? 0 : began_frames;
  if (!vfs::TakeAppended(db.writer->db, db.page_size, own_after, index.frames, &own)) return;
  bool others = true;
  {
    std::lock_guard lk(know_mu);
    if (!known.ok) return;
    const bool followable =
        format::SameSalt(index.salt, known.salt) || (restarted && format::SameSalt(began_salt, known.salt));
    if (followable && Follow(known, index, &own, own_after) == Followed::kYes) {
      if (answered) known.answered.push_back(index.frames);
      const uint32_t copied = index.copied;
      known.answered.erase(known.answered.begin(), std::find_if(known.answered.begin(), known.answered.end(),
                                                                [&](uint32_t end) { return end > copied; }));
      others = OthersCopiedIn(index);
    }
  }
  // Another program's checkpoint or start-over of the log since the last
  // look, or frames of another connection that could not be read back as
  // this log's: judged at this commit, with every frame of the log not read
  // back yet (a log rewritten in place shows there). Nothing of this is
  // read while only the writer writes.
  if (others) (void)Judge(Depth::kNewFrames);
}

// Around each checkpoint of this process: what it copies is its own, not
// another program's to be judged (the count is read by OthersCopiedIn), and
// none starts once writes are refused (the refusal waits for one under way:
// WaitForOwnCopy).
bool Database::Impl::Guard::BeginOwnCopy() {
  if (db.until_checked.load(std::memory_order_acquire)) return false;
  const int fd = db.db_fd.load(std::memory_order_acquire);
  vfs::Seal::Look look;
  auto enter = [&] {
    own_copying.fetch_add(1, std::memory_order_seq_cst);
    if (!active() && (db.seal == nullptr || db.seal->Renew(fd, &look))) return true;
    own_copying.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  };
  if (enter()) return true;
  // The file no longer held the seal: judged, and written into only when
  // the judgement gave the seal back.
  if (active() || Judge(Depth::kNamesAndSeal) || undecided.load(std::memory_order_acquire)) return false;
  return enter();
}

void Database::Impl::Guard::EndOwnCopy(int copied) {
  if (copied >= 0) {
    std::lock_guard lk(know_mu);
    vfs::LogIndex index;
    if (known.ok && StableIndex(&index) && format::SameSalt(index.salt, known.salt)) {
      known.copied = std::max(known.copied, static_cast<uint32_t>(copied));
      known.attempted = std::max(known.attempted, static_cast<uint32_t>(copied));
    }
  }
  own_copying.fetch_sub(1, std::memory_order_seq_cst);
  if (db.seal == nullptr || active()) return;
  vfs::Seal::Look look;
  if (!db.seal->Renew(db.db_fd.load(std::memory_order_acquire), &look)) (void)Judge(Depth::kNamesAndSeal);
}

// SQLite reported the database file damaged ("database disk image is
// malformed", "file is not a database") on one of the database's
// connections. Unless the judgement finds a cause that says more (the file
// replaced, the log rewritten), writes are refused from now on (cause 4).
void Database::Impl::Guard::NoteDamage(const std::string& what) {
  if (db.memory || db.db_file.empty() || !db.opened.load(std::memory_order_acquire)) return;
  if (active() || Judge(Depth::kEveryFrame)) return;
  (void)RefuseForDamage(fmt::format("SQLite found {} damaged while the server had it open: {}", db.db_file, what),
                        ErrFileDamaged(),
                        fmt::format("sql: SQLite found the database file {} damaged ({}): writes are refused until "
                                    "the database is opened again",
                                    db.db_file, what));
}

// A connection opened by the database's name whose file is not the
// writer's: reading it with the writer's log and closing it last would copy
// that log into the other file.
Error Database::Impl::Guard::ForeignConnection(sqlite3* conn) {
  if (internal::OneFile(vfs::DatabaseDescriptor(conn), db.db_fd.load(std::memory_order_acquire))) return Error();
  if (Error refused_now = Judge(Depth::kNamesAndSeal)) return refused_now;
  return Error::WithCause(fmt::format("sql: the database file {} is not the file the server opened", db.db_file),
                          ErrFileReplaced());
}

bool Database::Impl::Guard::ReadsOwnLog(sqlite3* conn, const std::function<void()>& read) {
  const int own = db.log_fd.load(std::memory_order_acquire);
  if (own < 0) return true;  // cannot be told: as without the check
  int fd = vfs::LogDescriptor(conn);
  if (fd < 0) {
    read();  // a read opens the log
    fd = vfs::LogDescriptor(conn);
  }
  return internal::OneFile(fd, own);  // true when it cannot be told
}

}  // namespace tolvex::db
