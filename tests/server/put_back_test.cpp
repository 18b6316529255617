// The built program while an operator puts a backup back under it, as the
// README takes one and as a shell puts it back: the sqlite3 program's
// `VACUUM INTO` or a plain `cp` of app.db, then `mv` of a copy over app.db
// while the server's own checkpoint copies its log, or `cp` over it after
// another program's checkpoint. The server refuses writes from then on
// (503 with the reason), the stop sets its log aside as
// app.db-wal.answered-before-restore-…, and the next start serves the
// backup as it was taken, sound.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "server_test_util.h"
#include "support/agent_program.h"
#include "support/http_call.h"
#include "support/loopback.h"
#include "support/model_server.h"
#include "support/run_program.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The reason every refused write gives once the file was replaced.
constexpr const char* kReplaced = "the database refuses writes: its file was replaced or copied over";

// What SQLite's shared index (app.db-shm) says of the log, read as a
// reader's SQLite reads it, without a lock: the frames the log holds, how
// many of them checkpoints have copied into the file, and how far the
// checkpoint last begun is to copy (past `copied` while it runs).
struct LogIndex {
  uint32_t frames = 0;
  uint32_t copied = 0;
  uint32_t attempted = 0;
};

class SharedIndex {
 public:
  explicit SharedIndex(const std::string& shm) : shm_(shm) {}
  ~SharedIndex() {
    if (fd_ >= 0) ::close(fd_);
  }
  SharedIndex(const SharedIndex&) = delete;
  SharedIndex& operator=(const SharedIndex&) = delete;

  // All zero while there is no such file.
  LogIndex Read() {
    LogIndex index;
    if (fd_ < 0) fd_ = ::open(shm_.c_str(), O_RDONLY | O_CLOEXEC);
    char head[136] = {};
    if (fd_ < 0 || ::pread(fd_, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return index;
    std::memcpy(&index.frames, head + 16, 4);      // the header's mxFrame
    std::memcpy(&index.copied, head + 96, 4);      // nBackfill
    std::memcpy(&index.attempted, head + 128, 4);  // nBackfillAttempted
    return index;
  }

 private:
  std::string shm_;
  int fd_ = -1;
};

// What /health answers (-1: no answer).
int Health(int port) {
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  req.timeout = std::chrono::seconds(30);
  auto h = http::Fetch(Context::Background(), req);
  return h.ok() ? h->status : -1;
}

// One chat, not streamed; status -1 when no answer came.
http::SimpleResponse Chat(int port, const std::string& text) {
  return test_support::TryPort(port, "POST", "/chat", json{{"message", text}, {"stream", false}}.dump(),
                               std::chrono::seconds(30));
}

class PutBack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(Program())) GTEST_SKIP() << Program() << " not built";
    if (const std::string why = NoSqliteShell(); !why.empty()) GTEST_SKIP() << why;
    WriteScriptedModelConfig(dir_);
  }

  // The program under test: the build's own, or the one TOLVEX_AGENT_BINARY
  // names (another build, run through the same tests).
  static std::string Program() {
    const char* other = std::getenv("TOLVEX_AGENT_BINARY");
    return other && *other ? std::string(other) : test_support::AgentBinary();
  }

  // A fresh data folder (the last round's files gone).
  void Fresh() {
    fs::remove_all(data_);
    fs::remove_all(backup_);
    fs::create_directories(data_);
  }

  // Starts the program on the data folder and waits until /health answers
  // 200 (a whole check of the file may come first).
  std::unique_ptr<test_support::AgentProgram> Start() {
    test_support::AgentOptions o;
    o.program = Program();
    UseScriptedModel(o, model_.URL());
    auto p = std::make_unique<test_support::AgentProgram>(dir_.path(), test_support::FreeLoopbackPort(), o);
    EXPECT_TRUE(p->ok()) << p->error();
    if (!p->ok()) return p;
    EXPECT_TRUE(
        test_support::WaitFor([&] { return Health(p->port()) == 200 || Ended(p->pid()); }, std::chrono::seconds(120)) &&
        !Ended(p->pid()))
        << p->Log();
    return p;
  }

  // Whether the process `pid` has ended (it is a zombie, or gone).
  static bool Ended(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
  }

  // The sqlite3 program on `file` with `sql`, in the test's folder; its
  // output, its last line end taken off ("error <status>: …" when it
  // failed). It waits for the server's write lock as a program writing
  // beside another writer must (the server commits a chat's events just
  // after answering it).
  std::string Sqlite3(const std::string& file, const std::string& sql) {
    proc::Options o;
    o.program = "sqlite3";
    o.args = {"-cmd", ".timeout 10000", file, sql};
    o.dir = dir_.path();
    const test_support::ProgramRun run = test_support::RunProgram(o);
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (run.status != 0) return "error " + std::to_string(run.status) + ": " + out;
    return out;
  }

  // The threads the database `file` holds, as the sqlite3 program counts
  // them ("0" when it has no such table yet).
  std::string Threads(const std::string& file) {
    if (Sqlite3(file, "SELECT count(*) FROM sqlite_schema WHERE name = 'threads'") == "0") return "0";
    return Sqlite3(file, "SELECT count(*) FROM threads");
  }

  // A shell command in the test's folder, as an operator types it.
  int Shell(const std::string& command) { return std::system(("cd '" + dir_.path() + "' && " + command).c_str()); }

  // Waits until the log has taken no frame for a second (at most 30 s):
  // the server commits nothing while it is idle.
  static bool Idle(const std::string& shm) {
    SharedIndex index(shm);
    LogIndex last = index.Read();
    auto since = std::chrono::steady_clock::now();
    return test_support::WaitFor(
        [&] {
          const LogIndex now = index.Read();
          if (now.frames != last.frames) {
            last = now;
            since = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - since >= std::chrono::seconds(1);
        },
        std::chrono::seconds(30));
  }

  // The files in the data folder whose names begin with `prefix`.
  std::vector<std::string> Named(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data_)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // The next start serves the folder (its /health answers 200, once the
  // file was checked whole, and a read route 200), then stops; the file
  // holds `threads` threads and passes SQLite's integrity check.
  void NextStartServesTheBackup(const std::string& threads) {
    auto next = Start();
    ASSERT_TRUE(next->ok());
    EXPECT_EQ(Health(next->port()), 200) << next->Log();
    auto listed = test_support::CallPort(next->port(), "GET", "/threads");
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(next->StopWith(SIGTERM), 128 + SIGTERM);
    const std::string log = next->Log();
    EXPECT_EQ(log.find("❌"), std::string::npos) << log;
    EXPECT_EQ(log.find(" keeps " + file_ + "-wal"), std::string::npos) << log;
    EXPECT_EQ(Threads(file_), threads) << "the store served is not the backup put back\n" << log;
    EXPECT_EQ(Sqlite3(file_, "PRAGMA integrity_check"), "ok") << log;
  }

  test_support::ModelServer model_{[](const test_support::ModelRequest&) {
    return test_support::Reply::Say(std::vector<std::string>{"Hello ", "there!"}).Usage(12, 3);
  }};
  TempDir dir_{"tolvex-put-back"};
  const std::string data_ = dir_.path() + "/data";
  const std::string file_ = data_ + "/app.db";
  const std::string backup_ = dir_.path() + "/backup.db";
};

// Two clients that chat without pause, one chat after the other, until
// Finish (or the end of the scope): the chats answered 200, those refused
// 503, and the first 503 that did not give the reason of a replaced file.
class Clients {
 public:
  explicit Clients(int port) {
    for (int c = 0; c < 2; ++c) {
      threads_.emplace_back([this, port, c] {
        for (int i = 0; !stop_; ++i) {
          auto r = Chat(port, "chat " + std::to_string(c) + "-" + std::to_string(i));
          if (r.status == 200) ++answered;
          if (r.status != 503) continue;
          ++refused;
          std::lock_guard lk(mu_);
          if (r.body.find(kReplaced) == std::string::npos && unexplained.empty()) unexplained = r.body;
        }
      });
    }
  }
  ~Clients() { Finish(); }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  void Finish() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::atomic<int> answered{0}, refused{0};
  std::string unexplained;  // read once finished

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Two clients chat without pause until the log has been copied into the
// file by the server's own checkpoint (the shared index saw the log hold
// over 4,000 frames and then start over); the sqlite3 program takes a
// backup with VACUUM INTO; the chats go on, and a copy of the backup is
// moved over app.db (`cp backup.db app.db.tmp && mv app.db.tmp app.db`)
// while the server's checkpoint copies a log of over 2,000 frames; then
// SIGTERM and a start on the folder. The stop used to keep the log, saying
// "part of it was copied into app.db after the file was found replaced"
// (its own checkpoint's copy into the file it had open), and the next start
// replayed it over the backup, serving threads the backup never held, or
// refused the sound backup as damaged. Now the stop sets the log aside and
// the next start serves the backup. Three rounds, each on a fresh folder.
TEST_F(PutBack, ABackupMovedOverTheFileDuringTheServersCheckpointIsServedAsTheBackup) {
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Fresh();
    auto server = Start();
    ASSERT_TRUE(server->ok());
    const int port = server->port();
    SharedIndex index(file_ + "-shm");
    Clients clients(port);
    std::atomic<int>& answered = clients.answered;
    std::atomic<int>& refused = clients.refused;

    // The server's own checkpoints run beside the writer: the log grew past
    // 4,000 frames and started over.
    uint32_t most = 0;
    const bool started_over = test_support::WaitFor(
        [&] {
          const LogIndex now = index.Read();
          most = std::max(most, now.frames);
          return most > 4000 && now.frames < most / 2;
        },
        std::chrono::seconds(90));
    ASSERT_TRUE(started_over) << "the log held at most " << most << " frames after " << answered << " chats\n"
                              << server->Log();

    // The README's backup, beside the running server, and its threads.
    ASSERT_EQ(Sqlite3(file_, "VACUUM INTO '" + backup_ + "'"), "");
    const std::string threads = Threads("file:" + backup_ + "?immutable=1");
    ASSERT_GT(std::atoll(threads.c_str()), 0) << threads;
    ASSERT_EQ(Shell("cp backup.db data/app.db.tmp"), 0);

    // The chats go on; the copy goes over app.db (a rename, as `mv` makes
    // it, here at once) the moment a checkpoint of a large log is seen
    // under way (or, failing that within a minute, while the log is large).
    const int at_backup = answered;
    bool during = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !during && std::chrono::steady_clock::now() < until;) {
      const LogIndex now = index.Read();
      during = answered > at_backup + 20 && now.frames > 2000 && now.attempted > now.copied;
      if (!during) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (!during) {
      ASSERT_TRUE(test_support::WaitFor([&] { return index.Read().frames > 2000; }, std::chrono::seconds(60)));
    }
    ASSERT_EQ(::rename((data_ + "/app.db.tmp").c_str(), file_.c_str()), 0);
    const LogIndex at_mv = index.Read();
    std::cerr << "round " << round << ": the copy moved over app.db with " << at_mv.frames << " frames in the log, "
              << at_mv.copied << " copied, " << at_mv.attempted << " in the checkpoint last begun"
              << (during ? "" : " (no checkpoint seen under way)") << "\n";

    // Writes are refused, with the reason; a few chats more meet it.
    const bool said = server->LogHas("❌ Database: sql: the database file " + file_, std::chrono::seconds(30));
    const int at_refusal = refused;
    test_support::WaitFor([&] { return refused > at_refusal + 5; }, std::chrono::seconds(10));
    clients.Finish();
    EXPECT_TRUE(said) << server->Log();
    EXPECT_GT(refused, 0) << server->Log();
    EXPECT_EQ(clients.unexplained, "");
    EXPECT_EQ(server->StopWith(SIGTERM), 128 + SIGTERM);
    const std::string log = server->Log();
    EXPECT_EQ(log.find("the stop keeps"), std::string::npos) << log;
    EXPECT_EQ(Named("app.db-wal.answered-before-restore-").size(), 1u) << log;

    NextStartServesTheBackup(threads);
  }
}

// Five chats; a plain copy of app.db (`cp`, the server running: the file
// without the log); another program's PASSIVE checkpoint copies the log
// whole into app.db (`sqlite3 app.db "PRAGMA wal_checkpoint(PASSIVE)"`:
// 0|N|N), with nothing of its own or after a row of its own; the copy put
// back with `cp`; three chats. Those chats used to be answered 200 with no
// line, and app.db was malformed after the stop. Now the first chat after
// the put-back is refused with the reason, and so are the others; the stop
// sets the log aside, and the next start serves the plain copy, sound. On
// a new folder (the file holds no more than its first page then) and on
// one an earlier run left (five chats in the file); with the server idle
// from the copy to the put-back (the copy holds the seal the server's file
// still holds), and with a chat answered in between.
TEST_F(PutBack, ABackupCopiedBackAfterAnotherProgramsWholeCheckpointIsNoticed) {
  const char* const own_row = "CREATE TABLE IF NOT EXISTS zz_other(a); INSERT INTO zz_other VALUES (1)";
  for (const bool earlier_run : {false, true}) {
    for (const bool row_of_its_own : {false, true}) {
      for (const bool chat_between : {false, true}) {
        SCOPED_TRACE(std::string(earlier_run ? "an earlier run's folder" : "a new folder") +
                     (row_of_its_own ? ", a row of its own, then a checkpoint" : ", a checkpoint alone") +
                     (chat_between ? ", a chat between the copy and the put-back" : ", the server idle meanwhile"));
        Fresh();
        if (earlier_run) {
          auto earlier = Start();
          ASSERT_TRUE(earlier->ok());
          for (int i = 0; i < 5; ++i) {
            auto r = Chat(earlier->port(), "an earlier run " + std::to_string(i));
            ASSERT_EQ(r.status, 200) << r.body;
          }
          ASSERT_EQ(earlier->StopWith(SIGTERM), 128 + SIGTERM);
        }
        auto server = Start();
        ASSERT_TRUE(server->ok());
        for (int i = 0; i < 5; ++i) {
          auto r = Chat(server->port(), "before the copy " + std::to_string(i));
          ASSERT_EQ(r.status, 200) << r.body;
        }
        // The chats' own rows nobody waits for (events, spans) are
        // committed in batches just after them: the copy is taken once the
        // server is idle.
        ASSERT_TRUE(Idle(file_ + "-shm"));
        ASSERT_EQ(Shell("cp data/app.db backup.db"), 0);
        const std::string threads = Threads("file:" + backup_ + "?immutable=1");
        ASSERT_EQ(threads, earlier_run ? "5" : "0");
        if (chat_between) {
          auto r = Chat(server->port(), "after the copy");
          ASSERT_EQ(r.status, 200) << r.body;
        }
        if (row_of_its_own) {
          ASSERT_EQ(Sqlite3(file_, own_row), "");
        }
        const std::string checkpoint = Sqlite3(file_, "PRAGMA wal_checkpoint(PASSIVE)");
        const size_t bar = checkpoint.find('|', 2);
        ASSERT_EQ(checkpoint.rfind("0|", 0), 0u) << checkpoint;
        ASSERT_NE(bar, std::string::npos) << checkpoint;
        EXPECT_EQ(checkpoint.substr(2, bar - 2), checkpoint.substr(bar + 1)) << "not copied whole: " << checkpoint;
        ASSERT_EQ(Shell("cp backup.db data/app.db"), 0);

        std::vector<http::SimpleResponse> after;
        for (int i = 0; i < 3; ++i) after.push_back(Chat(server->port(), "after the put-back " + std::to_string(i)));
        EXPECT_EQ(after[0].status, 503) << after[0].body << "\n" << server->Log();
        for (const auto& r : after) {
          EXPECT_NE(r.status, 200) << "answered after the put-back: " << r.body;
          if (r.status == 503) {
            EXPECT_NE(r.body.find(kReplaced), std::string::npos) << r.body;
          }
        }
        EXPECT_EQ(server->StopWith(SIGTERM), 128 + SIGTERM);
        const std::string log = server->Log();
        EXPECT_NE(log.find("❌ Database: sql: the database file " + file_), std::string::npos) << log;
        EXPECT_EQ(Named("app.db-wal.answered-before-restore-").size(), 1u) << log;

        NextStartServesTheBackup(threads);
      }
    }
  }
}

}  // namespace
}  // namespace tolvex::server
