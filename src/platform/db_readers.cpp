// The pool of read connections.
//
// Concurrency: reads run on their caller's thread. Impl::pool_mu guards the
// pool and the count of connections open; a connection taken from the pool
// is its thread's alone until it is given back. A reader that finds every
// connection in use waits on pool_cv, woken when one comes back, when one
// may be opened, when the database closes or when the thread's ReadContext
// ends. A connection is opened outside the lock once counted under it
// (readers). Idle connections above the floor are closed, outside the
// lock, by the thread that gives one back or by the writer while it idles
// (it times the trim under Impl::mu, which is taken before pool_mu, never
// after).
#include "platform/db_internal.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/context.h"
#include "platform/db_testing.h"

namespace tolvex::db {

namespace internal {

std::atomic<int> g_readers_open{0};

}  // namespace internal

namespace {

// Read connections: the pool keeps this many however long they idle; those
// above it are closed once unused for the idle time, so a burst of
// concurrent readers does not hold its connections (file handles, page
// caches) for good.
constexpr size_t kReadersKept = 4;
constexpr auto kReaderIdle = std::chrono::seconds(10);
std::atomic<int64_t> g_reader_idle_ms{std::chrono::milliseconds(kReaderIdle).count()};
std::chrono::milliseconds ReaderIdle() { return std::chrono::milliseconds(g_reader_idle_ms.load()); }
// At most this many read connections are open at once per database; a
// reader that finds them all in use waits for one. A read runs on its
// caller's thread and holds its connection only while it steps through its
// rows: more of them at once than the CPUs can run (twice as many, for
// those that wait for the disk) finish no sooner, and each costs two file
// descriptors and a page cache of its own.
constexpr size_t kReadersPerCPU = 2;
constexpr size_t kReadersAtLeast = 8;
size_t DefaultReaderLimit() {
  cpu_set_t cpus;
  size_t n = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) n = static_cast<size_t>(CPU_COUNT(&cpus));
  return std::max(kReadersAtLeast, kReadersPerCPU * n);
}
std::atomic<size_t> g_reader_limit{0};  // 0: the default
size_t ReaderLimit() {
  size_t set = g_reader_limit.load(std::memory_order_relaxed);
  if (set > 0) return set;
  static const size_t kDefault = DefaultReaderLimit();
  return kDefault;
}
// The context under which reads of this thread wait for a read connection
// (none: they wait until one is free).
thread_local const Context* t_read_ctx = nullptr;

}  // namespace

// Takes an idle read connection (*c set) or the right to open one (*c
// null); false when neither is to be had now (under pool_mu).
bool Database::Impl::TakeReaderLocked(Conn** c) {
  if (!pool.empty()) {
    *c = pool.back().conn.release();
    pool.pop_back();
    return true;
  }
  if (readers < ReaderLimit()) {
    ++readers;
    *c = nullptr;
    return true;
  }
  return false;
}

// A read connection for this thread, from the pool or newly opened; when
// as many as allowed are in use, waits for one (and gives up when the
// thread's read context ends first). An error when closed.
Result<Database::Conn*> Database::Impl::AcquireReader() {
  if (closed_flag.load(std::memory_order_acquire)) return Closed();
  Conn* taken = nullptr;
  {
    std::unique_lock lk(pool_mu);
    if (!TakeReaderLocked(&taken)) {
      const Context* ctx = t_read_ctx;
      lk.unlock();
      // Registered before the wait; it may run at once, and takes the lock.
      std::optional<DoneCallback> wake;
      if (ctx) {
        wake.emplace(*ctx, [this] {
          std::lock_guard wl(pool_mu);
          pool_cv.notify_all();
        });
      }
      lk.lock();
      for (;;) {
        if (closed_flag.load(std::memory_order_acquire)) return Closed();
        if (ctx && ctx->Done()) return Error::Wrap("waiting for a read connection", ctx->Err());
        if (TakeReaderLocked(&taken)) break;
        pool_cv.wait(lk);
      }
    }
  }
  if (taken) return taken;
  auto c = OpenConn(false);
  if (!c.ok()) {
    GiveUpReader();
    return c.error();
  }
  g_readers_open.fetch_add(1, std::memory_order_relaxed);
  for (const char* pragma : {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=OFF", kReaderCacheSize, kReaderMmapSize}) {
    (void)(*c)->Exec(pragma, {});
  }
  (*c)->TrackReads();
  return c->release();
}

// A read connection that was to be opened is not (under no lock).
void Database::Impl::GiveUpReader() {
  std::lock_guard lk(pool_mu);
  --readers;
  pool_cv.notify_one();
}

void Database::Impl::ReleaseReader(Conn* c) {
  std::vector<std::unique_ptr<Conn>> closing;
  bool schedule = false;
  {
    std::lock_guard lk(pool_mu);
    Clock::time_point now = Clock::now();
    if (closed_flag.load(std::memory_order_acquire)) {
      // Closed meanwhile: the pool is gone, so is this connection.
      closing.emplace_back(c);
      --readers;
      g_readers_open.fetch_sub(1, std::memory_order_relaxed);
    } else {
      pool.push_back(Pooled{std::unique_ptr<Conn>(c), now});
      TakeIdleReaders(now, &closing);
      schedule = pool.size() > kReadersKept;
    }
    pool_cv.notify_one();
  }
  closing.clear();
  if (schedule) {
    // An idle server closes them too: the writer's idle wait times it.
    std::lock_guard lk(mu);
    if (!trim_wanted && !stopping) {
      trim_wanted = true;
      work_cv.notify_one();
    }
  }
}

// Moves the pool's connections that idled their time out, above the
// floor, into *out (under pool_mu); the longest idle are at the front.
void Database::Impl::TakeIdleReaders(Clock::time_point now, std::vector<std::unique_ptr<Conn>>* out) {
  const auto idle = ReaderIdle();
  size_t n = 0;
  while (pool.size() - n > kReadersKept && pool[n].since + idle <= now) ++n;
  for (size_t i = 0; i < n; ++i) out->push_back(std::move(pool[i].conn));
  pool.erase(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(n));
  readers -= n;
  g_readers_open.fetch_sub(static_cast<int>(n), std::memory_order_relaxed);
}

// When the next idle read connection above the floor is due to close.
std::optional<Clock::time_point> Database::Impl::NextReaderTrim() {
  std::lock_guard lk(pool_mu);
  if (pool.size() <= kReadersKept) return std::nullopt;
  return pool.front().since + ReaderIdle();
}

void Database::Impl::TrimReaders() {
  std::vector<std::unique_ptr<Conn>> closing;
  std::lock_guard lk(pool_mu);
  TakeIdleReaders(Clock::now(), &closing);
}

void SetReaderIdleForTesting(std::chrono::milliseconds idle) { g_reader_idle_ms = idle.count(); }

int ReadConnectionsForTesting() { return g_readers_open.load(); }

void SetReaderLimitForTesting(size_t limit) { g_reader_limit = limit; }

ReadContext::ReadContext(const Context& ctx) : ctx_(std::make_unique<const Context>(ctx)), outer_(t_read_ctx) {
  t_read_ctx = ctx_.get();
}

ReadContext::~ReadContext() { t_read_ctx = outer_; }

}  // namespace tolvex::db
