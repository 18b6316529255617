// The question every write into the database file asks first
// (Database::Impl::Guard::Judge; db_guard.h): are the write-ahead log and
// the file still the database's own? What is looked at, and the evidence a
// file without the seal is judged by, against what is known of the log and
// the file (db_known.cpp). A look only asks: what it finds is handed once
// to an act (db_refusal.cpp), with the writer's lock held for a cause, and
// with what is known held where the file is found the database's own.
//
// The seal (db_vfs.h) is in the file whenever this process is not writing
// it; a file without it was written by someone else. Two kinds of writer
// are told apart, on evidence alone:
//   - another program's checkpoint through SQLite's locks (a second sqlite3
//     that wrote, PRAGMA wal_checkpoint, VACUUM): it copies into the file
//     what the database's log holds, the first page without the seal;
//   - a backup copied over the file: it holds pages the log never held, an
//     older first page, or misses what a checkpoint copied.
// A file is another only where it holds something that no checkpoint of
// the database's own log could have left there:
//   - a first page that is neither what the file held before this log's
//     copies (the seal left out) nor any copy of it in this log;
//   - a page whose last copy in the log lies within what the log's index
//     says was copied, and which does not hold that copy (a checkpoint
//     writes a page only from its last copy, and marks frames copied only
//     once all of them are in the file);
//   - a fingerprinted page the log holds no later copy of, which differs.
// Where the pages change while they are read (a checkpoint began or ended,
// a commit or a start-over came) a look cannot decide: it refuses nothing
// and the next write asks again. Where the log's history since the last
// look cannot be told (another program committed into the log and started
// it over before the database followed its commits), nothing is known
// against the file: it is taken as it is, said, and what is known starts
// again from it.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/db_format.h"
#include "platform/db_internal.h"
#include "platform/db_vfs.h"
#include "platform/log.h"

namespace tolvex::db {

const char* internal::NotAtItsName(int fd, const std::string& name) {
  if (fd < 0 || name.empty()) return nullptr;
  struct stat open_file {
  }, named{};
  if (::fstat(fd, &open_file) != 0) return nullptr;
  if (::stat(name.c_str(), &named) == 0) {
    if (!vfs::SameFile(named, open_file)) return "was replaced by another file";
  } else if (errno == ENOENT || open_file.st_nlink == 0) {
    return "was deleted";
  }
  return nullptr;
}

bool internal::OneFile(int a, int b) {
  struct stat sa {
  }, sb{};
  if (a < 0 || b < 0 || ::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return true;
  return vfs::SameFile(sa, sb);
}

// ---------------------------------------------------------------------------
// The question

Error Database::Impl::Guard::Judge(Depth depth) {
  if (active()) return error();
  if (db.memory || db.db_file.empty()) return Error();
  // Lines of what another program did that were counted and not said for
  // a minute are said at the deeper looks (checkpoints, /health).
  if (depth >= Depth::kLogEnds) outside_copied.SayDue();
  // A file found the database's own is taken so, and looked at once more
  // as every look does: what the look asked for beyond the file (the log
  // at `depth`) is asked of what is known now.
  for (int taken = 0;; ++taken) {
    Finding found = Look(depth);
    if (active()) return error();  // found meanwhile, by another look
    switch (found.cause) {
      case Finding::Cause::kNone:
      case Finding::Cause::kUndecided:
        return Error();
      case Finding::Cause::kOthersCheckpoint:
      case Finding::Cause::kUntold:
        if (taken == kLooks || !TakeAsItsOwn(std::move(found))) {
          undecided.store(true, std::memory_order_release);
          return Error();
        }
        continue;
      case Finding::Cause::kLogLost:
      case Finding::Cause::kLogRewritten:
      case Finding::Cause::kFileReplaced:
      case Finding::Cause::kFileUnreadable:
        break;
    }
    return Refuse(std::move(found));
  }
}

// Looks; once a cause is found, looks again with wmu held, between two of
// the writer's batches (what the writer knows of the log is then up to
// date, and another connection's checkpoint has had a moment more to end),
// and keeps the lock for the act.
Database::Impl::Guard::Finding Database::Impl::Guard::Look(Depth depth) {
  Finding found = LookOnce(depth);
  if (found.cause >= Finding::Cause::kLogLost) {
    std::unique_lock writes(db.wmu);
    if (active()) return Finding{};
    found = LookOnce(depth);
    found.writes = std::move(writes);
  }
  undecided.store(found.cause == Finding::Cause::kUndecided, std::memory_order_release);
  return found;
}

Database::Impl::Guard::Finding Database::Impl::Guard::LookOnce(Depth depth) {
  Finding found;
  if (const char* how = internal::NotAtItsName(db.log_fd.load(std::memory_order_acquire), db.wal_path)) {
    found.cause = Finding::Cause::kLogLost;
    found.how = how;
    return found;
  }
  found = LookAtFile();
  if (found.cause != Finding::Cause::kNone) return found;
  if (depth == Depth::kNamesAndSeal || db.until_checked.load(std::memory_order_acquire)) return found;
  std::string rewritten;
  {
    std::lock_guard lk(know_mu);
    // Commits of other connections since are followed now, before a
    // start-over of theirs could take them out of the log unread.
    vfs::LogIndex index;
    // A frame that cannot be read back as one of this log's is read again
    // by the look, with every frame not read yet.
    if (known.ok && StableIndex(&index) && format::SameSalt(index.salt, known.salt) &&
        Follow(known, index, nullptr, 0) != Followed::kYes) {
      depth = std::max(depth, Depth::kNewFrames);
    }
    rewritten = LogRewritten(known, depth);
  }
  if (!rewritten.empty()) {
    found.cause = Finding::Cause::kLogRewritten;
    found.how = rewritten;
  }
  return found;
}

// Whether the database file the writer reads is still the database's own:
// another file moved over its name, the file deleted, cut short under the
// writer's memory map or below its seal, or holding what no checkpoint of
// the database's own log could have written there (Evidence); or the error
// that kept its seal from being read.
Database::Impl::Guard::Finding Database::Impl::Guard::LookAtFile() {
  Finding found;
  const int fd = db.db_fd.load(std::memory_order_acquire);
  if (const char* moved = internal::NotAtItsName(fd, db.db_file)) {
    found.cause = Finding::Cause::kFileReplaced;
    found.how = moved;
    return found;
  }
  struct stat open_file {};
  if (fd >= 0 && ::fstat(fd, &open_file) == 0 && vfs::MapFaulted(open_file.st_dev, open_file.st_ino)) {
    found.cause = Finding::Cause::kFileReplaced;
    found.how = "was cut short under the server's memory map (another file copied over it?)";
    return found;
  }
  if (db.seal == nullptr || fd < 0) return found;
  const vfs::Seal::Look look = db.seal->Check(fd);
  if (look.got < 0) {
    found.cause = Finding::Cause::kFileUnreadable;
    found.error = look.error != 0 ? look.error : EIO;
    return found;
  }
  if (look.got < format::kSealBytes) {
    found.cause = Finding::Cause::kFileReplaced;
    found.how = "was cut short (another file copied over it?)";
    return found;
  }
  // Nothing is judged or written before the whole check: it reads all.
  if (db.until_checked.load(std::memory_order_acquire)) return found;
  const bool sealed = look.held && !look.lost;
  // A file that holds the seal was written by no one else since the seal
  // was last renewed, but for another program's checkpoint, whose copy of
  // the first page may carry the seal it read, or which left the first
  // page alone: when the log shows one (more of it copied than is known,
  // or started over), the file is judged as one without the seal is.
  if (sealed) {
    std::lock_guard lk(know_mu);
    vfs::LogIndex index;
    if (!known.ok || !StableIndex(&index) || !OthersCopiedIn(index)) return found;
  }
  return Evidence();
}

// Whether the index shows what this process did not do to the log: a
// checkpoint that copied, or began to copy, more of it than is known (none
// of this process's own is under way), a start-over not followed, or fewer
// frames than followed. Under know_mu.
bool Database::Impl::Guard::OthersCopiedIn(const vfs::LogIndex& index) const {
  if (own_copying.load(std::memory_order_seq_cst) > 0) return false;
  if (!format::SameSalt(index.salt, known.salt)) return true;
  // A checkpoint that began copying wrote into the file, whether or not
  // it ended.
  return index.copied > known.copied || index.attempted > known.attempted || index.frames < known.frames();
}

// The file no longer holds the seal, or it does but another program's
// checkpoint ran since the last look: whether that checkpoint wrote it (the
// file is the database's own), or nothing is known against the file any
// more (another program committed into the log and started it over unseen),
// or it holds what none could have (another file), or the log is not the
// one its index describes, or it cannot be told yet. The two outcomes where
// the file is taken as the database's own carry know_mu to their act
// (TakeAsItsOwn), so that what is known does not move in between.
Database::Impl::Guard::Finding Database::Impl::Guard::Evidence() {
  Finding found;
  found.cause = Finding::Cause::kUndecided;
  const int fd = db.db_fd.load(std::memory_order_acquire);
  const int log = db.log_fd.load(std::memory_order_acquire);
  if (db.writer == nullptr || fd < 0 || log < 0 || db.page_size <= 0 || db.seal == nullptr) return found;
  std::string page, again;
  for (int look = 0; look < kLooks; ++look) {
    std::unique_lock lk(know_mu);
    vfs::LogIndex index;
    if (!StableIndex(&index)) continue;
    // What is known, brought up to the log as it is: kept only once the
    // file is found the database's own.
    Known trial = known;
    const Followed followed = trial.ok ? Follow(trial, index, nullptr, 0) : Followed::kUntold;
    // A log that no longer holds what its index says is judged as such,
    // before its frames stand for anything.
    const std::string rewritten =
        LogRewritten(trial, followed == Followed::kYes ? Depth::kNewFrames : Depth::kEveryFrame);
    if (!rewritten.empty()) {
      found.cause = Finding::Cause::kLogRewritten;
      found.how = rewritten;
      return found;
    }
    if (followed != Followed::kYes) {
      found.cause = Finding::Cause::kUntold;
      found.index = index;
      found.unchecked = static_cast<uint64_t>(std::count_if(known.answered.begin(), known.answered.end(),
                                                            [&](uint32_t end) { return end > known.copied; }));
      found.knowing = std::move(lk);
      return found;
    }
    if (!ReadPage(1, &page)) {
      found.cause = Finding::Cause::kFileReplaced;
      found.how = "was cut short (another file copied over it?)";
      return found;
    }
    // How far a checkpoint copied, or may be copying now: no frame past it
    // reached the file.
    const uint32_t reached = std::max(index.copied, index.attempted);
    const uint64_t image = format::PageImage(page.data(), page.size(), true);
    const bool first_from_before =
        std::find(trial.earlier_firsts.begin(), trial.earlier_firsts.end(), image) != trial.earlier_firsts.end();
    const bool first_a_copy = std::any_of(trial.firsts.begin(), trial.firsts.end(),
                                          [&](const FirstCopy& c) { return c.image == image && c.frame <= reached; });
    const uint32_t differs = Differs(trial, index);
    // Nothing moved while it was read: else it is read again.
    vfs::LogIndex after;
    if (!StableIndex(&after) || !SameIndex(index, after) || !ReadPage(1, &again) || again != page) continue;
    if ((first_from_before || first_a_copy) && differs == 0) {
      trial.copied = std::max(trial.copied, index.copied);
      trial.attempted = std::max(trial.attempted, index.attempted);
      found.cause = Finding::Cause::kOthersCheckpoint;
      found.followed = std::move(trial);
      found.knowing = std::move(lk);
      return found;
    }
    found.cause = Finding::Cause::kFileReplaced;
    found.log_copy_in_file = first_a_copy && !first_from_before;
    found.how = differs != 0 ? fmt::format(
                                   "holds at page {} what no checkpoint of the server's write-ahead log could have "
                                   "left there (a backup copied over it?)",
                                   differs)
                             : "holds a first page that no checkpoint of the server's write-ahead log could have "
                               "written (a backup copied over it?)";
    return found;
  }
  return found;
}

// The first page of the file, past the first, that holds what no
// checkpoint of the log `k` follows (as `index` shows it) could have left
// there, or 0. Two kinds of page are compared:
//   - a page whose last copy in the log lies within what was copied holds
//     that copy (one with a later copy need not hold even an earlier one:
//     a checkpoint writes a page only from its last copy, and leaves it
//     when that copy lies past where a reader holds it back, though it
//     counts the frames before as copied): the newest of those copied
//     since the last look, and the newest of those copied before it (a
//     backup taken earlier lacks those too, where a checkpoint since wrote
//     the newer ones into it);
//   - a fingerprinted page that no checkpoint of a later copy reached holds
//     what was fingerprinted (a backup taken before it was written holds
//     other bytes there, or ends before it).
// A checkpoint under way writes only pages whose last copy lies past what
// was copied and within what it began copying, and cuts the file only past
// the database's end: neither kind is among them.
uint32_t Database::Impl::Guard::Differs(const Known& k, const vfs::LogIndex& index) {
  const int log = db.log_fd.load(std::memory_order_acquire);
  const uint32_t reached = std::max(index.copied, index.attempted);
  // Each page's last frame a checkpoint reached.
  std::unordered_map<uint32_t, uint32_t> last_reached;
  for (uint32_t frame = std::min(reached, k.frames()); frame >= 1; --frame) {
    last_reached.try_emplace(k.pages[frame - 1], frame);
  }
  std::string copy, held;
  size_t compared[2] = {0, 0};
  for (uint32_t frame = std::min(index.copied, k.frames()); frame >= 1; --frame) {
    const uint32_t p = k.pages[frame - 1];
    if (LastFrame(k, p) != frame || (index.pages != 0 && p > index.pages)) continue;
    size_t& bucket = compared[frame > k.copied ? 0 : 1];
    if (bucket >= kPrintsTaken) {
      if (compared[0] >= kPrintsTaken && compared[1] >= kPrintsTaken) break;
      continue;
    }
    ++bucket;
    copy.assign(static_cast<size_t>(db.page_size), '\0');
    const off_t at = format::FrameOffset(frame, db.page_size) + format::kFrameHeaderBytes;
    log_reads.fetch_add(1, std::memory_order_relaxed);
    if (::pread(log, copy.data(), copy.size(), at) != db.page_size) break;
    if (!ReadPage(p, &held) ||
        format::PageImage(held.data(), held.size(), p == 1) != format::PageImage(copy.data(), copy.size(), p == 1)) {
      return p;
    }
  }
  for (const Print& print : k.prints) {
    const auto in_log = last_reached.find(print.page);
    if (print.page <= 1 || (in_log != last_reached.end() && in_log->second > print.since)) continue;
    if (!ReadPage(print.page, &held) || format::PageImage(held.data(), held.size(), false) != print.image) {
      return print.page;
    }
  }
  return 0;
}

// How the log at its name no longer holds what the shared index says the
// database's log holds, or "" while it does (or it cannot be told): its
// header carries other salts than the index (another log copied over it),
// or a frame the index counts is missing or of other salts. Which frames
// are read depends on `depth`: the last one; those not read back yet in
// this log, with the last one read before (a copy over the log that cut it
// short below it leaves it short, or a hole where the writer wrote on); or
// all. A log the index says was started over while it was read is not
// judged. Under know_mu; reads through SQLite's own descriptor of the log.
std::string Database::Impl::Guard::LogRewritten(Known& k, Depth depth) {
  const int log = db.log_fd.load(std::memory_order_acquire);
  if (db.memory || db.writer == nullptr || log < 0 || db.page_size <= 0) return "";
  vfs::LogIndex index;
  if (!StableIndex(&index) || index.frames == 0) return "";
  const bool this_log = k.ok && format::SameSalt(index.salt, k.salt);
  std::string found;
  const Header header = LogHeader(index.salt);
  if (header == Header::kShort) {
    found = "is shorter than its header";
  } else if (header == Header::kOther) {
    found = "is another log (its header carries other salts)";
  } else {
    uint32_t from = index.frames;
    if (depth == Depth::kEveryFrame) {
      from = 1;
    } else if (depth == Depth::kNewFrames) {
      from = this_log ? std::clamp<uint32_t>(k.verified, 1, index.frames) : 1;
    }
    if (FramesHold(index, from, index.frames, &found)) {
      if (this_log && depth != Depth::kLogEnds) k.verified = std::max(k.verified, index.frames);
      return "";
    }
  }
  vfs::LogIndex after;
  if (!StableIndex(&after) || !format::SameSalt(after.salt, index.salt) || after.frames < index.frames) return "";
  return "was rewritten in place by another program (another log copied over it?): it " + found;
}

// Whether the log's header carries `salt`. Under know_mu, or as a batch
// begins (wmu).
Database::Impl::Guard::Header Database::Impl::Guard::LogHeader(const unsigned char* salt) {
  const int log = db.log_fd.load(std::memory_order_acquire);
  unsigned char head[format::kLogHeaderBytes];
  log_reads.fetch_add(1, std::memory_order_relaxed);
  if (log < 0 || ::pread(log, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return Header::kShort;
  return format::SameSalt(head + format::kLogSaltAt, salt) ? Header::kSame : Header::kOther;
}

}  // namespace tolvex::db
