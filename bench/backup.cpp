// A backup of app.db taken as an operator takes one, with the sqlite3 program
// beside the running server, while four clients chat without pause (each
// chat commits its thread and messages): SQLite's online backup
// (".backup", which starts over whenever another connection writes) and
// "VACUUM INTO" (one read transaction: the copy is of the moment it began),
// in turns, on a store as long use leaves it (support/used_store.h,
// TOLVEX_BENCH_BACKUP_MB of rows, 256 by default: about 380 MiB on disk).
//   BM_BackupUnderLoad: counters rounds; backup_done and vacuum_done (the
//     rounds whose copy finished: ".backup" within
//     TOLVEX_BENCH_BACKUP_LIMIT_S, 60 s by default, VACUUM INTO within 5
//     minutes; one that does not is ended there); backup_max_s,
//     vacuum_median_s and vacuum_max_s (of those that finished, -1 when
//     none did); copies_ok (finished copies whose PRAGMA integrity_check
//     says "ok"); chats_per_s (answered while the copies ran); db_mb.
//     Each round's times are also printed to standard error.
// TOLVEX_BENCH_BACKUP_ROUNDS sets the rounds (3 by default); the sqlite3
// program is looked up on PATH (scripts/install-deps --test installs it).
// A minute of ".backup" keeps the server's WAL growing (a checkpoint cannot
// start it over while a reader holds it), which slows the VACUUM INTO after
// it: TOLVEX_BENCH_BACKUP_LIMIT_S=1 times VACUUM INTO nearly alone.
#include <signal.h>
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "platform/process.h"
#include "support/used_store.h"

namespace {

using namespace tolvex;
using namespace tolvex::bench;
using Clock = std::chrono::steady_clock;

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max<int64_t>(std::atoll(v), 1) : fallback;
}

// Runs `sqlite3 <db> <command>`; its duration in seconds, or -1 when it did
// not finish within `limit` (it is then ended) or failed.
double TimeSqlite(const std::string& db, const std::string& command, std::chrono::seconds limit) {
  proc::Options o;
  o.program = "sqlite3";
  o.args = {db, command};
  const auto start = Clock::now();
  auto child = proc::Child::Start(o);
  if (!child.ok()) Fail("sqlite3: " + child.error().message());
  std::atomic<bool> ended{false};
  std::atomic<bool> killed{false};
  std::thread watchdog([&] {
    while (!ended.load() && Clock::now() - start < limit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ended.load()) {
      killed = true;
      (*child)->Kill();
    }
  });
  std::thread drain([&] {
    std::string line;
    while ((*child)->ReadStderrLine(&line)) std::fprintf(stderr, "  sqlite3: %s\n", line.c_str());
  });
  const int status = (*child)->Wait();
  ended = true;
  watchdog.join();
  drain.join();
  if (killed.load() || status != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Whether the copy at `file` passes PRAGMA integrity_check.
bool IntegrityOk(const std::string& file) {
  sqlite3* db = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      ok = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return ok;
}

// "1.84 s (integrity ok)", or that it did not finish.
std::string Said(double seconds, bool intact) {
  if (seconds < 0) return "unfinished at the limit";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f s (integrity %s)", seconds, intact ? "ok" : "FAILED");
  return buf;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_BackupUnderLoad(benchmark::State& state) {
  const int64_t mb = EnvInt("TOLVEX_BENCH_BACKUP_MB", 256);
  const int rounds = static_cast<int>(EnvInt("TOLVEX_BENCH_BACKUP_ROUNDS", 3));
  const std::chrono::seconds limit(EnvInt("TOLVEX_BENCH_BACKUP_LIMIT_S", 60));
  const std::string dir = MakeTempDir("tolvex-bench-backup");
  const std::string file = dir + "/data/app.db";
  std::filesystem::create_directories(dir + "/data");
  if (const std::string failed = test_support::BuildUsedStore(file, test_support::YearOfUse(mb)); !failed.empty()) {
    Fail("store: " + failed);
  }
  const double db_mb = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
  QuietEnvironment(dir);
  FakeProvider provider;

  for (auto _ : state) {
    SpawnedServer::Options o;
    o.dir = dir;
    o.provider_base = provider.base();
    o.cpus = "";  // beside the clients and sqlite3, on any CPU
    SpawnedServer server(std::move(o));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        while (!stop.load()) {
          if (PostChat(server.chat_url(), "keep this").empty()) answered.fetch_add(1);
        }
      });
    }
    while (answered.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int64_t answered_before = answered.load();
    const auto copying = Clock::now();

    std::vector<double> backup_s, vacuum_s;
    int copies_ok = 0;
    for (int round = 1; round <= rounds; ++round) {
      const std::string backup = dir + "/backup.db";
      const std::string vacuumed = dir + "/vacuumed.db";
      std::filesystem::remove(backup);
      std::filesystem::remove(vacuumed);
      const double b = TimeSqlite(file, ".backup '" + backup + "'", limit);
      const bool b_ok = b >= 0 && IntegrityOk(backup);
      const double v = TimeSqlite(file, "VACUUM INTO '" + vacuumed + "'", std::chrono::minutes(5));
      const bool v_ok = v >= 0 && IntegrityOk(vacuumed);
      if (b >= 0) backup_s.push_back(b);
      if (v >= 0) vacuum_s.push_back(v);
      copies_ok += (b_ok ? 1 : 0) + (v_ok ? 1 : 0);
      std::fprintf(stderr, "round %d: .backup %s, VACUUM INTO %s\n", round, Said(b, b_ok).c_str(),
                   Said(v, v_ok).c_str());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - copying).count();
    const int64_t chats = answered.load() - answered_before;
    stop = true;
    for (auto& t : clients) t.join();
    server.Stop();

    state.counters["rounds"] = rounds;
    state.counters["backup_done"] = static_cast<double>(backup_s.size());
    state.counters["vacuum_done"] = static_cast<double>(vacuum_s.size());
    state.counters["backup_max_s"] = backup_s.empty() ? -1 : *std::max_element(backup_s.begin(), backup_s.end());
    state.counters["vacuum_median_s"] = Median(vacuum_s);
    state.counters["vacuum_max_s"] = vacuum_s.empty() ? -1 : *std::max_element(vacuum_s.begin(), vacuum_s.end());
    state.counters["copies_ok"] = copies_ok;
    state.counters["chats_per_s"] = static_cast<double>(chats) / seconds;
    state.counters["db_mb"] = db_mb;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BackupUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
