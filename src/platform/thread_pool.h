// Threads kept for reuse by work that blocks for long (a connection, a tool
// call): each piece of work starts at once, on an idle thread of the pool or
// on a new one when none is idle; it never waits behind other work. A thread
// that ends its work waits for the next instead of ending, so that many
// connections or streams that end together do not end as many threads, whose
// stacks the C library frees one at a time under the lock that every new
// thread also needs. Work goes to the thread that came to idle last, so that
// under light traffic a few threads take it all; beyond the kept ones, the
// thread idle longest ends once it has idled for a while, one at a time.
// An idle thread sleeps: it wakes for work, or to end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tolvex {

// Runs fn on a kept thread with a stack of `stack_bytes` (0: the system's
// default; under AddressSanitizer four times as much), one pool per stack
// size for the whole process. An exception thrown by fn is caught and
// dropped. False when no thread could be started (fn is dropped).
bool RunOnKeptThread(size_t stack_bytes, std::function<void()> fn);

// Idle threads a pool keeps however long they idle: enough for the usual
// load, which then never starts a thread.
inline constexpr size_t kKeptIdleThreads = 32;

struct KeptThreads {
  size_t threads = 0;  // alive, working or idle
  size_t idle = 0;
  // Times so far that an idle thread woke and found no work: to end, to
  // time its end anew, or for nothing. A thread kept however long it idles
  // never wakes; one beyond them wakes about twice to end.
  uint64_t idle_wakes = 0;
};
// The pool of that stack size, as it is now.
KeptThreads KeptThreadsOf(size_t stack_bytes);

// Tests: how long a thread beyond the kept ones may idle before it ends,
// and the least time between two such ends (defaults: 30 s and 20 ms).
void SetKeptThreadIdleForTesting(std::chrono::milliseconds idle, std::chrono::milliseconds between_ends);

}  // namespace tolvex
