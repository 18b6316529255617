// The chat road of the built program, end to end: tolvex-agent started as a
// child process pinned to CPUs 0 and 1 (taskset), its database on the disk
// of the temporary directory, answering non-streaming POST /chat (a new
// thread each time) with a local OpenAI-compatible provider in this process,
// which runs on the other CPUs.
//   BM_Chat/threads:1, /threads:4  chats per second, median and 99th
//       percentile latency, server CPU per chat (user + system time of the
//       server process over the run / chats); with one client also the
//       median of calling the provider directly and the difference (the
//       latency the server adds).
//   BM_FdatasyncPerChat/1, /4  the server under `strace -f -c`: fdatasync
//       and fsync calls per chat (calls of a start and stop without chats
//       taken off).
//   BM_CpuPerChatEmptyVs100k  server CPU per chat on an empty database and
//       on one holding 100,000 chats (the rows of a real chat cloned).
// Events persisted per second: bench_events (BM_PublishPersisted).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <mutex>

#include "fixture.h"
#include "platform/db.h"
#include "platform/log.h"

namespace {

using namespace tolvex;
using namespace tolvex::bench;
using Clock = std::chrono::steady_clock;

// This process (clients and provider) keeps off the server's CPUs.
[[maybe_unused]] const bool kPinned = [] {
  cpu_set_t set;
  CPU_ZERO(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  for (long c = 2; c < n; ++c) CPU_SET(static_cast<int>(c), &set);
  if (n > 2) ::sched_setaffinity(0, sizeof set, &set);
  return true;
}();

FakeProvider& Provider() {
  static FakeProvider* p = [] {
    log::SetSinkForTesting([](std::string_view) {});
    return new FakeProvider();
  }();
  return *p;
}

struct Run {
  std::string dir = MakeTempDir("tolvex-bench-road");
  std::unique_ptr<SpawnedServer> server;
  explicit Run(std::string strace_out = "") {
    server = std::make_unique<SpawnedServer>(
        SpawnedServer::Options{dir, Provider().base(), "0,1", std::move(strace_out)});
  }
  ~Run() {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Runs `chats` chats over `clients` connections; false on the first failure.
bool Chats(const std::string& url, int chats, int clients, std::string* err) {
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&] {
      while (next.fetch_add(1) < chats) {
        std::string e = PostChat(url);
        if (!e.empty()) {
          std::lock_guard lk(mu);
          *err = e;
          next = chats;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  return err->empty();
}

Run& ChatRun() {
  static Run run;  // stopped and removed at exit
  return run;
}

// A directory for an strace summary, removed with it.
struct StraceFile {
  std::string dir = MakeTempDir("tolvex-bench-strace");
  std::string path = dir + "/summary.txt";
  ~StraceFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_Chat(benchmark::State& state) {
  Run& run = ChatRun();
  const std::string url = run.server->chat_url();
  double cpu0 = 0;
  if (state.thread_index() == 0) {
    std::string err;
    if (!Chats(url, 50, 1, &err)) state.SkipWithError(err.c_str());  // warm
    cpu0 = run.server->CpuSeconds();
  }
  const std::vector<double> us = Measure(state, [&] { return PostChat(url); });
  if (state.thread_index() == 0) {
    const double chats = static_cast<double>(state.iterations()) * state.threads();
    state.counters["server_cpu_us_per_chat"] = (run.server->CpuSeconds() - cpu0) * 1e6 / chats;
    if (state.threads() == 1) {
      std::vector<double> direct;
      for (int i = 0; i < 1000; ++i) {
        auto t0 = Clock::now();
        if (!Provider().Direct().empty()) break;
        direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      state.counters["direct_median_us"] = MedianUs(direct);
      state.counters["added_median_us"] = MedianUs(us) - MedianUs(direct);
    }
  }
}
BENCHMARK(BM_Chat)->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4)->MinTime(5);

// fdatasync/fsync calls of one start and orderly stop without chats.
std::pair<int64_t, int64_t> BaselineSyncs() {
  static std::pair<int64_t, int64_t> base = [] {
    StraceFile out;
    {
      Run run(out.path);
      run.server->Stop();
    }
    return std::pair{SpawnedServer::StraceCalls(out.path, "fdatasync"), SpawnedServer::StraceCalls(out.path, "fsync")};
  }();
  return base;
}

void BM_FdatasyncPerChat(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kChats = 400;
  auto base = BaselineSyncs();
  for (auto _ : state) {
    StraceFile strace;
    const std::string& out = strace.path;
    Run run(out);
    std::string err;
    if (!Chats(run.server->chat_url(), kChats, clients, &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    run.server->Stop();
    int64_t fdatasync = SpawnedServer::StraceCalls(out, "fdatasync") - base.first;
    int64_t fsync = SpawnedServer::StraceCalls(out, "fsync") - base.second;
    state.counters["fdatasync_per_chat"] = static_cast<double>(fdatasync) / kChats;
    state.counters["fsync_per_chat"] = static_cast<double>(fsync) / kChats;
    state.counters["baseline_fdatasync"] = static_cast<double>(base.first);
  }
}
BENCHMARK(BM_FdatasyncPerChat)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Clones the rows of the chats stored in `path` until there are `target`
// threads: every key column gets a suffix per copy.
Error CloneChats(const std::string& path, int copies) {
  auto opened = db::Database::Open(path);
  if (!opened.ok()) return opened.error();
  auto d = *opened;
  const std::vector<std::string> keys = {"id",        "thread_id",      "trace_id",        "span_id",
                                         "parent_id", "parent_span_id", "parent_trace_id", "root_span_id",
                                         "message_id"};
  struct Table {
    const char* name;
    const char* where;
  };
  for (Table t : {Table{"threads", "1"}, Table{"messages", "1"}, Table{"traces", "1"}, Table{"spans", "1"},
                  Table{"events", "thread_id IS NOT NULL OR trace_id IS NOT NULL"}}) {
    auto cols = d->QueryAll(std::string("SELECT name FROM pragma_table_info('") + t.name + "')");
    if (!cols.ok()) return cols.error();
    std::string names, select;
    for (const auto& c : *cols) {
      std::string n = c.Text(0);
      if (!names.empty()) names += ", ";
      if (!select.empty()) select += ", ";
      names += n;
      bool key = std::find(keys.begin(), keys.end(), n) != keys.end();
      select += key ? "CASE WHEN " + n + " IS NULL OR " + n + " = '' THEN " + n + " ELSE " + n + " || '_' || seq.n END"
                    : n;
    }
    std::string sql = "WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < " +
                      std::to_string(copies) + ") INSERT INTO " + t.name + " (" + names + ") SELECT " + select +
                      " FROM (SELECT * FROM " + t.name + " WHERE " + t.where + ") AS src, seq";
    auto r = d->Exec(sql);
    if (!r.ok()) return r.error();
  }
  d->Close();
  return Error();
}

double CpuPerChatUs(SpawnedServer& s, int chats, std::string* err) {
  if (!Chats(s.chat_url(), 200, 1, err)) return -1;  // warm
  double cpu0 = s.CpuSeconds();
  if (!Chats(s.chat_url(), chats, 1, err)) return -1;
  return (s.CpuSeconds() - cpu0) * 1e6 / chats;
}

void BM_CpuPerChatEmptyVs100k(benchmark::State& state) {
  constexpr int kChats = 3000;
  constexpr int kStored = 100000;
  for (auto _ : state) {
    std::string err;
    double empty = 0;
    {
      Run run;
      empty = CpuPerChatUs(*run.server, kChats, &err);
    }
    Run run;
    // One real chat, its follow-ups settled, then cloned.
    if (err.empty()) Chats(run.server->chat_url(), 1, 1, &err);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    run.server->Stop();
    auto t0 = Clock::now();
    if (Error e = CloneChats(run.dir + "/data/app.db", kStored - 1)) {
      state.SkipWithError(e.message().c_str());
      return;
    }
    state.counters["seed_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    run.server = std::make_unique<SpawnedServer>(SpawnedServer::Options{run.dir, Provider().base(), "0,1", ""});
    double full = CpuPerChatUs(*run.server, kChats, &err);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    state.counters["cpu_us_per_chat_empty"] = empty;
    state.counters["cpu_us_per_chat_100k"] = full;
    state.counters["ratio_100k_to_empty"] = full / empty;
  }
}
BENCHMARK(BM_CpuPerChatEmptyVs100k)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
