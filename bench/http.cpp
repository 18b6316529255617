// HTTP server throughput and footprint: small keep-alive requests, a stream of
// flushed events, and resident memory with many open streaming responses.
// For the two-core figure run under `taskset -c 0,1`.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "support/loopback.h"

namespace {

using namespace tolvex;

// statm counts pages, so the second field is scaled by the page size: 2560 resident pages of 4096
// bytes give 10 MB. An unreadable file gives 0.
double ResidentMB() {
  std::ifstream f("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  f >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Lifts the soft descriptor limit to the hard one, which needs no privilege. Client and server
// share this process, so each held stream costs two descriptors: 1000 streams need over 2000.
void RaiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

using test_support::ConnectLoopback;
using test_support::SendAll;

// Reads one Content-Length response; leftover bytes stay in *buf.
bool ReadResponse(int fd, std::string* buf) {
  char tmp[16384];
  for (;;) {
    size_t end = buf->find("\r\n\r\n");
    if (end != std::string::npos) {
      // The match is case-sensitive and must lie within the headers; otherwise the body counts as
      // empty. 16 is the length of "Content-Length: ".
      size_t cl = buf->find("Content-Length: ");
      size_t len = cl == std::string::npos || cl > end ? 0 : std::strtoul(buf->c_str() + cl + 16, nullptr, 10);
      // With the blank line found at offset 80 and the 21-byte health body, total is 80 + 4 + 21 =
      // 105. Until that much has arrived, the loop receives more and parses again from the start.
      size_t total = end + 4 + len;
      if (buf->size() >= total) {
        buf->erase(0, total);
        return true;
      }
    }
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf->append(tmp, static_cast<size_t>(n));
  }
}

// Reads a chunked body to its terminating chunk; returns the bytes received.
size_t DrainChunked(int fd) {
  std::string buf;
  char tmp[65536];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
    buf.append(tmp, static_cast<size_t>(n));
    if (buf.size() >= 5 && buf.compare(buf.size() - 5, 5, "0\r\n\r\n") == 0) return total;
    // Keeping a 16-byte tail bounds memory on long streams, yet still matches a terminator split
    // across two reads.
    if (buf.size() > 16) buf.erase(0, buf.size() - 16);
  }
}

// Router, server and a count of held streams in one object. The /hold handler reaches open_streams
// through `this`, and that member would be destroyed before server, so the destructor calls Stop
// first.
struct BenchServer {
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::atomic<int> open_streams{0};

  BenchServer() {
    router.Handle("/health", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      w.Write("{\"status\":\"healthy\"}\n");
    });
    router.Handle("/stream", [](http::ResponseWriter& w, http::Request& r) {
      int n = std::atoi(r.Query("n").c_str());
      w.Header().Set("Content-Type", "text/event-stream");
      for (int i = 0; i < n; ++i) {
        w.Write("data: {\"type\":\"content\",\"content\":\"token\",\"timestamp\":1700000000000}\n\n");
        w.Flush();
      }
    });
    router.Handle("/hold", [this](http::ResponseWriter& w, http::Request& r) {
      w.Header().Set("Content-Type", "text/event-stream");
      w.Write("data: {\"type\":\"start\"}\n\n");
      w.Flush();
      // Counted only after the first event is flushed, so a stream in the count has already sent
      // its start; the handler then blocks until the request's context ends.
      ++open_streams;
      r.ctx.Wait();
      --open_streams;
    });
    server = std::make_unique<http::Server>(router.AsHandler());
    if (auto err = server->Listen("127.0.0.1:0")) std::fprintf(stderr, "%s\n", err.message().c_str());
    server->Start();
  }
  ~BenchServer() { server->Stop(); }
  int port() const { return server->Port(); }
};

// Static initialization is thread-safe, so concurrent benchmark threads get one server. It is
// never deleted and keeps running until the process exits.
BenchServer& Shared() {
  static BenchServer* s = new BenchServer();
  return *s;
}

void BM_KeepAliveRequests(benchmark::State& state) {
  // Each benchmark thread runs this function with its own connection and buffer; the connection is
  // reused for every iteration, so connecting is not timed.
  int fd = ConnectLoopback(Shared().port());
  const std::string req = "GET /health HTTP/1.1\r\nHost: bench\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";
  std::string buf;
  for (auto _ : state) {
    if (!SendAll(fd, req) || !ReadResponse(fd, &buf)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
// Rates use wall time, because the CPU time of the client threads would leave out the server's
// work.
BENCHMARK(BM_KeepAliveRequests)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_FlushedStream(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  const std::string req = "GET /stream?n=" + std::to_string(events) + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  size_t bytes = 0;
  for (auto _ : state) {
    // A new connection per iteration, so its set-up is part of the measured time.
    int fd = ConnectLoopback(Shared().port());
    SendAll(fd, req);
    bytes += DrainChunked(fd);
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * events);
  // Counts everything received, including headers and chunk framing.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FlushedStream)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident memory of the process with an idle server, then with N streaming
// responses held open at once.
void BM_OpenStreamsMemory(benchmark::State& state) {
  RaiseFileLimit();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // A separate server, not the shared one, gives this run its own stream count; the short sleep
    // lets its start-up settle before the idle reading.
    BenchServer server;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double idle = ResidentMB();
    std::vector<int> fds;
    const std::string req = "GET /hold HTTP/1.1\r\nHost: bench\r\n\r\n";
    for (int i = 0; i < n; ++i) {
      int fd = ConnectLoopback(server.port());
      if (fd < 0 || !SendAll(fd, req)) break;
      fds.push_back(fd);
    }
    // Waits up to 500 × 10 ms, or 5 s, for the handlers to catch up with the connections that were
    // opened, which may be fewer than n.
    for (int i = 0; i < 500 && server.open_streams.load() < static_cast<int>(fds.size()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    double busy = ResidentMB();
    state.counters["idle_rss_mb"] = idle;
    state.counters["streams"] = server.open_streams.load();
    state.counters["rss_mb_with_streams"] = busy;
    // Growth from 10 to 42 MB over 1000 streams gives 32 × 1024 / 1000, about 32.8 KB each, client
    // side included. The floor of 1 avoids dividing by zero.
    state.counters["kb_per_stream"] = (busy - idle) * 1024.0 / std::max(1, server.open_streams.load());
    for (int fd : fds) ::close(fd);
  }
}
// The counters are assigned, not summed, so one iteration is enough.
BENCHMARK(BM_OpenStreamsMemory)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
