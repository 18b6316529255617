// What the database layer reads of SQLite's own files, written once: where
// the database file keeps the seal (db_vfs.h), the layout of the
// write-ahead log (its header, and the header before each page it holds),
// and the places in the log's shared index that say how much of the log is
// valid and how much was copied into the database file. Not for use
// outside platform/.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace tolvex::db::format {

// The seal lies in the database header's user-version field (bytes 60..63),
// which SQLite itself never reads; its bytes are the server's own value,
// in the machine's byte order.
inline constexpr off_t kSealAt = 60;
inline constexpr int kSealBytes = 4;

// The write-ahead log: a header, then frames, each a header and a page.
// Numbers in the log are big-endian.
inline constexpr int kLogHeaderBytes = 32;
inline constexpr int kLogPageSizeAt = 8;  // in the log's header
inline constexpr int kLogSaltAt = 16;     // the log's two salts, in its header
inline constexpr int kSaltBytes = 8;
inline constexpr int kFrameHeaderBytes = 24;
// In a frame's header: the page's number, the size of the database in
// pages after the commit (non-zero on a commit's last frame only), and
// the salts of the log the frame belongs to.
inline constexpr int kFramePageAt = 0;
inline constexpr int kFrameCommitAt = 4;
inline constexpr int kFrameSaltAt = 8;

inline uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Where frame `frame` (from 1) begins in a log of pages of `page_size`.
inline off_t FrameOffset(uint32_t frame, int page_size) {
  return kLogHeaderBytes + static_cast<off_t>(frame - 1) * (kFrameHeaderBytes + page_size);
}

// Whether the frame whose header `h` is ends a commit.
inline bool EndsCommit(const unsigned char* h) { return BigEndian32(h + kFrameCommitAt) != 0; }

// The header of one frame.
struct FrameHead {
  uint32_t page = 0;
  bool commit = false;  // the last frame of a commit
  uint32_t size = 0;    // a commit's: the database's size in pages after it
  unsigned char salt[kSaltBytes] = {};
};

inline FrameHead ParseFrameHead(const unsigned char* h) {
  FrameHead f;
  f.page = BigEndian32(h + kFramePageAt);
  f.commit = EndsCommit(h);
  f.size = BigEndian32(h + kFrameCommitAt);
  std::memcpy(f.salt, h + kFrameSaltAt, kSaltBytes);
  return f;
}

// Reads the header of frame `frame` of the log open as `fd`; false when
// the log is shorter.
inline bool ReadFrameHead(int fd, uint32_t frame, int page_size, FrameHead* out) {
  unsigned char h[kFrameHeaderBytes];
  if (::pread(fd, h, sizeof h, FrameOffset(frame, page_size)) != static_cast<ssize_t>(sizeof h)) return false;
  *out = ParseFrameHead(h);
  return true;
}

// The image of a page as the guard of the files compares it (a hash of its
// bytes): for the first page with the seal's four bytes left out, as they
// are the server's own, written beside SQLite.
inline uint64_t PageImage(const void* page, size_t size, bool first) {
  const auto* p = static_cast<const char*>(page);
  const std::hash<std::string_view> hash;
  if (!first || size < static_cast<size_t>(kSealAt + kSealBytes)) return hash(std::string_view(p, size));
  const uint64_t head = hash(std::string_view(p, kSealAt));
  const uint64_t rest = hash(std::string_view(p + kSealAt + kSealBytes, size - kSealAt - kSealBytes));
  return head * 0x9E3779B97F4A7C15ull ^ rest;
}

// The log's shared index (its first region; numbers in the machine's byte
// order): the index header (kept twice; the number of valid frames, the
// database's size in pages after the last commit, and the salts of the
// log), then the checkpoint's record: how many frames were
// copied into the database file, and up to which frame the checkpoint
// under way (or the last one) copies. SQLite records the latter before a
// checkpoint writes its first page, and the former only once it has
// written them all.
// The index header's change counter: one more at every commit of any
// connection (a start-over of the log adds none), so that the difference
// between two readings counts the commits between them.
inline constexpr int kIndexChangeAt = 8;
inline constexpr int kIndexFramesAt = 16;
inline constexpr int kIndexPagesAt = 20;  // the database's size in pages
inline constexpr int kIndexSaltAt = 32;
inline constexpr int kIndexCopiedAt = 96;
inline constexpr int kIndexAttemptedAt = 128;

// Whether two logs' salts are one (the same log generation).
inline bool SameSalt(const unsigned char* a, const unsigned char* b) { return std::memcmp(a, b, kSaltBytes) == 0; }

// The first salt of a log, a number that SQLite adds one to each time it
// starts the log over (the second is random): the difference between two
// readings counts the start-overs between them.
inline uint32_t FirstSalt(const unsigned char* salt) { return BigEndian32(salt); }

}  // namespace tolvex::db::format
