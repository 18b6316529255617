// The work that follows a chat's reply belongs to the server that took the
// chat: a server started after another one stopped, in the same process,
// runs the follow-ups of its own chats.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "chat/handler.h"
#include "live_server.h"
#include "stream/summarizer.h"
#include "support/http_call.h"
#include "support/model_server.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

using json::Json;

bool IsSummary(const test_support::ModelRequest& r) {
  return r.raw.find("You summarize conversations") != std::string::npos;
}

TEST(ServerFollowUps, TheFollowUpsOfTwoServersStartedOneAfterTheOtherBothRun) {
  OwnServer own;  // no other server of this program runs meanwhile
  test_support::ModelServer model([](const test_support::ModelRequest& r) {
    if (IsSummary(r)) return test_support::Reply::Say(R"({"title": "A title", "activity": "Chatting"})");
    return test_support::Reply::Say(std::vector<std::string>{"Hello ", "there!"});
  });
  ScopedEnv ollama("OLLAMA_BASE_URL", model.URL());
  ScopedEnv no_key("AGENT_API_KEY", std::nullopt);
  // The summaries go to the scripted model too (as one of the providers
  // that write them), as soon as their reply is out.
  ScopedEnv fireworks("FIREWORKS_API_KEY", "fw-key");
  stream::SetSummarizerEndpointForTesting(model.URL() + "/v1/chat/completions");
  chat::SetChatFollowUpDelaysForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                        std::chrono::milliseconds(0));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "the first server" : "the server started after it");
    TempDir dir;
    WriteScriptedModelConfig(dir);
    ScopedEnv data("DATA_DIR", dir.path() + "/data");
    ScopedEnv config_path("CONFIG_PATH", dir.path() + "/agent-config.json");
    auto running = test_support::StartServerOrAbort(dir.path());
    auto r =
        test_support::CallPort(running.port, "POST", "/chat", Json{{"message", "hello"}, {"stream", false}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // The summary's activity is stored by the follow-up work.
    EXPECT_TRUE(test_support::WaitFor(
        [&] {
          return test_support::CallPort(running.port, "GET", "/threads").body.find(R"("activity":"Chatting")") !=
                 std::string::npos;
        },
        std::chrono::seconds(60)))
        << test_support::CallPort(running.port, "GET", "/threads").body;
    running.Stop();
  }

  stream::SetSummarizerEndpointForTesting("");
  chat::SetChatFollowUpDelaysForTesting(std::chrono::seconds(2), std::chrono::seconds(3), std::chrono::seconds(2));
}

}  // namespace
}  // namespace tolvex::server
