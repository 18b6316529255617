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
#include "services/threads/store.h"
#include "migrations/schema.h"
#include "platform/context.h"
#include "platform/db.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/log.h"
#include "providers/openai_compat.h"
#include "providers/registry.h"
#include "server/chat_handler.h"
#include "stream/summarizer.h"

namespace {

using namespace tolvex;
using json::Json;
using Clock = std::chrono::steady_clock;

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-bench-chat-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const char* made = ::mkdtemp(buf.data());
  return made ? std::string(made) : std::string();
}

std::string Chunk(const Json& j) { return "data: " + j.dump() + "\n\n"; }

// The provider's reply: two text deltas, the finish, usage, [DONE].
std::string ProviderReply() {
  auto text = [](const std::string& t) {
    return Chunk(Json{{"id", "c1"},
                      {"object", "chat.completion.chunk"},
                      {"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", t}}}}})}});
  };
  return text("Hello ") + text("there!") +
         Chunk(Json{{"id", "c1"},
                    {"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}}) +
         Chunk(Json{{"id", "c1"},
                    {"choices", Json::array()},
                    {"usage", Json{{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}}}) +
         "data: [DONE]\n\n";
}

double RssMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

double MedianUs(std::vector<double> v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

double PercentileUs(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  auto at = v.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

// Everything the benchmarks share, built once.
class Rig {
 public:
  Rig() : dir_(MakeTempDir()), reply_(ProviderReply()) {
    // Log lines are counted, not written: the benchmark output stays readable.
    log::SetSinkForTesting([this](std::string_view) { log_lines_.fetch_add(1, std::memory_order_relaxed); });
    ::setenv("CONFIG_PATH", (dir_ + "/agent-config.json").c_str(), 1);
    ::unsetenv("AGENT_API_KEY");
    for (const auto& [provider, var] : config::APIKeyEnvVars()) ::unsetenv(var.c_str());

    provider_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      if (r.path == "/v1/chat/completions") {
        completions_.fetch_add(1, std::memory_order_relaxed);
      } else {
        other_calls_.fetch_add(1, std::memory_order_relaxed);
      }
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      w.Write(reply_);
      w.Flush();
    });
    if (Error err = provider_->Listen("127.0.0.1:0")) Fail("provider listen: " + err.message());
    provider_->Start();
    provider_base_ = "http://127.0.0.1:" + std::to_string(provider_->Port());
    stream::SetSummarizerEndpointForTesting(provider_base_ + "/summary-guard");
    server::SetChatFollowUpDelaysForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                            std::chrono::milliseconds(0));

    config::AgentConfig cfg = config::DefaultAgentConfig();
    cfg.name = "Bench";
    cfg.llm.provider = "ollama";
    cfg.llm.model = "bench-model";
    cfg.llm.tools.clear();
    cfg.memory.reset();
    cfg.context.reset();
    config::GetConfig().Set(cfg);

    auto opened = migrations::InitDBAt(dir_ + "/app.db");
    if (!opened.ok()) Fail("database: " + opened.error().message());
    db_ = *opened;
    saver_ = services::threads::NewDatabaseMessageSaver(db_);
    tracker_ = std::make_shared<agents::RequestTracker>();  // clean-up loop as in the server

    server::ChatDeps deps;
    deps.db = db_;
    deps.saver = saver_;
    deps.tracker = tracker_;
    providers::AddCompatible(deps.providers, "ollama", providers::MakeCompatProvider<providers::OllamaProvider>("", provider_base_ + "/v1", "OLLAMA_BASE_URL"), "OLLAMA_BASE_URL");
    deps.mcp_tools = [](const config::MCPConfig&) { return std::vector<server::MCPToolInfo>{}; };
    chat_ = std::make_unique<http::Server>(server::MakeChatHandler(std::move(deps)));
    if (Error err = chat_->Listen("127.0.0.1:0")) Fail("chat listen: " + err.message());
    chat_->Start();
    chat_url_ = "http://127.0.0.1:" + std::to_string(chat_->Port()) + "/chat";
  }

  ~Rig() {
    chat_->Stop();
    server::WaitForChatBackgroundTasks();
    provider_->Stop();
    stream::SetSummarizerEndpointForTesting("");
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
    req.body = R"({"message":"hi","stream":false})";
    req.timeout = std::chrono::seconds(30);
    auto r = http::Fetch(Context::Background(), req);
    if (!r.ok()) return r.error().message();
    if (r->status != 200) return "status " + std::to_string(r->status) + ": " + r->body;
    if (r->body.find(R"("success":true)") == std::string::npos) return "reply: " + r->body.substr(0, 300);
    return "";
  }

  // The same request's provider call made directly.
  std::string Direct() {
    http::ClientRequest req;
    req.method = "POST";
    req.url = provider_base_ + "/v1/chat/completions";
    req.headers.Set("Content-Type", "application/json");
    req.body = R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    req.timeout = std::chrono::seconds(30);
    auto r = http::Fetch(Context::Background(), req);
    if (!r.ok()) return r.error().message();
    if (r->status != 200 || r->body.find("[DONE]") == std::string::npos) return "bad provider reply";
    return "";
  }

  int64_t Count(const std::string& table) {
    auto row = db_->QueryRow("SELECT COUNT(*) FROM " + table);
    return row.ok() && row->has_value() ? (**row).Int(0) : -1;
  }

  int chat_connections() const { return chat_->OpenConnections(); }
  uint64_t other_calls() const { return other_calls_.load(); }
  uint64_t log_lines() const { return log_lines_.load(); }

 private:
  [[noreturn]] static void Fail(const std::string& why) {
    std::fprintf(stderr, "bench_chat set-up failed: %s\n", why.c_str());
    std::abort();
  }

  std::string dir_;
  std::string reply_;
  std::atomic<uint64_t> completions_{0};
  std::atomic<uint64_t> other_calls_{0};
  std::atomic<uint64_t> log_lines_{0};
  std::unique_ptr<http::Server> provider_;
  std::string provider_base_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<services::threads::DatabaseMessageSaver> saver_;
  std::shared_ptr<agents::RequestTracker> tracker_;
  std::unique_ptr<http::Server> chat_;
  std::string chat_url_;
};

Rig& GetRig() {
  static Rig rig;
  return rig;
}

// Runs `call` once per iteration, keeping each duration; reports the rate
// and the median / 99th percentile latency.
template <class Call>
void Measure(benchmark::State& state, Call call) {
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string err = call();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["median_us"] = benchmark::Counter(MedianUs(us), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(PercentileUs(us, 0.99), benchmark::Counter::kAvgThreads);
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
  server::WaitForChatBackgroundTasks();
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
  server::WaitForChatBackgroundTasks();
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
