// A database of the program's schema as long use leaves it: threads of every
// kind (chats, tasks, scheduler and reflection runs, webhooks) with their
// messages, traces and their spans with inputs and outputs (model calls with
// token usage, which the schema's triggers sum per minute), events, memories
// with embeddings, tasks and stored files. For the tests and benchmarks of
// what a start reads; it needs no test framework.
#pragma once

#include <cstdint>
#include <string>

namespace tolvex::test_support {

struct UsedStoreShape {
  int threads = 0;            // a tenth of them tasks', scheduler and reflection runs each
  int messages_per_chat = 0;  // other threads hold two
  int message_bytes = 0;
  int spans = 0;          // four per trace, spread over a year
  int span_io_bytes = 0;  // input_data and output_data, each
  int events = 0;
  int memories = 0;  // a tenth of them reflection memories
  int embedding_floats = 0;
  int tasks = 0;
  int files = 0;
  int file_bytes = 0;
};

// About a year of steady use in about `mb` MiB of rows: a third of it spans,
// a third messages, the rest files, memories and events. On disk the file
// is about half again as large (spans spill their inputs onto pages of
// their own, and the indexes).
UsedStoreShape YearOfUse(int64_t mb);

// Makes `file` with the program's schema and fills it with `shape`'s rows;
// empty on success, else what failed.
std::string BuildUsedStore(const std::string& file, const UsedStoreShape& shape);

}  // namespace tolvex::test_support
