// What a start reads of its database: the schema, and nothing that grows
// with the stored threads, spans, messages, memories or files. The built
// program reads the file through read calls only (its memory map off), so
// the bytes it has read by its first 200, from /proc/<pid>/io, count every
// page it took from the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/http_client.h"
#include "server_test_util.h"
#include "support/agent_program.h"
#include "support/loopback.h"
#include "support/used_store.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

namespace fs = std::filesystem;

bool Healthy(int port) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  req.timeout = std::chrono::seconds(5);
  auto r = http::Fetch(Context::Background(), req);
  return r.ok() && r->status == 200;
}

// Starts the program on `dir` with its memory map off and returns what it
// has read by its first 200; it is stopped in order afterwards.
int64_t ReadByFirstAnswer(const std::string& dir) {
  test_support::AgentProgram p(dir, test_support::FreeLoopbackPort(), {.env = {{"DB_MMAP_MB", "0"}}});
  EXPECT_TRUE(p.ok()) << p.error();
  if (!p.ok()) return -1;
  const bool up = test_support::WaitFor([&] { return Healthy(p.port()); }, std::chrono::seconds(120));
  const int64_t read = up ? p.IoCounter("rchar") : -1;
  EXPECT_TRUE(up) << p.Log();
  EXPECT_EQ(p.StopWith(SIGTERM), 128 + SIGTERM) << p.Log();
  return read;
}

TEST(StartUpReads, AStartReadsNoTableWhole) {
  if (!fs::exists(test_support::AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir root("tolvex-startup-reads");
  const std::string empty = root.path() + "/empty", used = root.path() + "/used";
  fs::create_directories(empty + "/data");
  fs::create_directories(used + "/data");
  // Many threads of every kind and many spans with their inputs: a start
  // that read the threads once (as each back-fill of threads.type would
  // without its index) or the spans (as the rebuild of their per-minute
  // rollup would) reads several times the bound below.
  test_support::UsedStoreShape shape;
  shape.threads = 30000;
  shape.messages_per_chat = 2;
  shape.message_bytes = 200;
  shape.spans = 12000;
  shape.span_io_bytes = 1024;
  shape.events = 3000;
  shape.memories = 1000;
  shape.embedding_floats = 256;
  shape.tasks = 300;
  shape.files = 4;
  shape.file_bytes = 256 << 10;
  const std::string file = used + "/data/app.db";
  ASSERT_EQ(test_support::BuildUsedStore(file, shape), "");
  const auto size = static_cast<int64_t>(fs::file_size(file));
  // Once, so that both counted starts are starts on a file the program has
  // opened before (an empty folder's first start makes the schema).
  ASSERT_GE(ReadByFirstAnswer(empty), 0);
  ASSERT_GE(ReadByFirstAnswer(used), 0);

  const int64_t on_empty = ReadByFirstAnswer(empty);
  const int64_t on_used = ReadByFirstAnswer(used);
  ASSERT_GE(on_empty, 0);
  ASSERT_GE(on_used, 0);
  RecordProperty("file_bytes", std::to_string(size));
  RecordProperty("read_on_empty", std::to_string(on_empty));
  RecordProperty("read_on_used", std::to_string(on_used));
  EXPECT_LE(on_used - on_empty, size / 100)
      << "a start on a file of " << size << " bytes read " << on_used << " bytes, one on an empty folder " << on_empty;
}

}  // namespace
}  // namespace tolvex::server
