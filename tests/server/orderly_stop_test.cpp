// The orderly stop right after a burst of chats, in-process: the follow-up
// work of those chats (here their titles and activity summaries) that has
// started finishes before the database closes, work not yet started is
// dropped, and nothing reads or writes the database after it closed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "chat/handler.h"
#include "config/config.h"
#include "live_server.h"
#include "platform/db.h"
#include "server/startup.h"
#include "stream/summarizer.h"
#include "support/model_server.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

using json::Json;

bool IsSummary(const test_support::ModelRequest& r) {
  return r.raw.find("You summarize conversations") != std::string::npos;
}

// Holds the summaries' model calls until released.
struct SummaryHold {
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool released = false;

  void Pass() {
    std::unique_lock lk(mu);
    ++held;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  int Held() {
    std::lock_guard lk(mu);
    return held;
  }
};

TEST(OrderlyStop, FollowUpsOfTheLastChatsEndBeforeTheDatabaseCloses) {
  // The stop closes the process's database: this test has the process to
  // itself (ctest runs each test in a program of its own), one no other
  // server ran in before (what that one's stop left would show here).
  if (g_server_started || test_support::ServersStarted() > 0)
    GTEST_SKIP() << "a server ran already: run this test on its own";
  g_server_started = true;

  SummaryHold hold;
  test_support::ModelServer model([](const test_support::ModelRequest& r) {
    if (IsSummary(r)) return test_support::Reply::Say(R"({"title": "A title", "activity": "Chatting"})");
    return test_support::Reply::Say(std::vector<std::string>{"Hello ", "there!"});
  });
  model.OnRequest([&](const test_support::ModelRequest& r) {
    if (IsSummary(r)) hold.Pass();
  });

  TempDir dir;
  WriteScriptedModelConfig(dir);
  // The summaries go to the scripted model too (as one of the providers
  // that write them).
  test_support::ScopedEnv env{
      {"OLLAMA_BASE_URL", model.URL()}, {"AGENT_API_KEY", std::nullopt}, {"FIREWORKS_API_KEY", "fw-key"}};
  test_support::UseDataDir(env, dir.path());
  stream::SetSummarizerEndpointForTesting(model.URL() + "/v1/chat/completions");
  // The follow-ups start as soon as their reply is out.
  chat::SetChatFollowUpDelaysForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                        std::chrono::milliseconds(0));

  LogCapture logs;
  auto running = test_support::StartServerOrAbort(dir.path());
  const std::string url = "http://127.0.0.1:" + std::to_string(running.port) + "/chat";

  // The burst: more chats than the follow-ups have workers, so that some of
  // their summaries run (held by the model) and some wait for a worker.
  constexpr int kChats = 6;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kChats; ++i) {
    clients.emplace_back([&, i] {
      http::ClientRequest req;
      req.method = "POST";
      req.url = url;
      req.body = Json{{"message", "chat " + std::to_string(i)}, {"stream", false}}.dump();
      req.headers.Set("Content-Type", "application/json");
      req.timeout = std::chrono::seconds(30);
      auto r = http::Fetch(Context::Background(), req);
      if (r.ok() && r->status == 200 && r->body.find("\"success\":true") != std::string::npos) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_EQ(answered.load(), kChats) << logs.Text();
  ASSERT_TRUE(test_support::WaitFor([&] { return hold.Held() == static_cast<int>(services::kFollowUpWorkers); }))
      << logs.Text();

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    Stop(running.http.get(), running.prepared->state.get());
    stopped = true;
  });
  // The held summaries are let go once the stop waits for them (or, were
  // it not to wait, once it is over).
  EXPECT_TRUE(
      test_support::WaitFor([&] { return stopped || logs.Contains("⏳ Chat follow-ups"); }, std::chrono::seconds(30)));
  hold.Release();
  stopper.join();
  // Whatever follow-up work is still left ends now.
  running.WaitForFollowUps();

  const std::string text = logs.Text();
  EXPECT_NE(text.find("✅ Stopped in "), std::string::npos) << text;
  EXPECT_EQ(text.find("database is closed"), std::string::npos) << text;
  EXPECT_EQ(text.find("did not stop in time"), std::string::npos) << text;
  // The summaries that ran were written before the close.
  auto opened = db::Database::Open(dir.path() + "/data/app.db");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto titled = (*opened)->QueryRow("SELECT count(*) FROM threads WHERE title = 'A title'");
  ASSERT_TRUE(titled.ok() && titled->has_value());
  EXPECT_EQ((**titled).Int(0), static_cast<int64_t>(services::kFollowUpWorkers));
  (*opened)->Close();
}

}  // namespace
}  // namespace tolvex::server
