// A caller that hangs up on a streamed reply, against the whole server
// in-process: the server notices at once, while the model is silent, and
// cancels the chat as the cancel route does. The model sees its request go
// away, the request counts as cancelled, and a later cancel answers as for a
// request that has ended.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "agents/tracker.h"
#include "live_server.h"
#include "support/loopback.h"
#include "support/model_server.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

using json::Json;

std::string PostText(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads from the connection until `text` has arrived (false when the
// connection ends first).
bool ReadUntil(int fd, const std::string& text, std::string* got) {
  char buf[4096];
  while (got->find(text) == std::string::npos) {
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
    std::smatch m;
    if (std::regex_search(line, m, std::regex("Request registered: (req_[A-Z2-7_]+) \\(thread: ([^)]*)\\)")) &&
        m[2] == thread_id) {
      id = m[1];
    }
  }
  return id;
}

TEST(HangUp, ACallerThatHangsUpCancelsItsChat) {
  if (g_server_started) GTEST_SKIP() << "a server runs already: run this test on its own";
  g_server_started = true;

  // The model says a little, then is silent (for minutes) until its caller
  // goes away.
  test_support::ModelServer model([](const test_support::ModelRequest&) {
    return test_support::Reply::Say("partial ").Hold("", std::chrono::milliseconds(10), std::chrono::minutes(10));
  });
  TempDir dir;
  WriteScriptedModelConfig(dir);
  test_support::UseDataDir(dir.path());
  ::setenv("OLLAMA_BASE_URL", model.URL().c_str(), 1);
  ::unsetenv("AGENT_API_KEY");
  LogCapture logs;
  auto running = test_support::StartServerOrAbort(dir.path());
  auto tracker = agents::GetRequestTracker();
  ASSERT_NE(tracker, nullptr);

  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"/chat", PostText("/chat", Json{{"message", "hang up on me"}, {"stream", true}}.dump())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int gone = model.CallersGone();
    int fd = test_support::ConnectLoopback(running.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.request.size()));
    std::string got;
    ASSERT_TRUE(ReadUntil(fd, "partial ", &got)) << got;
    ::close(fd);

    // The model's request is cancelled, though the model says nothing more.
    EXPECT_TRUE(test_support::WaitFor([&] { return model.CallersGone() > gone; }, std::chrono::seconds(60)))
        << logs.Text();
    // The chat's request id: in the reply's header, or (A2A) the request
    // registered for the task's context, the chat's thread.
    std::smatch m;
    std::string id;
    if (std::regex_search(got, m, std::regex("X-Request-Id: ([^\r]+)\r\n", std::regex::icase))) {
      id = m[1];
    } else {
      test_support::WaitFor([&] { return !(id = RegisteredFor(logs, "ctx_hang_up")).empty(); });
    }
    ASSERT_FALSE(id.empty()) << got << "\n" << logs.Text();
    EXPECT_TRUE(test_support::WaitFor([&] {
      auto rec = tracker->Snapshot(id);
      return rec && rec->status == agents::kStatusCancelled;
    })) << logs.Text();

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
