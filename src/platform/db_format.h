// What the database layer reads of SQLite's own files, written once: where
// the database file keeps the seal (db_vfs.h), the layout of the
// write-ahead log (its header, and the header before each page it holds),
// and the places in the log's shared index that say how much of the log is
// valid and how much was copied into the database file. Not for use
// outside platform/.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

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
  unsigned char salt[kSaltBytes] = {};
};

inline FrameHead ParseFrameHead(const unsigned char* h) {
  FrameHead f;
  f.page = BigEndian32(h + kFramePageAt);
  f.commit = EndsCommit(h);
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

// The log's shared index (its first region; numbers in the machine's byte
// order): the index header (kept twice; the number of valid frames, the
// database's size in pages after the last commit, and the salts of the
// log), then the checkpoint's record: how many frames were
// copied into the database file, and up to which frame the checkpoint
// under way (or the last one) copies. SQLite records the latter before a
// checkpoint writes its first page, and the former only once it has
// written them all.
// The index header's change counter: one more at every commit of any
// connection and at every start-over of the log, so that the difference
// between two readings counts the commits and start-overs between them.
inline constexpr int kIndexChangeAt = 8;
inline constexpr int kIndexFramesAt = 16;
inline constexpr int kIndexPagesAt = 20;  // the database's size in pages
inline constexpr int kIndexSaltAt = 32;
inline constexpr int kIndexCopiedAt = 96;
inline constexpr int kIndexAttemptedAt = 128;

// The first salt of a log, a number that SQLite adds one to each time it
// starts the log over (the second is random): the difference between two
// readings counts the start-overs between them.
inline uint32_t FirstSalt(const unsigned char* salt) { return BigEndian32(salt); }

}  // namespace tolvex::db::format
