// The chat road of one or several builds of the program beside another
// program that holds one snapshot of app.db, and without it: each build
// started as a child process pinned to CPUs 0 and 1 on an empty database,
// 50 chats to warm it, then non-streaming POST /chat without pause from 1 or
// 4 clients for BENCH_READER_SECONDS (60 by default) against a local
// OpenAI-compatible provider in this process, which runs on the other CPUs.
// With the reader, the sqlite3 shell opens the server's app.db, runs
// `BEGIN; SELECT count(*) FROM messages;` before the clients start and
// holds that snapshot until they are done: no checkpoint copies the log
// past it and the log cannot start over, so it grows with every commit
// (the server checkpoints at 4,000 frames, its writer waits past 16,000).
//   BM_ChatBesideReader/reader:0|1/clients:1|4  per build, the median over
//       the rounds of: chats per second (<build>_chats_per_s) and in the
//       last 10 s of the run (<build>_last10s_chats_per_s), median and 99th
//       percentile latency (<build>_p50_ms, _p99_ms), server CPU per chat
//       (<build>_cpu_us_per_chat: user + system time of the server process
//       over the run / chats), read system calls per chat
//       (<build>_reads_per_chat: the difference of `syscr` in the server's
//       /proc/<pid>/io over the run, which counts read, pread64, readv and
//       preadv on any descriptor; its start and the warm-up are left out)
//       and the bytes they read (<build>_read_kb_per_chat), the log's size
//       at the end in frames (<build>_log_frames), and chats that failed
//       (<build>_failed) or were refused with 503 (<build>_refused).
// The builds: TOLVEX_AGENT_BINARIES, a ':'-separated list of programs, each
// `label=/path` or a bare path (labelled by the folder above the program's
// folder, e.g. b15a0582 for /work/bench-builds/b15a0582/build/tolvex-agent);
// without it TOLVEX_AGENT_BINARY or this build's program. Each case runs the
// builds in turn, a, b, c, a, b, c, ..., for BENCH_READER_ROUNDS rounds (3
// by default), so that a load on the machine falls on all of them alike;
// every run's figures go to standard error as it ends, and a table of every
// run and the medians to standard output at the end.
//   TOLVEX_AGENT_BINARIES=old=../b15a0582/build/tolvex-agent:new=build/tolvex-agent
//       build/bench/bench_chat_held_reader --benchmark_filter=ChatBesideReader
// BM_ChatReaderReleased (below) holds such a reader for three minutes beside
// four clients, then lets it go: how long the chats stall as it does, and
// how large the log grew (about 12 minutes a round for three builds).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "fixture.h"
#include "platform/log.h"
#include "support/held_reader.h"

namespace {

using namespace tolvex;
using namespace tolvex::bench;
using Clock = std::chrono::steady_clock;

// This process keeps off the server's CPUs (see KeepOffServerCpus).
[[maybe_unused]] const bool kPinned = KeepOffServerCpus();

FakeProvider& Provider() { return QuietProvider(); }

// The figures of one run of one build.
struct Figures {
  int chats = 0, failed = 0, refused = 0;
  double rate = 0, last10s_rate = 0, p50_ms = 0, p99_ms = 0, cpu_us = 0, reads = 0, read_kb = 0, log_frames = 0;
  std::string first_error;
};

// Read system calls ("syscr") and bytes read ("rchar") of process pid so far.
std::pair<double, double> ReadCalls(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  double value = 0, calls = -1, bytes = -1;
  while (io >> key >> value) {
    if (key == "syscr:") calls = value;
    if (key == "rchar:") bytes = value;
  }
  if (calls < 0) Fail("cannot read /proc/" + std::to_string(pid) + "/io");
  return {calls, bytes};
}

// The frames the write-ahead log `wal` has room for (its size by the page
// size in its header).
double LogFrames(const std::string& wal) {
  std::ifstream in(wal, std::ios::binary);
  unsigned char head[32] = {0};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return 0;
  const double page = (uint32_t{head[8]} << 24) | (uint32_t{head[9]} << 16) | (uint32_t{head[10]} << 8) | head[11];
  std::error_code ec;
  const double size = static_cast<double>(std::filesystem::file_size(wal, ec));
  return page >= 512 && !ec ? (size - 32) / (page + 24) : 0;
}

Figures RunOnce(const Build& build, bool reader, int clients, double seconds) {
  Figures f;
  const std::string dir = MakeTempDir("tolvex-bench-reader");
  {
    SpawnedServer server(SpawnedServer::Options{dir, Provider().base(), "0,1", "", {}, build.path});
    const std::string url = server.chat_url();
    for (int i = 0; i < 50 && f.first_error.empty(); ++i) f.first_error = PostChat(url);  // warm
    if (!f.first_error.empty()) Fail("warming " + build.label + ": " + f.first_error);
    std::unique_ptr<test_support::HeldReader> held;
    if (reader) {
      held = std::make_unique<test_support::HeldReader>(dir + "/data/app.db");
      if (!held->ok()) Fail("the reader: " + held->error());
    }
    const pid_t pid = server.server_pid();
    const double cpu0 = server.CpuSeconds();
    const auto [calls0, bytes0] = ReadCalls(pid);
    std::mutex mu;
    std::vector<double> us;
    std::vector<Clock::time_point> ends;
    const auto t0 = Clock::now();
    const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&] {
        while (Clock::now() < deadline) {
          const auto c0 = Clock::now();
          const std::string e = PostChat(url);
          const auto c1 = Clock::now();
          std::lock_guard lk(mu);
          if (!e.empty()) {
            ++f.failed;
            f.refused += e.rfind("status 503", 0) == 0;
            if (f.first_error.empty()) f.first_error = e;
            continue;
          }
          us.push_back(std::chrono::duration<double, std::micro>(c1 - c0).count());
          ends.push_back(c1);
        }
      });
    }
    for (auto& t : ts) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = server.CpuSeconds() - cpu0;
    const auto [calls1, bytes1] = ReadCalls(pid);
    f.log_frames = LogFrames(dir + "/data/app.db-wal");
    if (held) {
      if (std::string said = held->End(); !said.empty()) Fail("the reader: " + said);
    }
    // The run's data is thrown away: no orderly stop (no checkpoint of a log
    // grown to gigabytes beside the reader).
    ::kill(pid, SIGKILL);
    f.chats = static_cast<int>(us.size());
    const double n = std::max(1, f.chats);
    f.rate = f.chats / elapsed;
    const double window = std::min(10.0, seconds / 2);
    const auto last = deadline - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(window));
    f.last10s_rate =
        static_cast<double>(std::count_if(ends.begin(), ends.end(), [&](Clock::time_point e) { return e >= last; })) /
        window;
    f.p50_ms = MedianUs(us) / 1000;
    f.p99_ms = PercentileUs(us, 0.99) / 1000;
    f.cpu_us = cpu * 1e6 / n;
    f.reads = (calls1 - calls0) / n;
    f.read_kb = (bytes1 - bytes0) / 1024 / n;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return f;
}

std::string CaseName(bool reader, int clients) {
  return std::string(reader ? "reader" : "no reader") + ", " + std::to_string(clients) +
         (clients == 1 ? " client" : " clients");
}

std::string Row(const std::string& name, const std::string& round, const std::string& label, const Figures& f) {
  char line[512];
  std::snprintf(line, sizeof line, "%-20s %-6s %-12s %8.1f %9.1f %8.1f %8.1f %9.0f %8.1f %9.1f %9.0f %6d %5d",
                name.c_str(), round.c_str(), label.c_str(), f.rate, f.last10s_rate, f.p50_ms, f.p99_ms, f.cpu_us,
                f.reads, f.read_kb, f.log_frames, f.failed, f.refused);
  return line;
}

// The table's header, each name over its column.
const std::string kHeader = [] {
  char line[512];
  std::snprintf(line, sizeof line, "%-20s %-6s %-12s %8s %9s %8s %8s %9s %8s %9s %9s %6s %5s", "case", "round", "build",
                "chats/s", "last10s/s", "p50_ms", "p99_ms", "cpu_us/ch", "reads/ch", "readkB/ch", "logframes", "failed",
                "503");
  return std::string(line);
}();

// Every run's row and the medians, printed once the program ends: one
// section per header, in the order they came.
struct Table {
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
  std::mutex mu;
  void Add(const std::string& header, std::string row) {
    std::lock_guard lk(mu);
    auto it = std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return s.first == header; });
    if (it == sections.end()) it = sections.insert(sections.end(), {header, {}});
    it->second.push_back(std::move(row));
  }
  ~Table() {
    for (const auto& [header, rows] : sections) {
      std::printf("\n%s\n", header.c_str());
      for (const auto& r : rows) std::printf("%s\n", r.c_str());
    }
    std::fflush(stdout);
  }
};
Table& TheTable() {
  static Table t;
  return t;
}

double Median(std::vector<Figures>& runs, double Figures::*field) {
  std::vector<double> v;
  for (const Figures& f : runs) v.push_back(f.*field);
  return MedianUs(v);
}

void BM_ChatBesideReader(benchmark::State& state) {
  const bool reader = state.range(0) != 0;
  const int clients = static_cast<int>(state.range(1));
  const int rounds = static_cast<int>(EnvNumber("BENCH_READER_ROUNDS", 3));
  const double seconds = EnvNumber("BENCH_READER_SECONDS", 60);
  const std::string name = CaseName(reader, clients);
  (void)Provider();
  std::map<std::string, std::vector<Figures>> runs;
  for (auto _ : state) {
    for (int r = 1; r <= rounds; ++r) {
      for (const Build& b : Builds()) {
        Figures f = RunOnce(b, reader, clients, seconds);
        std::string row = Row(name, std::to_string(r), b.label, f);
        std::fprintf(stderr, "%s%s\n", row.c_str(), f.first_error.empty() ? "" : ("  " + f.first_error).c_str());
        TheTable().Add(kHeader, std::move(row));
        runs[b.label].push_back(std::move(f));
      }
    }
  }
  for (const Build& b : Builds()) {
    auto& v = runs[b.label];
    Figures m;
    m.rate = Median(v, &Figures::rate);
    m.last10s_rate = Median(v, &Figures::last10s_rate);
    m.p50_ms = Median(v, &Figures::p50_ms);
    m.p99_ms = Median(v, &Figures::p99_ms);
    m.cpu_us = Median(v, &Figures::cpu_us);
    m.reads = Median(v, &Figures::reads);
    m.read_kb = Median(v, &Figures::read_kb);
    m.log_frames = Median(v, &Figures::log_frames);
    for (const Figures& f : v) {
      m.failed += f.failed;
      m.refused += f.refused;
    }
    TheTable().Add(kHeader, Row(name, "median", b.label, m));
    const std::string p = b.label + "_";
    state.counters[p + "chats_per_s"] = m.rate;
    state.counters[p + "last10s_chats_per_s"] = m.last10s_rate;
    state.counters[p + "p50_ms"] = m.p50_ms;
    state.counters[p + "p99_ms"] = m.p99_ms;
    state.counters[p + "cpu_us_per_chat"] = m.cpu_us;
    state.counters[p + "reads_per_chat"] = m.reads;
    state.counters[p + "read_kb_per_chat"] = m.read_kb;
    state.counters[p + "log_frames"] = m.log_frames;
    state.counters[p + "failed"] = m.failed;
    state.counters[p + "refused"] = m.refused;
  }
}
BENCHMARK(BM_ChatBesideReader)
    ->ArgNames({"reader", "clients"})
    ->ArgsProduct({{1, 0}, {1, 4}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// The figures of one run of the release case (times in ms, the log in
// bytes).
struct ReleaseFigures {
  int chats = 0, failed = 0, refused = 0;
  double before_rate = 0, after_rate = 0, longest_hold_ms = 0, longest_after_ms = 0, quiet_after_ms = 0, release_ms = 0,
         log_at_release = 0, log_max = 0, log_end = 0, ms_per_gib = 0;
  std::string first_error;
};

// The size of file `path` in bytes, 0 when it is not there.
double FileBytes(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<double>(n);
}

// A chat of the release case is given up after this long: a stall is
// measured whole, also when it lasts longer than the clients go on after
// the release (a chat under way at their deadline is waited for).
constexpr std::chrono::seconds kReleaseChatLimit{600};

// One build's chats beside a reader held `hold` seconds, then let go, and
// `after` seconds more.
ReleaseFigures RunRelease(const Build& build, int clients, double hold, double after) {
  ReleaseFigures f;
  const std::string dir = MakeTempDir("tolvex-bench-release");
  {
    SpawnedServer server(SpawnedServer::Options{dir, Provider().base(), "0,1", "", {}, build.path});
    const std::string url = server.chat_url();
    for (int i = 0; i < 50 && f.first_error.empty(); ++i) f.first_error = PostChat(url);  // warm
    if (!f.first_error.empty()) Fail("warming " + build.label + ": " + f.first_error);
    const std::string wal = dir + "/data/app.db-wal";
    test_support::HeldReader held(dir + "/data/app.db");
    if (!held.ok()) Fail("the reader: " + held.error());
    struct Chat {
      Clock::time_point begin, end;
      bool ok;
    };
    std::mutex mu;
    std::vector<Chat> chats;
    const auto seconds = [](double s) {
      return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    const auto t0 = Clock::now();
    const auto release_at = t0 + seconds(hold);
    const auto deadline = release_at + seconds(after);
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c) {
      ts.emplace_back([&] {
        while (Clock::now() < deadline) {
          const auto c0 = Clock::now();
          const std::string e = PostChat(url, "hi", kReleaseChatLimit);
          const auto c1 = Clock::now();
          std::lock_guard lk(mu);
          chats.push_back({c0, c1, e.empty()});
          if (e.empty()) continue;
          ++f.failed;
          f.refused += e.rfind("status 503", 0) == 0;
          if (f.first_error.empty()) f.first_error = e;
        }
      });
    }
    // The log's size, every 100 ms until the clients are done.
    std::atomic<bool> done{false};
    double sampled_max = 0;  // the sampler's own until it is joined
    std::thread sampler([&] {
      for (; !done.load(); std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        sampled_max = std::max(sampled_max, FileBytes(wal));
      }
    });
    std::this_thread::sleep_until(release_at);
    f.log_at_release = FileBytes(wal);
    const auto released = Clock::now();
    if (std::string said = held.End(); !said.empty()) Fail("the reader: " + said);
    f.release_ms = std::chrono::duration<double, std::milli>(Clock::now() - released).count();
    for (auto& t : ts) t.join();
    done = true;
    sampler.join();
    f.log_end = FileBytes(wal);
    f.log_max = std::max({sampled_max, f.log_at_release, f.log_end});
    // The run's data is thrown away: no orderly stop.
    ::kill(server.server_pid(), SIGKILL);

    const double window = std::min({10.0, hold, after});
    const auto before_from = released - seconds(window), after_to = released + seconds(window);
    std::vector<Clock::time_point> answered{released};
    for (const Chat& c : chats) {
      const double ms = std::chrono::duration<double, std::milli>(c.end - c.begin).count();
      if (c.end >= released) {
        f.longest_after_ms = std::max(f.longest_after_ms, ms);
      } else {
        f.longest_hold_ms = std::max(f.longest_hold_ms, ms);
      }
      if (!c.ok) continue;
      ++f.chats;
      f.before_rate += c.end >= before_from && c.end < released;
      f.after_rate += c.end >= released && c.end < after_to;
      if (c.end >= released) answered.push_back(c.end);
    }
    f.ms_per_gib = f.log_at_release > 0 ? f.longest_after_ms / (f.log_at_release / (1 << 30)) : 0;
    f.before_rate /= window;
    f.after_rate /= window;
    std::sort(answered.begin(), answered.end());
    if (answered.back() < deadline) answered.push_back(deadline);
    for (size_t i = 1; i < answered.size(); ++i) {
      f.quiet_after_ms =
          std::max(f.quiet_after_ms, std::chrono::duration<double, std::milli>(answered[i] - answered[i - 1]).count());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return f;
}

constexpr const char* kReleaseColumns = "%-20s %-6s %-12s %8s %8s %11s %12s %8s %6s %11s %11s %11s %10s %6s %6s %4s";

const std::string kReleaseHeader = [] {
  char line[512];
  std::snprintf(line, sizeof line, kReleaseColumns, "reader let go", "round", "build", "before/s", "after/s",
                "hold_max_ms", "after_max_ms", "quiet_ms", "end_ms", "log_rel_MiB", "log_max_MiB", "log_end_MiB",
                "ms_per_GiB", "chats", "failed", "503");
  return std::string(line);
}();

std::string ReleaseRow(const std::string& name, const std::string& round, const std::string& label,
                       const ReleaseFigures& f) {
  constexpr double kMiB = 1 << 20;
  auto num = [](double v, int decimals) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return std::string(b);
  };
  char line[512];
  std::snprintf(line, sizeof line, kReleaseColumns, name.c_str(), round.c_str(), label.c_str(),
                num(f.before_rate, 1).c_str(), num(f.after_rate, 1).c_str(), num(f.longest_hold_ms, 0).c_str(),
                num(f.longest_after_ms, 0).c_str(), num(f.quiet_after_ms, 0).c_str(), num(f.release_ms, 0).c_str(),
                num(f.log_at_release / kMiB, 1).c_str(), num(f.log_max / kMiB, 1).c_str(),
                num(f.log_end / kMiB, 1).c_str(), num(f.ms_per_gib, 0).c_str(), num(f.chats, 0).c_str(),
                num(f.failed, 0).c_str(), num(f.refused, 0).c_str());
  return line;
}

// Four clients chat without pause (non-streaming POST /chat, as above, the
// server pinned to CPUs 0 and 1, 50 chats to warm it on an empty database)
// while the sqlite3 shell holds one snapshot of app.db for
// BENCH_HOLD_SECONDS (180 by default), so the log grows with every commit;
// then the shell commits and quits, and the clients go on for
// BENCH_AFTER_SECONDS (30). What the release costs the chats: once the
// snapshot is gone a checkpoint may copy the whole log into the file.
//   BM_ChatReaderReleased/clients:4  per build, the median over
//       BENCH_RELEASE_ROUNDS rounds (3 by default) of: chats per second in
//       the 10 s before the release and the 10 s after it
//       (<build>_before_chats_per_s, _after_chats_per_s), the longest chat
//       that ended during the hold (<build>_hold_max_ms) and the longest
//       that was under way at or after the release (<build>_after_max_ms:
//       every chat that ended after it), the longest time after the release
//       in which no chat was answered (<build>_quiet_ms, up to the clients'
//       deadline or the answers after it: a chat is waited for up to
//       10 minutes, so a stall longer than BENCH_AFTER_SECONDS is measured
//       whole), the bytes of app.db-wal as the reader let go, the largest
//       seen (sampled every 100 ms) and at the end (<build>_log_release_bytes,
//       _log_max_bytes, _log_end_bytes), the longest chat after the release
//       by GiB of log at the release (<build>_after_max_ms_per_log_gib: the
//       log's size follows the pace during the hold, which a loaded machine
//       changes from run to run, and a copy of the whole log takes time in
//       proportion), and the chats that failed
//       (<build>_failed) or were refused with 503 (<build>_refused) over the
//       whole run. The table also gives end_ms: how long the shell took to
//       commit and quit. The builds as for BM_ChatBesideReader, in turn; a
//       run takes hold + after + the stall + about 5 s, the log growing to
//       several GiB in TMPDIR.
//   TOLVEX_AGENT_BINARIES=... build-bench/bench/bench_chat_held_reader
//       --benchmark_filter=ChatReaderReleased
void BM_ChatReaderReleased(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int rounds = static_cast<int>(EnvNumber("BENCH_RELEASE_ROUNDS", 3));
  const double hold = EnvNumber("BENCH_HOLD_SECONDS", 180);
  const double after = EnvNumber("BENCH_AFTER_SECONDS", 30);
  char name[64];
  std::snprintf(name, sizeof name, "%d clients, %.0f+%.0f s", clients, hold, after);
  (void)Provider();
  std::map<std::string, std::vector<ReleaseFigures>> runs;
  for (auto _ : state) {
    for (int r = 1; r <= rounds; ++r) {
      for (const Build& b : Builds()) {
        ReleaseFigures f = RunRelease(b, clients, hold, after);
        std::string row = ReleaseRow(name, std::to_string(r), b.label, f);
        std::fprintf(stderr, "%s%s\n", row.c_str(), f.first_error.empty() ? "" : ("  " + f.first_error).c_str());
        TheTable().Add(kReleaseHeader, std::move(row));
        runs[b.label].push_back(std::move(f));
      }
    }
  }
  for (const Build& b : Builds()) {
    const auto& v = runs[b.label];
    auto median = [&](double ReleaseFigures::*field) {
      std::vector<double> x;
      for (const ReleaseFigures& f : v) x.push_back(f.*field);
      return MedianUs(x);
    };
    ReleaseFigures m;
    m.before_rate = median(&ReleaseFigures::before_rate);
    m.after_rate = median(&ReleaseFigures::after_rate);
    m.longest_hold_ms = median(&ReleaseFigures::longest_hold_ms);
    m.longest_after_ms = median(&ReleaseFigures::longest_after_ms);
    m.quiet_after_ms = median(&ReleaseFigures::quiet_after_ms);
    m.release_ms = median(&ReleaseFigures::release_ms);
    m.log_at_release = median(&ReleaseFigures::log_at_release);
    m.log_max = median(&ReleaseFigures::log_max);
    m.log_end = median(&ReleaseFigures::log_end);
    m.ms_per_gib = median(&ReleaseFigures::ms_per_gib);
    std::vector<double> chats;
    for (const ReleaseFigures& f : v) {
      chats.push_back(f.chats);
      m.failed += f.failed;
      m.refused += f.refused;
    }
    m.chats = static_cast<int>(MedianUs(chats));
    TheTable().Add(kReleaseHeader, ReleaseRow(name, "median", b.label, m));
    const std::string p = b.label + "_";
    state.counters[p + "before_chats_per_s"] = m.before_rate;
    state.counters[p + "after_chats_per_s"] = m.after_rate;
    state.counters[p + "hold_max_ms"] = m.longest_hold_ms;
    state.counters[p + "after_max_ms"] = m.longest_after_ms;
    state.counters[p + "quiet_ms"] = m.quiet_after_ms;
    state.counters[p + "log_release_bytes"] = m.log_at_release;
    state.counters[p + "log_max_bytes"] = m.log_max;
    state.counters[p + "log_end_bytes"] = m.log_end;
    state.counters[p + "after_max_ms_per_log_gib"] = m.ms_per_gib;
    state.counters[p + "failed"] = m.failed;
    state.counters[p + "refused"] = m.refused;
  }
}
BENCHMARK(BM_ChatReaderReleased)->ArgNames({"clients"})->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
