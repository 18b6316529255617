#include <malloc.h>

#include "server/startup.h"

int main() {
  // Blocks of 1 MiB and more get mappings of their own, given back to the
  // system when freed. glibc would otherwise raise this threshold each time
  // such a block is freed, so that after one large request the next ones
  // grow the heap instead, which keeps their memory.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return tolvex::server::Run();
}
