// Start-up of the built program: from its spawn to the first 200 of
// GET /health, on an empty data folder and on a store as a year of use
// leaves it (support/used_store.h: for the default TOLVEX_BENCH_STARTUP_MB
// of 1024, which sizes the rows written, 41,000 threads of every kind,
// 600,000 messages, 150,000 spans with their inputs and outputs and their
// per-minute usage sums, 38,000 traces, 150,000 events, 24,000 memories,
// 4,000 tasks and 170 stored files of 1 MiB: 1.6 GiB on disk with their
// indexes), with the page cache warm and, where it can be dropped (as
// root: /proc/sys/vm/drop_caches), cold.
//   BM_StartUp: counters empty_warm_ms, large_warm_ms (medians of three
//     starts after one untimed start), empty_cold_ms, large_cold_ms (medians
//     of two starts, each after the page cache was dropped; -1 where it
//     cannot be), ratio_warm and ratio_cold (large over empty), db_mb;
//     empty_read_mib and large_read_mib: what one warm start had read by
//     its first 200 through read calls, with the memory map off
//     (DB_MMAP_MB=0), so that every page taken from the file counts;
//     empty_cold_disk_mib and large_cold_disk_mib: what the cold starts
//     had fetched from the disk by then (the program and its libraries
//     too; medians). Fails when a start on the large file takes more than
//     kMaxWarmRatio (warm) or kMaxColdRatio (cold) times an empty folder's:
//     what start-up does must not grow with the file.
// Every start is stopped in order (SIGTERM) before the next. The database
// is built once per run in a temporary folder (about 20 s), or
// kept at TOLVEX_BENCH_STARTUP_DB=<file> and reused from there by later
// runs. TOLVEX_AGENT_BINARY=<path> times another build (before and after).
// BM_WholeCheck (below) times the check of the whole file that a start
// makes after a server lost its log, and a stop during it;
// BM_ColdStartReads counts the bytes a start fetches from the disk with the
// memory map off and its store out of the page cache, builds side by side.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "support/agent_program.h"
#include "support/loopback.h"
#include "support/used_store.h"

namespace {

using namespace tolvex;
using namespace tolvex::bench;
using Clock = std::chrono::steady_clock;

// A start on the large file may take at most this many times an empty
// folder's, warm and cold. A start that read the whole file took 11 times
// as long warm and 67 times cold; one that read its spans and threads
// (the per-minute usage rebuilt, the threads scanned by the back-fills of
// threads.type) 4 times warm and 10 times cold.
constexpr double kMaxWarmRatio = 3.0;
constexpr double kMaxColdRatio = 5.0;

void Must(bool ok, const std::string& what) {
  if (!ok) Fail(what);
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

// The program (`program`, else the build TOLVEX_AGENT_BINARY names, else
// this build's) on `dir` (its data in dir/data), on a port of its own, with
// no model provider's key and its Ollama address on a closed port;
// `on_line` sees each line of its log.
class Spawned : public test_support::AgentProgram {
 public:
  explicit Spawned(const std::string& dir, std::function<void(const std::string&)> on_line = {},
                   std::map<std::string, std::string> env = {}, const std::string& program = {})
      : AgentProgram(dir, test_support::FreeLoopbackPort(), Options(std::move(on_line), std::move(env), program)) {
    Must(ok(), error());
  }
  // Sends SIGTERM and waits for the end; the exit status.
  int Stop() { return StopWith(SIGTERM); }

 private:
  static test_support::AgentOptions Options(std::function<void(const std::string&)> on_line,
                                            std::map<std::string, std::string> env, const std::string& program) {
    test_support::AgentOptions o;
    const char* other = std::getenv("TOLVEX_AGENT_BINARY");
    if (!program.empty()) {
      o.program = program;
    } else if (other && *other) {
      o.program = other;
    }
    o.env = std::move(env);
    o.env.emplace("OLLAMA_BASE_URL", "http://127.0.0.1:" + std::to_string(test_support::FreeLoopbackPort()));
    for (const auto& [provider, var] : config::APIKeyEnvVars()) {
      if (var != "OLLAMA_BASE_URL") o.drop_env.push_back(var);
    }
    o.on_line = std::move(on_line);
    return o;
  }
};

// A start to its first 200: milliseconds, and the bytes the process read
// by then through read calls and from the disk, and its read calls.
struct Start {
  double ms = -1;
  int64_t read = -1, from_disk = -1, read_calls = -1;
};

// Spawns the program (as Spawned) on `dir`, times it to its first 200, and
// stops it in order.
Start TimedStart(const std::string& dir, const std::map<std::string, std::string>& env = {},
                 const std::string& program = {}) {
  Spawned p(dir, {}, env, program);
  Start s;
  for (const auto until = p.started() + std::chrono::minutes(5); Clock::now() < until;) {
    if (Healthy(p.port())) {
      s.ms = std::chrono::duration<double, std::milli>(Clock::now() - p.started()).count();
      s.read = p.IoCounter("rchar");
      s.from_disk = p.IoCounter("read_bytes");
      s.read_calls = p.IoCounter("syscr");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  p.Stop();
  if (s.ms < 0) Fail("tolvex-agent did not answer 200 within 5 minutes:\n" + p.Log());
  return s;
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
    const std::string failed = test_support::BuildUsedStore(file, test_support::YearOfUse(mb));
    if (!failed.empty()) Fail(failed);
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
  auto empty_start = [&](const std::map<std::string, std::string>& env = {}) {
    std::filesystem::remove_all(empty + "/data");
    std::filesystem::create_directories(empty + "/data");
    return TimedStart(empty, env);
  };
  const std::map<std::string, std::string> unmapped = {{"DB_MMAP_MB", "0"}};
  constexpr double kMiB = 1 << 20;
  double empty_warm = 0, large_warm = 0, empty_cold = -1, large_cold = -1;
  double empty_read = 0, large_read = 0, empty_disk = -1, large_disk = -1;
  for (auto _ : state) {
    (void)empty_start();
    (void)TimedStart(large);
    std::vector<double> e, l;
    for (int i = 0; i < 3; ++i) {
      e.push_back(empty_start().ms);
      l.push_back(TimedStart(large).ms);
    }
    empty_warm = Median(e);
    large_warm = Median(l);
    // Every page taken from the file, counted with the map off (pages read
    // through a map are no read calls).
    empty_read = static_cast<double>(empty_start(unmapped).read) / kMiB;
    large_read = static_cast<double>(TimedStart(large, unmapped).read) / kMiB;
    if (DropCaches()) {
      e.clear();
      l.clear();
      std::vector<double> ed, ld;
      for (int i = 0; i < 2; ++i) {
        DropCaches();
        const Start es = empty_start();
        DropCaches();
        const Start ls = TimedStart(large);
        e.push_back(es.ms);
        l.push_back(ls.ms);
        ed.push_back(static_cast<double>(es.from_disk) / kMiB);
        ld.push_back(static_cast<double>(ls.from_disk) / kMiB);
      }
      empty_cold = Median(e);
      large_cold = Median(l);
      empty_disk = Median(ed);
      large_disk = Median(ld);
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
  state.counters["empty_read_mib"] = empty_read;
  state.counters["large_read_mib"] = large_read;
  state.counters["empty_cold_disk_mib"] = empty_disk;
  state.counters["large_cold_disk_mib"] = large_disk;
  // Also on standard error: a failed run shows no counters.
  std::fprintf(stderr,
               "start-up to the first 200: db %.0f MiB; warm: empty %.0f ms, large %.0f ms (x%.2f); "
               "cold: empty %.0f ms, large %.0f ms (x%.2f); read by then: empty %.2f MiB, large %.2f MiB; "
               "from the disk when cold: empty %.2f MiB, large %.2f MiB\n",
               db_mb, empty_warm, large_warm, large_warm / empty_warm, empty_cold, large_cold,
               empty_cold > 0 ? large_cold / empty_cold : -1.0, empty_read, large_read, empty_disk, large_disk);
  if (large_warm > kMaxWarmRatio * empty_warm) {
    state.SkipWithError("a warm start on the large file took more than 3 times an empty folder's");
  } else if (empty_cold > 0 && large_cold > kMaxColdRatio * empty_cold) {
    state.SkipWithError("a cold start on the large file took more than 5 times an empty folder's");
  }
}
BENCHMARK(BM_StartUp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bytes of `file` in the page cache now (mincore over a map of it,
// which reads nothing).
int64_t CachedBytes(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int64_t cached = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      std::vector<unsigned char> in((size + page - 1) / page);
      if (::mincore(map, size, in.data()) == 0) {
        for (unsigned char c : in) cached += (c & 1) ? static_cast<int64_t>(page) : 0;
      }
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return cached;
}

// Puts every file under `folder` out of the page cache: written back, then
// POSIX_FADV_DONTNEED. It needs no root, and the program and its libraries
// stay cached. The bytes of them still cached after (0 when it worked).
int64_t DropFromCache(const std::string& folder) {
  int64_t left = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string path = e.path().string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
    left += CachedBytes(path);
  }
  return left;
}

// What a start reads of its store when the store's files are not in the
// page cache and the memory map is off (DB_MMAP_MB=0, so every page it takes
// from the file is a read call), on an empty store (a folder one start of
// the same build made) and on the large store of BM_StartUp
// (TOLVEX_BENCH_STARTUP_MB, TOLVEX_BENCH_STARTUP_DB), one copy per build,
// each started once by its build before the rounds. Each timed start is
// preceded by DropFromCache of its data folder and followed by one with
// the files cached (the control: it fetches about nothing from the disk),
// and stopped in order. The builds as TOLVEX_AGENT_BINARIES says (see
// fixture.h), in turn, for BENCH_COLD_ROUNDS rounds (5 by default); every
// start's figures go to standard error, and a table with the medians to
// standard output at the end:
//   BM_ColdStartReads: per build and store (empty, large), the medians of:
//     the bytes fetched from the disk by the first 200 on /health (`read_bytes`
//     of /proc/<pid>/io: <build>_<store>_disk_mib; the same at the warm
//     control start, <build>_<store>_warm_disk_mib), the bytes its read
//     calls returned (`rchar`, from the cache or the disk:
//     <build>_<store>_read_mib) and their number (`syscr`:
//     <build>_<store>_read_calls), and the time to that answer
//     (<build>_<store>_ms). The table's left_KiB is what mincore still saw
//     cached of the folder after it was dropped (0 when the drop worked);
//     more than 1 MiB fails the benchmark.
// About two minutes for three builds and five rounds, once the large store
// is made (about 20 s, 1.6 GiB; four copies of it on the disk meanwhile).
//   TOLVEX_AGENT_BINARIES=a=<path>:b=<path> build-bench/bench/bench_startup
//       --benchmark_filter=ColdStartReads
void BM_ColdStartReads(benchmark::State& state) {
  constexpr double kMiB = 1 << 20;
  const int rounds = static_cast<int>(EnvNumber("BENCH_COLD_ROUNDS", 5));
  const std::map<std::string, std::string> unmapped = {{"DB_MMAP_MB", "0"}};
  const std::string root = MakeTempDir("tolvex-cold-start");
  const std::string source = root + "/large.db";
  const double db_mb = PlaceLargeDatabase(source, LargeDatabaseMB());
  const std::vector<std::string> stores = {"empty", "large"};
  auto folder = [&](const Build& b, const std::string& store) { return root + "/" + b.label + "/" + store; };
  for (const Build& b : Builds()) {
    for (const std::string& store : stores) {
      const std::string dir = folder(b, store);
      std::filesystem::create_directories(dir + "/data");
      WriteConfigFile(dir + "/agent-config.json", BenchAgentConfig());
      if (store == "large") std::filesystem::copy_file(source, dir + "/data/app.db");
      (void)TimedStart(dir, unmapped, b.path);  // the store as this build leaves it
    }
  }
  std::filesystem::remove(source);
  struct Run {
    Start cold, warm;
    int64_t left = 0;
  };
  std::map<std::string, std::vector<Run>> runs;  // by "<build>_<store>"
  std::vector<std::string> rows;
  auto row = [](const std::string& store, const std::string& round, const std::string& label, double disk,
                double warm_disk, double read, double calls, double ms, double left_kib) {
    char line[256];
    std::snprintf(line, sizeof line, "%-6s %-6s %-12s %9.3f %9.3f %9.3f %10.0f %8.0f %8.0f", store.c_str(),
                  round.c_str(), label.c_str(), disk, warm_disk, read, calls, ms, left_kib);
    return std::string(line);
  };
  int64_t most_left = 0;
  for (auto _ : state) {
    for (int r = 1; r <= rounds; ++r) {
      for (const Build& b : Builds()) {
        for (const std::string& store : stores) {
          const std::string dir = folder(b, store);
          Run run;
          run.left = DropFromCache(dir + "/data");
          most_left = std::max(most_left, run.left);
          run.cold = TimedStart(dir, unmapped, b.path);
          run.warm = TimedStart(dir, unmapped, b.path);
          rows.push_back(row(store, std::to_string(r), b.label, static_cast<double>(run.cold.from_disk) / kMiB,
                             static_cast<double>(run.warm.from_disk) / kMiB, static_cast<double>(run.cold.read) / kMiB,
                             static_cast<double>(run.cold.read_calls), run.cold.ms,
                             static_cast<double>(run.left) / 1024));
          std::fprintf(stderr, "%s\n", rows.back().c_str());
          runs[b.label + "_" + store].push_back(run);
        }
      }
    }
  }
  for (const std::string& store : stores) {
    for (const Build& b : Builds()) {
      const auto& v = runs[b.label + "_" + store];
      auto median = [&](const std::function<double(const Run&)>& of) {
        std::vector<double> x;
        for (const Run& run : v) x.push_back(of(run));
        return Median(x);
      };
      const double disk = median([](const Run& x) { return static_cast<double>(x.cold.from_disk) / kMiB; });
      const double warm = median([](const Run& x) { return static_cast<double>(x.warm.from_disk) / kMiB; });
      const double read = median([](const Run& x) { return static_cast<double>(x.cold.read) / kMiB; });
      const double calls = median([](const Run& x) { return static_cast<double>(x.cold.read_calls); });
      const double ms = median([](const Run& x) { return x.cold.ms; });
      const double left = median([](const Run& x) { return static_cast<double>(x.left) / 1024; });
      rows.push_back(row(store, "median", b.label, disk, warm, read, calls, ms, left));
      const std::string p = b.label + "_" + store + "_";
      state.counters[p + "disk_mib"] = disk;
      state.counters[p + "warm_disk_mib"] = warm;
      state.counters[p + "read_mib"] = read;
      state.counters[p + "read_calls"] = calls;
      state.counters[p + "ms"] = ms;
    }
  }
  std::filesystem::remove_all(root);
  state.counters["db_mb"] = db_mb;
  std::printf("\ncold start, map off (large store %.0f MiB)\n", db_mb);
  std::printf("store  round  build        disk_MiB  warm_MiB  read_MiB  read_calls  start_ms  left_KiB\n");
  for (const auto& r : rows) std::printf("%s\n", r.c_str());
  std::fflush(stdout);
  if (most_left > (1 << 20))
    state.SkipWithError("more than 1 MiB of the store stayed in the page cache after the drop");
}
BENCHMARK(BM_ColdStartReads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void Sql(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "?";
    sqlite3_free(err);
    Fail(std::string(sql) + ": " + m);
  }
}

// What the indexes that let the back-fills of threads.type read nothing
// cost a write of threads: the program's schema with them (argument 1) or
// without them (0), threads inserted as the program writes them (every
// tenth a scheduler, task or reflection run's, written as "chat" until the
// next start fills in its type) and their updated_at set, as each chat
// turn does, a hundred writes to a transaction.
//   BM_ThreadWrites/<0|1>: counters insert_us and update_us (per write).
void BM_ThreadWrites(benchmark::State& state) {
  const bool with_indexes = state.range(0) == 1;
  constexpr int kThreads = 50000;
  const std::string root = MakeTempDir("tolvex-thread-writes");
  const std::string file = root + "/app.db";
  {
    auto made = migrations::InitDBAt(file);
    Must(made.ok(), made.ok() ? "" : made.error().message());
    (*made)->Close();
    migrations::SetDB(nullptr);
  }
  sqlite3* db = nullptr;
  Must(sqlite3_open(file.c_str(), &db) == SQLITE_OK, "open " + file);
  Sql(db, "PRAGMA synchronous=OFF");
  if (!with_indexes) {
    Sql(db,
        "DROP INDEX idx_threads_unfilled_scheduler; DROP INDEX idx_threads_unfilled_task; "
        "DROP INDEX idx_threads_unfilled_reflection");
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* update = nullptr;
  Must(sqlite3_prepare_v2(db,
                          "INSERT INTO threads (id, title, created_at, updated_at, metadata) "
                          "VALUES (?1, 'New conversation', ?2, ?2, '{}')",
                          -1, &insert, nullptr) == SQLITE_OK,
       "prepare insert");
  Must(sqlite3_prepare_v2(db, "UPDATE threads SET updated_at = ?2 WHERE id = ?1", -1, &update, nullptr) == SQLITE_OK,
       "prepare update");
  std::vector<std::string> ids;
  for (int i = 0; i < kThreads; ++i) {
    char id[48];
    switch (i % 30) {
      case 0:
        std::snprintf(id, sizeof id, "scheduler_%d", 1767225600 + i);
        break;
      case 10:
        std::snprintf(id, sizeof id, "task_%08x_%d", i * 2654435761u, 1767225600 + i);
        break;
      case 20:
        std::snprintf(id, sizeof id, "reflection_%d", 1767225600 + i);
        break;
      default:
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i * 2654435761u, i);
    }
    ids.push_back(id);
  }
  const std::string at = "2026-12-17 10:00:00.123456789+00:00";
  auto run = [&](sqlite3_stmt* st) {
    const auto began = Clock::now();
    for (int i = 0; i < kThreads; ++i) {
      if (i % 100 == 0) Sql(db, "BEGIN");
      sqlite3_bind_text(st, 1, ids[static_cast<size_t>(i)].c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 2, at.c_str(), -1, SQLITE_STATIC);
      Must(sqlite3_step(st) == SQLITE_DONE, "write a thread");
      sqlite3_reset(st);
      if (i % 100 == 99) Sql(db, "COMMIT");
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - began).count() / kThreads;
  };
  double insert_us = 0, update_us = 0;
  for (auto _ : state) {
    insert_us = run(insert);
    update_us = run(update);
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(update);
  sqlite3_close(db);
  std::filesystem::remove_all(root);
  state.counters["insert_us"] = insert_us;
  state.counters["update_us"] = update_us;
}
BENCHMARK(BM_ThreadWrites)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
      p.push_back(TimedStart(dir).ms);
      mark();
      c.push_back(TimedStart(dir).ms);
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
