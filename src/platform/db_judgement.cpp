// The question every write into the database file asks first
// (Database::Impl::Refusal::Judge; db_guard.h): are the write-ahead log and
// the file still the database's own? What is looked at, what is known of
// the log and the file as the database goes, and the evidence a file
// without the seal is judged by. A look that finds a cause hands it to an
// act (db_refusal.cpp) once, with the writer's lock held.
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
// Where the pages change while they are read (another program's checkpoint
// under way) a look cannot decide: it refuses nothing and the next write
// asks again. Where the log's history since the last look cannot be told
// (another program committed into the log and started it over before the
// database followed its commits), nothing is known against the file: it is
// taken as it is, said, and what is known starts again from it.
//
// What is known is kept as the database goes, at a fixed cost per commit:
// the writer follows its own commits by what its file layer saw it write
// (vfs::TakeAppended: no read of the log), and reads back only frames of
// other connections, once. Before anything is copied from the log, each of
// its frames is read back once per log generation and must carry the log's
// salts (a log rewritten in place holds other salts, or ends short of what
// the index counts); the frame where the last such reading ended is read
// again, so that a copy over the log cut short below it is seen.
#include <fcntl.h>
#include <sqlite3.h>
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

namespace {

// Pages fingerprinted and compared each time, and the most kept.
constexpr size_t kPrintsTaken = 64;
constexpr size_t kPrintsKept = 256;
// Frames read back in one call (headers and pages: about 264 KiB).
constexpr uint32_t kRunFrames = 64;
// Looks at a file whose pages change while they are read (another
// program's checkpoint under way) before the look gives up for now.
constexpr int kLooks = 3;

bool SameIndex(const vfs::LogIndex& a, const vfs::LogIndex& b) {
  return a.change == b.change && a.frames == b.frames && a.copied == b.copied && a.attempted == b.attempted &&
         a.pages == b.pages && format::SameSalt(a.salt, b.salt);
}

}  // namespace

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

Error Database::Impl::Refusal::Judge(Depth depth) {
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
Database::Impl::Refusal::Finding Database::Impl::Refusal::Look(Depth depth) {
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

Database::Impl::Refusal::Finding Database::Impl::Refusal::LookOnce(Depth depth) {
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
Database::Impl::Refusal::Finding Database::Impl::Refusal::LookAtFile() {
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
bool Database::Impl::Refusal::OthersCopiedIn(const vfs::LogIndex& index) const {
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
Database::Impl::Refusal::Finding Database::Impl::Refusal::Evidence() {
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
uint32_t Database::Impl::Refusal::Differs(const Known& k, const vfs::LogIndex& index) {
  const int log = db.log_fd.load(std::memory_order_acquire);
  const uint32_t reached = std::max(index.copied, index.attempted);
  // Each page's last frame in the log, and its last one a checkpoint
  // reached.
  std::unordered_map<uint32_t, uint32_t> last, last_reached;
  last.reserve(k.pages.size());
  for (uint32_t frame = k.frames(); frame >= 1; --frame) {
    last.try_emplace(k.pages[frame - 1], frame);
    if (frame <= reached) last_reached.try_emplace(k.pages[frame - 1], frame);
  }
  std::string copy, held;
  size_t compared[2] = {0, 0};
  for (uint32_t frame = std::min(index.copied, k.frames()); frame >= 1; --frame) {
    const uint32_t p = k.pages[frame - 1];
    if (last[p] != frame || (index.pages != 0 && p > index.pages)) continue;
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
std::string Database::Impl::Refusal::LogRewritten(Known& k, Depth depth) {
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
    std::vector<Frame> frames;
    if (ReadFrames(index, from, index.frames, &frames, &found, Images::kNone)) {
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
Database::Impl::Refusal::Header Database::Impl::Refusal::LogHeader(const unsigned char* salt) {
  const int log = db.log_fd.load(std::memory_order_acquire);
  unsigned char head[format::kLogHeaderBytes];
  log_reads.fetch_add(1, std::memory_order_relaxed);
  if (log < 0 || ::pread(log, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return Header::kShort;
  return format::SameSalt(head + format::kLogSaltAt, salt) ? Header::kSame : Header::kOther;
}

// ---------------------------------------------------------------------------
// What is known, as the database goes

// Reads frames `from` to `to` of the log (from 1), a run at a time, into
// *out: each one's page, whether it ends a commit, and the image of every
// copy of the first page, of each commit's last frame and of the last
// frame (unless `images` says none). False, with *why, where the log ends
// first or a frame carries other salts than the index. Under know_mu.
bool Database::Impl::Refusal::ReadFrames(const vfs::LogIndex& index, uint32_t from, uint32_t to,
                                         std::vector<Frame>* out, std::string* why, Images images) {
  out->clear();
  const int log = db.log_fd.load(std::memory_order_acquire);
  if (from > to) return true;
  if (log < 0 || db.page_size <= 0) return false;
  const size_t frame_bytes = static_cast<size_t>(format::kFrameHeaderBytes + db.page_size);
  // One buffer for the runs, kept: read back as the log grows, a run a few
  // frames long is the common case, and its bytes are never cleared first.
  if (run_.size() < kRunFrames * frame_bytes) run_.resize(kRunFrames * frame_bytes);
  char* const run = run_.data();
  for (uint32_t first = from; first <= to;) {
    const uint32_t n = std::min(kRunFrames, to - first + 1);
    log_reads.fetch_add(1, std::memory_order_relaxed);
    const ssize_t got = ::pread(log, run, n * frame_bytes, format::FrameOffset(first, db.page_size));
    const size_t whole = got > 0 ? static_cast<size_t>(got) / frame_bytes : 0;
    for (size_t i = 0; i < whole; ++i) {
      const auto* h = reinterpret_cast<const unsigned char*>(run + i * frame_bytes);
      const format::FrameHead head = format::ParseFrameHead(h);
      const uint32_t frame = first + static_cast<uint32_t>(i);
      if (!format::SameSalt(head.salt, index.salt)) {
        if (why != nullptr) *why = fmt::format("holds another log's frame in place of frame {}", frame);
        return false;
      }
      Frame f;
      f.page = head.page;
      f.commit = head.commit;
      f.size = head.size;
      if (images == Images::kKept && (head.page == 1 || head.commit || frame == to)) {
        f.image = format::PageImage(h + format::kFrameHeaderBytes, static_cast<size_t>(db.page_size), head.page == 1);
      }
      out->push_back(f);
    }
    frames_read.fetch_add(whole, std::memory_order_relaxed);
    if (whole < n) {
      if (why != nullptr) {
        *why = fmt::format("ends before frame {} of the {} the server wrote", first + static_cast<uint32_t>(whole),
                           index.frames);
      }
      return false;
    }
    first += n;
  }
  return true;
}

// Brings what is known up to the log as `index` shows it, and says whether
// it could: kNotLog when the index counts fewer frames than were followed
// of the same log; kUntold when the log was started over with commits in
// it that were never followed (what their checkpoint wrote into the file
// is not known). Frames of this process's own commit after `own_after` are
// in `own` (taken from the file layer as they were written); the others
// are read back. Under know_mu.
Database::Impl::Refusal::Followed Database::Impl::Refusal::Follow(Known& k, const vfs::LogIndex& index,
                                                                  const std::vector<vfs::Appended>* own,
                                                                  uint32_t own_after) {
  const bool same = format::SameSalt(index.salt, k.salt);
  const uint32_t from = same ? k.frames() : 0;
  if (same && index.frames < from) return Followed::kNotLog;
  // The new frames: this process's own as they were written, the rest read.
  std::vector<Frame> fresh;
  fresh.reserve(index.frames - from);
  std::vector<Frame> read;
  size_t next_own = 0;
  for (uint32_t frame = from + 1; frame <= index.frames;) {
    if (own != nullptr && frame > own_after) {
      while (next_own < own->size() && (*own)[next_own].frame < frame) ++next_own;
      if (next_own < own->size() && (*own)[next_own].frame == frame) {
        const vfs::Appended& a = (*own)[next_own];
        Frame f;
        f.page = a.page;
        f.commit = a.commit;
        f.size = a.size;
        if (a.imaged) f.image = a.image;
        fresh.push_back(f);
        ++frame;
        continue;
      }
    }
    // Read up to the next frame of this process's own, or the end.
    uint32_t to = index.frames;
    if (own != nullptr) {
      for (size_t i = next_own; i < own->size(); ++i) {
        if ((*own)[i].frame > frame && (*own)[i].frame > own_after) {
          to = std::min<uint32_t>(to, static_cast<uint32_t>((*own)[i].frame) - 1);
          break;
        }
      }
    }
    if (!ReadFrames(index, frame, to, &read)) return same ? Followed::kNotLog : Followed::kUntold;
    fresh.insert(fresh.end(), read.begin(), read.end());
    frame = to + 1;
  }
  if (same) {
    Append(k, fresh, from + 1);
    k.change = index.change;
    return Followed::kYes;
  }
  // Started over since: SQLite does so only once the file holds all of the
  // old log (it adds one to the first salt, or draws both afresh when a
  // connection that never started a log over writes into an empty one).
  // Every commit since is either in the new log or was missed.
  const uint32_t started_over = format::FirstSalt(index.salt) - format::FirstSalt(k.salt);
  const uint32_t commits_since = index.change - k.change;
  const auto commits_new =
      static_cast<uint32_t>(std::count_if(fresh.begin(), fresh.end(), [](const Frame& f) { return f.commit; }));
  if (started_over == 0 || commits_since != commits_new) return Followed::kUntold;
  // The old log, followed to its end, was copied whole: its last copy of
  // the first page is what the file holds there (unless the new log's is),
  // each page a commit of it wrote last is what the file holds at that
  // page, and a fingerprinted page it copied since its print was taken has
  // changed.
  Known next;
  next.ok = true;
  std::memcpy(next.salt, index.salt, sizeof next.salt);
  next.earlier_firsts = k.firsts.empty() ? k.earlier_firsts : std::vector<uint64_t>{k.firsts.back().image};
  std::unordered_map<uint32_t, uint32_t> last;
  for (uint32_t frame = k.frames(); frame >= 1; --frame) last.try_emplace(k.pages[frame - 1], frame);
  // (A page past the old log's last size is gone from the file.)
  for (const Print& p : k.prints) {
    const auto it = last.find(p.page);
    if ((it == last.end() || it->second <= p.since) && (k.size == 0 || p.page <= k.size)) {
      next.prints.push_back(Print{p.page, p.image, 0});
    }
  }
  size_t added = 0;
  for (auto c = k.commits.rbegin(); c != k.commits.rend() && added < kPrintsTaken; ++c) {
    if (last[c->page] != c->frame || (k.size != 0 && c->page > k.size)) continue;
    next.prints.erase(
        std::remove_if(next.prints.begin(), next.prints.end(), [&](const Print& p) { return p.page == c->page; }),
        next.prints.end());
    next.prints.push_back(Print{c->page, c->image, 0});
    ++added;
  }
  next.size = k.size;
  Append(next, fresh, 1);
  next.change = index.change;
  k = std::move(next);
  return Followed::kYes;
}

// Adds `frames`, the first of them frame `first_frame` of the log, to
// what is known of it: each one's page, the database's size after the last
// commit among them, and the images of the first page's copies and of each
// commit's last page.
void Database::Impl::Refusal::Append(Known& into, const std::vector<Frame>& frames, uint32_t first_frame) {
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const uint32_t frame = first_frame + static_cast<uint32_t>(i);
    into.pages.push_back(f.page);
    if (f.commit) {
      if (into.size == 0 || f.size < into.size) LeftTheDatabase(into, f.size);
      into.size = f.size;
    }
    if (f.page == 1 && f.image) into.firsts.push_back(FirstCopy{frame, *f.image});
    if (f.commit && f.image && f.page != 1) into.commits.push_back(CommitEnd{frame, f.page, *f.image});
  }
}

// A commit just followed left the database `pages` pages long: a page past
// that end is no longer the database's, no checkpoint writes it again, and
// the file is cut to the new end once one copies the whole log (a VACUUM
// makes the database smaller, and so does every commit that frees pages
// where another program turned auto-vacuum on). Should the database grow
// past it again, the page holds whatever that growth writes: its
// fingerprint is dropped.
void Database::Impl::Refusal::LeftTheDatabase(Known& k, uint32_t pages) {
  k.prints.erase(std::remove_if(k.prints.begin(), k.prints.end(), [&](const Print& p) { return p.page > pages; }),
                 k.prints.end());
}

// Takes what is known afresh from the file, now the database's own: the
// image of its first page; the log as it is (read back unless followed to
// its end already); and fingerprints of the pages most recently copied
// into the file from the log (their last copies, read from the log's end in
// one run) and of the file's last pages (one read). At the open, at a
// start-over of the log by this process (the file then holds all of the
// old log), and once a file is taken as found. Under know_mu.
bool Database::Impl::Refusal::Baseline(const vfs::LogIndex& index) {
  std::string page;
  if (!ReadPage(1, &page)) return false;
  const bool followed = known.ok && format::SameSalt(index.salt, known.salt) && known.frames() == index.frames;
  Known next;
  std::memcpy(next.salt, index.salt, sizeof next.salt);
  next.earlier_firsts.assign(1, format::PageImage(page.data(), page.size(), true));
  next.change = index.change;
  next.copied = index.copied;
  next.attempted = index.attempted;
  if (followed) {
    next.pages = std::move(known.pages);
    next.firsts = std::move(known.firsts);
    next.commits = std::move(known.commits);
    next.answered = std::move(known.answered);
    next.verified = known.verified;
    next.size = known.size;
  } else {
    std::vector<Frame> frames;
    if (!ReadFrames(index, 1, index.frames, &frames)) return false;
    Append(next, frames, 1);
    next.verified = index.frames;
  }
  const uint32_t now = next.frames();
  // The last copies of the pages most recently copied: from the frames
  // before the first not yet copied, one run back from there.
  std::unordered_set<uint32_t> taken;
  const uint32_t copied_end = std::min(index.copied, now);
  if (copied_end > 0) {
    const uint32_t first = copied_end > kRunFrames ? copied_end - kRunFrames + 1 : 1;
    std::unordered_map<uint32_t, uint32_t> last;
    for (uint32_t frame = now; frame >= 1; --frame) last.try_emplace(next.pages[frame - 1], frame);
    const int log = db.log_fd.load(std::memory_order_acquire);
    const size_t frame_bytes = static_cast<size_t>(format::kFrameHeaderBytes + db.page_size);
    std::string run((copied_end - first + 1) * frame_bytes, '\0');
    log_reads.fetch_add(1, std::memory_order_relaxed);
    if (log >= 0 && ::pread(log, run.data(), run.size(), format::FrameOffset(first, db.page_size)) ==
                        static_cast<ssize_t>(run.size())) {
      for (uint32_t frame = copied_end; frame >= first && next.prints.size() < kPrintsTaken; --frame) {
        const uint32_t p = next.pages[frame - 1];
        if (p <= 1 || last[p] != frame || (index.pages != 0 && p > index.pages) || !taken.insert(p).second) continue;
        const char* content = run.data() + (frame - first) * frame_bytes + format::kFrameHeaderBytes;
        next.prints.push_back(Print{p, format::PageImage(content, static_cast<size_t>(db.page_size), false), now});
      }
    }
  }
  // The file's first pages (the roots of the tables made first lie there)
  // and its last ones, where the log holds no later copy: a read of each.
  struct stat st {};
  const int fd = db.db_fd.load(std::memory_order_acquire);
  if (fd >= 0 && ::fstat(fd, &st) == 0 && db.page_size > 0) {
    // The database's pages: a file longer than the database (one whose
    // last checkpoint was held back after a VACUUM made it smaller) holds
    // pages past its end that the next whole checkpoint cuts off.
    const auto in_file = static_cast<uint32_t>(st.st_size / db.page_size);
    if (next.size == 0) next.size = index.pages != 0 ? index.pages : in_file;  // no commit in the log
    const uint32_t pages = std::min(in_file, next.size);
    std::unordered_set<uint32_t> pending;
    for (uint32_t frame = copied_end + 1; frame <= now; ++frame) pending.insert(next.pages[frame - 1]);
    const auto taken_each = static_cast<uint32_t>(kPrintsTaken);
    const uint32_t last_first = pages > taken_each ? pages - taken_each + 1 : 2;
    const std::pair<uint32_t, uint32_t> runs[] = {{2, std::min(pages, taken_each + 1)},
                                                  {std::max(last_first, taken_each + 2), pages}};
    for (const auto& [first, last] : runs) {
      if (first > last) continue;
      std::string run(static_cast<size_t>(last - first + 1) * static_cast<size_t>(db.page_size), '\0');
      if (::pread(fd, run.data(), run.size(), static_cast<off_t>(first - 1) * db.page_size) !=
          static_cast<ssize_t>(run.size())) {
        continue;
      }
      for (uint32_t p = first; p <= last; ++p) {
        if (pending.count(p) != 0 || !taken.insert(p).second) continue;
        const char* content = run.data() + static_cast<size_t>(p - first) * static_cast<size_t>(db.page_size);
        next.prints.push_back(Print{p, format::PageImage(content, static_cast<size_t>(db.page_size), false), now});
      }
    }
  }
  // Fingerprints kept from before that no copy since has changed.
  if (followed) {
    std::unordered_map<uint32_t, uint32_t> last;
    for (uint32_t frame = now; frame >= 1; --frame) last.try_emplace(next.pages[frame - 1], frame);
    for (const Print& p : known.prints) {
      if (next.prints.size() >= kPrintsKept) break;
      const auto it = last.find(p.page);
      if (taken.count(p.page) == 0 && (it == last.end() || it->second <= p.since)) next.prints.push_back(p);
    }
  }
  // Taken while nothing moved: a checkpoint that began or ended meanwhile,
  // a commit, or a start-over of the log (whose new frames take the place
  // of those just read) leaves it untaken.
  vfs::LogIndex after;
  if (!StableIndex(&after) || !SameIndex(after, index)) return false;
  next.ok = true;
  known = std::move(next);
  return true;
}

// The log's index, read twice alike (another connection may be writing it).
bool Database::Impl::Refusal::StableIndex(vfs::LogIndex* out) {
  if (db.writer == nullptr) return false;
  for (int i = 0; i < 8; ++i) {
    vfs::LogIndex a, b;
    if (!vfs::ReadLogIndex(db.writer->db, &a) || !vfs::ReadLogIndex(db.writer->db, &b)) return false;
    if (SameIndex(a, b)) {
      *out = a;
      return true;
    }
  }
  return false;
}

bool Database::Impl::Refusal::ReadPage(uint32_t page, std::string* out) {
  const int fd = db.db_fd.load(std::memory_order_acquire);
  out->assign(static_cast<size_t>(db.page_size), '\0');
  return fd >= 0 && page >= 1 &&
         ::pread(fd, out->data(), out->size(), static_cast<off_t>(page - 1) * db.page_size) == db.page_size;
}

}  // namespace tolvex::db
