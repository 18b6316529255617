// Hooks of the database layer for tests.
#pragma once

#include <chrono>
#include <cstddef>

namespace tolvex::db {

// How long a read connection above the pool's floor of four may idle before
// it is closed (10 s unless a test changes it).
void SetReaderIdleForTesting(std::chrono::milliseconds idle);
// Read connections open now (idle in a pool or in use), over every database
// of the process.
int ReadConnectionsForTesting();
// The most read connections a database opens at once (0: the default,
// twice the CPUs, at least 8).
void SetReaderLimitForTesting(size_t limit);

}  // namespace tolvex::db
