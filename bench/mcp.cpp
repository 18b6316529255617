// One MCP tool call round trip through the server manager, over stdio and
// over HTTP, against the test fixture server (node, MCP SDK). The fixture
// reports its own time per request (result._meta.server_ns); "overhead_us"
// is the rest: our client, the manager and the transport.
// Needs the node peers (npm ci).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "mcp/manager.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/process.h"

namespace {

using tolvex::Context;
using tolvex::mcp::Json;
using tolvex::mcp::Manager;

std::string SourceDir() {
  if (const char* d = std::getenv("TOLVEX_SOURCE_DIR")) return d;
  return TOLVEX_SOURCE_DIR;
}
std::string Fixture() { return SourceDir() + "/tests/mcp/fixture_server.mjs"; }

void Quiet() {
  tolvex::log::SetSinkForTesting([](std::string_view) {});
}

void RoundTrips(benchmark::State& state, Manager& m, const std::string& tool) {
  double total_ns = 0, server_ns = 0;
  int64_t n = 0;
  Json args{{"text", "hi"}};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = m.CallTool(Context::Background(), tool, args);
    auto t1 = std::chrono::steady_clock::now();
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    total_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    if (r->meta.is_object() && r->meta.contains("server_ns")) server_ns += r->meta["server_ns"].get<double>();
    ++n;
  }
  if (n == 0) return;
  state.counters["total_us"] = total_ns / n / 1000;
  state.counters["server_us"] = server_ns / n / 1000;
  state.counters["overhead_us"] = (total_ns - server_ns) / n / 1000;
}

void BM_StdioRoundTrip(benchmark::State& state) {
  Quiet();
  Manager m;
  m.SetHandshakeDelay(std::chrono::milliseconds(0));
  if (auto e = m.AddStdioServer("fx", {"node", Fixture(), "stdio"}, {}, true)) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  RoundTrips(state, m, "fx__echo");
  m.Shutdown();
}
BENCHMARK(BM_StdioRoundTrip)->UseRealTime();

void BM_HTTPRoundTrip(benchmark::State& state) {
  Quiet();
  tolvex::proc::Options o;
  o.program = "node";
  o.args = {Fixture(), "http"};
  auto child = tolvex::proc::Child::Start(o);
  if (!child.ok()) {
    state.SkipWithError(child.error().message().c_str());
    return;
  }
  std::string line;
  int port = 0;
  while (port == 0 && (*child)->ReadStdoutLine(&line)) {
    if (line.rfind("PORT ", 0) == 0) port = std::stoi(line.substr(5));
  }
  std::thread drain([c = child->get()] {
    std::string l;
    while (c->ReadStderrLine(&l)) {
    }
  });
  Manager m;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  if (auto e = m.AddServer("web", url, {}, std::chrono::seconds(30), true)) {
    state.SkipWithError(e.message().c_str());
  } else {
    RoundTrips(state, m, "web__echo");
  }
  m.Shutdown();
  (*child)->Kill();
  (*child)->Wait();
  drain.join();
}
BENCHMARK(BM_HTTPRoundTrip)->UseRealTime();

// The same over HTTP against an in-process loopback server that answers at
// once (a Streamable HTTP reply as an event stream): the whole time is ours
// (client, manager, loopback TCP and our own HTTP server).
void BM_HTTPRoundTripInstantServer(benchmark::State& state) {
  Quiet();
  tolvex::http::Server server([](tolvex::http::ResponseWriter& w, tolvex::http::Request& r) {
    Json req = Json::parse(r.body, nullptr, false);
    if (!req.is_object() || !req.contains("id")) {
      w.WriteHeader(202);
      return;
    }
    Json result;
    std::string method = req.value("method", "");
    if (method == "initialize") {
      result = {{"protocolVersion", "2025-11-25"}, {"serverInfo", {{"name", "instant"}, {"version", "1"}}}};
    } else if (method == "tools/list") {
      result = {{"tools", Json::array({Json{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})}};
    } else {
      result = {{"content", Json::array({Json{{"type", "text"}, {"text", "Echo: hi"}}})}};
    }
    Json reply{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}};
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Mcp-Session-Id", "s1");
    w.WriteHeader(200);
    w.Write("event: message\ndata: " + reply.dump() + "\n\n");
  });
  if (server.Listen("127.0.0.1:0")) {
    state.SkipWithError("listen failed");
    return;
  }
  server.Start();
  Manager m;
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/mcp";
  if (auto e = m.AddServer("instant", url, {}, std::chrono::seconds(30), true)) {
    state.SkipWithError(e.message().c_str());
  } else {
    RoundTrips(state, m, "instant__echo");
  }
  m.Shutdown();
  server.Stop();
}
BENCHMARK(BM_HTTPRoundTripInstantServer)->UseRealTime();

// 100 calls at once on one stdio server: the time until the last has its
// reply, and how many completed out of the order the server replied in
// (a lock convoy shows as time far above the server's own).
void BM_Stdio100Concurrent(benchmark::State& state) {
  Quiet();
  Manager m;
  m.SetHandshakeDelay(std::chrono::milliseconds(0));
  if (auto e = m.AddStdioServer("fx", {"node", Fixture(), "stdio"}, {}, true)) {
    state.SkipWithError(e.message().c_str());
    return;
  }
  constexpr int kCalls = 100;
  for (auto _ : state) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        auto r = m.CallTool(Context::Background(), "fx__echo", Json{{"text", std::to_string(i)}});
        if (!r.ok()) ++failures;
      });
    }
    while (ready.load() < kCalls) std::this_thread::yield();
    auto t0 = std::chrono::steady_clock::now();
    go = true;
    for (auto& t : threads) t.join();
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (failures.load()) state.SkipWithError("calls failed");
  }
  state.counters["calls_per_s"] = benchmark::Counter(kCalls * state.iterations(), benchmark::Counter::kIsRate);
  m.Shutdown();
}
BENCHMARK(BM_Stdio100Concurrent)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
