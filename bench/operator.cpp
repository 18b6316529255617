// One computer-use action against a local headless Chromium over DevTools:
// a left click (three input events) and a 1024x768 screenshot of a busy page
// (a block of noise keeps the PNG at several hundred kB), each through
// the whole action path (configuration read, session look-up, command
// routing, DevTools client, result map). The "Raw" benchmarks send the same
// DevTools calls as prebuilt text over a bare WebSocket and wait for each
// reply; the difference is the operator's own overhead. Log lines go to a
// sink that drops them (the cost of writing them to a terminal is not ours).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "operator/cdp_client.h"
#include "operator/computer.h"
#include "operator/operator.h"
#include "operator/section/section.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/websocket.h"

namespace tolvex::operator_ {
namespace {

using json::Json;

struct Browser {
  std::string dir;
  std::unique_ptr<proc::Child> child;
  std::thread out, err;
  int port = 0;
  std::string agent = "bench-agent";
  std::string page_ws;

  Browser() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-bench-op-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    setenv("CONFIG_PATH", (dir + "/agent-config.json").c_str(), 1);
    proc::Options o;
    o.program = "/usr/bin/chromium";
    o.args = {"--headless",
              "--no-sandbox",
              "--disable-gpu",
              "--no-first-run",
              "--disable-background-networking",
              "--disable-component-update",
              "--disable-sync",
              "--hide-scrollbars",
              "--window-size=1024,768",
              "--remote-debugging-port=0",
              "--remote-debugging-address=127.0.0.1",
              "--user-data-dir=" + dir,
              "about:blank"};
    auto c = proc::Child::Start(o);
    if (!c.ok()) std::abort();
    child = std::move(*c);
    out = std::thread([this] {
      std::string l;
      while (child->ReadStdoutLine(&l)) {
      }
    });
    err = std::thread([this] {
      std::string l;
      while (child->ReadStderrLine(&l)) {
      }
    });
    for (int i = 0; i < 1500 && port == 0; ++i) {
      std::ifstream in(dir + "/DevToolsActivePort");
      std::string p, path;
      if (std::getline(in, p) && std::getline(in, path)) port = std::atoi(p.c_str());
      if (!port) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!port) std::abort();
    log::SetSinkForTesting([](std::string_view) {});
    config::AgentConfig cfg = config::DefaultAgentConfig();
    cfg.id = agent;
    cfg.section<operator_::OperatorConfig>()->enabled = true;
    cfg.section<operator_::OperatorConfig>()->browser_provider = "cdp";
    cfg.section<operator_::OperatorConfig>()->cdp =
        operator_::CDPProviderConfig{"http://127.0.0.1:" + std::to_string(port)};
    config::GetConfig().Set(cfg);
    InitProvider(*cfg.section<operator_::OperatorConfig>());
    auto made = CreateSessionWithData(agent, "about:blank", false, "");
    if (!made.ok()) std::abort();
    page_ws = getSession(agent)->ConnectURL;
    auto s = getSession(agent);
    (void)s->GetCDPContext()->Call(
        "Page.navigate",
        Json{{"url",
              "data:text/html,<body style='background:linear-gradient(red,blue)'><h1>Bench</h1>"
              "<input style='width:300px'><p>Lorem ipsum dolor sit amet</p><canvas id=c width=400 height=300></canvas>"
              "<script>var x=c.getContext('2d'),d=x.createImageData(400,300);"
              "for(var i=0;i<d.data.length;i++)d.data[i]=i%254==3?255:Math.random()*256;"
              "x.putImageData(d,0,0)</script></body>"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Browser() {
    ShutdownOperator(true);
    log::SetSinkForTesting(nullptr);
    child->Kill();
    child->Wait();
    out.join();
    err.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Browser& B() {
  static Browser* b = new Browser();
  return *b;
}

void BM_LeftClick(benchmark::State& state) {
  auto& b = B();
  Json action = {{"action", "left_click"}, {"coordinate", {100, 100}}};
  for (auto _ : state) {
    auto r = HandleComputerToolWithContext(Context::Background(), action);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  }
  (void)b;
}
BENCHMARK(BM_LeftClick)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Screenshot(benchmark::State& state) {
  B();
  Json action = {{"action", "screenshot"}};
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = HandleComputerToolWithContext(Context::Background(), action);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    bytes = (*r)["source"]["data"].get_ref<const std::string&>().size();
  }
  state.counters["base64_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Screenshot)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same DevTools calls over a bare WebSocket: prebuilt text, one reply
// awaited per call (events skipped by a cheap id check).
struct Raw {
  std::unique_ptr<ws::Conn> conn;
  int64_t id = 1000000;
  Raw() {
    auto c = ws::Dial(Context::Background(), B().page_ws);
    if (!c.ok()) std::abort();
    conn = std::move(*c);
  }
  void Call(const std::string& method_and_params) {
    std::string id_text = std::to_string(++id);
    (void)conn->WriteText("{\"id\":" + id_text + "," + method_and_params + "}");
    std::string want = "{\"id\":" + id_text + ",";
    for (;;) {
      auto m = conn->Read();
      if (!m.ok()) std::abort();
      if (m->data.compare(0, want.size(), want) == 0) return;
    }
  }
};

void BM_RawClickRoundTrips(benchmark::State& state) {
  Raw raw;
  const std::string move = R"("method":"Input.dispatchMouseEvent","params":{"type":"mouseMoved","x":100,"y":100})";
  const std::string press =
      R"("method":"Input.dispatchMouseEvent","params":{"type":"mousePressed","x":100,"y":100,"button":"left","clickCount":1})";
  const std::string release =
      R"("method":"Input.dispatchMouseEvent","params":{"type":"mouseReleased","x":100,"y":100,"button":"left","clickCount":1})";
  for (auto _ : state) {
    raw.Call(move);
    raw.Call(press);
    raw.Call(release);
  }
}
BENCHMARK(BM_RawClickRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawScreenshotRoundTrip(benchmark::State& state) {
  Raw raw;
  const std::string shot = R"("method":"Page.captureScreenshot","params":{"format":"png","fromSurface":true})";
  for (auto _ : state) raw.Call(shot);
}
BENCHMARK(BM_RawScreenshotRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A call the browser answers at once (no frame to wait for), through our
// DevTools client and as raw text: the client's own cost per round trip.
void BM_ClientEvalRoundTrip(benchmark::State& state) {
  auto c = getSession(B().agent)->GetCDPContext();
  Json params = {{"expression", "1"}, {"returnByValue", true}};
  for (auto _ : state) {
    auto r = c->Call("Runtime.evaluate", params);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_ClientEvalRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawEvalRoundTrip(benchmark::State& state) {
  Raw raw;
  const std::string eval = R"("method":"Runtime.evaluate","params":{"expression":"1","returnByValue":true})";
  for (auto _ : state) raw.Call(eval);
}
BENCHMARK(BM_RawEvalRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the operator does with a screenshot reply once it has arrived: read
// the reply, hand its base64 text into the image block (no decoding). The
// copy of the reply text is part of the measured work.
void BM_ScreenshotReplyHandling(benchmark::State& state) {
  Raw raw;
  std::string id_text = std::to_string(++raw.id);
  (void)raw.conn->WriteText("{\"id\":" + id_text +
                            R"(,"method":"Page.captureScreenshot","params":{"format":"png","fromSurface":true}})");
  std::string reply;
  for (;;) {
    auto m = raw.conn->Read();
    if (!m.ok()) std::abort();
    if (m->data.rfind("{\"id\":" + id_text + ",", 0) == 0) {
      reply = m->data;
      break;
    }
  }
  for (auto _ : state) {
    Json j;
    std::string text = reply;
    CDPClient::ParseMessage(text, &j);
    Json result = std::move(j["result"]);
    Json data = {{"format", "png"}, {"image", std::move(result["data"])}};
    Json out = {{"success", true}, {"data", std::move(data)}};
    auto img = out["data"].find("image");
    Json block = {{"type", "image"},
                  {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", std::move(*img)}}}};
    benchmark::DoNotOptimize(block);
  }
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_ScreenshotReplyHandling)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tolvex::operator_
