// Memory held by the server for outsized input, measured as resident set size
// (RSS) of this process, which runs the chat handler, the event bus and a
// local OpenAI-compatible provider on 127.0.0.1:
//   BM_LargeChatMessages: four chats, each with a 50 MB message.
//   BM_LargeProviderStream: one streamed chat whose reply is 50 MB.
// rss_mb is read after the work (the 1,000-event ring still full), and
// rss_trimmed_mb after glibc has handed free pages back. Each should stay
// well under 150 MB. No traffic leaves the loopback.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/tracker.h"
#include "config/config.h"
#include "events/bus.h"
#include "fixture.h"
#include "services/threads/store.h"
#include "migrations/schema.h"
#include "platform/context.h"
#include "platform/db.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "providers/openai_compat/client.h"
#include "providers/registry.h"
#include "chat/handler.h"
#include "stream/summarizer.h"

namespace {

using namespace tolvex;
using namespace tolvex::bench;
using json::Json;
using Clock = std::chrono::steady_clock;

constexpr size_t kBig = 50u << 20;

class Rig {
 public:
  Rig()
      : dir_(MakeTempDir("tolvex-bench-memory")),
        provider_([this](http::ResponseWriter& w, http::Request& r) { Answer(w, r); }) {
    log::SetSinkForTesting([](std::string_view) {});
    events::GetEventBus().Start();
    chat_ = std::make_unique<InProcessChat>(dir_, provider_.base());
  }

  ~Rig() {
    chat_.reset();
    log::SetSinkForTesting(nullptr);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // One chat; the streamed reply is read line by line and dropped. Empty on
  // success, else why not.
  std::string Chat(const std::string& message, bool big_reply) {
    big_reply_ = big_reply;
    http::ClientRequest req;
    req.method = "POST";
    req.url = chat_->url();
    req.headers.Set("Content-Type", "application/json");
    req.body = Json{{"message", message}, {"stream", true}}.dump();
    req.timeout = std::chrono::seconds(300);
    auto r = http::Do(Context::Background(), req);
    if (!r.ok()) return r.error().message();
    if (r->status != 200) return "status " + std::to_string(r->status);
    std::string line;
    bool done = false;
    while (r->body->ReadLine(&line)) {
      if (line.find(R"("type":"done")") != std::string::npos) done = true;
    }
    chat_->WaitForFollowUps();
    return done ? "" : "no done event";
  }

 private:
  void Answer(http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    if (r.path != "/v1/chat/completions") return;
    if (!big_reply_) {
      w.Write(ProviderReply());
      return;
    }
    // 50 MB of text in 4 KiB deltas.
    const std::string piece(4096, 'x');
    const std::string chunk =
        Chunk(Json{{"id", "c1"},
                   {"object", "chat.completion.chunk"},
                   {"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", piece}}}}})}});
    for (size_t sent = 0; sent < kBig; sent += piece.size()) {
      if (!w.Write(chunk)) return;
    }
    w.Write(Chunk(
        Json{{"id", "c1"},
             {"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}}));
    w.Write("data: [DONE]\n\n");
  }

  std::string dir_;
  std::atomic<bool> big_reply_{false};
  FakeProvider provider_;
  std::unique_ptr<InProcessChat> chat_;
};

Rig& GetRig() {
  static Rig rig;
  return rig;
}

void Report(benchmark::State& state) {
  state.counters["rss_mb"] = RssMB();
  ::malloc_trim(0);
  state.counters["rss_trimmed_mb"] = RssMB();
}

void BM_LargeChatMessages(benchmark::State& state) {
  Rig& rig = GetRig();
  for (auto _ : state) {
    for (int i = 0; i < 4; ++i) {
      std::string err = rig.Chat(std::string(kBig, 'a' + i), false);
      if (!err.empty()) {
        state.SkipWithError(err.c_str());
        return;
      }
    }
  }
  Report(state);
}
BENCHMARK(BM_LargeChatMessages)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LargeProviderStream(benchmark::State& state) {
  Rig& rig = GetRig();
  for (auto _ : state) {
    std::string err = rig.Chat("tell me everything", true);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  Report(state);
}
BENCHMARK(BM_LargeProviderStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
