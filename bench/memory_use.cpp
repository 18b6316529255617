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
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-bench-memory-XXXXXX").string();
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

[[maybe_unused]] double MedianUs(std::vector<double> v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

[[maybe_unused]] double PercentileUs(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  auto at = v.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

constexpr size_t kBig = 50u << 20;

class Rig {
 public:
  Rig() : dir_(MakeTempDir()) {
    log::SetSinkForTesting([](std::string_view) {});
    ::setenv("CONFIG_PATH", (dir_ + "/agent-config.json").c_str(), 1);
    ::unsetenv("AGENT_API_KEY");
    for (const auto& [provider, var] : config::APIKeyEnvVars()) ::unsetenv(var.c_str());
    events::GetEventBus().Start();

    provider_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      if (r.path != "/v1/chat/completions") return;
      if (big_reply_) {
        // 50 MB of text in 4 KiB deltas.
        const std::string piece(4096, 'x');
        const std::string chunk = Chunk(Json{{"id", "c1"},
                                             {"object", "chat.completion.chunk"},
                                             {"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", piece}}}}})}});
        for (size_t sent = 0; sent < kBig; sent += piece.size()) {
          if (!w.Write(chunk)) return;
        }
      } else {
        w.Write(ProviderReply());
        return;
      }
      w.Write(Chunk(Json{{"id", "c1"},
                         {"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}}));
      w.Write("data: [DONE]\n\n");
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
    tracker_ = std::make_shared<agents::RequestTracker>();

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

  // One chat; the streamed reply is read line by line and dropped. Empty on
  // success, else why not.
  std::string Chat(const std::string& message, bool big_reply) {
    big_reply_ = big_reply;
    http::ClientRequest req;
    req.method = "POST";
    req.url = chat_url_;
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
    server::WaitForChatBackgroundTasks();
    return done ? "" : "no done event";
  }

 private:
  [[noreturn]] static void Fail(const std::string& why) {
    std::fprintf(stderr, "bench_memory set-up failed: %s\n", why.c_str());
    std::abort();
  }

  std::string dir_;
  std::atomic<bool> big_reply_{false};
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
