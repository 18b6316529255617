// POST /chat end to end over loopback HTTP: the chat handler on 127.0.0.1:0
// backed by a temporary SQLite database, talking to a local OpenAI-compatible
// provider ("ollama") that answers every call at once with a few streamed
// chat-completions chunks. Compared with calling that provider directly, the
// difference is the latency the server adds.
//
// Follow-up work is kept from piling up: the follow-up delays are zero, no
// provider API key is in the environment (so the title summary fails before
// any call), summaries are routed to the local provider as a second guard,
// and memory and compaction are off. No traffic leaves the loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform/log.h"

namespace {

using namespace tolvex;
using namespace tolvex::bench;
using Clock = std::chrono::steady_clock;

// Everything the benchmarks share, built once.
class Rig {
 public:
  Rig() : dir_(MakeTempDir("tolvex-bench-chat")) {
    // Log lines are counted, not written: the benchmark output stays readable.
    log::SetSinkForTesting([this](std::string_view) { log_lines_.fetch_add(1, std::memory_order_relaxed); });
    chat_ = std::make_unique<InProcessChat>(dir_, provider_.base());
  }

  ~Rig() {
    chat_.reset();
    log::SetSinkForTesting(nullptr);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // One non-streaming chat in a new thread. Empty on success, else why not.
  std::string Chat() { return PostChat(chat_->url()); }
  // The same request's provider call made directly.
  std::string Direct() { return provider_.Direct(); }
  int64_t Count(const std::string& table) { return chat_->Count(table); }
  void WaitForFollowUps() { chat_->WaitForFollowUps(); }

  int chat_connections() const { return chat_->open_connections(); }
  uint64_t other_calls() const { return provider_.other_calls(); }
  uint64_t log_lines() const { return log_lines_.load(); }

 private:
  std::string dir_;
  std::atomic<uint64_t> log_lines_{0};
  FakeProvider provider_;
  std::unique_ptr<InProcessChat> chat_;
};

Rig& GetRig() {
  static Rig rig;
  return rig;
}

void BM_ChatViaServer(benchmark::State& state) {
  Rig& rig = GetRig();
  Measure(state, [&] { return rig.Chat(); });
  if (state.thread_index() == 0) {
    state.counters["chat_conns"] = rig.chat_connections();
    state.counters["stray_calls"] = static_cast<double>(rig.other_calls());
  }
}
BENCHMARK(BM_ChatViaServer)->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4);

void BM_ProviderDirect(benchmark::State& state) {
  Rig& rig = GetRig();
  Measure(state, [&] { return rig.Direct(); });
}
BENCHMARK(BM_ProviderDirect)->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4);

// 10,000 chats on one connection; resident memory before and after, and the
// rows they left behind.
void BM_ChatMemory10k(benchmark::State& state) {
  constexpr int kChats = 10000;
  Rig& rig = GetRig();
  // One chat first so lazily built state is counted in "before".
  if (std::string err = rig.Chat(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  rig.WaitForFollowUps();
  const int64_t threads_before = rig.Count("threads");
  const int64_t messages_before = rig.Count("messages");
  const double before = RssMB();
  for (auto _ : state) {
    for (int i = 0; i < kChats; ++i) {
      if (std::string err = rig.Chat(); !err.empty()) {
        state.SkipWithError(err.c_str());
        return;
      }
    }
  }
  rig.WaitForFollowUps();
  const double after = RssMB();
  state.counters["rss_mb_before"] = before;
  state.counters["rss_mb_after"] = after;
  state.counters["threads_saved"] = static_cast<double>(rig.Count("threads") - threads_before);
  state.counters["messages_saved"] = static_cast<double>(rig.Count("messages") - messages_before);
  state.counters["req_per_s"] = benchmark::Counter(kChats, benchmark::Counter::kIsRate);
  state.counters["stray_calls"] = static_cast<double>(rig.other_calls());
  state.counters["log_lines"] = static_cast<double>(rig.log_lines());
}
BENCHMARK(BM_ChatMemory10k)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
