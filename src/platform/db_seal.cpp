// The seal of a database file (db_vfs.h, Seal): a value of the server's own
// in the file's header, which tells the file the server has open from one
// put in its place. The file layer's writes into a sealed file read it back
// first (db_vfs.cpp, SealedWrite).
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/db_format.h"
#include "platform/db_vfs.h"

namespace tolvex::db::vfs {

namespace {

using format::kSealAt;
using format::kSealBytes;

uint32_t NewSealValue(uint32_t old) {
  uint32_t v = 0;
  while (v == 0 || v == old) {
    if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
      v = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (old * 2654435761u);
    }
  }
  return v;
}

// Tests: the error every read of a seal fails with (0: none).
std::atomic<int> g_seal_read_error{0};

}  // namespace

Seal::Look Seal::LookLocked(int fd) {
  Seal::Look look;
  look.seal = current;
  uint32_t found = 0;
  const int injected = g_seal_read_error.load(std::memory_order_relaxed);
  const ssize_t n = injected != 0 ? -1 : ::pread(fd, &found, kSealBytes, kSealAt);
  look.got = n;
  look.error = n >= 0 ? 0 : injected != 0 ? injected : errno;
  look.found = found;
  look.held = n == kSealBytes && found == current;
  look.lost = lost;
  return look;
}

namespace {

bool WriteSealLocked(Seal& s, int fd, uint32_t v) {
  if (::pwrite(fd, &v, kSealBytes, kSealAt) != kSealBytes) return false;
  s.current = v;
  return true;
}

}  // namespace

Seal* Seal::Of(const std::string& db_file) {
  static std::mutex mu;
  static auto* seals = new std::unordered_map<std::string, Seal*>();
  std::lock_guard lk(mu);
  Seal*& s = (*seals)[db_file];
  if (s == nullptr) s = new Seal();
  return s;
}

bool Seal::Keep(int fd) {
  std::lock_guard lk(mu);
  if (users > 0) {
    ++users;
    return true;
  }
  // Only a file that begins with SQLite's header has the field.
  char head[16] = {};
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 100 || ::pread(fd, head, sizeof head, 0) != sizeof head ||
      std::memcmp(head, "SQLite format 3", 16) != 0) {
    return false;
  }
  // The file keeps the seal it holds (the last commit's): a second
  // program of ours that opens the file only to read it changes nothing.
  uint32_t held = 0;
  if (::pread(fd, &held, kSealBytes, kSealAt) != kSealBytes) return false;
  current = held;
  lost = false;
  users = 1;
  return true;
}

void Seal::Release() {
  std::lock_guard lk(mu);
  if (users > 0) --users;
}

Seal::Look Seal::Check(int fd) {
  std::lock_guard lk(mu);
  if (users == 0) return Look{true, current, current, kSealBytes, 0, false};
  return LookLocked(fd);
}

bool Seal::Renew(int fd, Look* look) {
  std::lock_guard lk(mu);
  if (users == 0) return true;
  Look l = LookLocked(fd);
  if (look != nullptr) *look = l;
  if (!l.held || lost) return false;
  return WriteSealLocked(*this, fd, NewSealValue(current));
}

bool Seal::Restore(int fd) {
  std::lock_guard lk(mu);
  if (users == 0) return true;
  if (!WriteSealLocked(*this, fd, NewSealValue(current))) return false;
  lost = false;
  return true;
}

uint32_t Seal::value() {
  std::lock_guard lk(mu);
  return current;
}

bool ReadSealBytes(int fd, uint32_t* out) { return fd >= 0 && ::pread(fd, out, kSealBytes, kSealAt) == kSealBytes; }

void SetSealReadErrorForTesting(int error) { g_seal_read_error.store(error, std::memory_order_relaxed); }

}  // namespace tolvex::db::vfs
