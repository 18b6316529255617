// What the guard of the files knows of the write-ahead log and the
// database file (Database::Impl::Guard::Known; db_guard.h), kept as the
// database goes at a fixed cost per commit: the writer follows its own
// commits by what its file layer saw it write (vfs::TakeAppended: no read of
// the log); frames of other connections are read back once; what is known is
// taken afresh from the file at the open, at a start-over of the log by this
// process, and once a file is taken as found; and the log's frames are
// checked whole, their headers read, before anything is copied from them.
// The question that compares the file with it is in db_judgement.cpp.
// Everything here runs under know_mu.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Reads `len` bytes at `off` of `fd` (SQLite's descriptor of a file of
// the database) without the kernel's readahead: through a map of them
// marked for random access, so that a sample of pages fetches those pages
// from the disk, not the megabytes a disk reads ahead around a run (two
// samples of 256 KiB fetched 9 MiB at a cold start where the disk reads 8
// MiB ahead; a readahead mark an earlier read left among them ramps it up
// whatever the descriptor is advised). The file's maps are watched
// (WatchMapOf): one cut short under it reads as zeros. False when the file
// holds less.
bool ReadSample(int fd, void* buf, size_t len, off_t off) {
  struct stat st {};
  if (fd < 0 || len == 0 || ::fstat(fd, &st) != 0 || off + static_cast<off_t>(len) > st.st_size) return false;
  const long page = ::sysconf(_SC_PAGESIZE);
  const off_t begin = off / page * page;
  const size_t length = static_cast<size_t>(off - begin) + len;
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, begin);
  if (map == MAP_FAILED) return false;
  (void)::madvise(map, length, MADV_RANDOM);
  std::memcpy(buf, static_cast<const char*>(map) + (off - begin), len);
  ::munmap(map, length);
  return true;
}

}  // namespace

// Whether frames `from` to `to` of the log (from 1) are whole and carry the
// salts of `index`; else *why says how not. Only their headers are read:
// a few, one read each; more, through a map of the log, which copies none
// of the pages between them (the frames a checkpoint is about to copy are
// checked at the cost of their headers, however large the log a reader let
// grow). A log cut short under the map reads as zeros there (WatchMapOf).
// Under know_mu.
bool Database::Impl::Guard::FramesHold(const vfs::LogIndex& index, uint32_t from, uint32_t to, std::string* why) {
  const int log = db.log_fd.load(std::memory_order_acquire);
  if (from > to) return true;
  struct stat st {};
  if (log < 0 || db.page_size <= 0 || ::fstat(log, &st) != 0) return false;
  const off_t frame_bytes = format::kFrameHeaderBytes + db.page_size;
  // The last frame the file holds whole.
  const auto whole = static_cast<uint32_t>(std::max<off_t>(0, (st.st_size - format::kLogHeaderBytes) / frame_bytes));
  const uint32_t last = std::min(to, whole);
  auto other = [&](const unsigned char* head, uint32_t frame) {
    if (format::SameSalt(head + format::kFrameSaltAt, index.salt)) return false;
    *why = fmt::format("holds another log's frame in place of frame {}", frame);
    return true;
  };
  if (last >= from) {
    constexpr uint32_t kReadEach = 8;
    if (last - from < kReadEach) {
      for (uint32_t frame = from; frame <= last; ++frame) {
        unsigned char head[format::kFrameHeaderBytes];
        log_reads.fetch_add(1, std::memory_order_relaxed);
        if (::pread(log, head, sizeof head, format::FrameOffset(frame, db.page_size)) != sizeof head) {
          *why = fmt::format("ends before frame {} of the {} the server wrote", frame, index.frames);
          return false;
        }
        if (other(head, frame)) return false;
      }
    } else {
      const long page = ::sysconf(_SC_PAGESIZE);
      const off_t begin = format::FrameOffset(from, db.page_size) / page * page;
      const off_t end = format::FrameOffset(last, db.page_size) + format::kFrameHeaderBytes;
      const size_t length = static_cast<size_t>(end - begin);
      log_reads.fetch_add(1, std::memory_order_relaxed);
      void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, log, begin);
      if (map == MAP_FAILED) return false;
      const auto* bytes = static_cast<const unsigned char*>(map);
      bool held = true;
      for (uint32_t frame = from; frame <= last && held; ++frame) {
        held = !other(bytes + (format::FrameOffset(frame, db.page_size) - begin), frame);
      }
      ::munmap(map, length);
      if (!held) return false;
    }
    frames_read.fetch_add(last - from + 1, std::memory_order_relaxed);
  }
  if (last < to) {
    *why = fmt::format("ends before frame {} of the {} the server wrote", last + 1, index.frames);
    return false;
  }
  return true;
}

// Reads frames `from` to `to` of the log (from 1), a run at a time, into
// *out: each one's page, whether it ends a commit, and the image of every
// copy of the first page, of each commit's last frame and of the last
// frame. False, with *why, where the log ends first or a frame carries
// other salts than the index. Under know_mu.
bool Database::Impl::Guard::ReadFrames(const vfs::LogIndex& index, uint32_t from, uint32_t to, std::vector<Frame>* out,
                                       std::string* why) {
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
      if (head.page == 1 || head.commit || frame == to) {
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
Database::Impl::Guard::Followed Database::Impl::Guard::Follow(Known& k, const vfs::LogIndex& index,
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
  const auto& last = k.last_frame;
  // (A page past the old log's last size is gone from the file.)
  for (const Print& p : k.prints) {
    const auto it = last.find(p.page);
    if ((it == last.end() || it->second <= p.since) && (k.size == 0 || p.page <= k.size)) {
      next.prints.push_back(Print{p.page, p.image, 0});
    }
  }
  size_t added = 0;
  for (auto c = k.commits.rbegin(); c != k.commits.rend() && added < kPrintsTaken; ++c) {
    if (LastFrame(k, c->page) != c->frame || (k.size != 0 && c->page > k.size)) continue;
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
void Database::Impl::Guard::Append(Known& into, const std::vector<Frame>& frames, uint32_t first_frame) {
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const uint32_t frame = first_frame + static_cast<uint32_t>(i);
    into.pages.push_back(f.page);
    into.last_frame[f.page] = frame;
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
void Database::Impl::Guard::LeftTheDatabase(Known& k, uint32_t pages) {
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
bool Database::Impl::Guard::Baseline(const vfs::LogIndex& index) {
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
    next.last_frame = std::move(known.last_frame);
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
    const int log = db.log_fd.load(std::memory_order_acquire);
    const size_t frame_bytes = static_cast<size_t>(format::kFrameHeaderBytes + db.page_size);
    std::string run((copied_end - first + 1) * frame_bytes, '\0');
    log_reads.fetch_add(1, std::memory_order_relaxed);
    if (ReadSample(log, run.data(), run.size(), format::FrameOffset(first, db.page_size))) {
      for (uint32_t frame = copied_end; frame >= first && next.prints.size() < kPrintsTaken; --frame) {
        const uint32_t p = next.pages[frame - 1];
        if (p <= 1 || LastFrame(next, p) != frame || (index.pages != 0 && p > index.pages) || !taken.insert(p).second) {
          continue;
        }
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
      if (!ReadSample(fd, run.data(), run.size(), static_cast<off_t>(first - 1) * db.page_size)) {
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
    for (const Print& p : known.prints) {
      if (next.prints.size() >= kPrintsKept) break;
      if (taken.count(p.page) == 0 && LastFrame(next, p.page) <= p.since) next.prints.push_back(p);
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

uint32_t Database::Impl::Guard::LastFrame(const Known& k, uint32_t page) {
  const auto it = k.last_frame.find(page);
  return it == k.last_frame.end() ? 0 : it->second;
}

bool Database::Impl::Guard::SameIndex(const vfs::LogIndex& a, const vfs::LogIndex& b) {
  return a.change == b.change && a.frames == b.frames && a.copied == b.copied && a.attempted == b.attempted &&
         a.pages == b.pages && format::SameSalt(a.salt, b.salt);
}

// The log's index, read twice alike (another connection may be writing it).
bool Database::Impl::Guard::StableIndex(vfs::LogIndex* out) {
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

bool Database::Impl::Guard::ReadPage(uint32_t page, std::string* out) {
  const int fd = db.db_fd.load(std::memory_order_acquire);
  out->assign(static_cast<size_t>(db.page_size), '\0');
  return fd >= 0 && page >= 1 &&
         ::pread(fd, out->data(), out->size(), static_cast<off_t>(page - 1) * db.page_size) == db.page_size;
}

}  // namespace tolvex::db
