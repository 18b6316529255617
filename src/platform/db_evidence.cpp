// What the database knows of its own file as it goes, and the judgement of
// a file that no longer holds the seal (Database::Impl::Refusal; the
// refusal itself is in db_refusal.cpp).
//
// The seal (db_vfs.h) is in the file whenever this process is not writing
// it; a file without it was written by someone else. Two kinds of writer
// are told apart here, on evidence alone:
//   - another program's checkpoint through SQLite's locks (a second sqlite3
//     that wrote, PRAGMA wal_checkpoint, VACUUM): it copies into the file
//     what the database's log holds, the first page without the seal;
//   - a backup copied over the file in place: it holds pages the database's
//     log never held, and an older first page.
// A file is another only where it holds something that no checkpoint of
// the database's own log could have written there: a first page that is
// neither what the file held before the log's copies (the seal left out)
// nor any copy of it in the log as it is now or as it was before it was
// started over, or a page that differs from what the server knows the
// file held while no log since holds a copy of it. Where a look cannot
// decide (a page read while it was written), it refuses nothing and the
// next write asks again; where the log's history since the last look
// cannot be told (another program committed into a log that was then
// started over before the server looked), nothing is known against the
// file either: it is taken as it is, and what is known starts again from
// it.
//
// What is kept, as it goes (know_mu):
//   - the log generation followed (its salts, SQLite adds one to the first
//     at each start-over), how many of its frames were read, and the
//     index's change counter then (one more at each commit of any
//     connection): after a start-over, the counter's difference less the
//     commits the new log holds says whether any commit was missed;
//   - the images the first page may hold outside the followed log (at
//     first the file's own; after each start-over the last copy of it the
//     old log held, which a checkpoint then had copied);
//   - fingerprints of pages the file holds (those most recently copied
//     into it before each start-over of the log the server makes, and the
//     file's last pages), each marked once the followed log holds a copy
//     of it: such a page may change with a checkpoint, and is dropped at
//     the log's next start-over. A backup taken before they were written
//     holds other bytes there, or ends before them.
// After each commit the writer reads its new frames' headers (and the
// first page when a frame holds it); before a commit that starts the log
// over the judgement is asked while the old log still holds its copies,
// and the fingerprints are taken again from the file, which then holds
// all of the log.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/db_format.h"
#include "platform/db_internal.h"
#include "platform/db_vfs.h"
#include "platform/log.h"

namespace tolvex::db {

namespace {

// Pages fingerprinted each time: the most recently copied ones, and as
// many of the file's last pages; at most kPrintsKept are kept.
constexpr size_t kPrintsTaken = 64;
constexpr size_t kPrintsKept = 256;
// Looks at a file whose pages change while they are read (another
// program's checkpoint under way) before the look gives up for now.
constexpr int kLooks = 3;

uint64_t Hash(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

// The image of a first page: its bytes with the seal left out.
uint64_t FirstPageImage(std::string page) {
  if (page.size() >= static_cast<size_t>(format::kSealAt + format::kSealBytes)) {
    std::memset(page.data() + format::kSealAt, 0, format::kSealBytes);
  }
  return Hash(page);
}

bool SameIndex(const vfs::LogIndex& a, const vfs::LogIndex& b) {
  return a.change == b.change && a.frames == b.frames && a.copied == b.copied && a.attempted == b.attempted &&
         a.pages == b.pages && std::memcmp(a.salt, b.salt, sizeof a.salt) == 0;
}

}  // namespace

// What a reading of the log's frames found.
struct Database::Impl::Refusal::Scan {
  uint32_t frames = 0;           // frames read (of the index's salts, from the first asked)
  uint32_t commits = 0;          // commits among them
  std::vector<uint64_t> firsts;  // images of the first page among them, in order
  std::vector<uint32_t> pages;   // the page of each frame read, in order
  uint32_t from = 0;             // the frame before the first read

  // Each page's last frame among those read, newest first.
  std::vector<std::pair<uint32_t, uint32_t>> Latest() const {
    std::unordered_map<uint32_t, uint32_t> last;
    for (size_t i = 0; i < pages.size(); ++i) last[pages[i]] = from + 1 + static_cast<uint32_t>(i);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    out.reserve(last.size());
    for (const auto& [p, frame] : last) out.emplace_back(frame, p);
    std::sort(out.begin(), out.end(), std::greater<>());
    return out;
  }
  bool Holds(uint32_t page) const { return std::find(pages.begin(), pages.end(), page) != pages.end(); }
};

// Reads the frames after `from` up to the index's count: their pages, the
// commits, and the image of every copy of the first page. Stops at a frame
// of another log (rewritten in place: LogRewritten judges that).
void Database::Impl::Refusal::ScanLog(const vfs::LogIndex& index, uint32_t from, Scan* out) {
  const int log = db.log_fd.load(std::memory_order_acquire);
  if (log < 0 || db.page_size <= 0) return;
  std::string page(static_cast<size_t>(db.page_size), '\0');
  out->from = from;
  for (uint32_t frame = from + 1; frame <= index.frames; ++frame) {
    format::FrameHead head;
    if (!format::ReadFrameHead(log, frame, db.page_size, &head)) break;
    if (std::memcmp(head.salt, index.salt, sizeof head.salt) != 0) break;
    ++out->frames;
    if (head.commit) ++out->commits;
    out->pages.push_back(head.page);
    if (head.page == 1) {
      const off_t at = format::FrameOffset(frame, db.page_size) + format::kFrameHeaderBytes;
      if (::pread(log, page.data(), page.size(), at) != db.page_size) break;
      out->firsts.push_back(FirstPageImage(page));
    }
  }
}

// Marks the fingerprints whose pages the scan found in the followed log.
// Under know_mu.
void Database::Impl::Refusal::Touch(const Scan& scan) {
  if (!scan.pages.empty()) {
    std::vector<uint32_t> held = scan.pages;
    std::sort(held.begin(), held.end());
    for (Print& p : prints) {
      if (std::binary_search(held.begin(), held.end(), p.page)) p.touched = true;
    }
  }
  if (!scan.firsts.empty()) last_first = scan.firsts.back();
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

// Brings what is known up to the log as `index` shows it. False when the
// log's history since the last reading cannot be told: it was started over
// with commits of another connection in it that were never read, so that
// what those commits' checkpoint wrote into the file is not known. Under
// know_mu.
bool Database::Impl::Refusal::Follow(const vfs::LogIndex& index) {
  if (std::memcmp(index.salt, salt, sizeof salt) == 0) {
    if (index.frames < read) return false;  // the same salts, fewer frames: not the log followed
    Scan scan;
    ScanLog(index, read, &scan);
    Touch(scan);
    read += scan.frames;
    change = index.change;
    copied = std::max(copied, index.copied);
    return true;
  }
  // Started over since: SQLite does so only once the file holds all of
  // the old log. Every commit since is either in the new log or was missed.
  Scan now;
  ScanLog(index, 0, &now);
  const uint32_t started_over = format::FirstSalt(index.salt) - format::FirstSalt(salt);
  const uint32_t commits_since = index.change - change;
  if (started_over == 0 || commits_since != now.commits || now.frames != index.frames) return false;
  // The old log, all read, was copied whole: its last copy of the first
  // page is what the file holds there (unless the new log's is), and a
  // page it held a copy of has changed to a copy not read here.
  if (last_first) first.assign(1, *last_first);
  prints.erase(std::remove_if(prints.begin(), prints.end(), [](const Print& p) { return p.touched; }), prints.end());
  std::memcpy(salt, index.salt, sizeof salt);
  last_first.reset();
  Touch(now);
  read = now.frames;
  change = index.change;
  copied = index.copied;
  return true;
}

// Takes what is known afresh from the file, which is the database's own
// now: the image of its first page, and fingerprints of the pages most
// recently copied into it from the log and of its last pages. A page the
// log holds a copy of that was not copied yet is marked. Under know_mu.
void Database::Impl::Refusal::Baseline(const vfs::LogIndex& index, bool read_all) {
  std::string page;
  if (!ReadPage(1, &page)) return;
  first.assign(1, FirstPageImage(page));
  // The log followed was read to its end as it went, all of it copied:
  // its newest pages are read from its end, and none is pending.
  // Otherwise it is read whole.
  const bool known_log = !read_all && known && std::memcmp(index.salt, salt, sizeof salt) == 0 &&
                         read == index.frames && index.copied == index.frames;
  Scan scan;
  std::vector<std::pair<uint32_t, uint32_t>> latest;
  if (known_log) {
    scan.frames = read;
    if (last_first) scan.firsts.push_back(*last_first);
    const int log = db.log_fd.load(std::memory_order_acquire);
    std::unordered_set<uint32_t> seen;
    for (uint32_t frame = index.frames; frame >= 1 && latest.size() < kPrintsTaken && log >= 0; --frame) {
      format::FrameHead head;
      if (!format::ReadFrameHead(log, frame, db.page_size, &head)) break;
      if (seen.insert(head.page).second) latest.emplace_back(frame, head.page);
      if (index.frames - frame > 16 * kPrintsTaken) break;
    }
  } else {
    ScanLog(index, 0, &scan);
    latest = scan.Latest();
  }
  std::vector<uint32_t> wanted;
  for (const auto& [frame, p] : latest) {
    if (wanted.size() >= kPrintsTaken) break;
    if (p != 1 && frame <= index.copied) wanted.push_back(p);
  }
  struct stat st {};
  const int fd = db.db_fd.load(std::memory_order_acquire);
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    const auto pages = static_cast<uint32_t>(st.st_size / db.page_size);
    for (uint32_t p = pages; p > 1 && pages - p < kPrintsTaken; --p) wanted.push_back(p);
  }
  std::vector<Print> fresh;
  std::unordered_set<uint32_t> taken;
  for (uint32_t p : wanted) {
    if (!taken.insert(p).second || !ReadPage(p, &page)) continue;
    fresh.push_back(Print{p, Hash(page), false});
  }
  for (const Print& old : prints) {
    if (fresh.size() >= kPrintsKept) break;
    if (taken.count(old.page) == 0 && !old.touched) fresh.push_back(old);
  }
  prints = std::move(fresh);
  // Copies not yet in the file may change their pages.
  std::unordered_set<uint32_t> pending;
  for (const auto& [frame, p] : latest) {
    if (frame > index.copied) pending.insert(p);
  }
  for (Print& p : prints) p.touched = pending.count(p.page) != 0;
  std::memcpy(salt, index.salt, sizeof salt);
  read = scan.frames;
  change = index.change;
  copied = index.copied;
  last_first.reset();
  if (!scan.firsts.empty()) last_first = scan.firsts.back();
  known = true;
}

void Database::Impl::Refusal::EndOwnCopy() {
  {
    std::lock_guard lk(know_mu);
    vfs::LogIndex index;
    if (known && StableIndex(&index) && std::memcmp(index.salt, salt, sizeof salt) == 0) {
      copied = std::max(copied, index.copied);
    }
  }
  own_copying.fetch_sub(1, std::memory_order_acq_rel);
}

void Database::Impl::Refusal::Start() {
  if (db.memory || db.writer == nullptr || db.page_size <= 0) return;
  std::lock_guard lk(know_mu);
  vfs::LogIndex index;
  if (StableIndex(&index)) Baseline(index, true);
}

// After each commit of the writer (under wmu), after each checkpoint of
// this process, and at every look but a flush's: the log's new frames are
// read, and how much of it was copied into the file is noted (once another
// program's copy, if any, was judged). When
// the log's history cannot be told, what is known is taken afresh from the
// file while it holds the seal (no checkpoint of another program wrote its
// first page since this process last wrote it).
void Database::Impl::Refusal::NoteCommit() {
  if (db.memory || db.writer == nullptr || db.page_size <= 0 || active()) return;
  // Under know_mu: follows the log as `index` shows it.
  auto follow = [&](const vfs::LogIndex& index) {
    if (Follow(index)) return;
    const int fd = db.db_fd.load(std::memory_order_acquire);
    if (db.seal != nullptr && fd >= 0 && db.seal->Check(fd).held) Baseline(index, true);
  };
  {
    std::lock_guard lk(know_mu);
    vfs::LogIndex index;
    if (!known || !StableIndex(&index)) return;
    if (db.until_checked.load(std::memory_order_acquire) || !OthersCopiedIn(index)) {
      follow(index);
      return;
    }
  }
  // Another program's checkpoint is judged before its copy is taken for
  // known (the judgement takes know_mu itself).
  if (CheckFiles()) return;
  std::lock_guard lk(know_mu);
  vfs::LogIndex index;
  if (known && StableIndex(&index)) follow(index);
}

// As a batch begins, under SQLite's write lock (no other connection can
// start the log over meanwhile): a commit into a log copied whole starts
// it over, and the judgement is asked now, while the old log still holds
// the copies another program's checkpoint may have written into the file;
// then what is known is taken afresh from the file, which holds all of it.
Error Database::Impl::Refusal::BeforeCommit() {
  if (db.memory || db.writer == nullptr || db.page_size <= 0) return Error();
  if (active()) return error();
  vfs::LogIndex index;
  if (!StableIndex(&index) || index.frames == 0 || index.copied < index.frames) return Error();
  if (Error e = Judge(Ask::kRestart)) return e;
  const int fd = db.db_fd.load(std::memory_order_acquire);
  if (db.seal == nullptr || fd < 0 || !db.seal->Check(fd).held) return Error();
  std::lock_guard lk(know_mu);
  if (StableIndex(&index) && index.copied == index.frames) Baseline(index, false);
  return Error();
}

// Whether the log shows another program's checkpoint since it was last
// read: more of it copied than this process knows of, or started over.
bool Database::Impl::Refusal::OthersCopied() {
  std::lock_guard lk(know_mu);
  vfs::LogIndex index;
  return known && StableIndex(&index) && OthersCopiedIn(index);
}

// The same for the index read as `index`. Under know_mu.
bool Database::Impl::Refusal::OthersCopiedIn(const vfs::LogIndex& index) {
  if (own_copying.load(std::memory_order_acquire) > 0) return false;
  return std::memcmp(index.salt, salt, sizeof salt) != 0 || index.copied > copied;
}

// The file no longer holds the seal (or `sealed`, it does but another
// program's checkpoint ran since the last look): whether that checkpoint
// wrote it (the file is the database's own: the seal is written again and
// one line says so), or it holds what none could have (another file: *why
// says what), or it cannot be told yet (pages changing while they are
// read). Takes know_mu.
Database::Impl::Refusal::Verdict Database::Impl::Refusal::Evidence(std::string* why, bool sealed) {
  const int fd = db.db_fd.load(std::memory_order_acquire);
  if (db.writer == nullptr || fd < 0 || db.page_size <= 0 || db.seal == nullptr) return Verdict::kUndecided;
  std::lock_guard lk(know_mu);
  auto own = [&](const vfs::LogIndex& index, const char* how) {
    if (!db.seal->Restore(fd)) return Verdict::kUndecided;
    Baseline(index, true);
    if (sealed) return Verdict::kOwn;
    log::Printf("ℹ️  Database: {}; nothing is lost, the server goes on",
                fmt::format(fmt::runtime(how), db.db_file));
    return Verdict::kOwn;
  };
  std::string page, again, print, copy;
  const int log = db.log_fd.load(std::memory_order_acquire);
  for (int look = 0; look < kLooks; ++look) {
    vfs::LogIndex index;
    if (!StableIndex(&index)) continue;
    // How much of this log was copied into the file when it was last
    // read, before whatever happened since.
    const bool same_log = known && std::memcmp(index.salt, salt, sizeof salt) == 0;
    const uint32_t copied_before = same_log ? std::min(copied, index.copied) : 0;
    if (!known || !Follow(index)) {
      // A log that no longer holds what its index says is judged as such
      // (Judge looks at it next), not taken for another program's work.
      if (!LogRewritten(Frames::kAll).empty()) return Verdict::kUndecided;
      // Nothing is known against the file: it is taken as it is.
      taken_as_found.fetch_add(1, std::memory_order_relaxed);
      return own(index,
                 "another program wrote into the write-ahead log of {} and copied it into the file through SQLite's "
                 "locks while the server was not looking; the server takes the file as it is");
    }
    if (!ReadPage(1, &page)) {
      *why = "was cut short (another file copied over it?)";
      return Verdict::kAnother;
    }
    Scan all;
    ScanLog(index, 0, &all);
    const uint64_t image = FirstPageImage(page);
    const bool before = std::find(first.begin(), first.end(), image) != first.end();
    const bool a_copy = std::find(all.firsts.begin(), all.firsts.end(), image) != all.firsts.end();
    uint32_t differs = 0;
    // Pages whose last copy in the log was copied before: the file holds
    // that copy (no checkpoint writes them again).
    size_t compared = 0;
    for (const auto& [frame, p] : all.Latest()) {
      if (differs != 0 || compared >= kPrintsTaken) break;
      if (frame > copied_before || p == 1 || (index.pages != 0 && p > index.pages)) continue;
      ++compared;
      copy.assign(static_cast<size_t>(db.page_size), '\0');
      const off_t at = format::FrameOffset(frame, db.page_size) + format::kFrameHeaderBytes;
      if (log < 0 || ::pread(log, copy.data(), copy.size(), at) != db.page_size) break;
      if (!ReadPage(p, &print) || print != copy) differs = p;
    }
    for (const Print& p : prints) {
      if (differs != 0) break;
      if (p.touched || all.Holds(p.page) || (index.pages != 0 && p.page > index.pages)) continue;
      if (!ReadPage(p.page, &print) || Hash(print) != p.hash) {
        differs = p.page;
        break;
      }
    }
    vfs::LogIndex after;
    if (!StableIndex(&after) || !SameIndex(index, after) || !ReadPage(1, &again) || again != page) continue;
    if ((before || a_copy) && differs == 0) {
      return own(index, "another program copied the write-ahead log into {} through SQLite's locks");
    }
    log_in_file_at.store(a_copy && !before, std::memory_order_release);
    *why = differs != 0 ? fmt::format(
                              "holds at page {} what no checkpoint of the server's write-ahead log could have left "
                              "there (a backup copied over it?)",
                              differs)
                        : "holds a first page that no checkpoint of the server's write-ahead log could have written (a "
                          "backup copied over it?)";
    return Verdict::kAnother;
  }
  return Verdict::kUndecided;
}

}  // namespace tolvex::db
