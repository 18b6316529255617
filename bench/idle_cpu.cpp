// The CPU an idle server takes, and how its threads go. The built program
// runs as a child process (on CPUs 0 and 1); `n` clients each open a
// connection, send GET /health on it and keep it open until every one of
// them has its answer (the server then serves n connections at once, one
// thread each), and all hang up together. The server is then watched once a
// second; a line per 10 s on standard error gives its threads and CPU
// seconds over time.
//   BM_IdleAfterConnections/<n> (n: 1, 600 and 5,000): the server is left
//     alone for at least 40 s (beyond the 30 s a thread idles before it may
//     end) and until its thread count has not changed for 10 s, at most
//     TOLVEX_BENCH_IDLE_SECONDS (default 240). Counters idle_cpu_s (the
//     server's CPU seconds over the whole watch), rest_cpu_ms_per_s (its CPU
//     per second over the last 10 s of the watch), watch_s, threads_busy
//     (with the n connections open), threads_0s, threads_30s, threads_60s,
//     threads_120s and threads_end.
//   BM_ThreadsUnderATrickle: after 600 connections, one new connection every
//     50 ms (GET /health, then closed) for 75 s. Counters threads_30s,
//     threads_45s, threads_60s, threads_end and trickle_cpu_s.
//   BM_IdleThreadsEnd: in this process, 600 kept threads (a pool of their
//     own) each run a piece of work that blocks until all have started, and
//     then idle; with the idle limit made 10 ms and 2 ms between two ends,
//     those above the kept ones end. Counters ends, cpu_ms_per_end (this
//     process's CPU from the change of the limit until the last of them has
//     ended, per ended thread) and idle_wakes_per_end.
// Idle threads used to wake again and again once idle past their time while
// the pool held no more than it keeps (a core per kept thread); each idle
// thread woke every 20 ms to see whether it was its turn to end; and each
// new connection went to the thread idle longest, so that a trickle of them
// kept every thread from ending.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.h"
#include "platform/thread_pool.h"
#include "support/loopback.h"

namespace {

using namespace tolvex;
using namespace tolvex::bench;

// Opens n connections, each with a GET /health answered on it, all open at
// once; their descriptors.
std::vector<int> OpenAnswered(int port, int n) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> fds = SendOnNewConnections(port, n, request, "connection", false);
  ReadEachUntil(
      fds,
      [](std::string& s) {
        if (s.find("\r\n\r\n") == std::string::npos) return false;
        if (s.rfind("HTTP/1.1 200", 0) != 0) Fail("/health answered: " + s.substr(0, s.find('\r')));
        return true;
      },
      "a connection ended before its answer", "connections never answered");
  return fds;
}

// The server's threads and CPU seconds (since the watch began), once a
// second.
class Watch {
 public:
  struct Sample {
    double t, cpu;
    int threads;
  };

  Watch(const SpawnedServer& server, std::string label)
      : server_(server), label_(std::move(label)), t0_(std::chrono::steady_clock::now()), cpu0_(server.CpuSeconds()) {}

  // Takes the next sample, a second after the last; its time.
  const Sample& Next() {
    std::this_thread::sleep_until(t0_ + std::chrono::seconds(samples_.size()));
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    samples_.push_back(Sample{t, server_.CpuSeconds() - cpu0_, Threads(server_.server_pid())});
    const Sample& s = samples_.back();
    if (samples_.size() % 10 == 1) {
      std::fprintf(stderr, "  %s: %3.0f s, %5d threads, %8.2f CPU s\n", label_.c_str(), s.t, s.threads, s.cpu);
    }
    return s;
  }

  const std::vector<Sample>& samples() const { return samples_; }
  double ThreadsAt(double t) const {
    for (const Sample& s : samples_) {
      if (s.t >= t) return s.threads;
    }
    return samples_.back().threads;
  }

 private:
  const SpawnedServer& server_;
  std::string label_;
  std::chrono::steady_clock::time_point t0_;
  double cpu0_;
  std::vector<Sample> samples_;
};

bool RaiseDescriptorLimit(benchmark::State& state, int n) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur >= static_cast<rlim_t>(n) + 100) return true;
  state.SkipWithError("too few descriptors allowed (ulimit -n)");
  return false;
}

int PortOf(const SpawnedServer& server) { return std::stoi(server.base().substr(server.base().rfind(':') + 1)); }

void BM_IdleAfterConnections(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!RaiseDescriptorLimit(state, n)) return;
  double most_s = 240;
  if (const char* s = std::getenv("TOLVEX_BENCH_IDLE_SECONDS"); s && *s) most_s = std::strtod(s, nullptr);

  FakeProvider provider;
  std::string dir = MakeTempDir("tolvex-bench-idle");
  for (auto _ : state) {
    SpawnedServer server({dir, provider.base(), "0,1", "", {}, ""});
    std::vector<int> fds = OpenAnswered(PortOf(server), n);
    state.counters["threads_busy"] = Threads(server.server_pid());
    for (int fd : fds) ::close(fd);

    Watch watch(server, std::to_string(n) + " connections, then idle");
    double unchanged_since = 0;
    for (;;) {
      const size_t before = watch.samples().size();
      const Watch::Sample& s = watch.Next();
      if (before > 0 && s.threads != watch.samples()[before - 1].threads) unchanged_since = s.t;
      if ((s.t >= 40 && s.t - unchanged_since >= 10) || s.t >= most_s) break;
    }
    server.Stop();

    const Watch::Sample& last = watch.samples().back();
    const Watch::Sample* rest_from = &watch.samples().front();
    for (const Watch::Sample& s : watch.samples()) {
      if (s.t <= last.t - 10) rest_from = &s;
    }
    state.counters["idle_cpu_s"] = last.cpu;
    state.counters["rest_cpu_ms_per_s"] =
        last.t > rest_from->t ? (last.cpu - rest_from->cpu) * 1000 / (last.t - rest_from->t) : 0;
    state.counters["watch_s"] = last.t;
    state.counters["threads_0s"] = watch.ThreadsAt(0);
    state.counters["threads_30s"] = watch.ThreadsAt(30);
    state.counters["threads_60s"] = watch.ThreadsAt(60);
    state.counters["threads_120s"] = watch.ThreadsAt(120);
    state.counters["threads_end"] = last.threads;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_IdleAfterConnections)->Arg(1)->Arg(600)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ThreadsUnderATrickle(benchmark::State& state) {
  constexpr int kBurst = 600;
  if (!RaiseDescriptorLimit(state, kBurst)) return;
  FakeProvider provider;
  std::string dir = MakeTempDir("tolvex-bench-trickle");
  for (auto _ : state) {
    SpawnedServer server({dir, provider.base(), "0,1", "", {}, ""});
    const int port = PortOf(server);
    std::vector<int> fds = OpenAnswered(port, kBurst);
    for (int fd : fds) ::close(fd);

    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 1; !stop.load(); ++i) {
        std::vector<int> one = OpenAnswered(port, 1);
        ::close(one[0]);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(50) * i);
      }
    });
    Watch watch(server, std::to_string(kBurst) + " connections, then one every 50 ms");
    while (watch.Next().t < 75) {
    }
    stop = true;
    trickle.join();
    server.Stop();
    state.counters["threads_30s"] = watch.ThreadsAt(30);
    state.counters["threads_45s"] = watch.ThreadsAt(45);
    state.counters["threads_60s"] = watch.ThreadsAt(60);
    state.counters["threads_end"] = watch.samples().back().threads;
    state.counters["trickle_cpu_s"] = watch.samples().back().cpu;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ThreadsUnderATrickle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

double ProcessCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Polls `cond` every millisecond for up to two minutes.
template <typename Cond>
bool Await(Cond cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void BM_IdleThreadsEnd(benchmark::State& state) {
  constexpr int kThreads = 600;
  constexpr size_t kStack = 376 * 1024;  // no other pool of this program has it
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool open = false;
    for (int i = 0; i < kThreads; ++i) {
      const bool ran = RunOnKeptThread(kStack, [&] {
        std::unique_lock<std::mutex> lk(mu);
        ++started;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
      });
      if (!ran) {
        state.SkipWithError("cannot start a thread");
        return;
      }
    }
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return started == kThreads; });
      open = true;
      cv.notify_all();
    }
    if (!Await([&] { return KeptThreadsOf(kStack).idle == static_cast<size_t>(kThreads); })) {
      state.SkipWithError("the threads never all idled");
      return;
    }
    const double cpu_before = ProcessCpuMs();
    const uint64_t wakes_before = KeptThreadsOf(kStack).idle_wakes;
    SetKeptThreadIdleForTesting(std::chrono::milliseconds(10), std::chrono::milliseconds(2));
    const bool ended = Await([&] { return KeptThreadsOf(kStack).threads == kKeptIdleThreads; });
    const double cpu_ms = ProcessCpuMs() - cpu_before;
    const KeptThreads after = KeptThreadsOf(kStack);
    SetKeptThreadIdleForTesting(std::chrono::milliseconds(30000), std::chrono::milliseconds(20));
    if (!ended) {
      state.SkipWithError("the idle threads did not end");
      return;
    }
    const double ends = kThreads - static_cast<double>(after.threads);
    state.counters["ends"] = ends;
    state.counters["cpu_ms_per_end"] = cpu_ms / ends;
    state.counters["idle_wakes_per_end"] = static_cast<double>(after.idle_wakes - wakes_before) / ends;
  }
}
BENCHMARK(BM_IdleThreadsEnd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
