// Peak memory of the built server for one 20 MB request, read as the high-water
// mark of its resident set (VmHWM) from /proc, in a fresh server process per
// case so that each peak is that request's own:
//   BM_A2AMessage20MB: one A2A message/send whose text part is 20 MB (the
//     server self-calls its /chat with it, stores the task and answers).
//   BM_ChatBlocks20MB: one /chat whose message is 200,000 text blocks, 20 MB
//     of JSON in all.
// Counters: rss_start_mb (the idle server), peak_rss_mb (VmHWM after the
// request), rss_end_mb. The peak should stay under 150 MB. The provider is a
// local fake on 127.0.0.1 that answers at once; no traffic leaves the loopback.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "fixture.h"

namespace {

using namespace tolvex;
using namespace tolvex::bench;

constexpr size_t kBody = 20u << 20;

double StatusMB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  }
  return -1;
}

// Posts `body` to `url` once; empty on a 200 answer that holds `expect`.
std::string Post(const std::string& url, std::string body, const std::string& expect) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(300);
  auto r = http::Fetch(Context::Background(), req);
  if (!r.ok()) return r.error().message();
  if (r->status != 200) return "status " + std::to_string(r->status) + ": " + r->body.substr(0, 300);
  if (r->body.find(expect) == std::string::npos) return "reply: " + r->body.substr(0, 300);
  return "";
}

void RunOnce(benchmark::State& state, const std::string& path, const std::function<std::string()>& make_body,
             const std::string& expect) {
  FakeProvider provider;
  std::string dir = MakeTempDir("tolvex-bench-bodies");
  for (auto _ : state) {
    state.PauseTiming();
    std::string body = make_body();
    SpawnedServer server({dir, provider.base(), "", "", {}, ""});
    pid_t pid = server.server_pid();
    state.counters["rss_start_mb"] = StatusMB(pid, "VmRSS");
    state.ResumeTiming();
    std::string err = Post(server.base() + path, std::move(body), expect);
    state.PauseTiming();
    state.counters["peak_rss_mb"] = StatusMB(pid, "VmHWM");
    state.counters["rss_end_mb"] = StatusMB(pid, "VmRSS");
    server.Stop();
    state.ResumeTiming();
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void BM_A2AMessage20MB(benchmark::State& state) {
  RunOnce(
      state, "/a2a",
      [] {
        Json msg = {{"kind", "message"},
                    {"role", "user"},
                    {"messageId", "m-1"},
                    {"parts", Json::array({Json{{"kind", "text"}, {"text", std::string(kBody, 'a')}}})}};
        return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "message/send"}, {"params", {{"message", msg}}}}.dump();
      },
      R"("state":"completed")");
}
BENCHMARK(BM_A2AMessage20MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatBlocks20MB(benchmark::State& state) {
  RunOnce(
      state, "/chat",
      [] {
        // 200,000 blocks of about 105 bytes each.
        const std::string text(76, 'b');
        std::string body = R"({"stream":false,"message":[)";
        body.reserve(kBody + 64);
        for (int i = 0; i < 200000; ++i) {
          if (i) body += ',';
          body += R"({"type":"text","text":")" + text + std::to_string(100000 + i) + R"("})";
        }
        body += "]}";
        return body;
      },
      R"("success":true)");
}
BENCHMARK(BM_ChatBlocks20MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
