#include "platform/thread_pool.h"

#include <pthread.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tolvex {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_idle_ms{30000};
std::atomic<int64_t> g_between_ends_ms{20};

// An idle thread of a pool, on that thread's stack while it idles.
struct Idler {
  std::condition_variable cv;
  std::function<void()> fn;  // the work handed to it
  bool handed = false;
  Clock::time_point since;
};

struct Pool {
  size_t stack_bytes = 0;
  std::mutex mu;
  // The idle threads in the order they came to idle: the longest idle at
  // the front, the latest at the back. Work goes to the back, so that under
  // light traffic the same few threads take it while the others idle long
  // enough to end. Only the front one waits with a time limit, and only
  // while the pool holds more than the kept threads: it is the next to
  // end. The others sleep until work comes or they come to the front.
  std::deque<Idler*> idle;
  size_t threads = 0;
  uint64_t idle_wakes = 0;
  Clock::time_point last_end{};

  // Runs fn, then waits for more work; returns when the thread is to end.
  void Work(std::function<void()> fn) {
    Idler me;
    for (;;) {
      try {
        fn();
      } catch (...) {
        // Nothing may end the process from a kept thread.
      }
      fn = nullptr;  // what the work held goes before the thread idles
      std::unique_lock<std::mutex> lk(mu);
      me.since = Clock::now();
      idle.push_back(&me);
      for (bool woke = false;; woke = true) {
        if (woke && !me.handed) ++idle_wakes;
        if (me.handed) {  // the hand-over took it out of `idle`
          me.handed = false;
          fn = std::move(me.fn);
          me.fn = nullptr;
          break;
        }
        if (idle.front() != &me || threads <= kKeptIdleThreads) {
          me.cv.wait(lk);
          continue;
        }
        const auto end_at = std::max(me.since + std::chrono::milliseconds(g_idle_ms.load()),
                                     last_end + std::chrono::milliseconds(g_between_ends_ms.load()));
        const auto now = Clock::now();
        if (now < end_at) {
          me.cv.wait_until(lk, end_at);
          continue;
        }
        idle.pop_front();
        --threads;
        last_end = now;
        if (!idle.empty()) idle.front()->cv.notify_one();  // the next to end times its wait
        return;
      }
    }
  }

  // Has the latest idle thread run fn; false when none is idle (under mu).
  bool HandOverLocked(std::function<void()>& fn) {
    if (idle.empty()) return false;
    Idler* to = idle.back();
    idle.pop_back();
    to->fn = std::move(fn);
    to->handed = true;
    // Under mu: the thread cannot end (and take its Idler along) before.
    to->cv.notify_one();
    return true;
  }
};

struct Start {
  Pool* pool;
  std::function<void()> fn;
};

void* ThreadMain(void* arg) {
  std::unique_ptr<Start> st(static_cast<Start*>(arg));
  Pool* pool = st->pool;
  std::function<void()> fn = std::move(st->fn);
  st.reset();
  pool->Work(std::move(fn));
  return nullptr;
}

size_t EffectiveStack(size_t stack_bytes) {
  if (stack_bytes == 0) return 0;
#if defined(__SANITIZE_ADDRESS__)
  stack_bytes *= 4;
#endif
  if (stack_bytes < static_cast<size_t>(PTHREAD_STACK_MIN)) stack_bytes = PTHREAD_STACK_MIN;
  return stack_bytes;
}

// One pool per stack size, kept for the life of the process (threads
// outlive every other object).
std::mutex g_pools_mu;
std::map<size_t, Pool*>& Pools() {
  static auto* pools = new std::map<size_t, Pool*>();
  return *pools;
}

Pool& PoolFor(size_t stack_bytes) {
  std::lock_guard<std::mutex> lk(g_pools_mu);
  Pool*& p = Pools()[stack_bytes];
  if (!p) {
    p = new Pool();
    p->stack_bytes = stack_bytes;
  }
  return *p;
}

}  // namespace

bool RunOnKeptThread(size_t stack_bytes, std::function<void()> fn) {
  Pool& pool = PoolFor(EffectiveStack(stack_bytes));
  {
    std::lock_guard<std::mutex> lk(pool.mu);
    if (pool.HandOverLocked(fn)) return true;
    ++pool.threads;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (pool.stack_bytes > 0) pthread_attr_setstacksize(&attr, pool.stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* st = new Start{&pool, std::move(fn)};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, ThreadMain, st);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete st;
    std::lock_guard<std::mutex> lk(pool.mu);
    --pool.threads;
    return false;
  }
  return true;
}

KeptThreads KeptThreadsOf(size_t stack_bytes) {
  Pool& pool = PoolFor(EffectiveStack(stack_bytes));
  std::lock_guard<std::mutex> lk(pool.mu);
  return KeptThreads{pool.threads, pool.idle.size(), pool.idle_wakes};
}

void SetKeptThreadIdleForTesting(std::chrono::milliseconds idle, std::chrono::milliseconds between_ends) {
  g_idle_ms.store(idle.count());
  g_between_ends_ms.store(between_ends.count());
  // The next thread to end of each pool times its wait again.
  std::lock_guard<std::mutex> lk(g_pools_mu);
  for (auto& [stack, pool] : Pools()) {
    std::lock_guard<std::mutex> plk(pool->mu);
    if (!pool->idle.empty()) pool->idle.front()->cv.notify_one();
  }
}

}  // namespace tolvex
