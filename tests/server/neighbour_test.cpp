// The built program beside another program on its database: a second
// SQLite connection (this test process, through SQLite's own locks) that
// copies the server's write-ahead log into app.db while /health is asked
// throughout and chats are written, one whose whole checkpoint comes
// before the server's next chat, one whose checkpoint a reader leaves one
// frame short before the stop, and acts around SQLite: a log rewritten in
// place before the server is killed or stopped, and a backup copied over
// app.db before another program's checkpoint or the stop.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "server_test_util.h"
#include "support/agent_program.h"
#include "support/http_call.h"
#include "support/loopback.h"
#include "support/model_server.h"
#include "support/neighbour_db.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Neighbour : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteScriptedModelConfig(dir_);
    fs::create_directories(dir_.path() + "/data");
  }

  std::unique_ptr<test_support::AgentProgram> Start() {
    test_support::AgentOptions o;
    UseScriptedModel(o, model_.URL());
    auto p = std::make_unique<test_support::AgentProgram>(dir_.path(), test_support::FreeLoopbackPort(), o);
    EXPECT_TRUE(p->ok()) << p->error();
    EXPECT_TRUE(test_support::WaitFor(
        [&] {
          auto h = http::Fetch(Context::Background(), Health(p->port()));
          return h.ok() && h->status == 200;
        },
        std::chrono::seconds(120)))
        << p->Log();
    return p;
  }

  static http::ClientRequest Health(int port) {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    req.timeout = std::chrono::seconds(30);
    return req;
  }

  // A chat answered with 200: its thread, or "" (the failure is recorded).
  std::string Chat(int port, const std::string& text) { return ChatAnswered(port, text); }

  // The threads of `ids` that the data folder holds, read as a plain
  // SQLite program would once the server stopped.
  size_t Stored(const std::vector<std::string>& ids) { return ThreadsStored(file_, ids); }

  // The salts in the log's header (they change when the log starts over).
  std::string LogSalts() {
    std::ifstream in(file_ + "-wal", std::ios::binary);
    std::string head(24, '\0');
    in.read(head.data(), 24);
    return head.substr(16, 8);
  }

  int HealthStatus(int port) {
    auto h = http::Fetch(Context::Background(), Health(port));
    return h.ok() ? h->status : -1;
  }

  std::vector<std::string> Named(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path() + "/data")) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
    }
    return out;
  }

  test_support::ModelServer model_{[](const test_support::ModelRequest&) {
    return test_support::Reply::Say(std::vector<std::string>{"Hello ", "there!"}).Usage(12, 3);
  }};
  TempDir dir_;
  const std::string file_ = dir_.path() + "/data/app.db";
};

// Another program's checkpoint (PASSIVE, TRUNCATE, or a VACUUM and the
// checkpoint after it) held right after it wrote app.db's first page, as
// the log holds it, without the server's seal: /health is asked
// throughout and chats go on. The server used to take that page for a
// copy over the file: it answered 503 from then on and set its own log
// aside at the stop, answered chats in it. Now nothing is refused, one
// line says the other program's checkpoint was seen, the stop sets
// nothing aside, and every chat answered is there after a restart. The
// server sees such a checkpoint more than once (as it begins copying and
// as it ends), each time for the same cause: the line is said at the
// first, and the others are only counted, said again with their number no
// sooner than a minute later (in a run that lasts that long), and at the
// stop.
TEST_F(Neighbour, AnotherProgramsCheckpointIsNeverTakenForACopy) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    bool holds_writers;  // chats wait for it to end
  };
  const Case cases[] = {
      {"PASSIVE", {"PRAGMA wal_checkpoint(PASSIVE)"}, false},
      {"TRUNCATE", {"PRAGMA wal_checkpoint(TRUNCATE)"}, true},
      {"VACUUM", {"VACUUM", "PRAGMA wal_checkpoint(PASSIVE)"}, false},
  };
  std::vector<std::string> answered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto began = std::chrono::steady_clock::now();
    auto server = Start();
    ASSERT_TRUE(server->ok());
    const int port = server->port();
    // Chats until the log holds a copy of the first page (the file grew).
    for (int i = 0; i < 200 && !test_support::LogHoldsFirstPage(file_ + "-wal"); ++i) {
      answered.push_back(Chat(port, std::string(c.name) + " before " + std::to_string(i)));
    }
    ASSERT_TRUE(test_support::LogHoldsFirstPage(file_ + "-wal"));

    std::atomic<bool> asking{true};
    std::atomic<int> asked{0}, refused{0};
    std::string refusal;
    std::thread health([&] {
      while (asking) {
        auto h = http::Fetch(Context::Background(), Health(port));
        ++asked;
        if (!h.ok() || h->status != 200) {
          if (refused++ == 0) refusal = h.ok() ? h->body : h.error().message();
        }
      }
    });
    test_support::NeighbourDb other(file_);
    ASSERT_TRUE(other.ok());
    other.StartHeld(c.statements);
    ASSERT_TRUE(other.WaitHeld());
    // While it is held: the server is asked and writes.
    const int asked_before = asked;
    ASSERT_TRUE(test_support::WaitFor([&] { return asked >= asked_before + 5; }, std::chrono::seconds(30)));
    std::vector<std::string> during;
    std::thread chats([&] {
      for (int i = 0; i < 3; ++i) during.push_back(Chat(port, std::string(c.name) + " during " + std::to_string(i)));
    });
    if (!c.holds_writers) chats.join();
    const std::vector<std::string> said = other.Finish();
    if (chats.joinable()) chats.join();
    for (const auto& s : said) EXPECT_NE(s.rfind("error", 0), 0u) << s;
    answered.insert(answered.end(), during.begin(), during.end());
    answered.push_back(Chat(port, std::string(c.name) + " after"));
    const int asked_after = asked;
    ASSERT_TRUE(test_support::WaitFor([&] { return asked >= asked_after + 5; }, std::chrono::seconds(30)));
    asking = false;
    health.join();
    EXPECT_EQ(refused, 0) << refusal << "\n" << server->Log();
    EXPECT_EQ(server->StopWith(SIGTERM), 128 + SIGTERM);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
    const std::string log = server->Log();
    EXPECT_EQ(log.find("❌"), std::string::npos) << log;
    const std::string cause = "another program copied the write-ahead log into " + file_ + " through SQLite's locks";
    size_t seen = 0;
    for (size_t at = log.find(cause); at != std::string::npos; at = log.find(cause, at + 1)) ++seen;
    // Said once, then counted: said again with their number once a minute,
    // and at the stop for those counted since.
    EXPECT_GE(seen, 1u) << log;
    EXPECT_LE(seen, 2 + static_cast<size_t>(minutes.count())) << log;
    if (seen > 1) {
      const size_t last = log.rfind(cause);
      EXPECT_TRUE(RE2::PartialMatch(log.substr(last, log.find('\n', last) - last), R"(\(\d+ times? in )")) << log;
    }
    EXPECT_NE(
        log.find(cause + "; the file holds what the server wrote (later ones are counted and said once a minute)"),
        std::string::npos)
        << log;
    EXPECT_TRUE(Named("app.db-wal.").empty()) << log;
    EXPECT_TRUE(Named("app.db.").empty()) << "a mark was left\n" << log;
  }
  // Every chat answered is there after the stops, and the file is sound.
  EXPECT_EQ(std::count(answered.begin(), answered.end(), ""), 0);
  EXPECT_EQ(Stored(answered), answered.size());
  test_support::NeighbourDb db(file_);
  EXPECT_EQ(db.Run("PRAGMA integrity_check"), "ok");
}

// The log rewritten in place (an older copy of it copied over it) and the
// server killed: the server notices it at the next /health (writes are
// refused), and the next start sets that log aside rather than replay it
// over the file, and says how many of the chats' commits answered since
// the last checkpoint are not in the file. The start used to replay the
// older log over the newer file and serve it without them, with no word.
TEST_F(Neighbour, ALogRewrittenInPlaceIsSaidToHaveLostItsCommits) {
  std::vector<std::string> kept;
  {
    auto server = Start();
    for (int i = 0; i < 3; ++i) kept.push_back(Chat(server->port(), "kept " + std::to_string(i)));
    ASSERT_TRUE(fs::copy_file(file_ + "-wal", dir_.path() + "/older-wal"));
    ASSERT_EQ(server->StopWith(SIGTERM), 128 + SIGTERM);  // its log goes into the file
  }
  {
    auto server = Start();
    for (int i = 0; i < 3; ++i) EXPECT_NE(Chat(server->port(), "lost " + std::to_string(i)), "");
    // `cp` writes into the file at the log's name: the same file, rewritten.
    ASSERT_EQ(std::system(("cp '" + dir_.path() + "/older-wal' '" + file_ + "-wal'").c_str()), 0);
    auto h = http::Fetch(Context::Background(), Health(server->port()));
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->status, 503) << h->body;
    EXPECT_NE(h->body.find("write-ahead log"), std::string::npos) << h->body;
    EXPECT_EQ(server->StopWith(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(fs::exists(file_ + ".log-rewritten")) << server->Log();
  }
  auto server = Start();
  const std::string log = server->Log();
  int lost = 0;
  EXPECT_TRUE(RE2::PartialMatch(
      log, "the (\\d+) commit\\(s\\) the server answered since its last checkpoint are not in " + RE2::QuoteMeta(file_),
      &lost))
      << log;
  EXPECT_GE(lost, 3) << log;
  EXPECT_EQ(Named("app.db-wal.foreign-").size(), 1u) << log;
  EXPECT_FALSE(fs::exists(file_ + ".log-rewritten"));
  EXPECT_EQ(server->StopWith(SIGTERM), 128 + SIGTERM);
  EXPECT_EQ(Stored(kept), kept.size());
  test_support::NeighbourDb db(file_);
  EXPECT_EQ(db.Run("PRAGMA integrity_check"), "ok");
}

// Another program's whole checkpoint of an idle server's log (an insert
// of its own, then PASSIVE), and then the server's next chat, at once or
// after a moment: that chat starts the log over. The look the chat made
// then found the file's first page in no frame of the new log and took the
// file for a copy: every write was refused until a restart. Now every chat
// is answered, nothing is set aside, and all are there after the stop.
TEST_F(Neighbour, AWholeCheckpointOfAnotherProgramBeforeTheNextChatIsNoCopy) {
  std::vector<std::string> answered;
  auto server = Start();
  ASSERT_TRUE(server->ok());
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 10; ++i) answered.push_back(Chat(server->port(), "before " + std::to_string(round)));
    {
      test_support::NeighbourDb other(file_);
      ASSERT_TRUE(other.ok());
      EXPECT_EQ(other.Run("CREATE TABLE IF NOT EXISTS zz_other (a)"), "");
      EXPECT_EQ(other.Run("INSERT INTO zz_other VALUES (1)"), "");
      const std::string said = other.Run("PRAGMA wal_checkpoint(PASSIVE)");
      EXPECT_EQ(said, "0");  // not busy: copied whole
    }
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::seconds(1));
    answered.push_back(Chat(server->port(), "after " + std::to_string(round)));
    EXPECT_EQ(HealthStatus(server->port()), 200);
  }
  EXPECT_EQ(server->StopWith(SIGTERM), 128 + SIGTERM);
  const std::string log = server->Log();
  EXPECT_EQ(log.find("❌"), std::string::npos) << log;
  EXPECT_TRUE(Named("app.db-wal.").empty()) << log;
  EXPECT_TRUE(Named("app.db.").empty()) << log;
  EXPECT_EQ(std::count(answered.begin(), answered.end(), ""), 0);
  EXPECT_EQ(Stored(answered), answered.size());
  test_support::NeighbourDb db(file_);
  EXPECT_EQ(db.Run("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db.Run("SELECT count(*) FROM zz_other"), "5");
}

// Another program's TRUNCATE checkpoint that a reader leaves one frame
// short (it comes back busy), then the stop. The server refused every
// write and set its own log aside at the stop, and the next start found
// the file damaged: the file needed the log's last frame. Now nothing is
// refused, the log stays with its file, and the store opens with every
// chat.
TEST_F(Neighbour, ACheckpointLeftShortByAReaderKeepsTheLogTheFileNeeds) {
  std::vector<std::string> answered;
  {
    auto server = Start();
    ASSERT_TRUE(server->ok());
    for (int i = 0; i < 20; ++i) answered.push_back(Chat(server->port(), "before " + std::to_string(i)));
    test_support::NeighbourDb reader(file_);
    test_support::NeighbourDb other(file_);
    ASSERT_TRUE(reader.ok() && other.ok());
    (void)other.Run("PRAGMA busy_timeout=200");  // the checkpoint comes back busy soon
    EXPECT_EQ(other.Run("CREATE TABLE IF NOT EXISTS zz_other (a)"), "");
    EXPECT_EQ(reader.Run("BEGIN"), "");
    EXPECT_NE(reader.Run("SELECT count(*) FROM zz_other"), "");
    EXPECT_EQ(other.Run("INSERT INTO zz_other VALUES (1)"), "");
    const std::string said = other.Run("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(said, "1");  // busy: the reader holds the last frame back
    EXPECT_EQ(HealthStatus(server->port()), 200);
    answered.push_back(Chat(server->port(), "after"));
    EXPECT_EQ(reader.Run("COMMIT"), "");
    EXPECT_EQ(server->StopWith(SIGTERM), 128 + SIGTERM);
    const std::string log = server->Log();
    EXPECT_EQ(log.find("❌"), std::string::npos) << log;
    EXPECT_TRUE(Named("app.db-wal.").empty()) << log;
    EXPECT_TRUE(Named("app.db.").empty()) << log;
  }
  auto server = Start();
  ASSERT_TRUE(server->ok());
  answered.push_back(Chat(server->port(), "restarted"));
  EXPECT_EQ(server->StopWith(SIGTERM), 128 + SIGTERM);
  EXPECT_EQ(std::count(answered.begin(), answered.end(), ""), 0);
  EXPECT_EQ(Stored(answered), answered.size());
  test_support::NeighbourDb db(file_);
  EXPECT_EQ(db.Run("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db.Run("SELECT count(*) FROM zz_other"), "1");
}

// A backup copied over app.db with `cp` after the server's own checkpoint
// had copied its log into the file and started it over, and then another
// program's checkpoint before the server looks: that checkpoint writes the
// first page as the log holds it, and the pages the server had compared
// were the ones it had just written, so the file was taken for the
// server's own and the mix of the two served. Now the next /health says
// the file was replaced, and the next start checks it whole.
TEST_F(Neighbour, ABackupPutBackIsNoticedAfterAnotherProgramsCheckpoint) {
  const char* const acts[][2] = {
      {"PASSIVE", "PRAGMA wal_checkpoint(PASSIVE)"},
      {"TRUNCATE", "PRAGMA wal_checkpoint(TRUNCATE)"},
      {"RESTART", "PRAGMA wal_checkpoint(RESTART)"},
      {"INSERT and PASSIVE",
       "CREATE TABLE IF NOT EXISTS zz_other (a); INSERT INTO zz_other VALUES (1); "
       "PRAGMA wal_checkpoint(PASSIVE)"},
  };
  const std::string backup = dir_.path() + "/backup.db";
  for (const auto& act : acts) {
    SCOPED_TRACE(act[0]);
    for (const auto& e : fs::directory_iterator(dir_.path() + "/data")) fs::remove(e.path());
    auto server = Start();
    ASSERT_TRUE(server->ok());
    for (int i = 0; i < 5; ++i) EXPECT_NE(Chat(server->port(), "in the backup"), "");
    ASSERT_TRUE(test_support::BackUpWithSQLite(file_, backup));
    // Chats until the server's checkpoint copied its log into the file and
    // its next commit started the log over (the log's salts change).
    const std::string salts = LogSalts();
    for (int i = 0; i < 3000 && LogSalts() == salts; ++i) EXPECT_NE(Chat(server->port(), "after the backup"), "");
    ASSERT_NE(LogSalts(), salts);
    for (int i = 0; i < 5; ++i) EXPECT_NE(Chat(server->port(), "in the log"), "");
    ASSERT_EQ(std::system(("cp '" + backup + "' '" + file_ + "'").c_str()), 0);
    {
      test_support::NeighbourDb other(file_);
      ASSERT_TRUE(other.ok());
      std::string statements = act[1];
      for (size_t from = 0; from < statements.size();) {
        const size_t end = statements.find(';', from);
        const std::string one = statements.substr(from, end == std::string::npos ? std::string::npos : end - from);
        if (one.find_first_not_of(' ') != std::string::npos) (void)other.Run(one);
        from = end == std::string::npos ? statements.size() : end + 1;
      }
    }
    auto h = http::Fetch(Context::Background(), Health(server->port()));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->status, 503) << h->body << "\n" << server->Log();
    EXPECT_NE(h->body.find("replaced or copied over"), std::string::npos) << h->body;
    EXPECT_EQ(server->StopWith(SIGTERM), 128 + SIGTERM);
    // The next start checks the file whole before it serves it.
    EXPECT_TRUE(fs::exists(file_ + ".check-wanted")) << server->Log();
  }
}

// Acts around SQLite right before a SIGTERM, with no request between: the
// close's checkpoint used to copy an earlier log copied over the live one
// into the file (served damaged at the next start), and to copy the log
// over a backup put back with `cp` (served as a mix). The close now asks
// first, as every write into the file does: it copies nothing, sets the
// log aside, and the next start serves a sound store (the backup, for a
// backup put back).
TEST_F(Neighbour, TheStopAsksBeforeItCopiesTheLog) {
  const std::string backup = dir_.path() + "/backup.db", older = dir_.path() + "/older-wal";
  for (const bool log_copied : {true, false}) {
    SCOPED_TRACE(log_copied ? "an earlier log copied over the live one" : "a backup put back with cp");
    for (const auto& e : fs::directory_iterator(dir_.path() + "/data")) fs::remove(e.path());
    std::vector<std::string> in_backup;
    {
      auto server = Start();
      ASSERT_TRUE(server->ok());
      for (int i = 0; i < 5; ++i) in_backup.push_back(Chat(server->port(), "first"));
      ASSERT_TRUE(test_support::BackUpWithSQLite(file_, backup));
      EXPECT_EQ(server->StopWith(SIGTERM), 128 + SIGTERM);
    }
    auto server = Start();
    ASSERT_TRUE(server->ok());
    for (int i = 0; i < 3; ++i) EXPECT_NE(Chat(server->port(), "second"), "");
    ASSERT_TRUE(fs::copy_file(file_ + "-wal", older, fs::copy_options::overwrite_existing));
    for (int i = 0; i < 5; ++i) EXPECT_NE(Chat(server->port(), "third"), "");
    const std::string act =
        log_copied ? "cp '" + older + "' '" + file_ + "-wal'" : "cp '" + backup + "' '" + file_ + "'";
    ASSERT_EQ(std::system(act.c_str()), 0);
    EXPECT_EQ(server->StopWith(SIGTERM), 128 + SIGTERM);
    const std::string log = server->Log();
    EXPECT_NE(log.find("❌"), std::string::npos) << log;
    EXPECT_FALSE(Named("app.db-wal.").empty()) << log;
    auto next = Start();
    ASSERT_TRUE(next->ok());
    EXPECT_EQ(HealthStatus(next->port()), 200) << next->Log();
    EXPECT_EQ(next->StopWith(SIGTERM), 128 + SIGTERM);
    test_support::NeighbourDb db(file_);
    EXPECT_EQ(db.Run("PRAGMA integrity_check"), "ok");
    if (!log_copied) {
      EXPECT_EQ(Stored(in_backup), in_backup.size());
      EXPECT_EQ(db.Run("SELECT count(*) FROM threads"), std::to_string(in_backup.size()));
    }
  }
}

}  // namespace
}  // namespace tolvex::server
