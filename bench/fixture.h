// What the chat benchmarks share: a temporary directory, a local
// OpenAI-compatible provider ("ollama") that answers every call at once with
// a few streamed chat-completions chunks, the agent configuration that points
// at it, the environment that keeps follow-up work from leaving the loopback,
// latency statistics, and the built program started as a child process
// (pinned to given CPUs, optionally under strace) with its CPU time read
// from /proc.
#pragma once

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/tracker.h"
#include "chat/handler.h"
#include "config/config.h"
#include "memory/section/section.h"
#include "migrations/schema.h"
#include "platform/context.h"
#include "platform/db.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/process.h"
#include "providers/openai_compat/client.h"
#include "providers/registry.h"
#include "services/follow_up_work.h"
#include "services/threads/store.h"
#include "stream/summarizer.h"
#include "support/agent_program.h"
#include "support/loopback.h"

namespace tolvex::bench {

using json::Json;

inline std::string MakeTempDir(const std::string& prefix = "tolvex-bench") {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const char* made = ::mkdtemp(buf.data());
  return made ? std::string(made) : std::string();
}

inline std::string Chunk(const Json& j) { return "data: " + j.dump() + "\n\n"; }

// The provider's reply: two text deltas ("Hello there!"), the finish, usage,
// [DONE].
inline std::string ProviderReply() {
  auto text = [](const std::string& t) {
    return Chunk(Json{{"id", "c1"},
                      {"object", "chat.completion.chunk"},
                      {"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", t}}}}})}});
  };
  return text("Hello ") + text("there!") +
         Chunk(Json{
             {"id", "c1"},
             {"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}}) +
         Chunk(Json{{"id", "c1"},
                    {"choices", Json::array()},
                    {"usage", Json{{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}}}) +
         "data: [DONE]\n\n";
}

inline double RssMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// CPU seconds (user + system) of every thread of process `pid` now, summed
// by thread name.
inline std::map<std::string, double> ThreadCpuSeconds(pid_t pid) {
  std::map<std::string, double> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(task, ec)) {
    std::ifstream in(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string name = s.substr(open + 1, close - open - 1);
    std::istringstream fields(s.substr(close + 2));
    std::vector<std::string> f;
    std::string x;
    while (fields >> x) f.push_back(x);
    if (f.size() < 13) continue;  // from the state on: utime 12th, stime 13th
    out[name] += (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) /
                 static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return out;
}

// A field of /proc/<pid>/status in MiB (e.g. "RssAnon": resident memory that
// is not a mapped file, so the mapped database is left out), -1 if absent.
inline double StatusMB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return -1;
}

inline double MedianUs(std::vector<double> v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

inline double PercentileUs(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  auto at = v.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

// Runs `call` once per iteration, keeping each duration; reports the rate
// and the median / 99th percentile latency, and returns the durations (µs).
template <class Call>
std::vector<double> Measure(benchmark::State& state, Call call) {
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string err = call();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["median_us"] = benchmark::Counter(MedianUs(us), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(PercentileUs(us, 0.99), benchmark::Counter::kAvgThreads);
  return us;
}

[[noreturn]] inline void Fail(const std::string& why) {
  std::fprintf(stderr, "benchmark set-up failed: %s\n", why.c_str());
  std::abort();
}

// The threads of process pid now.
inline int Threads(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// n new connections to the local port, `request` sent on each; their
// descriptors. `what` names one in the failure.
inline std::vector<int> SendOnNewConnections(int port, int n, const std::string& request, const std::string& what,
                                             bool no_delay = true) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = test_support::ConnectLoopback(port, no_delay);
    if (fd < 0 || !test_support::SendAll(fd, request)) Fail(what + " " + std::to_string(i) + ": cannot send");
    fds.push_back(fd);
  }
  return fds;
}

// Reads every connection until `done` says what it received so far is
// enough (it may clear it), for 120 s at most; a connection that ends
// first fails the benchmark with `ended`.
inline void ReadEachUntil(const std::vector<int>& fds, const std::function<bool(std::string&)>& done,
                          const std::string& ended, const std::string& never) {
  std::vector<std::string> seen(fds.size());
  std::vector<bool> finished(fds.size(), false);
  size_t left = fds.size();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (left > 0) {
    if (std::chrono::steady_clock::now() > give_up) Fail(std::to_string(left) + " " + never);
    std::vector<pollfd> pfds;
    std::vector<size_t> at;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (finished[i]) continue;
      pfds.push_back({fds[i], POLLIN, 0});
      at.push_back(i);
    }
    ::poll(pfds.data(), pfds.size(), 1000);
    for (size_t k = 0; k < pfds.size(); ++k) {
      if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t got = ::recv(pfds[k].fd, buf, sizeof buf, 0);
      if (got <= 0) Fail(ended);
      std::string& s = seen[at[k]];
      s.append(buf, static_cast<size_t>(got));
      if (done(s)) {
        finished[at[k]] = true;
        --left;
      }
    }
  }
}

// The agent's configuration for every chat benchmark: the local provider,
// no tools, no memory, no compaction.
inline config::AgentConfig BenchAgentConfig() {
  config::AgentConfig cfg = config::DefaultAgentConfig();
  cfg.name = "Bench";
  cfg.llm.provider = "ollama";
  cfg.llm.model = "bench-model";
  cfg.llm.tools.clear();
  cfg.section<memory::MemoryConfig>().reset();
  cfg.context.reset();
  return cfg;
}

// Configuration file in `dir` (for the in-process handler, the process-wide
// configuration too), no API key required, and no provider key in the
// environment, so a title summary fails before it makes any call.
inline void QuietEnvironment(const std::string& dir) {
  ::setenv("CONFIG_PATH", (dir + "/agent-config.json").c_str(), 1);
  ::unsetenv("AGENT_API_KEY");
  for (const auto& [provider, var] : config::APIKeyEnvVars()) ::unsetenv(var.c_str());
}

inline void WriteConfigFile(const std::string& path, const config::AgentConfig& cfg) {
  Json root;
  root["agent"] = Json::parse(config::ToJson(cfg).dump());
  std::ofstream(path, std::ios::trunc) << root.dump(2);
}

// The local provider on 127.0.0.1:0. By default it answers every path with
// ProviderReply(), counting chat completions and other calls apart.
class FakeProvider {
 public:
  using Handler = std::function<void(http::ResponseWriter&, http::Request&)>;

  explicit FakeProvider(Handler handler = {}) : reply_(ProviderReply()) {
    if (!handler) {
      handler = [this](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/v1/chat/completions") {
          completions_.fetch_add(1, std::memory_order_relaxed);
        } else {
          other_calls_.fetch_add(1, std::memory_order_relaxed);
        }
        w.Header().Set("Content-Type", "text/event-stream");
        w.WriteHeader(200);
        w.Write(reply_);
        w.Flush();
      };
    }
    server_ = std::make_unique<http::Server>(std::move(handler));
    if (Error err = server_->Listen("127.0.0.1:0")) Fail("provider listen: " + err.message());
    server_->Start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  ~FakeProvider() { server_->Stop(); }

  // "http://127.0.0.1:<port>" (the OpenAI-compatible API is under /v1).
  const std::string& base() const { return base_; }
  uint64_t completions() const { return completions_.load(); }
  uint64_t other_calls() const { return other_calls_.load(); }

  // The chat's provider call made directly. Empty on success.
  std::string Direct() const {
    http::ClientRequest req;
    req.method = "POST";
    req.url = base_ + "/v1/chat/completions";
    req.headers.Set("Content-Type", "application/json");
    req.body = R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    req.timeout = std::chrono::seconds(30);
    auto r = http::Fetch(Context::Background(), req);
    if (!r.ok()) return r.error().message();
    if (r->status != 200 || r->body.find("[DONE]") == std::string::npos) return "bad provider reply";
    return "";
  }

 private:
  std::string reply_;
  std::atomic<uint64_t> completions_{0};
  std::atomic<uint64_t> other_calls_{0};
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

// One non-streaming chat in a new thread against `url`, given up after
// `timeout`. Empty on success.
inline std::string PostChat(const std::string& url, const std::string& message = "hi",
                            std::chrono::seconds timeout = std::chrono::seconds(30)) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.body = Json{{"message", message}, {"stream", false}}.dump();
  req.timeout = timeout;
  auto r = http::Fetch(Context::Background(), req);
  if (!r.ok()) return r.error().message();
  if (r->status != 200) return "status " + std::to_string(r->status) + ": " + r->body;
  if (r->body.find(R"("success":true)") == std::string::npos) return "reply: " + r->body.substr(0, 300);
  return "";
}

// The chat handler in this process on 127.0.0.1:0 with its database in
// `dir`, talking to the provider at `provider_base`: follow-ups start at once
// and summaries are routed to the provider as a guard (they fail before any
// call anyway, as no provider key is set).
class InProcessChat {
 public:
  InProcessChat(const std::string& dir, const std::string& provider_base) {
    QuietEnvironment(dir);
    stream::SetSummarizerEndpointForTesting(provider_base + "/summary-guard");
    chat::SetChatFollowUpDelaysForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                          std::chrono::milliseconds(0));
    config::GetConfig().Set(BenchAgentConfig());
    auto opened = migrations::InitDBAt(dir + "/app.db");
    if (!opened.ok()) Fail("database: " + opened.error().message());
    db_ = *opened;
    saver_ = services::threads::NewDatabaseMessageSaver(db_);
    tracker_ = std::make_shared<agents::RequestTracker>();  // clean-up loop as in the server
    chat::ChatDeps deps;
    deps.db = db_;
    deps.saver = saver_;
    deps.tracker = tracker_;
    deps.follow_ups = &follow_ups_;
    providers::AddCompatible(
        deps.providers, "ollama",
        providers::MakeCompatProvider<providers::OllamaProvider>("", provider_base + "/v1", "OLLAMA_BASE_URL"),
        "OLLAMA_BASE_URL");
    chat_ = std::make_unique<http::Server>(chat::MakeChatHandler(std::move(deps)));
    if (Error err = chat_->Listen("127.0.0.1:0")) Fail("chat listen: " + err.message());
    chat_->Start();
    url_ = "http://127.0.0.1:" + std::to_string(chat_->Port()) + "/chat";
  }
  ~InProcessChat() {
    chat_->Stop();
    follow_ups_.WaitIdle();
    stream::SetSummarizerEndpointForTesting("");
  }

  // Waits until the follow-up work of the chats so far has run.
  void WaitForFollowUps() { follow_ups_.WaitIdle(); }

  const std::string& url() const { return url_; }
  int port() const { return chat_->Port(); }
  int open_connections() const { return chat_->OpenConnections(); }
  const std::shared_ptr<db::Database>& db() const { return db_; }
  int64_t Count(const std::string& table) const {
    auto row = db_->QueryRow("SELECT COUNT(*) FROM " + table);
    return row.ok() && row->has_value() ? (**row).Int(0) : -1;
  }

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<services::threads::DatabaseMessageSaver> saver_;
  std::shared_ptr<agents::RequestTracker> tracker_;
  services::FollowUpWork follow_ups_;
  std::unique_ptr<http::Server> chat_;
  std::string url_;
};

// The built program (tolvex-agent, or the one named by TOLVEX_AGENT_BINARY)
// as a child process on a free port, its data directory and configuration
// file in `dir`, talking to the provider at `provider_base`.
class SpawnedServer {
 public:
  struct Options {
    std::string dir;
    std::string provider_base;
    std::string cpus = "0,1";                // taskset list; "" for no pinning
    std::string strace_out;                  // when set: under `strace -f -c`, summary here
    std::map<std::string, std::string> env;  // added to the server's environment
    std::string program;                     // "" for TOLVEX_AGENT_BINARY or this build's
  };

  explicit SpawnedServer(Options o) : opts_(std::move(o)) {
    std::filesystem::create_directories(opts_.dir + "/data");
    if (!std::filesystem::exists(opts_.dir + "/agent-config.json")) {
      WriteConfigFile(opts_.dir + "/agent-config.json", BenchAgentConfig());
    }
    port_ = FreePort();
    proc::Options p;
    std::vector<std::string> argv;
    if (!opts_.strace_out.empty()) {
      argv = {"strace", "-f", "-c", "-e", "trace=fdatasync,fsync,sync_file_range", "-o", opts_.strace_out, "--"};
    }
    if (!opts_.cpus.empty()) argv.insert(argv.end(), {"taskset", "-c", opts_.cpus});
    // TOLVEX_AGENT_BINARY compares another build side by side.
    const char* other = std::getenv("TOLVEX_AGENT_BINARY");
    argv.push_back(!opts_.program.empty() ? opts_.program
                   : other && *other      ? std::string(other)
                                          : test_support::AgentBinary());
    p.program = argv[0];
    p.args.assign(argv.begin() + 1, argv.end());
    p.dir = opts_.dir;
    p.env = {{"PORT", std::to_string(port_)},
             {"AGENT_API_KEY", ""},
             {"DATA_DIR", opts_.dir + "/data"},
             {"CONFIG_PATH", opts_.dir + "/agent-config.json"},
             {"OLLAMA_BASE_URL", opts_.provider_base}};
    for (const auto& [k, v] : opts_.env) p.env[k] = v;
    for (const auto& [provider, var] : config::APIKeyEnvVars()) {
      if (var != "OLLAMA_BASE_URL") p.drop_env.push_back(var);
    }
    auto child = proc::Child::Start(p);
    if (!child.ok()) Fail("start tolvex-agent: " + child.error().message());
    child_ = std::move(*child);
    for (auto reader : {&SpawnedServer::DrainStdout, &SpawnedServer::DrainStderr}) {
      drains_.emplace_back(reader, this);
    }
    for (int i = 0; i < 800; ++i) {
      http::ClientRequest req;
      req.url = base() + "/health";
      req.timeout = std::chrono::seconds(2);
      auto r = http::Fetch(Context::Background(), req);
      if (r.ok() && r->status == 200) break;
      if (i == 799) Fail("tolvex-agent did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    server_pid_ = FindServerPid(child_->pid());
  }

  ~SpawnedServer() { Stop(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string chat_url() const { return base() + "/chat"; }
  pid_t server_pid() const { return server_pid_; }

  // User plus system CPU seconds of the server process (every thread).
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(server_pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(s.substr(close + 2));
    std::vector<std::string> f;
    std::string x;
    while (fields >> x) f.push_back(x);
    // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
    if (f.size() < 13) return 0;
    double ticks = std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // An orderly stop (SIGTERM: the server commits what it holds), then waits.
  void Stop() {
    if (!child_) return;
    ::kill(server_pid_, SIGTERM);
    child_->Wait();
    for (auto& t : drains_) t.join();
    drains_.clear();
    child_.reset();
  }

  // The number of calls strace counted for `syscall` (after Stop).
  static int64_t StraceCalls(const std::string& summary_path, const std::string& syscall) {
    std::ifstream in(summary_path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::vector<std::string> cols;
      std::string c;
      while (f >> c) cols.push_back(c);
      if (!cols.empty() && cols.back() == syscall && cols.size() >= 5)
        return std::strtoll(cols[3].c_str(), nullptr, 10);
    }
    return 0;
  }

 private:
  static int FreePort() {
    int port = test_support::FreeLoopbackPort();
    if (port <= 0) Fail("no free port");
    return port;
  }

  // taskset and strace exec or fork the program: the server is the deepest
  // descendant of the child.
  static pid_t FindServerPid(pid_t pid) {
    for (;;) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
      pid_t next = 0;
      if (!(in >> next) || next <= 0) return pid;
      pid = next;
    }
  }

  void DrainStdout() {
    std::string line;
    while (child_->ReadStdoutLine(&line)) {
    }
  }
  void DrainStderr() {
    std::string line;
    while (child_->ReadStderrLine(&line)) {
    }
  }

  Options opts_;
  int port_ = 0;
  pid_t server_pid_ = 0;
  std::unique_ptr<proc::Child> child_;
  std::vector<std::thread> drains_;
};

// The benchmarks that start the built program pin it to CPUs 0 and 1: this
// process (clients and provider) keeps off them, unless it was started
// pinned itself (`taskset -c 0,1 ...`: server, clients and provider share
// those CPUs, as on a two-core machine). False when it was.
inline bool KeepOffServerCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) < n) return false;
  CPU_ZERO(&set);
  for (long c = 2; c < n; ++c) CPU_SET(static_cast<int>(c), &set);
  if (n > 2) ::sched_setaffinity(0, sizeof set, &set);
  return true;
}

// A positive number from the environment variable `name`, else `fallback`.
inline double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  const double d = std::strtod(v, nullptr);
  return d > 0 ? d : fallback;
}

// One build of the program to compare: its label in the figures and its
// path.
struct Build {
  std::string label, path;
};

// The builds a benchmark compares side by side: TOLVEX_AGENT_BINARIES, a
// ':'-separated list of programs, each `label=/path` or a bare path
// (labelled by the folder above the program's folder, e.g. b15a0582 for
// /work/bench-builds/b15a0582/build/tolvex-agent); without it
// TOLVEX_AGENT_BINARY or this build's program. A benchmark runs them in
// turn, a, b, c, a, b, c, ..., so that a load on the machine falls on all
// of them alike.
inline const std::vector<Build>& Builds() {
  static const std::vector<Build> builds = [] {
    std::vector<Build> out;
    const char* list = std::getenv("TOLVEX_AGENT_BINARIES");
    const char* one = std::getenv("TOLVEX_AGENT_BINARY");
    std::string spec = list && *list ? list : one && *one ? one : test_support::AgentBinary();
    std::stringstream in(spec);
    std::string entry;
    while (std::getline(in, entry, ':')) {
      if (entry.empty()) continue;
      Build b;
      if (size_t eq = entry.find('='); eq != std::string::npos) {
        b.label = entry.substr(0, eq);
        b.path = entry.substr(eq + 1);
      } else {
        b.path = entry;
        b.label = std::filesystem::path(entry).parent_path().parent_path().filename().string();
        if (b.label.empty()) b.label = entry;
      }
      b.path = std::filesystem::absolute(b.path).string();
      if (!std::filesystem::exists(b.path)) Fail("no program at " + b.path);
      for (const Build& seen : out) {
        if (seen.label == b.label) b.label += "_" + std::to_string(out.size() + 1);
      }
      out.push_back(b);
    }
    if (out.empty()) Fail("TOLVEX_AGENT_BINARIES names no program");
    return out;
  }();
  return builds;
}

// One provider for the whole process, with this process's log silenced.
inline FakeProvider& QuietProvider() {
  static FakeProvider* p = [] {
    log::SetSinkForTesting([](std::string_view) {});
    return new FakeProvider();
  }();
  return *p;
}

}  // namespace tolvex::bench
