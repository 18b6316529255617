// Voice through the whole server: start-up with its capability list, the
// authentication layer, the real /chat road with the scripted model
// ("ollama", a local OpenAI-compatible server), and the service fakes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "migrations/schema.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "platform/process.h"
#include "realtime/harness.h"
#include "realtime/section/section.h"
#include "server/routes.h"
#include "server/startup.h"
#include "services/threads/store.h"
#include "support/model_server.h"
#include "support/server/live_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace tolvex::realtime::testing {
namespace {

// Reads the messages of a connection into `got` on a thread of its own. The
// connection is closed and the thread joined when the reader goes, also when
// an assertion ends the test early.
class Reader {
 public:
  Reader(ws::Conn& conn, Collector& got)
      : conn_(conn), thread_([&conn, &got] {
          for (;;) {
            auto m = conn.Read();
            if (!m.ok()) break;
            Json j;
            if (json::Parse(m->data, &j)) got.Add(j);
          }
        }) {}
  ~Reader() {
    conn_.Close();
    thread_.join();
  }

 private:
  ws::Conn& conn_;
  std::thread thread_;
};

// The model: a tool call to get_time first, then a spoken answer; a request
// that does not stream gets "Voice".
test_support::Reply VoiceModel(const test_support::ModelRequest& r) {
  using test_support::Reply;
  if (r.wire != test_support::Wire::kChatCompletions) return test_support::ModelServer::DefaultRule(r);
  if (!r.Streams()) return Reply::Say("Voice");
  if (r.HasToolResult()) return Reply::Say("It is noon now.");
  test_support::Turn turn;
  turn.text = {"Let me look. "};
  turn.calls = {test_support::ToolCall{"get_time", "{}", "call_t"}};
  return Reply::Of(turn);
}

struct Live {
  std::string dir;
  std::unique_ptr<test_support::ModelServer> model;
  std::unique_ptr<FakeServices> fakes;
  test_support::ScopedEnv env;  // what the server was started with, put back once it is down
  test_support::RunningServer running;
  int port = 0;
  std::shared_ptr<services::threads::DatabaseMessageSaver> store;
};

bool HaveTools() {
  return std::system("command -v node >/dev/null && command -v espeak-ng >/dev/null && command -v sox >/dev/null") == 0;
}

// Whether the server starts with AGENT_API_KEY "live-key" (a test that wants
// none says so before the server starts: the environment stays as it is
// while the server runs). The server, started by the first test that needs
// it (null when the tools are missing or it did not start) and kept until
// the program ends, unless a test takes it down; whether it was started.
bool g_with_key = true;
Live* g_live = nullptr;
bool g_live_tried = false;

Live* StartLive() {
  if (!HaveTools() || !GetSpeech().ok) return nullptr;
  auto* l = new Live();
  char tmpl[] = "/tmp/tolvex-voice-live-XXXXXX";
  l->dir = mkdtemp(tmpl);
  l->model = std::make_unique<test_support::ModelServer>(VoiceModel);
  l->fakes = std::make_unique<FakeServices>(
      std::vector<std::string>{"--threshold", std::to_string(GetSpeech().pcm16k.size() / 2)});
  if (!l->fakes->ok()) return nullptr;
  PointServicesAt(l->env, *l->fakes);
  l->env.Set("OLLAMA_BASE_URL", l->model->URL());
  l->env.Set("DATA_DIR", l->dir + "/data");
  l->env.Set("CONFIG_PATH", l->dir + "/agent-config.json");
  l->env.Set("AGENT_API_KEY", g_with_key ? std::optional<std::string>("live-key") : std::nullopt);
  std::ofstream(l->dir + "/agent-config.json")
      << R"({"agent": {"name": "Voice", "llm": {"provider": "ollama", "model": "test-model", "tools": ["get_time"]},
              "realtime": {"enabled": true, "provider": "standard"}}})";
  auto running = test_support::StartServer(l->dir);
  if (!running.ok()) {
    ADD_FAILURE() << running.error().message();
    return nullptr;
  }
  l->running = std::move(*running);
  l->port = l->running.port;
  l->store = services::threads::NewDatabaseMessageSaver(migrations::GetDB());
  return l;
}

Live* GetLive() {
  // The files of the server still running then go when the process ends.
  test_support::RemoveAtExit([] { return g_live ? g_live->dir : std::string(); });
  if (!g_live_tried) {
    g_live_tried = true;
    g_live = StartLive();
  }
  return g_live;
}

// Takes the server down as the program stops, with its files; the next
// GetLive() starts another.
void TakeDownLive() {
  if (g_live) {
    g_live->running.Stop();
    std::error_code ec;
    std::filesystem::remove_all(g_live->dir, ec);
    delete g_live;
  }
  g_live = nullptr;
  g_live_tried = false;
}

class LiveVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    live_ = GetLive();
    if (!live_) GTEST_SKIP() << "node, espeak-ng or sox missing";
    SetRealtime("standard", true);
  }
  // The server ends a session once it sees its connection close, after the
  // test that opened it: the next test finds none.
  void TearDown() override {
    if (!live_) return;
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(live_->port) + "/realtime/sessions";
    req.headers.Set("X-API-Key", "live-key");
    std::string listed;
    EXPECT_TRUE(test_support::WaitFor(
        [&] {
          auto r = http::Fetch(Context::Background(), req);
          listed = r.ok() ? r->body : r.error().message();
          return r.ok() && r->status == 200 && r->body == "[]\n";
        },
        std::chrono::seconds(60)))
        << "sessions left open: " << listed;
  }
  void SetRealtime(const std::string& provider, bool enabled) {
    config::AgentConfig cfg = config::GetConfig().Get();
    if (!cfg.section<realtime::RealtimeConfig>()) cfg.section<realtime::RealtimeConfig>() = realtime::RealtimeConfig{};
    cfg.section<realtime::RealtimeConfig>()->provider = provider;
    cfg.section<realtime::RealtimeConfig>()->enabled = enabled;
    config::GetConfig().Set(cfg);
  }
  std::unique_ptr<VoiceClient> Connect() {
    // The browser form of the key: ?api_key= on the WebSocket URL.
    auto c =
        ws::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(live_->port) + "/voice?api_key=live-key");
    if (!c.ok()) return nullptr;
    c.value()->Close();
    return std::make_unique<VoiceClient>(live_->port);
  }
  Live* live_ = nullptr;
};

TEST_F(LiveVoiceTest, VoiceFollowsAuthenticationAndTheSwitch) {
  // Without the key the handshake is refused like every other route.
  auto refused = ws::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(live_->port) + "/voice");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("HTTP 401"), std::string::npos) << refused.error().message();
  // With the key but voice off: 503.
  SetRealtime("standard", false);
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(live_->port) + "/voice";
  req.headers.Set("X-API-Key", "live-key");
  auto r = http::Fetch(Context::Background(), req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "Realtime voice is not enabled\n");
  req.url = "http://127.0.0.1:" + std::to_string(live_->port) + "/realtime/sessions";
  r = http::Fetch(Context::Background(), req);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[]\n");
}

TEST_F(LiveVoiceTest, StandardPipelineThroughOwnChat) {
  auto dial =
      ws::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(live_->port) + "/voice?api_key=live-key");
  ASSERT_TRUE(dial.ok()) << dial.error().message();
  ws::Conn& conn = *dial.value();
  conn.WriteText(json::Marshal(Json{{"type", "start"}, {"data", {{"provider", "standard"}}}}));
  Collector got;
  Reader reader(conn, got);
  Json created = got.WaitFor(OfType("session_created"));
  ASSERT_FALSE(created.is_null());
  std::string thread = created["data"]["thread_id"];
  for (const auto& chunk : Frames(GetSpeech().pcm16k, 640)) {
    conn.WriteText(json::Marshal(Json{{"type", "audio"}, {"data", {{"chunk", chunk}, {"sample_rate", 16000}}}}));
  }
  Json end = got.WaitFor(OfType("turn_end"), 0, std::chrono::seconds(60));
  ASSERT_FALSE(end.is_null());
  Json reply = got.WaitFor(
      [](const Json& j) { return j.value("type", "") == "transcript" && j["data"].value("role", "") == "assistant"; });
  EXPECT_EQ(reply["data"]["content"], "Let me look. It is noon now.");
  Json call = got.WaitFor(OfType("tool_call"));
  EXPECT_EQ(call["data"]["name"], "get_time");
  EXPECT_EQ(call["data"]["id"], "call_t");
  EXPECT_FALSE(got.WaitFor(OfType("tool_result")).is_null());
  size_t audio = 0;
  for (const auto& m : got.Snapshot()) {
    if (m.value("type", "") == "audio_delta") ++audio;
  }
  EXPECT_GE(audio, 4u);
  // The chat road stored the spoken words and the answer in the voice thread.
  auto msgs = live_->store->GetThreadMessages(thread);
  ASSERT_TRUE(msgs.ok());
  std::vector<std::string> roles;
  for (const auto& m : msgs.value()) roles.push_back(m.role);
  ASSERT_GE(msgs->size(), 2u);
  EXPECT_EQ(msgs->front().role, "user");
  EXPECT_EQ(*msgs->front().content, "what time is it");
  EXPECT_EQ(msgs->back().role, "assistant");
}

TEST_F(LiveVoiceTest, OpenAITranscriptsAreSavedToTheThread) {
  SetRealtime("openai", true);
  auto dial =
      ws::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(live_->port) + "/voice?api_key=live-key");
  ASSERT_TRUE(dial.ok()) << dial.error().message();
  ws::Conn& conn = *dial.value();
  conn.WriteText(json::Marshal(Json{{"type", "start"}}));
  Collector got;
  Reader reader(conn, got);
  ASSERT_FALSE(got.WaitFor(OfType("session_created")).is_null());
  for (const auto& chunk : Frames(GetSpeech().pcm16k, 640)) {
    conn.WriteText(json::Marshal(Json{{"type", "audio"}, {"data", {{"chunk", chunk}, {"sample_rate", 16000}}}}));
  }
  ASSERT_FALSE(got.WaitFor(OfType("turn_end")).is_null());
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(live_->port) + "/realtime/sessions";
  req.headers.Set("X-API-Key", "live-key");
  auto r = http::Fetch(Context::Background(), req);
  Json listing;
  json::Parse(r->body, &listing);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["provider"], "openai-realtime");
  std::string thread = listing[0]["thread_id"];
  std::vector<std::string> contents;
  for (int i = 0; i < 200 && contents.size() < 2; ++i) {
    contents.clear();
    auto msgs = live_->store->GetThreadMessages(thread);
    if (msgs.ok()) {
      for (const auto& m : msgs.value()) contents.push_back(m.role + ":" + m.content->get<std::string>());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"assistant:It is noon.", "user:what time is it"}));
}

}  // namespace
}  // namespace tolvex::realtime::testing

namespace tolvex::realtime::testing {
namespace {

// The page carries no key: this test runs a server of its own without one;
// the tests after it get one with the key again.
class LiveVoicePageTest : public LiveVoiceTest {
 protected:
  void SetUp() override {
    TakeDownLive();
    g_with_key = false;
    LiveVoiceTest::SetUp();
  }
  void TearDown() override {
    LiveVoiceTest::TearDown();
    TakeDownLive();
    g_with_key = true;
  }
};

TEST_F(LiveVoicePageTest, ChatPageVoiceModeInChromium) {
  if (std::system("test -x /usr/bin/chromium") != 0) GTEST_SKIP() << "chromium missing";
  SetRealtime("standard", true);
  size_t mark = live_->fakes->lines().size();
  proc::Options o;
  o.program = "node";
  o.args = {std::string(TOLVEX_SOURCE_DIR) + "/tests/realtime/page.test.mjs",
            "http://127.0.0.1:" + std::to_string(live_->port) + "/"};
  o.dir = TOLVEX_SOURCE_DIR;
  auto child = proc::Child::Start(o);
  ASSERT_TRUE(child.ok());
  std::string out, err, line;
  std::thread errs([&] {
    std::string l;
    while (child.value()->ReadStderrLine(&l)) err += l + "\n";
  });
  while (child.value()->ReadStdoutLine(&line)) out += line + "\n";
  int rc = child.value()->Wait();
  errs.join();
  if (rc == 77) GTEST_SKIP() << out;
  ASSERT_EQ(rc, 0) << out << err;
  // The page's chunks reach the recogniser at their own size: the page says
  // that they are 16 kHz, so the server does not convert them.
  Json first;
  size_t pos = out.find("{\"chunk_bytes\"");
  ASSERT_NE(pos, std::string::npos) << out;
  json::Parse(out.substr(pos, out.find('\n', pos) - pos), &first);
  size_t chunk = first["chunk_bytes"];
  Json seen = live_->fakes->lines().WaitFor(
      [](const Json& j) { return j.value("recv", "") == "stt" && j.contains("total"); }, mark);
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["total"].get<size_t>() % chunk, 0u) << seen.dump() << " chunk " << chunk;
}

}  // namespace
}  // namespace tolvex::realtime::testing
