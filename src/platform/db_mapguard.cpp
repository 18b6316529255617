// The guard of the writer's memory map of the database file (db_vfs.h,
// WatchMapOf): a copy over the file cuts it short first, and a read of the
// map past the new end gets SIGBUS, which would end the process. For the
// files watched, the page read is replaced by one of zeros (SQLite then
// finds the page damaged and that statement fails) and the file is marked;
// a SIGBUS anywhere else still ends the process, after a line.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "platform/db_vfs.h"

namespace tolvex::db::vfs {

namespace {

std::mutex g_watch_mu;

// The database files whose maps SIGBUS is watched for (WatchMapOf): slots
// filled once, read by the signal handler without a lock.
struct Watched {
  std::atomic<uint64_t> dev{0};
  std::atomic<uint64_t> ino{0};  // 0: a free slot
  std::atomic<bool> faulted{false};
};
constexpr int kWatchedFiles = 64;
Watched g_watched[kWatchedFiles];
struct sigaction g_bus_before {};

// Writes a text to standard error from a signal handler.
void SignalSafeWrite(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  while (n > 0) {
    const ssize_t w = ::write(2, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

bool HexDigit(char c, unsigned* v) {
  if (c >= '0' && c <= '9')
    *v = static_cast<unsigned>(c - '0');
  else if (c >= 'a' && c <= 'f')
    *v = static_cast<unsigned>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F')
    *v = static_cast<unsigned>(c - 'A' + 10);
  else
    return false;
  return true;
}

// Reads a number in base `base` at *p (hexadecimal: 16), moving *p past it.
uint64_t Number(const char** p, const char* end, unsigned base) {
  uint64_t n = 0;
  unsigned d = 0;
  while (*p < end && HexDigit(**p, &d) && d < base) {
    n = n * base + d;
    ++*p;
  }
  return n;
}

// One line of /proc/self/maps: "start-end perms offset major:minor inode path".
// Whether it holds `addr`, and then the file's device and inode.
bool MapLineHolds(const char* p, const char* end, uintptr_t addr, uint64_t* dev, uint64_t* ino) {
  const uint64_t start = Number(&p, end, 16);
  if (p >= end || *p++ != '-') return false;
  const uint64_t stop = Number(&p, end, 16);
  if (addr < start || addr >= stop) return false;
  for (int field = 0; field < 2; ++field) {  // perms, offset
    while (p < end && *p == ' ') ++p;
    while (p < end && *p != ' ') ++p;
  }
  while (p < end && *p == ' ') ++p;
  const uint64_t major_no = Number(&p, end, 16);
  if (p >= end || *p++ != ':') return false;
  const uint64_t minor_no = Number(&p, end, 16);
  while (p < end && *p == ' ') ++p;
  *ino = Number(&p, end, 10);
  *dev = makedev(static_cast<unsigned>(major_no), static_cast<unsigned>(minor_no));
  return true;
}

// The file mapped at `addr`, from /proc/self/maps, with calls a signal
// handler may make (open, read, close) and no allocation.
bool MappedFileAt(uintptr_t addr, uint64_t* dev, uint64_t* ino) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  size_t have = 0;
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t from = 0;
    for (size_t i = 0; i < have; ++i) {
      if (buf[i] != '\n') continue;
      if (MapLineHolds(buf + from, buf + i, addr, dev, ino)) found = true;
      from = i + 1;
      if (found) break;
    }
    if (found) break;
    // A line longer than the buffer is skipped.
    if (from == 0 && have == sizeof buf) from = have;
    std::memmove(buf, buf + from, have - from);
    have -= from;
  }
  ::close(fd);
  return found;
}

void OnBus(int sig, siginfo_t* info, void* ctx) {
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  uint64_t dev = 0, ino = 0;
  if (info->si_code == BUS_ADRERR && MappedFileAt(addr, &dev, &ino) && ino != 0) {
    for (auto& w : g_watched) {
      if (w.ino.load() != ino || w.dev.load() != dev) continue;
      const long page_size = ::sysconf(_SC_PAGESIZE);
      void* page = reinterpret_cast<void*>(addr & ~static_cast<uintptr_t>(page_size - 1));
      void* zeros =
          ::mmap(page, static_cast<size_t>(page_size), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros == MAP_FAILED) break;
      w.faulted.store(true);
      return;  // the read goes on, on zeros
    }
  }
  SignalSafeWrite("❌ SIGBUS: a read of a memory-mapped file met its end (the file was cut short under the server?)\n");
  if ((g_bus_before.sa_flags & SA_SIGINFO) != 0 && g_bus_before.sa_sigaction != nullptr) {
    g_bus_before.sa_sigaction(sig, info, ctx);
    return;
  }
  if (g_bus_before.sa_handler != SIG_DFL && g_bus_before.sa_handler != SIG_IGN && g_bus_before.sa_handler != nullptr) {
    g_bus_before.sa_handler(sig);
    return;
  }
  // The default action: the read runs again and the signal ends the process.
  ::signal(SIGBUS, SIG_DFL);
}

}  // namespace

void WatchMapOf(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_ino == 0) return;
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnBus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(SIGBUS, &sa, &g_bus_before);
  });
  std::lock_guard lk(g_watch_mu);
  for (auto& w : g_watched) {
    if (w.ino.load() == st.st_ino && w.dev.load() == st.st_dev) {
      w.faulted.store(false);  // opened anew
      return;
    }
  }
  // A free slot, else the one taken longest ago.
  static int next = 0;
  Watched* slot = &g_watched[next];
  for (auto& w : g_watched) {
    if (w.ino.load() == 0) {
      slot = &w;
      break;
    }
  }
  if (slot == &g_watched[next]) next = (next + 1) % kWatchedFiles;
  slot->ino.store(0);
  slot->faulted.store(false);
  slot->dev.store(st.st_dev);
  slot->ino.store(st.st_ino);
}

bool MapFaulted(dev_t dev, ino_t ino) {
  for (auto& w : g_watched) {
    if (w.ino.load() == ino && w.dev.load() == dev) return w.faulted.load();
  }
  return false;
}

}  // namespace tolvex::db::vfs
