// The chat road of the built program, end to end: tolvex-agent started as a
// child process pinned to CPUs 0 and 1 (taskset), its database on the disk
// of the temporary directory, answering non-streaming POST /chat (a new
// thread each time) with a local OpenAI-compatible provider in this process,
// which runs on the other CPUs.
//   BM_Chat/threads:1, /threads:4  chats per second, median and 99th
//       percentile latency, server CPU per chat (user + system time of the
//       server process over the run / chats) and its split by thread name
//       (cpu_us_<thread>; cpu_us_gone for threads that ended during the
//       run); also the median of calling the provider directly and the
//       differences (the latency the server adds, at the median and the
//       99th percentile, over the first client's chats).
//   BM_FdatasyncPerChat/1, /4  the server under `strace -f -c`: fdatasync
//       and fsync calls per chat (calls of a start and stop without chats
//       taken off).
//   BM_CpuPerChatEmptyVs100k  on an empty database and on one holding
//       100,000 chats (the rows of a real chat cloned): server CPU per chat,
//       median and 99th percentile latency with one client, chats per
//       second with one and with four clients.
//   BM_SlowChatSteps/1, /4  where the slowest chats wait: 3,000 chats with
//       one and with four clients, each one's steps timed by the events it
//       published (their timestamps, read from the stored events afterwards)
//       between the client's send and the reply's arrival; for the slowest
//       1 % and for
//       the chats around the median, the mean gap before each step
//       (slow_us_<step>, median_us_<step>; a step is named by its event's
//       type, with "#n" for the n-th of a type; "reply" is the last event
//       before the reply to the reply's arrival); and the database
//       writer's own step log of the run (see WriterSteps).
// Every server starts on an empty database in the temporary directory
// (TMPDIR: disk or tmpfs), or on a copy of BENCH_SEED_DB (e.g. 100,000
// stored chats, kept from BM_CpuPerChatEmptyVs100k with BENCH_SAVE_SEED_DB).
//   BM_AnonMemoryAfterChats  the server's anonymous memory (resident, the
//       mapped database left out) idle, after 1,000 and after 100,000 chats
//       (four clients), each once the chats' follow-up work has run.
// Events persisted per second: bench_events (BM_PublishPersisted).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cctype>
#include <ctime>
#include <map>
#include <mutex>

#include "fixture.h"
#include "platform/db.h"
#include "platform/log.h"

namespace {

using namespace tolvex;
using namespace tolvex::bench;
using Clock = std::chrono::steady_clock;

// This process keeps off the server's CPUs (see KeepOffServerCpus).
[[maybe_unused]] const bool kPinned = KeepOffServerCpus();

FakeProvider& Provider() { return QuietProvider(); }

// The seed database every run starts on (BENCH_SEED_DB: a copy of that
// app.db, e.g. one holding 100,000 chats); "" for an empty one.
std::string SeedDB() {
  const char* seed = std::getenv("BENCH_SEED_DB");
  return seed && *seed ? seed : "";
}

struct Run {
  std::string dir = MakeTempDir("tolvex-bench-road");
  std::unique_ptr<SpawnedServer> server;
  explicit Run(std::string strace_out = "", std::map<std::string, std::string> env = {},
               const std::string& seed = SeedDB()) {
    if (!seed.empty()) {
      std::filesystem::create_directories(dir + "/data");
      std::filesystem::copy_file(seed, dir + "/data/app.db");
    }
    server = std::make_unique<SpawnedServer>(
        SpawnedServer::Options{dir, Provider().base(), "0,1", std::move(strace_out), std::move(env), ""});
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

// Server CPU per chat by thread name between two readings, as counters.
void CpuSplit(benchmark::State& state, const std::map<std::string, double>& before,
              const std::map<std::string, double>& after, double total, double chats) {
  double named = 0;
  for (const auto& [name, sec] : after) {
    auto b = before.find(name);
    double d = sec - (b == before.end() ? 0 : b->second);
    named += d;
    if (d > 0) state.counters["cpu_us_" + name] = d * 1e6 / chats;
  }
  state.counters["cpu_us_gone"] = std::max(0.0, total - named) * 1e6 / chats;
}

void BM_Chat(benchmark::State& state) {
  Run& run = ChatRun();
  const std::string url = run.server->chat_url();
  double cpu0 = 0;
  std::map<std::string, double> split0;
  if (state.thread_index() == 0) {
    std::string err;
    if (!Chats(url, 50, 1, &err)) state.SkipWithError(err.c_str());  // warm
    cpu0 = run.server->CpuSeconds();
    split0 = ThreadCpuSeconds(run.server->server_pid());
  }
  const std::vector<double> us = Measure(state, [&] { return PostChat(url); });
  if (state.thread_index() == 0) {
    const double chats = static_cast<double>(state.iterations()) * state.threads();
    const double cpu = run.server->CpuSeconds() - cpu0;
    state.counters["server_cpu_us_per_chat"] = cpu * 1e6 / chats;
    CpuSplit(state, split0, ThreadCpuSeconds(run.server->server_pid()), cpu, chats);
    {
      std::vector<double> direct;
      for (int i = 0; i < 1000; ++i) {
        auto t0 = Clock::now();
        if (!Provider().Direct().empty()) break;
        direct.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      state.counters["direct_median_us"] = MedianUs(direct);
      state.counters["direct_p99_us"] = PercentileUs(direct, 0.99);
      state.counters["added_median_us"] = MedianUs(us) - MedianUs(direct);
      state.counters["added_p99_us"] = PercentileUs(us, 0.99) - MedianUs(direct);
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
      select +=
          key ? "CASE WHEN " + n + " IS NULL OR " + n + " = '' THEN " + n + " ELSE " + n + " || '_' || seq.n END" : n;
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

struct RoadFigures {
  double cpu_us = 0;  // per chat, one client
  double p50_us = 0, p99_us = 0;
  double rate1 = 0, rate4 = 0;  // chats per second with one and four clients
};

RoadFigures Road(SpawnedServer& s, int chats, std::string* err) {
  RoadFigures f;
  if (!Chats(s.chat_url(), 200, 1, err)) return f;  // warm
  double cpu0 = s.CpuSeconds();
  std::vector<double> us;
  auto t0 = Clock::now();
  for (int i = 0; i < chats && err->empty(); ++i) {
    auto c0 = Clock::now();
    *err = PostChat(s.chat_url());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - c0).count());
  }
  f.rate1 = chats / std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu_us = (s.CpuSeconds() - cpu0) * 1e6 / chats;
  f.p50_us = MedianUs(us);
  f.p99_us = PercentileUs(us, 0.99);
  t0 = Clock::now();
  if (!Chats(s.chat_url(), chats, 4, err)) return f;
  f.rate4 = chats / std::chrono::duration<double>(Clock::now() - t0).count();
  return f;
}

void BM_CpuPerChatEmptyVs100k(benchmark::State& state) {
  constexpr int kChats = 3000;
  constexpr int kStored = 100000;
  for (auto _ : state) {
    std::string err;
    RoadFigures empty;
    {
      Run run("", {}, "");
      empty = Road(*run.server, kChats, &err);
    }
    // BENCH_SEED_DB: that database instead of a clone made now;
    // BENCH_SAVE_SEED_DB: where to keep the clone for later runs.
    const std::string seed = SeedDB();
    Run run("", {}, seed);
    if (seed.empty()) {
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
      if (const char* keep = std::getenv("BENCH_SAVE_SEED_DB"); keep && *keep) {
        std::filesystem::copy_file(run.dir + "/data/app.db", keep, std::filesystem::copy_options::overwrite_existing);
      }
      run.server =
          std::make_unique<SpawnedServer>(SpawnedServer::Options{run.dir, Provider().base(), "0,1", "", {}, ""});
    }
    RoadFigures full = Road(*run.server, kChats, &err);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    state.counters["cpu_us_per_chat_empty"] = empty.cpu_us;
    state.counters["cpu_us_per_chat_100k"] = full.cpu_us;
    state.counters["ratio_100k_to_empty"] = full.cpu_us / empty.cpu_us;
    state.counters["p50_us_empty"] = empty.p50_us;
    state.counters["p50_us_100k"] = full.p50_us;
    state.counters["p99_us_empty"] = empty.p99_us;
    state.counters["p99_us_100k"] = full.p99_us;
    state.counters["chats_per_s_1_empty"] = empty.rate1;
    state.counters["chats_per_s_1_100k"] = full.rate1;
    state.counters["chats_per_s_4_empty"] = empty.rate4;
    state.counters["chats_per_s_4_100k"] = full.rate4;
  }
}
BENCHMARK(BM_CpuPerChatEmptyVs100k)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AnonMemoryAfterChats(benchmark::State& state) {
  constexpr int kFew = 1000;
  constexpr int kMany = 100000;
  // Summaries and compaction checks run 2 and 3 s after a chat.
  constexpr auto kSettle = std::chrono::seconds(5);
  for (auto _ : state) {
    Run run;
    const pid_t pid = run.server->server_pid();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["anon_mb_idle"] = StatusMB(pid, "RssAnon");
    std::string err;
    if (!Chats(run.server->chat_url(), kFew, 4, &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    std::this_thread::sleep_for(kSettle);
    const double few = StatusMB(pid, "RssAnon");
    if (!Chats(run.server->chat_url(), kMany - kFew, 4, &err)) {
      state.SkipWithError(err.c_str());
      return;
    }
    std::this_thread::sleep_for(kSettle);
    const double many = StatusMB(pid, "RssAnon");
    state.counters["anon_mb_1k"] = few;
    state.counters["anon_mb_100k"] = many;
    state.counters["anon_mb_growth"] = many - few;
    state.counters["file_mb_100k"] = StatusMB(pid, "RssFile");
    state.counters["db_mb_100k"] =
        static_cast<double>(std::filesystem::file_size(run.dir + "/data/app.db")) / (1024.0 * 1024.0);
  }
}
// Local time text as stored ("2026-01-02 03:04:05.123456789+01:00") to
// nanoseconds since the epoch; 0 when unreadable.
int64_t StoredTimeNs(const std::string& t) {
  int y, mo, d, h, mi, sec;
  if (std::sscanf(t.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec) != 6) return 0;
  size_t i = t.find(':', t.find(' '));
  i = t.find(':', i + 1) + 3;
  int64_t frac = 0;
  if (i < t.size() && t[i] == '.') {
    int digits = 0;
    for (++i; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i, ++digits) {
      frac = frac * 10 + (t[i] - '0');
    }
    for (; digits < 9; ++digits) frac *= 10;
  }
  int64_t offset = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh = 0, om = 0;
    std::sscanf(t.c_str() + i + 1, "%d:%d", &oh, &om);
    offset = (t[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  return (static_cast<int64_t>(::timegm(&tm)) - offset) * 1000000000 + frac;
}

int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The database writer's step log (TOLVEX_DB_STEPS) of a run: for the
// commits callers waited on, the slowest 1 % and those around the median,
// ranked by the whole wait until the caller was answered (its log flush
// included): the mean of that wait (db_<set>_answered_us), of its part
// until the commit (db_<set>_total_us) and the parts of that (queued behind
// other work of the writer, running the batch, committing it), the wait
// for the log flush after the commit (db_<set>_flush_wait_us), the share
// queued behind each kind of the writer's work (db_<set>_behind_<kind>),
// taken into a running batch of asynchronous rows (db_<set>_taken_in),
// flushed by the writer itself (db_<set>_flushed_on_writer), and
// overlapping a checkpoint or a log flush beside the writer.
void WriterSteps(benchmark::State& state, const std::string& path) {
  struct Wait {
    long long t = 0, total = 0, queued = 0, run = 0, commit = 0;
    long long answered = -1;  // from the answer line; -1 when none came
    bool on_writer = false;
    std::string behind;
    int taken = 0;
  };
  struct Span {
    long long t = 0, us = 0;
  };
  std::vector<Wait> waits;
  std::vector<Span> ckpts, syncs;
  std::map<long long, std::pair<long long, bool>> answers;  // queued at -> whole wait, on the writer
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    Wait w;
    Span sp;
    char behind[32] = {0}, on[32] = {0};
    size_t rows = 0;
    long long at = 0, total = 0, flush_start = 0;
    if (std::sscanf(line.c_str(),
                    "wait t=%lld total_us=%lld queued_us=%lld behind=%31s run_us=%lld commit_us=%lld async_rows=%zu "
                    "taken_in=%d",
                    &w.t, &w.total, &w.queued, behind, &w.run, &w.commit, &rows, &w.taken) == 8) {
      w.behind = behind;
      waits.push_back(std::move(w));
    } else if (std::sscanf(line.c_str(), "answer t=%lld total_us=%lld flush_start=%lld on=%31s", &at, &total,
                           &flush_start, on) == 4) {
      answers[at] = {total, std::string(on) == "writer"};
    } else if (std::sscanf(line.c_str(), "checkpoint t=%lld us=%lld", &sp.t, &sp.us) == 2) {
      ckpts.push_back(sp);
    } else if (std::sscanf(line.c_str(), "logsync t=%lld us=%lld", &sp.t, &sp.us) == 2) {
      syncs.push_back(sp);
    }
  }
  if (waits.size() < 100) return;
  for (Wait& w : waits) {
    if (auto it = answers.find(w.t); it != answers.end()) {
      w.answered = it->second.first;
      w.on_writer = it->second.second;
    }
  }
  auto whole = [](const Wait& w) { return w.answered >= 0 ? w.answered : w.total; };
  std::sort(waits.begin(), waits.end(), [&](const Wait& a, const Wait& b) { return whole(a) < whole(b); });
  auto overlaps = [&](const Wait& w, const std::vector<Span>& spans) {
    for (const Span& s : spans) {
      if (s.t <= w.t + whole(w) && s.t + s.us >= w.t) return true;
    }
    return false;
  };
  auto summarize = [&](size_t from, size_t to, const std::string& set) {
    const double n = static_cast<double>(to - from);
    double answered = 0, total = 0, queued = 0, run = 0, commit = 0, taken = 0, on_writer = 0, ckpt = 0, sync = 0;
    std::map<std::string, double> behind = {
        {"idle", 0}, {"async", 0}, {"waiting", 0}, {"checkpoint", 0}, {"logsync", 0}};
    for (size_t i = from; i < to; ++i) {
      const Wait& w = waits[i];
      answered += whole(w);
      total += w.total;
      queued += w.queued;
      run += w.run;
      commit += w.commit;
      taken += w.taken;
      on_writer += w.on_writer;
      behind[w.behind] += 1;
      ckpt += overlaps(w, ckpts);
      sync += overlaps(w, syncs);
    }
    state.counters["db_" + set + "_answered_us"] = answered / n;
    state.counters["db_" + set + "_total_us"] = total / n;
    state.counters["db_" + set + "_flush_wait_us"] = (answered - total) / n;
    state.counters["db_" + set + "_queued_us"] = queued / n;
    state.counters["db_" + set + "_run_us"] = run / n;
    state.counters["db_" + set + "_commit_us"] = commit / n;
    state.counters["db_" + set + "_taken_in"] = taken / n;
    state.counters["db_" + set + "_flushed_on_writer"] = on_writer / n;
    state.counters["db_" + set + "_with_checkpoint"] = ckpt / n;
    state.counters["db_" + set + "_with_logsync"] = sync / n;
    for (const auto& [kind, count] : behind) state.counters["db_" + set + "_behind_" + kind] = count / n;
  };
  const size_t n = waits.size();
  summarize(n - n / 100, n, "slow");
  summarize(n / 2 - n / 100, n / 2 + n / 100, "median");
  state.counters["db_checkpoints"] = static_cast<double>(ckpts.size());
  double ckpt_us = 0;
  for (const Span& s : ckpts) ckpt_us += static_cast<double>(s.us);
  if (!ckpts.empty()) state.counters["db_checkpoint_mean_us"] = ckpt_us / static_cast<double>(ckpts.size());
  state.counters["db_logsyncs"] = static_cast<double>(syncs.size());
}

void BM_SlowChatSteps(benchmark::State& state) {
  constexpr int kChats = 3000;
  struct Chat {
    std::string thread;
    int64_t start = 0, end = 0;
  };
  for (auto _ : state) {
    const std::string steps = MakeTempDir("tolvex-bench-steps");
    Run run("", {{"TOLVEX_DB_STEPS", steps + "/steps.log"}});
    std::string err;
    if (!Chats(run.server->chat_url(), 200, 1, &err)) {  // warm
      state.SkipWithError(err.c_str());
      return;
    }
    std::vector<Chat> chats;
    std::mutex mu;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    for (int k = 0; k < state.range(0); ++k) {
      clients.emplace_back([&] {
        while (!failed && next.fetch_add(1) < kChats) {
          http::ClientRequest req;
          req.method = "POST";
          req.url = run.server->chat_url();
          req.headers.Set("Content-Type", "application/json");
          req.body = R"({"message":"hi","stream":false})";
          req.timeout = std::chrono::seconds(30);
          Chat c;
          c.start = WallNs();
          auto r = http::Fetch(Context::Background(), req);
          c.end = WallNs();
          if (!r.ok() || r->status != 200) {
            failed = true;
            return;
          }
          c.thread = Json::parse(r->body, nullptr, false).value("thread_id", "");
          std::lock_guard lk(mu);
          chats.push_back(std::move(c));
        }
      });
    }
    for (auto& t : clients) t.join();
    if (failed) {
      state.SkipWithError("chat failed");
      return;
    }
    run.server->Stop();
    WriterSteps(state, steps + "/steps.log");
    std::error_code ec;
    if (const char* keep = std::getenv("BENCH_KEEP_DB"); keep && *keep) {
      std::filesystem::copy_file(run.dir + "/data/app.db", keep, std::filesystem::copy_options::overwrite_existing, ec);
    }
    if (const char* keep = std::getenv("BENCH_KEEP_STEPS"); keep && *keep) {
      std::filesystem::copy_file(steps + "/steps.log", keep, std::filesystem::copy_options::overwrite_existing, ec);
    }
    std::filesystem::remove_all(steps, ec);
    auto opened = db::Database::Open(run.dir + "/data/app.db");
    if (!opened.ok()) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    // No query of the server reads events by thread: an index for this one.
    if (auto made = (*opened)->Exec("CREATE INDEX IF NOT EXISTS bench_events_thread ON events(thread_id)");
        !made.ok()) {
      state.SkipWithError(made.error().message().c_str());
      return;
    }
    // Per chat: the gap before each step (named by its event type, and its
    // count when a type repeats).
    std::vector<std::pair<double, std::vector<std::pair<std::string, double>>>> timed;
    for (const Chat& c : chats) {
      auto rows = (*opened)->QueryAll("SELECT type, timestamp FROM events WHERE thread_id = ? ORDER BY rowid",
                                      {db::V(c.thread)});
      if (!rows.ok() || rows->empty()) continue;
      std::vector<std::pair<std::string, double>> gaps;
      std::map<std::string, int> seen;
      int64_t prev = c.start;
      for (const auto& row : *rows) {
        int64_t ts = StoredTimeNs(row.Text(1));
        if (ts > c.end) break;  // follow-up work after the reply
        std::string name = row.Text(0);
        if (int n = ++seen[name]; n > 1) name += "#" + std::to_string(n);
        gaps.emplace_back(name, static_cast<double>(ts - prev) / 1000.0);
        prev = ts;
      }
      gaps.emplace_back("reply", static_cast<double>(c.end - prev) / 1000.0);
      timed.emplace_back(static_cast<double>(c.end - c.start) / 1000.0, std::move(gaps));
    }
    (*opened)->Close();
    if (timed.size() < 100) {
      state.SkipWithError("too few chats with events");
      return;
    }
    std::sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto mean_gaps = [&](size_t from, size_t to, const std::string& prefix) {
      std::map<std::string, double> sum;
      for (size_t i = from; i < to; ++i) {
        for (const auto& [step, us] : timed[i].second) sum[step] += us;
      }
      for (const auto& [step, total] : sum) state.counters[prefix + step] = total / static_cast<double>(to - from);
      double total = 0;
      for (size_t i = from; i < to; ++i) total += timed[i].first;
      state.counters[prefix + "total"] = total / static_cast<double>(to - from);
    };
    const size_t n = timed.size();
    mean_gaps(n - n / 100, n, "slow_us_");
    mean_gaps(n / 2 - n / 100, n / 2 + n / 100, "median_us_");
  }
}
BENCHMARK(BM_SlowChatSteps)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_AnonMemoryAfterChats)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
