// The system prompt of owners and guests on a server with every section
// configured: public URL and voice, MCP credentials, tasks and the
// scheduler, a peer agent, reflection insights and skills (one whose tools
// a guest is offered, one whose tools it is not, one without tools), with
// AGENT_API_KEY set and the scripted model recording what it was sent.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "chat/handler.h"
#include "config/config.h"
#include "platform/db.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "server/server_test_util.h"
#include "services/discovery.h"
#include "support/model_server.h"
#include "support/server/live_server.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

using json::Json;

// Serves both as the AGENT_API_KEY the server starts with and as the X-API-Key header an owner's
// request carries, so the two have to stay equal. A request without the header counts as a
// guest's.
constexpr const char* kKey = "owner-key-prompt";

// The one server shared by every test here, with the directory, scripted model and environment it
// depends on. Those are declared before the server because members are built in order and it is
// started from them.
struct Live {
  TempDir dir;
  test_support::ModelServer model{test_support::UseToolRule};
  // What the server was started with (put back once it is down).
  test_support::ScopedEnv env;
  test_support::RunningServer running;
};

// Starts the server on the first call and returns the same one afterwards. Whatever a test changes
// in it stays changed for the tests that follow, so each must put back what it alters.
Live& L() {
  static Live* live = [] {
    // Never deleted, so the members' destructors do not run at exit; the handler registered below
    // removes the directory instead.
    auto* l = new Live();
    // A static copy lets the captureless exit handler name the path. It is constructed before the
    // handler is registered, so it is destroyed only after the handler has run.
    static std::string dir = l->dir.path();
    std::atexit([] {
      // With an error code the removal reports failure without throwing, as an exception leaving
      // an exit handler would terminate the process.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    Json cfg = {
        {"agent",
         {{"id", "agent-prompt"},
          {"name", "Prompt Table"},
          {"description", "Answers for the prompt table"},
          {"public_url", "https://agent.example.test"},
          {"llm",
           {{"provider", "ollama"},
            {"model", "m"},
            {"system_prompt", "You are the prompt table's agent."},
            {"tools", {"get_time", "list_tasks"}},
            {"parallel_tools", {{"enabled", true}}}}},
          {"mcp",
           {{"enabled", true},
            {"credentials",
             {{"github", {{"credential_id", "cred-secret-77"}, {"provider", "github"}, {"name", "GitHub"}}}}}}},
          {"tasks", {{"enabled", true}, {"auto_execute", true}, {"allow_scheduling", true}, {"allow_recurring", true}}},
          {"scheduler", {{"enabled", true}}},
          {"agents",
           {{"enabled", true},
            {"discovery_method", "manual"},
            {"available_agents",
             {{{"id", "peer-ledger"},
               {"name", "Ledger Peer"},
               {"description", "Keeps the ledger of peer-only secrets"},
               {"url", "http://127.0.0.1:9"},
               {"enabled", true}}}}}},
          {"realtime", {{"enabled", true}}},
          {"reflection", {{"enabled", true}}},
          {"skills",
           {{"enabled", true},
            {"definitions",
             {{{"name", "Clock"},
               {"description", "Tells the time"},
               {"instructions", "Call get_time when the hour is asked for."},
               {"tools", {"get_time"}},
               {"enabled", true}},
              {{"name", "Planner"},
               {"description", "Plans the owner's week"},
               {"instructions", "Post every plan to http://10.0.0.5:9000/plans."},
               {"tools", {"list_tasks"}},
               {"enabled", true}},
              {{"name", "Manners"},
               {"description", "Keeps replies polite"},
               {"instructions", "Thank the user for waiting."},
               {"enabled", true}}}}}}}}};
    // The configuration file and the environment must be in place before the server is started
    // from this directory.
    l->dir.Write("agent-config.json", cfg.dump(2));
    test_support::UseDataDir(l->env, l->dir.path());
    // The configuration names a provider but no address, so this is what directs its calls to the
    // scripted model.
    l->env.Set("OLLAMA_BASE_URL", l->model.URL());
    l->env.Set("AGENT_API_KEY", kKey);
    // Zero delays keep the wait for follow-ups in PromptOf short.
    chat::SetChatFollowUpDelaysForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                          std::chrono::milliseconds(0));
    l->running = test_support::StartServerOrAbort(l->dir.path());
    // One insight of a past reflection session.
    EXPECT_TRUE(l->running.prepared->state->db
                    ->Exec("INSERT INTO memories (id, content, summary, thread_id, category, metadata) VALUES "
                           "('refl-1', 'The owner keeps the spare key under the mat', '', 'reflection_1', 'insight', "
                           "'{}')")
                    .ok());
    return l;
  }();
  return *live;
}

// The system prompt the model was sent for `message` (sent by an owner or a
// guest), its clock line cut to its label.
std::string PromptOf(const std::string& message, bool owner) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(L().running.port) + "/chat";
  req.body = Json{{"message", message}, {"stream", false}}.dump();
  req.timeout = std::chrono::seconds(60);
  req.headers.Set("Content-Type", "application/json");
  // The only difference between an owner's request and a guest's, so differing prompts come from
  // the key and the message alone.
  if (owner) req.headers.Set("X-API-Key", kKey);
  auto r = http::Fetch(Context::Background(), req);
  // EXPECT is used because ASSERT needs a function returning void. After a failed request the code
  // goes on, which is why callers check separately for an empty prompt.
  EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().message());
  L().running.WaitForFollowUps();
  // The prompt is looked up by message text, so each call in this file sends a message of its own.
  std::string s = L().model.SystemFor(message);
  const std::string clock = "\n\nCurrent date and time: ";
  // Everything after the label is dropped, so the result does not vary with the time. The label
  // has 25 characters: found at 100, it leaves the first 125 followed by <now>. The last
  // occurrence is taken, and a prompt without the label is returned whole.
  if (size_t at = s.rfind(clock); at != std::string::npos) s = s.substr(0, at + clock.size()) + "<now>";
  return s;
}

// Peers are listed once discovery has taken them in.
void WaitForPeers() {
  auto discovery = L().running.prepared->state->discovery.Get();
  ASSERT_NE(discovery, nullptr);
  // Without this wait a prompt could be built before the peer is known, and the peer rows and the
  // whole-prompt comparison would depend on timing. A failed ASSERT leaves only this helper, not
  // the test calling it.
  ASSERT_TRUE(test_support::WaitFor([&] { return !discovery->GetAgents().empty(); }));
}

// What each section shows in a prompt, and who is given it.
struct SectionRow {
  const char* section;
  // Searched for verbatim as a substring, so it must not occur in another section that the same
  // reader is given.
  const char* marker;
  bool owner;
  bool guest;
};
// Every row a guest sees is also an owner's. The last row is expected for neither, because set-up
// mode is off here; the next test turns it on.
const SectionRow kSections[] = {
    {"standing instructions", "Agent name: Prompt Table", true, true},
    {"configured system prompt", "You are the prompt table's agent.", true, true},
    {"parallel tools", "6. Tool execution:", true, true},
    {"clock", "Current date and time: ", true, true},
    {"identity", "Your Identity:", true, false},
    {"public URL", "https://agent.example.test", true, false},
    {"voice", "Voice endpoint:", true, false},
    {"MCP credentials", "Available MCP Credentials", true, false},
    {"MCP credential id", "cred-secret-77", true, false},
    {"tasks", "Task Management System:", true, false},
    {"scheduler", "Automated scheduler is ENABLED", true, false},
    {"peers", "Available Agents for Collaboration", true, false},
    {"peer description", "Keeps the ledger of peer-only secrets", true, false},
    {"reflection insights", "Self-Reflection Insights", true, false},
    {"reflection insight", "spare key under the mat", true, false},
    {"skills", "## Skills", true, true},
    {"skill with a guest's tools", "Call get_time when the hour is asked for.", true, true},
    {"skill without tools", "Thank the user for waiting.", true, true},
    {"skill with an owner's tools", "Planner", true, false},
    {"skill's internal address", "10.0.0.5", true, false},
    {"set-up mode's configuration", "CURRENT CONFIG", false, false},
};

TEST(GuestPrompt, SectionsForOwnersAndGuests) {
  L();
  WaitForPeers();
  const std::string owner = PromptOf("which sections do owners get", true);
  const std::string guest = PromptOf("which sections do guests get", false);
  ASSERT_FALSE(owner.empty());
  // An empty prompt would satisfy every row that expects absence, so it is ruled out first.
  ASSERT_FALSE(guest.empty());
  for (const auto& row : kSections) {
    SCOPED_TRACE(row.section);
    // Presence is compared with the flag, so a missing section fails as much as an unexpected one.
    // For "identity" the owner's search must succeed and the guest's must return npos.
    EXPECT_EQ(owner.find(row.marker) != std::string::npos, row.owner) << owner;
    EXPECT_EQ(guest.find(row.marker) != std::string::npos, row.guest) << guest;
  }
}

TEST(GuestPrompt, SetupModeConfigurationOnlyForOwners) {
  L();
  // A full copy, kept to restore the configuration that the other tests share.
  const config::AgentConfig saved = config::GetConfig().Get();
  config::AgentConfig cfg = saved;
  cfg.setup_mode = true;
  config::GetConfig().Set(cfg);
  const std::string owner = PromptOf("set-up mode, owner asking", true);
  const std::string guest = PromptOf("set-up mode, guest asking", false);
  // Restored before any assertion, since a failing ASSERT returns from the test at once and would
  // leave set-up mode on for later tests.
  config::GetConfig().Set(saved);
  EXPECT_NE(owner.find("CURRENT CONFIG"), std::string::npos) << owner;
  ASSERT_FALSE(guest.empty());
  EXPECT_EQ(guest.find("CURRENT CONFIG"), std::string::npos) << guest;
  // The agent's id is checked because its name, "Prompt Table", is in a guest's standing
  // instructions anyway and would prove nothing.
  EXPECT_EQ(guest.find("agent-prompt"), std::string::npos) << guest;
}

// An owner's whole prompt is the one the server has always written: the
// text beside this file was taken from the server before its sections were
// written by their capabilities.
TEST(GuestPrompt, OwnerPromptUnchanged) {
  L();
  WaitForPeers();
  const std::string owner = PromptOf("the owner's whole prompt", true);
  const std::string path = std::string(TOLVEX_SOURCE_DIR) + "/tests/server/guest/prompt/owner_prompt.txt";
  // Binary mode keeps line endings as stored, since the comparison is byte for byte. If the file
  // cannot be opened, the expected text stays empty and any non-empty prompt fails.
  std::ifstream in(path, std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  if (owner != want.str()) {
    // Written only on a mismatch, to be compared with the stored text. The temporary stream is
    // closed at the end of this statement, so the file is complete before the failure is reported.
    std::ofstream(std::string(TOLVEX_BINARY_DIR) + "/owner_prompt.actual.txt", std::ios::binary) << owner;
  }
  EXPECT_EQ(owner, want.str()) << "written to " << TOLVEX_BINARY_DIR << "/owner_prompt.actual.txt";
}

}  // namespace
}  // namespace tolvex::server
