// Start-up time of the built program: from its spawn to the first 200 of
// GET /health, on an empty data folder and on a large database (65,000
// threads, 1.3 million messages and 75 stored files of 1 MiB: 1.3 GiB on
// disk for the default TOLVEX_BENCH_STARTUP_MB of 1024, which sizes the
// rows written; their indexes add the rest), with the page cache warm and,
// where it can be dropped (as root: /proc/sys/vm/drop_caches), cold.
//   BM_StartUp: counters empty_warm_ms, large_warm_ms (medians of three
//     starts after one untimed start), empty_cold_ms, large_cold_ms (medians
//     of two starts, each after the page cache was dropped; -1 where it
//     cannot be), ratio_warm and ratio_cold (large over empty), db_mb.
//     Fails when a start on the large file takes more than kMaxWarmRatio
//     (warm) or kMaxColdRatio (cold) times an empty folder's: what
//     start-up does must not grow with the file.
// Every start is stopped in order (SIGTERM) before the next. The database
// is built once per run in a temporary folder (about half a minute), or
// kept at TOLVEX_BENCH_STARTUP_DB=<file> and reused from there by later
// runs. TOLVEX_AGENT_BINARY=<path> times another build (before and after).
// BM_WholeCheck (below) times the check of the whole file that a start
// makes after a server lost its log, and a stop during it.
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "support/loopback.h"

namespace {

using namespace tolvex;
using namespace tolvex::bench;
using Clock = std::chrono::steady_clock;

// A start on the large file may take at most this many times an empty
// folder's, warm and cold. A start that read the whole file took 11 times
// as long warm and 67 times cold on this file. Cold, the schema steps'
// back-fills of threads.type still read the whole threads table, whose
// pages lie spread over the file (about 3 s for 65,000 threads here).
constexpr double kMaxWarmRatio = 3.0;
constexpr double kMaxColdRatio = 5.0;

void Must(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

void Sql(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "?";
    sqlite3_free(err);
    Fail(std::string(sql) + ": " + m);
  }
}

// Text of `n` bytes that compresses poorly (so the file is as large as it
// says) from a running seed.
std::string Filler(size_t n, uint64_t* seed) {
  static const char kWords[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 .,;";
  std::string s(n, ' ');
  for (auto& c : s) {
    *seed = *seed * 6364136223846793005ULL + 1442695040888963407ULL;
    c = kWords[(*seed >> 33) % (sizeof kWords - 1)];
  }
  return s;
}

// Builds the large database at `file`: the program's own schema, then
// threads, their messages and stored files up to about `mb` MiB.
void BuildLargeDatabase(const std::string& file, int64_t mb) {
  {
    auto made = migrations::InitDBAt(file);
    Must(made.ok(), made.ok() ? "" : made.error().message());
    (*made)->Close();
    migrations::SetDB(nullptr);
  }
  sqlite3* db = nullptr;
  Must(sqlite3_open(file.c_str(), &db) == SQLITE_OK, "open " + file);
  Sql(db, "PRAGMA synchronous=OFF");
  Sql(db, "BEGIN");
  sqlite3_stmt* thread = nullptr;
  sqlite3_stmt* message = nullptr;
  sqlite3_stmt* stored = nullptr;
  Must(sqlite3_prepare_v2(db, "INSERT INTO threads (id, title, metadata) VALUES (?, ?, '{}')", -1, &thread, nullptr) ==
           SQLITE_OK,
       "prepare threads");
  Must(sqlite3_prepare_v2(db,
                          "INSERT INTO messages (id, thread_id, role, content, model, created_at, content_kind) "
                          "VALUES (?, ?, ?, ?, 'fake-model', ?, 'text')",
                          -1, &message, nullptr) == SQLITE_OK,
       "prepare messages");
  Must(sqlite3_prepare_v2(db,
                          "INSERT INTO files (id, thread_id, filename, mime_type, file_type, size_bytes, data) "
                          "VALUES (?, ?, ?, 'application/octet-stream', 'document', ?, ?)",
                          -1, &stored, nullptr) == SQLITE_OK,
       "prepare files");
  constexpr int kThreads = 65000;
  constexpr int kFiles = 75;
  constexpr int64_t kFileBytes = 1 << 20;
  const int64_t target = mb << 20;
  const int64_t for_messages = std::max<int64_t>(target - kFiles * kFileBytes, 64 << 20);
  constexpr int kMessagesPerThread = 20;
  const size_t text_bytes =
      static_cast<size_t>(std::max<int64_t>(for_messages / (int64_t{kThreads} * kMessagesPerThread) - 120, 16));
  uint64_t seed = 42;
  const std::string text = Filler(text_bytes * 2, &seed);
  auto bind_text = [](sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  for (int t = 0; t < kThreads; ++t) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", t * 2654435761u, t);
    bind_text(thread, 1, id);
    bind_text(thread, 2, "Thread " + std::to_string(t));
    Must(sqlite3_step(thread) == SQLITE_DONE, "insert thread");
    sqlite3_reset(thread);
    for (int m = 0; m < kMessagesPerThread; ++m) {
      char mid[64];
      std::snprintf(mid, sizeof mid, "%s-%02d", id, m);
      char at[80];
      std::snprintf(at, sizeof at, "2026-01-%02d %02d:%02d:%02d+00:00", 1 + t % 28, m, t % 60, m);
      bind_text(message, 1, mid);
      bind_text(message, 2, id);
      bind_text(message, 3, m % 2 == 0 ? "user" : "assistant");
      const size_t from = static_cast<size_t>((t * 131 + m * 17) % static_cast<int>(text_bytes));
      bind_text(message, 4, text.substr(from, text_bytes));
      bind_text(message, 5, at);
      Must(sqlite3_step(message) == SQLITE_DONE, "insert message");
      sqlite3_reset(message);
    }
  }
  for (int f = 0; f < kFiles; ++f) {
    const std::string bytes = Filler(static_cast<size_t>(kFileBytes), &seed);
    char fid[24];
    std::snprintf(fid, sizeof fid, "%016x", f + 1);
    bind_text(stored, 1, fid);
    bind_text(stored, 2, "00000000-0000-4000-8000-000000000000");
    bind_text(stored, 3, "file" + std::to_string(f) + ".bin");
    sqlite3_bind_int64(stored, 4, kFileBytes);
    sqlite3_bind_blob(stored, 5, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    Must(sqlite3_step(stored) == SQLITE_DONE, "insert file");
    sqlite3_reset(stored);
  }
  sqlite3_finalize(thread);
  sqlite3_finalize(message);
  sqlite3_finalize(stored);
  Sql(db, "COMMIT");
  Sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

// Whether a GET /health on `port` is answered 200 now.
bool Healthy(int port) {
  const int fd = test_support::ConnectLoopback(port);
  if (fd < 0) return false;
  bool ok = test_support::SendAll(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string got;
  char buf[512];
  while (ok && got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.rfind("HTTP/1.1 200", 0) == 0;
}

// The program (or the build TOLVEX_AGENT_BINARY names) on `dir` (its data
// in dir/data), on a port of its own, with its log read as it comes:
// `on_line` sees each line of it.
class Spawned {
 public:
  explicit Spawned(const std::string& dir, std::function<void(const std::string&)> on_line = {})
      : port_(test_support::FreeLoopbackPort()), on_line_(std::move(on_line)) {
    proc::Options p;
    const char* other = std::getenv("TOLVEX_AGENT_BINARY");
    p.program = other && *other ? std::string(other) : std::string(TOLVEX_BINARY_DIR) + "/tolvex-agent";
    p.dir = dir;
    p.env = {{"PORT", std::to_string(port_)},
             {"AGENT_API_KEY", ""},
             {"DATA_DIR", dir + "/data"},
             {"CONFIG_PATH", dir + "/agent-config.json"},
             {"OLLAMA_BASE_URL", "http://127.0.0.1:" + std::to_string(test_support::FreeLoopbackPort())}};
    for (const auto& [provider, var] : config::APIKeyEnvVars()) {
      if (var != "OLLAMA_BASE_URL") p.drop_env.push_back(var);
    }
    started_ = Clock::now();
    auto child = proc::Child::Start(p);
    Must(child.ok(), child.ok() ? "" : child.error().message());
    child_ = std::move(*child);
    out_ = std::thread([c = child_.get()] {
      std::string line;
      while (c->ReadStdoutLine(&line)) {
      }
    });
    err_ = std::thread([this, c = child_.get()] {
      std::string line;
      while (c->ReadStderrLine(&line)) {
        if (on_line_) on_line_(line);
        std::lock_guard<std::mutex> lk(mu_);
        log_ += line + "\n";
      }
    });
  }
  ~Spawned() {
    if (!ended_) {
      child_->Kill();
      child_->Wait();
    }
    out_.join();
    err_.join();
  }
  int port() const { return port_; }
  Clock::time_point started() const { return started_; }
  // Sends SIGTERM and waits for the end; the exit status.
  int Stop() {
    ::kill(child_->pid(), SIGTERM);
    const int status = child_->Wait();
    ended_ = true;
    return status;
  }
  std::string Log() {
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
  }

 private:
  int port_;
  std::function<void(const std::string&)> on_line_;
  Clock::time_point started_;
  std::unique_ptr<proc::Child> child_;
  bool ended_ = false;
  std::thread out_, err_;
  std::mutex mu_;
  std::string log_;
};

// Spawns the program on `dir`, times it to its first 200, and stops it in
// order. Milliseconds.
double TimedStart(const std::string& dir) {
  Spawned p(dir);
  double ms = -1;
  for (const auto until = p.started() + std::chrono::minutes(5); Clock::now() < until;) {
    if (Healthy(p.port())) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - p.started()).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  p.Stop();
  if (ms < 0) Fail("tolvex-agent did not answer 200 within 5 minutes:\n" + p.Log());
  return ms;
}

// Drops the page cache (written-back pages first); false when it cannot.
bool DropCaches() {
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  if (!f) return false;
  f << "3\n";
  f.flush();
  return f.good();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The rows the large database holds, in MiB (TOLVEX_BENCH_STARTUP_MB, 1024
// unless set).
int64_t LargeDatabaseMB() {
  int64_t mb = 1024;
  if (const char* v = std::getenv("TOLVEX_BENCH_STARTUP_MB"); v && *v) mb = std::max<int64_t>(std::atoll(v), 1);
  return mb;
}

// The large database at `file`: a copy of TOLVEX_BENCH_STARTUP_DB where that
// file exists, else built (and kept there when the variable is set). Its
// size in MiB.
double PlaceLargeDatabase(const std::string& file, int64_t mb) {
  const char* keep = std::getenv("TOLVEX_BENCH_STARTUP_DB");
  if (keep && *keep && std::filesystem::exists(keep)) {
    std::filesystem::copy_file(keep, file);
  } else {
    BuildLargeDatabase(file, mb);
    if (keep && *keep) std::filesystem::copy_file(file, keep, std::filesystem::copy_options::overwrite_existing);
  }
  return static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
}

void BM_StartUp(benchmark::State& state) {
  const int64_t mb = LargeDatabaseMB();
  const std::string root = MakeTempDir("tolvex-startup");
  const std::string empty = root + "/empty";
  const std::string large = root + "/large";
  for (const auto& d : {empty, large}) {
    std::filesystem::create_directories(d + "/data");
    WriteConfigFile(d + "/agent-config.json", BenchAgentConfig());
  }
  const std::string file = large + "/data/app.db";
  const double db_mb = PlaceLargeDatabase(file, mb);
  auto empty_start = [&] {
    std::filesystem::remove_all(empty + "/data");
    std::filesystem::create_directories(empty + "/data");
    return TimedStart(empty);
  };
  double empty_warm = 0, large_warm = 0, empty_cold = -1, large_cold = -1;
  for (auto _ : state) {
    (void)empty_start();
    (void)TimedStart(large);
    std::vector<double> e, l;
    for (int i = 0; i < 3; ++i) {
      e.push_back(empty_start());
      l.push_back(TimedStart(large));
    }
    empty_warm = Median(e);
    large_warm = Median(l);
    if (DropCaches()) {
      e.clear();
      l.clear();
      for (int i = 0; i < 2; ++i) {
        DropCaches();
        e.push_back(empty_start());
        DropCaches();
        l.push_back(TimedStart(large));
      }
      empty_cold = Median(e);
      large_cold = Median(l);
    }
  }
  std::filesystem::remove_all(root);
  state.counters["db_mb"] = db_mb;
  state.counters["empty_warm_ms"] = empty_warm;
  state.counters["large_warm_ms"] = large_warm;
  state.counters["empty_cold_ms"] = empty_cold;
  state.counters["large_cold_ms"] = large_cold;
  state.counters["ratio_warm"] = large_warm / empty_warm;
  state.counters["ratio_cold"] = empty_cold > 0 ? large_cold / empty_cold : -1;
  // Also on standard error: a failed run shows no counters.
  std::fprintf(stderr,
               "start-up to the first 200: db %.0f MiB; warm: empty %.0f ms, large %.0f ms (x%.2f); "
               "cold: empty %.0f ms, large %.0f ms (x%.2f)\n",
               db_mb, empty_warm, large_warm, large_warm / empty_warm, empty_cold, large_cold,
               empty_cold > 0 ? large_cold / empty_cold : -1.0);
  if (large_warm > kMaxWarmRatio * empty_warm) {
    state.SkipWithError("a warm start on the large file took more than 3 times an empty folder's");
  } else if (empty_cold > 0 && large_cold > kMaxColdRatio * empty_cold) {
    state.SkipWithError("a cold start on the large file took more than 5 times an empty folder's");
  }
}
BENCHMARK(BM_StartUp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stop may take at most this long from its SIGTERM to the process's end
// while the whole file is checked (it waited for the rest of the check).
constexpr double kMaxStopDuringCheckMs = 1000;

// Starts the program on `dir`, whose database carries the mark of a whole
// check, sends SIGTERM `into` the check (from its first log line) and
// returns the milliseconds from the signal to the process's end.
double StopDuringCheck(const std::string& dir, std::chrono::milliseconds into) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> began;
  Spawned p(dir, [&](const std::string& line) {
    if (line.find("🔍 Database: checking ") == std::string::npos) return;
    std::lock_guard<std::mutex> lk(mu);
    began = Clock::now();
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, std::chrono::minutes(5), [&] { return began.has_value(); })) {
      Fail("the program did not begin the check:\n" + p.Log());
    }
  }
  std::this_thread::sleep_until(*began + into);
  const std::string before = p.Log();
  if (before.find("checked whole in") != std::string::npos || before.find("HTTP server ready") != std::string::npos) {
    Fail("the check ended before the stop: set a larger TOLVEX_BENCH_STARTUP_MB");
  }
  const auto signalled = Clock::now();
  const int status = p.Stop();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
  if (status != 128 + SIGTERM)
    Fail("the stopped program ended with status " + std::to_string(status) + ":\n" + p.Log());
  return ms;
}

// The check of the whole file that a start makes after a server lost its
// log or found its file replaced (the mark app.db.check-wanted), on the
// large database with the page cache warm:
//   BM_WholeCheck: counters check_ms (a start with the mark to its first
//     200, less one without: the check's own time; medians of three after
//     one untimed check), check_s_per_gib, and stop_ms_at_25pct,
//     stop_ms_at_75pct: from a SIGTERM sent a quarter and three quarters
//     of check_ms into the check (from its first log line) to the
//     process's end, stop_ms_max the larger. Fails when a stop takes more
//     than kMaxStopDuringCheckMs.
// TOLVEX_BENCH_STARTUP_DB, TOLVEX_BENCH_STARTUP_MB and TOLVEX_AGENT_BINARY
// as for BM_StartUp.
void BM_WholeCheck(benchmark::State& state) {
  const std::string root = MakeTempDir("tolvex-whole-check");
  const std::string dir = root + "/large";
  std::filesystem::create_directories(dir + "/data");
  WriteConfigFile(dir + "/agent-config.json", BenchAgentConfig());
  const std::string file = dir + "/data/app.db";
  const double db_mb = PlaceLargeDatabase(file, LargeDatabaseMB());
  auto mark = [&] { std::ofstream(file + ".check-wanted") << "checked whole at the next start\n"; };
  double plain = 0, checked = 0, stop_early = 0, stop_late = 0;
  for (auto _ : state) {
    mark();
    (void)TimedStart(dir);  // the whole file into the page cache
    std::vector<double> p, c;
    for (int i = 0; i < 3; ++i) {
      p.push_back(TimedStart(dir));
      mark();
      c.push_back(TimedStart(dir));
    }
    plain = Median(p);
    checked = Median(c);
    const auto into = [&](double part) {
      return std::chrono::milliseconds(static_cast<int64_t>((checked - plain) * part));
    };
    mark();
    stop_early = StopDuringCheck(dir, into(0.25));
    mark();
    stop_late = StopDuringCheck(dir, into(0.75));
  }
  std::filesystem::remove_all(root);
  const double check_ms = checked - plain;
  const double per_gib = check_ms / 1000 / (db_mb / 1024);
  const double stop_max = std::max(stop_early, stop_late);
  state.counters["db_mb"] = db_mb;
  state.counters["check_ms"] = check_ms;
  state.counters["check_s_per_gib"] = per_gib;
  state.counters["stop_ms_at_25pct"] = stop_early;
  state.counters["stop_ms_at_75pct"] = stop_late;
  state.counters["stop_ms_max"] = stop_max;
  std::fprintf(stderr,
               "whole-file check: db %.0f MiB, %.0f ms warm (%.2f s per GiB; start to the first 200 %.0f ms, "
               "%.0f ms without the check); SIGTERM to the end: %.0f ms a quarter into it, %.0f ms three "
               "quarters into it\n",
               db_mb, check_ms, per_gib, checked, plain, stop_early, stop_late);
  if (stop_max > kMaxStopDuringCheckMs) {
    state.SkipWithError("a stop during the check of the whole file took more than 1 s");
  }
}
BENCHMARK(BM_WholeCheck)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
