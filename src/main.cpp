#include <malloc.h>
#include <sched.h>

#include <cstdlib>

#include "server/startup.h"

int main() {
  // Blocks of 1 MiB and more get mappings of their own, given back to the
  // system when freed. glibc would otherwise raise this threshold each time
  // such a block is freed, so that after one large request the next ones
  // grow the heap instead, which keeps their memory.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Two arenas per CPU the server may run on: no more threads than CPUs
  // run at once, and a thread that finds its arena taken moves to another.
  // glibc's default, eight per CPU of the machine, gives the connection
  // threads arenas of their own, each keeping the free space of its busiest
  // moment. MALLOC_ARENA_MAX in the environment still decides when set.
  cpu_set_t cpus;
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr && sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    mallopt(M_ARENA_MAX, 2 * CPU_COUNT(&cpus));
  }
  return tolvex::server::Run();
}
