// Hooks of the database layer for tests.
#pragma once

#include <chrono>
#include <cstddef>

namespace tolvex::db {

class Database;

// Runs the database's own checkpoint now, on its writer's connection
// between two of its commits, as it does once its log has grown: it asks
// the judgement of its files first, like every write into the file.
void CheckpointForTesting(Database& db);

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
