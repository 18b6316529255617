// A2A message/send end to end over loopback HTTP, against the same chat sent
// to /chat directly: the chat handler on 127.0.0.1:0 backed by a temporary
// SQLite database and a local OpenAI-compatible provider ("ollama") that
// answers at once, and the A2A handler on its own listener whose self-calls
// go to that /chat. The difference of the two medians is the latency the A2A
// layer adds (JSON-RPC parsing, the task row, the self-call, the task reply).
#include <benchmark/benchmark.h>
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

#include "a2a/server.h"
#include "fixture.h"
#include "agents/tracker.h"
#include "config/config.h"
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

// Everything the benchmarks share, built once.
class Rig {
 public:
  Rig() : dir_(MakeTempDir("tolvex-bench-a2a")) {
    // Log lines are counted, not written: the benchmark output stays readable.
    log::SetSinkForTesting([this](std::string_view) { log_lines_.fetch_add(1, std::memory_order_relaxed); });
    chat_ = std::make_unique<InProcessChat>(dir_, provider_.base());
    db_ = chat_->db();
    chat_url_ = chat_->url();

    a2a_handler_ = std::make_unique<a2a::Handler>(config::GetConfig(), std::getenv("BENCH_NO_ROWS") ? nullptr : db_,
                                                  nullptr, std::to_string(chat_->port()));
    a2a_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) { a2a_handler_->HandleJSONRPC(w, r); });
    if (Error err = a2a_->Listen("127.0.0.1:0")) Fail("a2a listen: " + err.message());
    a2a_->Start();
    a2a_url_ = "http://127.0.0.1:" + std::to_string(a2a_->Port()) + "/a2a";
  }

  ~Rig() {
    a2a_->Stop();
    chat_.reset();
    log::SetSinkForTesting(nullptr);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // One non-streaming chat in a new thread. Empty on success, else why not.
  std::string Chat() {
    http::ClientRequest req;
    req.method = "POST";
    req.url = chat_url_;
    req.headers.Set("Content-Type", "application/json");
    // The body the A2A server posts for a new context.
    req.body = R"({"message":"hi","source":"a2a","stream":false,"thread_id":"ctx_)" + std::to_string(++n_) + R"("})";
    req.timeout = std::chrono::seconds(30);
    auto r = http::Fetch(Context::Background(), req);
    if (!r.ok()) return r.error().message();
    if (r->status != 200) return "status " + std::to_string(r->status) + ": " + r->body;
    if (r->body.find(R"("success":true)") == std::string::npos) return "reply: " + r->body.substr(0, 300);
    return "";
  }

  // The same chat as one A2A message/send.
  std::string A2ASend() {
    http::ClientRequest req;
    req.method = "POST";
    req.url = a2a_url_;
    req.headers.Set("Content-Type", "application/json");
    req.body =
        R"({"jsonrpc":"2.0","id":1,"method":"message/send","params":{"message":{"role":"user","messageId":"m1","parts":[{"kind":"text","text":"hi"}]}}})";
    req.timeout = std::chrono::seconds(30);
    auto r = http::Fetch(Context::Background(), req);
    if (!r.ok()) return r.error().message();
    if (r->status != 200) return "status " + std::to_string(r->status) + ": " + r->body;
    if (r->body.find(R"("state":"completed")") == std::string::npos) return "reply: " + r->body.substr(0, 300);
    return "";
  }

  // The same request's provider call made directly.
  std::string Direct() { return provider_.Direct(); }

  int64_t Count(const std::string& table) {
    auto row = db_->QueryRow("SELECT COUNT(*) FROM " + table);
    return row.ok() && row->has_value() ? (**row).Int(0) : -1;
  }

  int chat_connections() const { return chat_->open_connections(); }
  uint64_t other_calls() const { return provider_.other_calls(); }
  uint64_t log_lines() const { return log_lines_.load(); }

 private:
  std::string dir_;
  std::atomic<uint64_t> log_lines_{0};
  FakeProvider provider_;
  std::unique_ptr<InProcessChat> chat_;
  std::shared_ptr<db::Database> db_;
  std::string chat_url_;
  std::atomic<int64_t> n_{0};
  std::unique_ptr<a2a::Handler> a2a_handler_;
  std::unique_ptr<http::Server> a2a_;
  std::string a2a_url_;
};

Rig& GetRig() {
  static Rig rig;
  return rig;
}

void BM_ChatDirect(benchmark::State& state) {
  Rig& rig = GetRig();
  Measure(state, [&] { return rig.Chat(); });
}
BENCHMARK(BM_ChatDirect)->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4);

void BM_A2AMessageSend(benchmark::State& state) {
  Rig& rig = GetRig();
  Measure(state, [&] { return rig.A2ASend(); });
}
BENCHMARK(BM_A2AMessageSend)->UseRealTime()->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4);

// The figure to watch: each iteration sends the same chat once directly and
// once as message/send, alternating which goes first, so that drift of the
// machine and of the growing database hits both alike. added_us is the
// median of the per-pair differences.
void BM_A2AAddedLatency(benchmark::State& state) {
  Rig& rig = GetRig();
  std::vector<double> chat_us, a2a_us, diff_us;
  bool a2a_first = false;
  for (auto _ : state) {
    double c = 0, a = 0;
    std::string err;
    auto time = [&](auto call, double* out) {
      auto t0 = Clock::now();
      std::string e = call();
      *out = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (err.empty()) err = e;
    };
    if (a2a_first) {
      time([&] { return rig.A2ASend(); }, &a);
      time([&] { return rig.Chat(); }, &c);
    } else {
      time([&] { return rig.Chat(); }, &c);
      time([&] { return rig.A2ASend(); }, &a);
    }
    a2a_first = !a2a_first;
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
    chat_us.push_back(c);
    a2a_us.push_back(a);
    diff_us.push_back(a - c);
  }
  state.counters["chat_median_us"] = MedianUs(chat_us);
  state.counters["a2a_median_us"] = MedianUs(a2a_us);
  state.counters["added_us"] = MedianUs(diff_us);
}
BENCHMARK(BM_A2AAddedLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
