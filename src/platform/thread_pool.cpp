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

// Threads kept however long they idle: enough for the usual load, which
// then never starts a thread.
constexpr size_t kKeptIdle = 32;
std::atomic<int64_t> g_idle_ms{30000};
std::atomic<int64_t> g_between_ends_ms{20};

struct Pool {
  size_t stack_bytes = 0;
  std::mutex mu;
  std::condition_variable cv;
  // Work handed to idle threads; never more pieces than idle threads.
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  Clock::time_point last_end{};

  // Runs fn, then waits for more work; returns when the thread is to end.
  void Work(std::function<void()> fn) {
    for (;;) {
      try {
        fn();
      } catch (...) {
        // Nothing may end the process from a kept thread.
      }
      fn = nullptr;  // what the work held goes before the thread idles
      std::unique_lock<std::mutex> lk(mu);
      ++idle;
      const auto idle_since = Clock::now();
      for (;;) {
        if (!queue.empty()) {
          fn = std::move(queue.front());
          queue.pop_front();
          --idle;
          break;
        }
        const auto now = Clock::now();
        const auto retire_at = idle_since + std::chrono::milliseconds(g_idle_ms.load());
        const auto next_end = last_end + std::chrono::milliseconds(g_between_ends_ms.load());
        if (threads > kKeptIdle && now >= retire_at && now >= next_end) {
          --idle;
          --threads;
          last_end = now;
          return;
        }
        cv.wait_until(lk, std::max(retire_at, next_end));
      }
    }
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
Pool& PoolFor(size_t stack_bytes) {
  static std::mutex mu;
  static auto* pools = new std::map<size_t, Pool*>();
  std::lock_guard<std::mutex> lk(mu);
  Pool*& p = (*pools)[stack_bytes];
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
    if (pool.idle > pool.queue.size()) {
      pool.queue.push_back(std::move(fn));
      pool.cv.notify_one();
      return true;
    }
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
  return KeptThreads{pool.threads, pool.idle};
}

void SetKeptThreadIdleForTesting(std::chrono::milliseconds idle, std::chrono::milliseconds between_ends) {
  g_idle_ms.store(idle.count());
  g_between_ends_ms.store(between_ends.count());
}

}  // namespace tolvex
