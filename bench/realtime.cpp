// Realtime voice: relaying one 20 ms audio frame client -> service -> client
// through the OpenAI Realtime adapter (the service is a node echo fake, so
// the CPU measured is this process's: voice server, adapter and the test
// client), and the memory of 100 concurrent voice sessions.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "platform/http.h"
#include "platform/ids.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/websocket.h"
#include "realtime/audio.h"
#include "realtime/flat_json.h"
#include "realtime/section/section.h"
#include "realtime/server.h"
#include "realtime/tooling.h"

namespace {

using namespace tolvex;
using json::Json;

// The fake lives in the source tree above the build directory.
std::string FakeScript() {
  // Climbs from the directory of the running executable: for /src/build/bench/x it tries
  // /src/build/bench, /src/build, then /src. If the link cannot be read, the path is empty, the
  // loop does not run and the path relative to the working directory is returned.
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    auto p = dir / "tests/realtime/fake_services.mjs";
    if (std::filesystem::exists(p)) return p.string();
  }
  return "tests/realtime/fake_services.mjs";
}

// Holds the node fake, the voice server and the HTTP server in front of it. A start that fails
// early leaves ok false and the later pointers null, so callers must check ok first, and the
// destructor tests each pointer.
struct Fixture {
  std::unique_ptr<proc::Child> fake;
  std::unique_ptr<realtime::RealtimeServer> rt;
  http::Router router;
  std::unique_ptr<http::Server> http;
  bool ok = false;

  Fixture() {
    log::SetSinkForTesting([](std::string_view) {});
    proc::Options o;
    o.program = "node";
    o.args = {FakeScript(), "--echo"};
    o.dir = std::filesystem::path(FakeScript()).parent_path().parent_path().parent_path().string();
    auto c = proc::Child::Start(o);
    if (!c.ok()) return;
    fake = std::move(c.value());
    std::string line;
    // Blocks until the fake has printed its first line, a JSON object with its port; the URL below
    // cannot be built earlier.
    if (!fake->ReadStdoutLine(&line)) return;
    Json j;
    if (!json::Parse(line, &j) || !j.contains("port")) return;
    std::string base = "ws://127.0.0.1:" + std::to_string(j["port"].get<int>());
    // Set before the server exists and before a session is opened, so the values are in place
    // whenever they are read. Each new Fixture overwrites the URL with the port of its own fake.
    setenv("OPENAI_REALTIME_URL", base.c_str(), 1);
    setenv("OPENAI_API_KEY", "bench-key", 1);
    realtime::ServerOptions so;
    so.config = [] {
      config::AgentConfig cfg;
      cfg.section<realtime::RealtimeConfig>() = realtime::RealtimeConfig{};
      cfg.section<realtime::RealtimeConfig>()->enabled = true;
      cfg.section<realtime::RealtimeConfig>()->provider = "openai";
      return cfg;
    };
    rt = std::make_unique<realtime::RealtimeServer>(std::move(so));
    router.Handle("/voice", [this](http::ResponseWriter& w, http::Request& r) { rt->HandleWebSocket(w, r); });
    http = std::make_unique<http::Server>(router.AsHandler());
    // Port 0 lets the system choose a free port, which Open reads back through Port().
    http->Listen("127.0.0.1:0");
    http->Start();
    ok = true;
  }
  ~Fixture() {
    // The servers stop before the fake behind them is killed, and the log sink is reset last, so
    // lines logged during shutdown are still dropped.
    if (rt) rt->Stop();
    if (http) http->Stop();
    if (fake) {
      fake->CloseStdin();
      fake->Kill();
      fake->Wait();
    }
    log::SetSinkForTesting(nullptr);
  }
  std::unique_ptr<ws::Conn> Open() {
    auto c = ws::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(http->Port()) + "/voice");
    if (!c.ok()) return nullptr;
    c.value()->WriteText(R"({"type":"start"})");
    // Wait for the session to be set up.
    for (;;) {
      // Messages ahead of session_created are discarded here rather than left for the caller's
      // reads. Only that message or a read error ends the loop.
      auto m = c.value()->Read();
      if (!m.ok()) return nullptr;
      if (m->data.find("\"session_created\"") != std::string::npos) break;
    }
    return std::move(c.value());
  }
};

// 20 ms of a 440 Hz tone at 16 kHz, as the chat page sends it.
std::string FrameMessage() {
  std::string pcm;
  // 16000 samples/s * 0.02 s = 320 samples, stored low byte first: sample 1 is 8000 * sin(0.1728)
  // = 1375 = 0x055F, written as 5F 05. The 640 bytes become 856 base64 characters.
  for (int i = 0; i < 320; ++i) {
    auto s = static_cast<int16_t>(8000.0 * __builtin_sin(i * 2 * 3.14159265 * 440 / 16000));
    pcm.push_back(static_cast<char>(s & 0xFF));
    pcm.push_back(static_cast<char>((s >> 8) & 0xFF));
  }
  return json::Marshal(Json{{"type", "audio"}, {"data", {{"chunk", ids::Base64Encode(pcm)}, {"sample_rate", 16000}}}});
}

void BM_RelayFrameThroughOpenAIAdapter(benchmark::State& state) {
  Fixture f;
  if (!f.ok) {
    state.SkipWithError("node fake not available");
    return;
  }
  auto conn = f.Open();
  if (!conn) {
    state.SkipWithError("no voice session");
    return;
  }
  std::string frame = FrameMessage();
  for (auto _ : state) {
    conn->WriteText(frame);
    for (;;) {
      auto m = conn->Read();
      if (!m.ok()) {
        state.SkipWithError("connection lost");
        return;
      }
      if (m->data.find("\"audio_delta\"") != std::string::npos) break;
    }
  }
  conn->Close();
}
// This thread mostly waits in Read while others relay, so CPU time is taken for the whole process;
// wall time decides the iteration count.
BENCHMARK(BM_RelayFrameThroughOpenAIAdapter)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The same relay with the client in another process (node): the CPU time
// of this process per frame is the voice server's and the adapter's alone.
void BM_RelayFrameServerCPU(benchmark::State& state) {
  Fixture f;
  if (!f.ok) {
    state.SkipWithError("node fake not available");
    return;
  }
  const int frames = 3000;
  double per_frame_us = 0, wall_ms = 0;
  for (auto _ : state) {
    proc::Options o;
    o.program = "node";
    o.args = {(std::filesystem::path(FakeScript()).parent_path() / "relay_client.mjs").string(),
              "ws://127.0.0.1:" + std::to_string(f.http->Port()) + "/voice", std::to_string(frames)};
    auto c = proc::Child::Start(o);
    if (!c.ok()) {
      state.SkipWithError("node client not available");
      return;
    }
    std::string line;
    // The client prints a first line before it is told to go. Reading the CPU clock after that
    // line keeps the server's work up to then out of the figure.
    if (!c.value()->ReadStdoutLine(&line)) {
      state.SkipWithError("client failed");
      return;
    }
    double cpu0 = CPUSeconds();
    c.value()->WriteStdin("go\n");
    if (!c.value()->ReadStdoutLine(&line)) {
      state.SkipWithError("client failed");
      return;
    }
    // Taken before the result line is parsed, so that JSON work is not charged to the frames.
    double cpu1 = CPUSeconds();
    Json j;
    json::Parse(line, &j);
    wall_ms = j.value("ms", 0.0);
    per_frame_us = (cpu1 - cpu0) * 1e6 / frames;
    c.value()->Wait();
  }
  state.counters["server_cpu_us_per_frame"] = per_frame_us;
  state.counters["round_trip_us"] = wall_ms * 1000 / frames;
}
BENCHMARK(BM_RelayFrameServerCPU)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The per-frame work of the voice server and the OpenAI adapter without the
// sockets, as they do it: read the client's message flat, convert 16 -> 24 kHz,
// write the upstream append message, read the service's audio delta flat and
// write the client's message.
void BM_FrameCodePath(benchmark::State& state) {
  std::string client_frame = FrameMessage();
  realtime::AudioScratch scratch;
  std::string converted, upstream, delta_text, out;
  {
    Json m;
    json::Parse(client_frame, &m);
    // Converts once up front to make a service reply of realistic size: 320 samples at 16 kHz
    // become about 480 at 24 kHz, so roughly 960 bytes or 1280 base64 characters.
    scratch.ConvertBase64(m["data"]["chunk"].get<std::string>(), 16000, 24000, &converted);
    delta_text = json::Marshal(Json{{"type", "response.audio.delta"},
                                    {"item_id", "item_1"},
                                    {"content_index", 0},
                                    {"response_id", "resp_1"},
                                    {"delta", converted}});
  }
  realtime::FlatObject msg, data, ev;
  for (auto _ : state) {
    // The short circuit keeps Find from running on a message that was not read; the frame has to
    // contain a data member, as the one from FrameMessage does.
    if (!msg.Scan(client_frame) || !data.Scan(msg.Find("data")->value)) {
      state.SkipWithError("client frame not read flat");
      return;
    }
    auto chunk = data.String("chunk");
    scratch.ConvertBase64(*chunk, static_cast<int>(*data.Number("sample_rate")), 24000, &converted);
    // Without this the message would grow every iteration; clearing instead of recreating lets the
    // string reuse its storage. AppendJSONText supplies the quotes around the audio, as the
    // literals have none.
    upstream.clear();
    upstream.append("{\"audio\":");
    realtime::AppendJSONText(converted, &upstream);
    upstream.append(",\"type\":\"input_audio_buffer.append\"}");
    if (!ev.Scan(delta_text)) {
      state.SkipWithError("delta not read flat");
      return;
    }
    realtime::AudioDeltaData d;
    d.chunk.assign(*ev.String("delta"));
    out.clear();
    realtime::AppendClientMessage("audio_delta", "0b7c4a9e-3f1d-4c55-9d2e-6a7b8c9d0e1f", d, 0, &out);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(upstream);
  }
}
BENCHMARK(BM_FrameCodePath)->Unit(benchmark::kMicrosecond);

long RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // For a line such as "VmRSS:   51200 kB", the 6 skips the label, and atol skips the blanks and
    // stops before the unit. A result of 0 means no such line was found.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

void BM_HundredConcurrentSessions(benchmark::State& state) {
  Fixture f;
  if (!f.ok) {
    state.SkipWithError("node fake not available");
    return;
  }
  std::string frame = FrameMessage();
  // Taken with the servers already up, so the growth from here to the peak comes from the
  // sessions. The client ends live in this process too and are part of it.
  long before = RSSKiB();
  long peak = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<ws::Conn>> conns;
    for (int i = 0; i < 100; ++i) {
      auto c = f.Open();
      if (!c) {
        state.SkipWithError("no voice session");
        return;
      }
      conns.push_back(std::move(c));
    }
    // Every session relays audio both ways at once.
    for (int round = 0; round < 5; ++round) {
      // All 100 frames are sent before the first reply is read, so the sessions are busy together
      // rather than in turn.
      for (auto& c : conns) c->WriteText(frame);
      for (auto& c : conns) {
        for (;;) {
          auto m = c->Read();
          if (!m.ok() || m->data.find("\"audio_delta\"") != std::string::npos) break;
        }
      }
    }
    // Sampled while the connections are still open; after the closes below the figure would miss
    // the sessions.
    peak = std::max(peak, RSSKiB());
    for (auto& c : conns) c->Close();
    // Drops the client ends; the wait that follows lasts until the server lists no session, so
    // none carries over into teardown.
    conns.clear();
    while (!f.rt->GetSessions().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
  state.counters["rss_100_sessions_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_HundredConcurrentSessions)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
