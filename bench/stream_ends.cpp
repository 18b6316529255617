// How long /health takes while 1,000 chat streams end at once. The built
// program runs as a child process; each of 1,000 clients posts a streamed
// /chat whose model (a local fake on 127.0.0.1) calls the `wait` tool for two
// minutes, and reads until the tool call has been announced. Then every
// client hangs up at the same moment, and a prober sends GET /health on a new
// connection every 2 ms, from 300 ms before the hang-ups to 3 s after them.
//   BM_HealthWhileStreamsEnd: counters health_p50_ms, health_p99_ms and
//     health_max_ms (the probes from the hang-ups on), health_before_max_ms
//     (the probes before), probes, and the server's threads with the
//     streams open and 3 s after they ended.
// Each new connection used to get a thread of its own, made for it and ended
// with it; hundreds of ending threads then queued on the C library's lock for
// freed thread stacks, which every new thread needs as well.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "support/loopback.h"

namespace {

using namespace tolvex;
using namespace tolvex::bench;

constexpr int kStreams = 1000;

// The model: a call of `wait` for two minutes on the first turn (a chat with
// a tool result in it is never asked for: every chat ends in the wait).
std::string WaitCallReply() {
  Json call = {{"index", 0},
               {"id", "call_wait"},
               {"type", "function"},
               {"function", {{"name", "wait"}, {"arguments", R"({"duration":"2m"})"}}}};
  return Chunk(Json{
             {"id", "c1"},
             {"object", "chat.completion.chunk"},
             {"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"tool_calls", Json::array({call})}}}}})}}) +
         Chunk(Json{{"id", "c1"},
                    {"choices",
                     Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "tool_calls"}}})}}) +
         "data: [DONE]\n\n";
}

using test_support::ConnectLoopback;
using test_support::SendAll;

// One GET /health on a new connection; its duration in ms, -1 on failure.
double ProbeHealth(int port) {
  auto t0 = std::chrono::steady_clock::now();
  int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  bool ok = SendAll(fd, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string got;
  char buf[4096];
  while (ok) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 200", 0) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_HealthWhileStreamsEnd(benchmark::State& state) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  const std::string reply = WaitCallReply();
  FakeProvider provider([&reply](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Write(reply);
    w.Flush();
  });
  std::string dir = MakeTempDir("tolvex-bench-streams");
  config::AgentConfig cfg = BenchAgentConfig();
  cfg.llm.tools = {"wait"};
  WriteConfigFile(dir + "/agent-config.json", cfg);

  for (auto _ : state) {
    state.PauseTiming();
    SpawnedServer server({dir, provider.base(), "", "", {}, ""});
    const int port = std::stoi(server.base().substr(server.base().rfind(':') + 1));
    const std::string body = R"({"message":"wait a while","stream":true})";
    const std::string request =
        "POST /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<int> fds = SendOnNewConnections(port, kStreams, request, "stream");
    // Every stream has announced the tool call.
    ReadEachUntil(
        fds, [](std::string& s) { return s.find("wait") != std::string::npos; }, "a stream ended before its tool call",
        "streams never started");
    state.counters["threads_with_streams"] = Threads(server.server_pid());

    std::atomic<bool> closed{false};
    std::atomic<bool> stop{false};
    std::vector<double> before, after;
    bool probe_failed = false;
    std::thread prober([&] {
      while (!stop.load()) {
        const bool during = closed.load();
        double ms = ProbeHealth(port);
        if (ms < 0) {
          probe_failed = true;
          return;
        }
        (during ? after : before).push_back(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.ResumeTiming();
    closed = true;
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.PauseTiming();
    stop = true;
    prober.join();
    state.counters["threads_after"] = Threads(server.server_pid());
    server.Stop();
    state.ResumeTiming();
    if (probe_failed) {
      state.SkipWithError("a /health probe failed");
      break;
    }
    state.counters["probes"] = static_cast<double>(after.size());
    state.counters["health_p50_ms"] = MedianUs(after);
    state.counters["health_p99_ms"] = PercentileUs(after, 0.99);
    state.counters["health_max_ms"] = after.empty() ? 0 : *std::max_element(after.begin(), after.end());
    state.counters["health_before_max_ms"] = before.empty() ? 0 : *std::max_element(before.begin(), before.end());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_HealthWhileStreamsEnd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
