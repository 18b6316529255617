// The built program, busy, beside another program that keeps writing into
// its database through SQLite, as an operator runs one in a loop: the
// sqlite3 shell, every 0.2 s, with `VACUUM`, or with an insert into a table
// of its own and a checkpoint of each kind in turn (every tenth time a
// `VACUUM`). Meanwhile four clients chat without pause, one uploads 32 KiB
// every 0.1 s and /health is asked every 50 ms. Every write of that program
// comes through SQLite's locks: nothing it does puts a backup back, so the
// server refuses nothing, and the stop leaves a sound store with every chat,
// file and row that was answered or committed.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "server_test_util.h"
#include "support/agent_program.h"
#include "support/http_call.h"
#include "support/loopback.h"
#include "support/model_server.h"
#include "support/neighbour_db.h"
#include "support/run_program.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long each case runs: 30 s, or the seconds TOLVEX_NEIGHBOUR_LOOP_SECONDS
// names (longer runs meet rarer faults). The server that took such a
// program for a backup put back did so 3 to 18 s in, in most rounds.
std::chrono::seconds RunFor() {
  const char* s = std::getenv("TOLVEX_NEIGHBOUR_LOOP_SECONDS");
  const long n = s != nullptr ? std::strtol(s, nullptr, 10) : 0;
  return std::chrono::seconds(n > 0 ? n : 30);
}

// What the callers of one route were answered: counted, never stopped at.
struct Counts {
  int ok = 0;
  int refused = 0;  // 503
  int failed = 0;   // any other answer, or none
  double first_refusal_s = -1;
  std::string first_failure;
};

// The lines of `log` that hold `mark`.
std::string LinesWith(const std::string& log, const std::string& mark) {
  std::istringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(mark) != std::string::npos) out += line + "\n";
  }
  return out;
}

class NeighbourLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = NoSqliteShell(); !why.empty()) GTEST_SKIP() << why;
    WriteScriptedModelConfig(dir_);
  }

  // A fresh data folder and the program on it, with the file store on.
  std::unique_ptr<test_support::AgentProgram> Start() {
    fs::remove_all(dir_.path() + "/data");
    fs::create_directories(dir_.path() + "/data");
    test_support::AgentOptions o;
    UseScriptedModel(o, model_.URL());
    auto p = std::make_unique<test_support::AgentProgram>(dir_.path(), test_support::FreeLoopbackPort(), o);
    EXPECT_TRUE(p->ok()) << p->error();
    if (!p->ok()) return p;
    EXPECT_TRUE(test_support::WaitFor([&] { return Call(p->port(), "GET", "/health", "").status == 200; },
                                      std::chrono::seconds(120)))
        << p->Log();
    const auto on = Call(p->port(), "POST", "/config",
                         R"({"filesystem":{"enabled":true,"max_file_size":1048576,"max_total_size":4294967296,)"
                         R"("retention_days":7}})");
    EXPECT_EQ(on.status, 200) << on.body;
    return p;
  }

  // One call; status -1 and the error when no answer came.
  static http::SimpleResponse Call(int port, const std::string& method, const std::string& target,
                                   const std::string& body) {
    return test_support::TryPort(port, method, target, body);
  }

  // Counts an answer in `c`; true when it was a success.
  static bool Count(Counts& c, const http::SimpleResponse& r, bool success, Clock::time_point began) {
    if (r.status == 200 && success) {
      ++c.ok;
      return true;
    }
    if (r.status == 503) {
      if (c.refused++ == 0) c.first_refusal_s = std::chrono::duration<double>(Clock::now() - began).count();
    } else {
      ++c.failed;
    }
    if (c.first_failure.empty()) c.first_failure = std::to_string(r.status) + ": " + r.body.substr(0, 500);
    return false;
  }

  // The sqlite3 shell on app.db, waiting up to 5 s for the lock as a user
  // would have it wait; its status and what it said.
  test_support::ProgramRun Sqlite3(const std::string& sql) {
    proc::Options o;
    o.program = "sqlite3";
    o.args = {"-cmd", ".timeout 5000", file_, sql};
    o.dir = dir_.path() + "/data";
    return test_support::RunProgram(o);
  }

  test_support::ModelServer model_{[](const test_support::ModelRequest&) {
    return test_support::Reply::Say(std::vector<std::string>{"Hello ", "there!"}).Usage(12, 3);
  }};
  TempDir dir_;
  const std::string file_ = dir_.path() + "/data/app.db";
};

// The other program's statements for its run `n` (from 0), and the row of
// its own table that run inserts (-1 for none).
struct Act {
  std::string sql;
  int row = -1;
};

// The server used to find, after a few seconds of this, a page of app.db
// that "no checkpoint of the server's write-ahead log could have left
// there (a backup copied over it?)": it refused every write from then on
// (503 on /chat, /files and /health) until a restart.
TEST_F(NeighbourLoop, AnotherProgramWritingInALoopIsNeverTakenForABackupPutBack) {
  struct Case {
    const char* name;
    std::function<Act(int)> act;
  };
  const Case cases[] = {
      {"VACUUM", [](int) { return Act{"VACUUM"}; }},
      {"an insert and a checkpoint of each kind in turn, every tenth time a VACUUM",
       [](int n) {
         if (n % 10 == 9) return Act{"VACUUM"};
         static const char* const kModes[] = {"PASSIVE", "TRUNCATE", "RESTART", "FULL"};
         return Act{
             "CREATE TABLE IF NOT EXISTS zz_other (n INTEGER PRIMARY KEY, at TEXT); "
             "INSERT INTO zz_other VALUES (" +
                 std::to_string(n) + ", datetime('now')); PRAGMA wal_checkpoint(" + kModes[n % 4] + ");",
             n};
       }},
  };
  const auto run_for = RunFor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Start();
    ASSERT_TRUE(server->ok());
    const int port = server->port();

    std::mutex mu;
    Counts chats, uploads, health;
    std::vector<std::string> threads, files;
    std::vector<int> committed, tried;
    int runs = 0, runs_failed = 0;
    std::string run_failure;
    std::atomic<bool> stop{false};
    const auto began = Clock::now();
    std::vector<std::thread> workers;
    for (int client = 0; client < 4; ++client) {
      workers.emplace_back([&, client] {
        for (int i = 0; !stop; ++i) {
          const auto r = Call(
              port, "POST", "/chat",
              json{{"message", "client " + std::to_string(client) + " chat " + std::to_string(i)}, {"stream", false}}
                  .dump());
          const json j = json::parse(r.body, nullptr, false);
          const bool success = j.is_object() && j.value("success", false) && !j.value("thread_id", "").empty();
          {
            std::lock_guard lk(mu);
            if (Count(chats, r, success, began)) {
              threads.push_back(j.value("thread_id", ""));
              continue;
            }
          }
          // Counted; a moment's pause, so that a server that refuses is
          // not asked in a busy loop.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
    workers.emplace_back([&] {
      auto next = Clock::now();
      for (int i = 0; !stop; ++i) {
        // 32 KiB of its own, so that no upload is a copy of another.
        std::string bytes = "upload " + std::to_string(i) + " of " + c.name + "\n";
        while (bytes.size() < 32 * 1024) bytes += "line " + std::to_string(bytes.size() * 7919 + i) + "\n";
        bytes.resize(32 * 1024);
        const auto r = Call(port, "POST", "/files",
                            json{{"filename", "upload-" + std::to_string(i) + ".txt"},
                                 {"mime_type", "text/plain"},
                                 {"data", ids::Base64Encode(bytes)}}
                                .dump());
        const json j = json::parse(r.body, nullptr, false);
        const bool success = j.is_object() && !j.value("file_id", "").empty();
        {
          std::lock_guard lk(mu);
          if (Count(uploads, r, success, began)) files.push_back(j.value("file_id", ""));
        }
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
      }
    });
    workers.emplace_back([&] {
      auto next = Clock::now();
      while (!stop) {
        const auto r = Call(port, "GET", "/health", "");
        {
          std::lock_guard lk(mu);
          Count(health, r, true, began);
        }
        next += std::chrono::milliseconds(50);
        std::this_thread::sleep_until(next);
      }
    });
    workers.emplace_back([&] {
      auto next = Clock::now();
      for (int n = 0; !stop; ++n) {
        const Act act = c.act(n);
        const test_support::ProgramRun run = Sqlite3(act.sql);
        {
          std::lock_guard lk(mu);
          ++runs;
          if (act.row >= 0) tried.push_back(act.row);
          if (run.status == 0 && run.out.find("rror") == std::string::npos) {
            if (act.row >= 0) committed.push_back(act.row);
          } else if (runs_failed++ == 0) {
            run_failure = act.sql + ": status " + std::to_string(run.status) + ": " + run.out;
          }
        }
        next += std::chrono::milliseconds(200);
        if (next < Clock::now()) next = Clock::now();
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(run_for);
    stop = true;
    for (auto& t : workers) t.join();

    const int status = server->StopWith(SIGTERM);
    const std::string log = server->Log();
    std::ostringstream said;
    said << c.name << ", " << run_for.count() << " s: chats " << chats.ok << " answered, " << chats.refused
         << " refused, " << chats.failed << " failed; uploads " << uploads.ok << ", " << uploads.refused << ", "
         << uploads.failed << "; /health " << health.ok << ", " << health.refused << ", " << health.failed
         << "; the other program's runs " << runs << ", " << runs_failed << " of them failed";
    for (const Counts* k : {&chats, &uploads, &health}) {
      if (k->first_refusal_s >= 0) said << "; first 503 at " << k->first_refusal_s << " s";
    }
    const std::string figures = said.str();
    std::printf("%s\n", figures.c_str());
    RecordProperty(c.name, figures);

    // Nothing refused or failed, on any route, at any time.
    for (const Counts* k : {&chats, &uploads, &health}) {
      EXPECT_EQ(k->refused, 0) << k->first_failure;
      EXPECT_EQ(k->failed, 0) << k->first_failure;
    }
    EXPECT_GT(chats.ok, 0) << figures;
    EXPECT_GT(uploads.ok, 0) << figures;
    EXPECT_GT(runs - runs_failed, 0) << run_failure;
    EXPECT_EQ(status, 128 + SIGTERM) << log;
    const std::string failures = LinesWith(log, "❌");
    EXPECT_TRUE(failures.empty()) << failures;

    // The store, read as a plain SQLite program would: every chat and
    // upload answered, every row the other program committed, and no row
    // it never tried; sound.
    EXPECT_EQ(ThreadsStored(file_, threads), threads.size());
    test_support::NeighbourDb db(file_);
    ASSERT_TRUE(db.ok());
    size_t stored_files = 0;
    for (const auto& id : files) stored_files += db.Run("SELECT count(*) FROM files WHERE id = '" + id + "'") == "1";
    EXPECT_EQ(stored_files, files.size());
    if (!tried.empty()) {
      EXPECT_FALSE(committed.empty()) << run_failure;
      size_t rows = 0;
      for (int n : committed) rows += db.Run("SELECT count(*) FROM zz_other WHERE n = " + std::to_string(n)) == "1";
      EXPECT_EQ(rows, committed.size());
      const std::string all = db.Run("SELECT count(*) FROM zz_other");
      EXPECT_LE(std::strtoul(all.c_str(), nullptr, 10), tried.size()) << all;
    }
    EXPECT_EQ(db.Run("PRAGMA integrity_check"), "ok");
  }
}

}  // namespace
}  // namespace tolvex::server
