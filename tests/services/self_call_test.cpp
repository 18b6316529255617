// The server's calls to its own /chat, against a small HTTP server that
// stands in for it: what each road sends (path, headers, body) and how the
// background delivery of a task's result ends.
#include "services/self_call.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/http.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace tolvex::services {
namespace {

using test_support::ScopedEnv;

// What the stand-in /chat received last.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false;
  std::string path, body, key, accept, content_type;
};

// Serves `received` on 127.0.0.1 and answers each request with one event.
class OwnChat {
 public:
  OwnChat()
      : server_([this](http::ResponseWriter& w, http::Request& r) {
          {
            std::lock_guard<std::mutex> lk(got.mu);
            got.arrived = true;
            got.path = r.path;
            got.body = r.body;
            got.key = r.headers.Get("X-API-Key");
            got.accept = r.headers.Get("Accept");
            got.content_type = r.headers.Get("Content-Type");
          }
          got.cv.notify_all();
          w.WriteHeader(200);
          w.Write("data: {}\n\n");
        }) {}
  ~OwnChat() { server_.Stop(); }
  bool Start() {
    if (server_.Listen("127.0.0.1:0")) return false;
    server_.Start();
    return true;
  }
  int Port() const { return server_.Port(); }
  bool AwaitArrival() {
    std::unique_lock<std::mutex> lk(got.mu);
    return got.cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.arrived; });
  }

  Received got;

 private:
  http::Server server_;
};

TEST(SelfCall, CallersSendTheKeyAndAskForTheStreamWhenTold) {
  struct Case {
    const char* name;
    bool by_url;  // NewChatCallerForURL, else the loopback caller (PORT)
    bool stream;
    const char* key;  // AGENT_API_KEY, nullptr: unset
  };
  const Case cases[] = {
      {"loopback, streamed, keyed", false, true, "secret"},
      {"loopback, collected, no key", false, false, nullptr},
      {"by url, streamed, no key", true, true, nullptr},
      {"by url, collected, keyed", true, false, "k2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv key("AGENT_API_KEY", c.key);
    ScopedEnv port("PORT", std::nullopt);
    OwnChat chat;
    ASSERT_TRUE(chat.Start());
    port.Set("PORT", std::to_string(chat.Port()));
    auto caller = c.by_url ? NewChatCallerForURL("http://127.0.0.1:" + std::to_string(chat.Port()) + "/chat")
                           : NewLoopbackChatCaller();
    auto resp = caller->PostChat(Context::Background(), R"({"message":"hi"})", c.stream, std::chrono::seconds(30));
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    auto body = resp->ReadAll();
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, "data: {}\n\n");
    ASSERT_TRUE(chat.AwaitArrival());
    std::lock_guard<std::mutex> lk(chat.got.mu);
    EXPECT_EQ(chat.got.path, "/chat");
    EXPECT_EQ(chat.got.body, R"({"message":"hi"})");
    EXPECT_EQ(chat.got.content_type, "application/json");
    EXPECT_EQ(chat.got.key, c.key ? c.key : "");
    EXPECT_EQ(chat.got.accept, c.stream ? "text/event-stream" : "*/*");  // the client's own default
  }
}

TEST(SelfCall, PostChatAsyncDeliversToOwnChat) {
  test_support::LogCapture log;
  ScopedEnv key("AGENT_API_KEY", "secret");
  ScopedEnv port("PORT", std::nullopt);
  OwnChat chat;
  ASSERT_TRUE(chat.Start());
  port.Set("PORT", std::to_string(chat.Port()));
  PostChatAsync("thread-1", "hello", "task_result");
  ASSERT_TRUE(chat.AwaitArrival());
  {
    std::lock_guard<std::mutex> lk(chat.got.mu);
    EXPECT_EQ(chat.got.path, "/chat");
    EXPECT_EQ(chat.got.body, R"({"message":"hello","thread_id":"thread-1","stream":true,"source":"task_result"})");
    EXPECT_EQ(chat.got.key, "secret");
    EXPECT_EQ(chat.got.content_type, "application/json");
  }
  WaitForPostChatAsync();  // the delivery is owned: waiting for it ends it
  EXPECT_TRUE(log.Contains("📬 PostChatAsync: delivered result to thread thread-1 (status 200)")) << log.Text();
}

}  // namespace
}  // namespace tolvex::services
