// A caller that hangs up on a streamed reply, against the whole server
// in-process: the server notices at once, while the model is silent, and
// cancels the chat as the cancel route does. The model sees its request go
// away, the request counts as cancelled, and a later cancel answers as for a
// request that has ended. The same for an A2A caller of message/stream,
// whose chat the A2A server runs through our own /chat.
//
// The model says nothing at all: it takes the request, answers 200 and holds
// the stream open until its caller goes away, so the chat cannot end by
// itself before the hang-up.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <re2/re2.h>
#include <string>

#include "agents/tracker.h"
#include "live_server.h"
#include "support/loopback.h"
#include "support/model_server.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

using json::Json;
using namespace std::chrono_literals;

std::string PostText(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads from the connection until `text` has arrived; false when the
// connection ends first or nothing comes for `limit`.
bool ReadUntil(int fd, const std::string& text, std::string* got, std::chrono::milliseconds limit = 60s) {
  char buf[4096];
  while (got->find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The id of the last request registered for a thread, from the tracker's log
// line "📝 Request registered: <id> (thread: <thread>)".
std::string RegisteredFor(const LogCapture& logs, const std::string& thread_id) {
  std::string id;
  for (const auto& line : logs.Lines()) {
    std::string req, thread;
    if (RE2::PartialMatch(line, R"(Request registered: (req_[A-Z2-7_]+) \(thread: ([^)]*)\))", &req, &thread) &&
        thread == thread_id) {
      id = req;
    }
  }
  return id;
}

TEST(HangUp, ACallerThatHangsUpCancelsItsChat) {
  if (g_server_started) GTEST_SKIP() << "a server runs already: run this test on its own";
  g_server_started = true;

  // A streamed request gets 200 and then silence, for minutes, until its
  // caller goes away; anything else (a title, a summary) a short answer.
  test_support::ModelServer model([](const test_support::ModelRequest& r) {
    if (!r.Streams()) return test_support::Reply::Say("ok");
    return test_support::Reply::Raw(200, "").Hold("", 10ms, 10min);
  });
  TempDir dir;
  WriteScriptedModelConfig(dir);
  test_support::ScopedEnv env{{"OLLAMA_BASE_URL", model.URL()}, {"AGENT_API_KEY", std::nullopt}};
  test_support::UseDataDir(env, dir.path());
  LogCapture logs;
  auto running = test_support::StartServerOrAbort(dir.path());
  // Taken down at the end, as the program stops: the tests after this one
  // may start the shared server.
  struct DownAtEnd {
    test_support::RunningServer& s;
    ~DownAtEnd() {
      s.Stop();
      g_server_started = false;
    }
  } down_at_end{running};
  auto tracker = agents::GetRequestTracker();
  ASSERT_NE(tracker, nullptr);

  struct Case {
    const char* name;
    std::string request;
    // The thread the chat runs in, when the caller names it (A2A: the
    // task's context); else the id comes in the reply's header.
    std::string thread;
  };
  const Case cases[] = {
      {"/chat", PostText("/chat", Json{{"message", "hang up on me"}, {"stream", true}}.dump()), ""},
      {"A2A message/stream",
       PostText("/a2a", Json{{"jsonrpc", "2.0"},
                             {"id", 1},
                             {"method", "message/stream"},
                             {"params",
                              {{"message",
                                {{"role", "user"},
                                 {"messageId", "m1"},
                                 {"parts", {{{"kind", "text"}, {"text", "hang up on me too"}}}}}},
                               {"contextId", "ctx_hang_up"}}}}
                            .dump()),
       "ctx_hang_up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int held = model.Held();
    const int gone = model.CallersGone();
    int fd = test_support::ConnectLoopback(running.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test_support::SendAll(fd, c.request));
    // The reply has begun and the model holds the chat's request.
    std::string got;
    ASSERT_TRUE(ReadUntil(fd, "\r\n\r\n", &got)) << got;
    ASSERT_TRUE(test_support::WaitFor([&] { return model.Held() > held; }, 60s)) << logs.Text();
    std::string id;
    if (c.thread.empty()) {
      RE2::PartialMatch(got, R"((?i)X-Request-Id: ([^\r]+)\r\n)", &id);
    } else {
      test_support::WaitFor([&] { return !(id = RegisteredFor(logs, c.thread)).empty(); }, 60s);
    }
    ASSERT_FALSE(id.empty()) << got << "\n" << logs.Text();
    // Still running: nothing has ended it but the hang-up to come.
    auto before = tracker->Snapshot(id);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, agents::kStatusProcessing);
    ::close(fd);

    // The model's request is cancelled, though the model says nothing.
    EXPECT_TRUE(test_support::WaitFor([&] { return model.CallersGone() > gone; }, 60s)) << logs.Text();
    EXPECT_TRUE(test_support::WaitFor(
        [&] {
          auto rec = tracker->Snapshot(id);
          return rec && rec->status == agents::kStatusCancelled;
        },
        60s))
        << logs.Text();

    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(running.port) + "/requests/" + id + "/cancel";
    auto cancel = http::Fetch(Context::Background(), req);
    ASSERT_TRUE(cancel.ok()) << cancel.error().message();
    EXPECT_EQ(cancel->status, 404) << cancel->body;
    Json answer = Json::parse(cancel->body, nullptr, false);
    EXPECT_EQ(answer.value("error", ""), "request " + id + " is not processing (status: cancelled)") << cancel->body;
  }
}

}  // namespace
}  // namespace tolvex::server
