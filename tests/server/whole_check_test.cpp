// The built program on a database that is to be checked whole (the last
// server that had it open lost its log or found the file replaced: the
// mark app.db.check-wanted beside it). The check reads the whole file;
// meanwhile the listener answers: /health 503 saying the file is being
// checked, every other route 503 saying to try again once /health answers
// 200. A SIGTERM during the check ends the check and the process; the mark
// stays, so the next start checks again, and only a check that ran to its
// end removes it.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "migrations/schema.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "server_test_util.h"
#include "support/agent_program.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_support::AgentBinary;

constexpr int kThreads = 2000;
constexpr int kMessagesPerThread = 100;

// A database of the program's schema with 200,000 messages (about 70 MB):
// large enough that its check takes a while, small enough to build in a
// second or two.
void BuildDatabase(const std::string& file) {
  {
    auto made = migrations::InitDBAt(file);
    ASSERT_TRUE(made.ok()) << made.error().message();
    (*made)->Close();
    migrations::SetDB(nullptr);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* thread = nullptr;
  sqlite3_stmt* message = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO threads (id, title) VALUES (?1, ?1)", -1, &thread, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO messages (id, thread_id, role, content, created_at) "
                               "VALUES (?, ?, 'user', ?, ?)",
                               -1, &message, nullptr),
            SQLITE_OK);
  uint64_t seed = 7;
  auto word = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return std::to_string(seed >> 20);
  };
  for (int t = 0; t < kThreads; ++t) {
    const std::string id = "thread-" + word();
    sqlite3_bind_text(thread, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(thread), SQLITE_DONE);
    sqlite3_reset(thread);
    for (int m = 0; m < kMessagesPerThread; ++m) {
      std::string content;
      while (content.size() < 240) content += word() + " ";
      const std::string mid = id + "-" + word();
      const std::string at = "2026-01-01 00:" + std::to_string(m % 60) + ":" + word().substr(0, 2);
      sqlite3_bind_text(message, 1, mid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(message, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(message, 3, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(message, 4, at.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(message), SQLITE_DONE);
      sqlite3_reset(message);
    }
  }
  sqlite3_finalize(thread);
  sqlite3_finalize(message);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

int64_t Messages(const std::string& file) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<http::SimpleResponse> Get(int port, const std::string& path) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.timeout = std::chrono::seconds(60);
  return http::Fetch(Context::Background(), req);
}

// The first answer of a program just started to /health (the port is
// bound before the check begins; a request sent earlier waits for it).
Result<http::SimpleResponse> FirstAnswer(int port) {
  Result<http::SimpleResponse> first = Error::New("not asked");
  test_support::WaitFor(
      [&] {
        first = Get(port, "/health");
        return first.ok();
      },
      std::chrono::seconds(60));
  return first;
}

// Whether a /health reply says that the database file is being checked
// whole (503, status "starting").
bool SaysTheCheckRuns(const http::SimpleResponse& r) {
  json j = json::parse(r.body, nullptr, false);
  return r.status == 503 && j.is_object() && j.value("status", "") == "starting" &&
         j.value("error", "").find("the database file is being checked whole") != std::string::npos;
}

class WholeFileCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    built_ = new TempDir("tolvex-whole-check");
    BuildDatabase(built_->File("app.db"));
    messages_ = Messages(built_->File("app.db"));
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }
  void SetUp() override {
    if (!fs::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
    ASSERT_EQ(messages_, int64_t{kThreads} * kMessagesPerThread);
    fs::create_directories(dir_.path() + "/data");
    fs::copy_file(built_->File("app.db"), file_);
    WriteScriptedModelConfig(dir_);
  }
  // The mark a server leaves when it lost its log or found its file replaced.
  void Mark() { dir_.Write("data/app.db.check-wanted", "checked whole at the next start\n"); }

  static TempDir* built_;
  static int64_t messages_;
  TempDir dir_;
  const std::string file_ = dir_.path() + "/data/app.db";
  const std::string mark_ = file_ + ".check-wanted";
};
TempDir* WholeFileCheck::built_ = nullptr;
int64_t WholeFileCheck::messages_ = 0;

// While the check runs the port answers: /health 503 with status
// "starting" and what start-up does, another route 503 with when to come
// back. Once the check passed, /health answers 200 and the mark is gone.
// (On a busy machine the check of the fixture can end before the first
// answer: such a round must still end served and unmarked, and is run
// again.)
TEST_F(WholeFileCheck, HealthSaysTheCheckRunsAndOtherRoutesSayWhenToComeBack) {
  bool seen = false;
  for (int round = 0; round < 8 && !seen; ++round) {
    Mark();
    test_support::AgentProgram p(dir_.path(), test_support::FreeLoopbackPort());
    ASSERT_TRUE(p.ok()) << p.error();
    auto first = FirstAnswer(p.port());
    ASSERT_TRUE(first.ok()) << first.error().message() << "\n" << p.Log();
    seen = SaysTheCheckRuns(*first);
    if (seen) {
      json health = json::parse(first->body);
      EXPECT_TRUE(health.contains("uptime") && health.contains("version")) << first->body;
      EXPECT_EQ(first->body.find(file_), std::string::npos) << "the file's path is for the log only: " << first->body;
      auto other = Get(p.port(), "/threads");
      ASSERT_TRUE(other.ok()) << other.error().message();
      if (other->status == 200) {
        // Served only once the check ended between the two requests.
        EXPECT_TRUE(p.LogHas(file_ + " checked whole in")) << p.Log();
      } else {
        EXPECT_EQ(other->status, 503) << other->body;
        EXPECT_NE(other->body.find("try again once /health answers 200"), std::string::npos) << other->body;
      }
    } else {
      EXPECT_NE(json::parse(first->body, nullptr, false).value("status", ""), "") << first->body;
    }

    Result<http::SimpleResponse> later = Error::New("not asked");
    EXPECT_TRUE(test_support::WaitFor(
        [&] {
          later = Get(p.port(), "/health");
          return later.ok() && later->status == 200;
        },
        std::chrono::seconds(120)))
        << p.Log();
    EXPECT_FALSE(fs::exists(mark_));
    auto threads = Get(p.port(), "/threads");
    ASSERT_TRUE(threads.ok());
    EXPECT_EQ(threads->status, 200) << threads->body;
    EXPECT_EQ(p.StopWith(SIGTERM), 128 + SIGTERM);
    const std::string log = p.Log();
    EXPECT_NE(log.find("🔍 Database: checking " + file_ + " whole"), std::string::npos) << log;
    EXPECT_NE(log.find(file_ + " checked whole in"), std::string::npos) << log;
  }
  EXPECT_TRUE(seen) << "no /health answer came during the check in 8 starts";
  EXPECT_EQ(Messages(file_), messages_);
}

// SIGTERM once /health says the check runs: the check and the process end
// (by the signal, after the stop's lines), nothing is served, the mark
// stays, and the log says the check was stopped and runs again. The next
// start checks the whole file again and serves it, unchanged. (A round in
// which the check passed before the signal arrived is run again.)
TEST_F(WholeFileCheck, AStopDuringTheCheckEndsItAndTheNextStartChecksAgain) {
  bool stopped = false;
  int status = -1;
  std::string log;
  for (int round = 0; round < 5 && !stopped; ++round) {
    Mark();
    test_support::AgentProgram p(dir_.path(), test_support::FreeLoopbackPort());
    ASSERT_TRUE(p.ok()) << p.error();
    auto health = FirstAnswer(p.port());
    ASSERT_TRUE(health.ok()) << health.error().message() << "\n" << p.Log();
    const bool during = SaysTheCheckRuns(*health);
    status = p.StopWith(SIGTERM);
    log = p.Log();
    if (!during) continue;
    stopped = log.find("was stopped") != std::string::npos;
    if (!stopped) {
      // The check passed just before the signal: that is the end of a
      // check, and the mark goes with it.
      EXPECT_NE(log.find(file_ + " checked whole in"), std::string::npos) << log;
      EXPECT_FALSE(fs::exists(mark_)) << log;
    }
  }
  ASSERT_TRUE(stopped) << "no SIGTERM reached the program during the check:\n" << log;
  EXPECT_EQ(status, 128 + SIGTERM) << log;
  EXPECT_TRUE(fs::exists(mark_)) << "a check cut short counted as passed\n" << log;
  EXPECT_NE(log.find("🔍 Database: the check of " + file_ + " was stopped"), std::string::npos) << log;
  EXPECT_NE(log.find("it runs again at the next start"), std::string::npos) << log;
  EXPECT_EQ(log.find("checked whole in"), std::string::npos) << log;
  EXPECT_EQ(log.find("is damaged"), std::string::npos) << log;
  EXPECT_EQ(log.find("HTTP server ready"), std::string::npos) << log;
  EXPECT_NE(log.find("🛑 Stopping..."), std::string::npos) << log;
  EXPECT_NE(log.find("✅ Stopped in"), std::string::npos) << log;

  test_support::AgentProgram next(dir_.path(), test_support::FreeLoopbackPort());
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        auto h = Get(next.port(), "/health");
        return h.ok() && h->status == 200;
      },
      std::chrono::seconds(120)))
      << next.Log();
  EXPECT_EQ(next.StopWith(SIGTERM), 128 + SIGTERM);
  const std::string again = next.Log();
  EXPECT_NE(again.find("🔍 Database: checking " + file_ + " whole"), std::string::npos) << again;
  EXPECT_NE(again.find(file_ + " checked whole in"), std::string::npos) << again;
  EXPECT_FALSE(fs::exists(mark_));
  EXPECT_EQ(Messages(file_), messages_);
}

// A file the check refuses (an index page overwritten, as a torn write
// would leave it) ends the start with status 1 and a line that names it,
// and is left byte for byte, for whoever recovers it or compares it with a
// copy: the start used to renew the seal in its header and its close to
// write the log into it.
TEST_F(WholeFileCheck, AFileTheCheckRefusesIsLeftByteForByte) {
  int64_t root = 0, page_size = 0;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT (SELECT rootpage FROM sqlite_schema WHERE type = 'index' AND tbl_name = "
                                 "'messages' LIMIT 1), (SELECT page_size FROM pragma_page_size)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    root = sqlite3_column_int64(st, 0);
    page_size = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  ASSERT_GT(root, 1);
  {
    std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((root - 1) * page_size);
    const std::string ones(static_cast<size_t>(page_size), '\xff');
    f.write(ones.data(), static_cast<std::streamsize>(ones.size()));
    ASSERT_TRUE(f.good());
  }
  Mark();
  const std::string before = Slurp(file_);
  test_support::AgentProgram p(dir_.path(), test_support::FreeLoopbackPort());
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p.StopWith(0), 1) << p.Log();  // its own end: signal 0 sends nothing
  const std::string log = p.Log();
  EXPECT_NE(log.find("Failed to open database:" + file_ + " is damaged"), std::string::npos) << log;
  EXPECT_TRUE(Slurp(file_) == before) << "the refused file was written into\n" << log;
  EXPECT_TRUE(fs::exists(mark_));
}

}  // namespace
}  // namespace tolvex::server
