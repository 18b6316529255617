/*
 * Runs the agent tools against a scripted peer on the local machine and checks both the JSON they
 * return and the request that reached the peer. The fixture links one peer to one client, and each
 * test builds its tools on that client. Bad arguments come back as a result with an error text,
 * not as an error value. The registration test covers which tools are offered for a given mode,
 * client and discovery service.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "agents/peer_env.h"
#include "agents/section/section.h"
#include "agents/tools.h"

namespace tolvex::agents::testing {
namespace {

// Runs a tool and returns its output. An Error value converts to true when it holds an error, so
// the expectation means that Execute returned none.
Json Exec(const tools::ToolPtr& t, const Json& in, const Context& ctx = Context::Background()) {
  Json out;
  EXPECT_FALSE(t->Execute(ctx, in, out));  // never an error value
  return out;
}

class AgentToolsTest : public ::testing::Test {
 protected:
  // The peer answers by path: chat and task creation get fixed replies, and any other path gets an
  // empty thread list. The client is built in the body because it needs the peer's URL.
  AgentToolsTest()
      : peer_([this](http::ResponseWriter& w, http::Request& r, int) {
          if (r.path == "/chat")
            return json::SendJSON(w, 200, Json{{"success", true}, {"response", "hi"}, {"thread_id", "t"}});
          if (r.path == "/tasks") return json::SendJSON(w, 201, Json{{"id", "task-1"}});
          json::SendJSON(w, 200, Json{{"threads", Json::array()}});
        }) {
    agents::AgentsConfig a;
    auto p = Peer("p", peer_.URL(), {{"tasks", true}});
    p.name = "Pia";
    a.available_agents = {p};
    client_ = NewAgentClient(a, nullptr, nullptr, "me", "Me");
  }
  // Declared before client_, so it is destroyed after it and the client does not outlive its peer.
  FakePeer peer_;
  std::shared_ptr<AgentClient> client_;
};

TEST_F(AgentToolsTest, CallAgent) {
  auto t = NewCallAgentTool(client_);
  EXPECT_EQ(t->Name(), "call_agent");
  EXPECT_EQ(t->InputSchema()["required"], Json::array({"agent_id", "message"}));
  // A number is not accepted as an agent ID. The call is refused before anything is sent, which
  // the request count of zero confirms.
  EXPECT_EQ(Exec(t, Json{{"agent_id", 5}, {"message", "x"}}),
            (Json{{"success", false}, {"error", "agent_id and message are required parameters"}}));
  EXPECT_EQ(peer_.count(), 0u);

  // A cancelled chat request does not stop a peer call that starts under it.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call starts, yet the call below must still succeed.
  cancel();
  Json ok = Exec(t, Json{{"agent_id", "p"}, {"message", "x"}, {"context", "full"}, {"_test_mode", true}}, ctx);
  EXPECT_EQ(ok["success"], true) << ok.dump();
  EXPECT_EQ(ok["response"], "hi");
  EXPECT_EQ(ok["agent_name"], "Pia");
  EXPECT_EQ(ok["thread_id"], "t");
  EXPECT_FALSE(ok.contains("tokens_used"));
  auto seen = peer_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(Json::parse(seen[0].body), (Json{{"message", "x"}, {"stream", false}}));  // "full" sends no context
  EXPECT_EQ(seen[0].headers.Get("X-Test-Mode"), "true");

  // The optional abilities of a tool are separate interfaces, found by a cast from the base
  // pointer. An unknown ID is shown as it is, and a missing one gives an empty name.
  auto* dyn = dynamic_cast<tools::DynamicDisplayNameProvider*>(t.get());
  ASSERT_NE(dyn, nullptr);
  EXPECT_EQ(dyn->DynamicDisplayName(Json{{"agent_id", "p"}}), "Calling Pia");
  EXPECT_EQ(dyn->DynamicDisplayName(Json{{"agent_id", "zz"}}), "Calling zz");
  EXPECT_EQ(dyn->DynamicDisplayName(Json::object()), "");

  auto* st = dynamic_cast<tools::StreamingTool*>(t.get());
  ASSERT_NE(st, nullptr);
  EXPECT_TRUE(st->SupportsStreaming());
}

TEST_F(AgentToolsTest, DelegateCheckActivityList) {
  auto d = NewDelegateTaskTool(client_);
  EXPECT_EQ(Exec(d, Json{{"agent_id", "p"}, {"title", "T"}}),
            (Json{{"success", false}, {"error", "agent_id, title, and description are required"}}));
  // Maps the given priority to the one sent. A missing value, 0 and the string "7" become the
  // default 5, the fraction 3.9 is cut to 3, and 12 goes through without a cap.
  struct Case {
    Json priority;
    int64_t sent;
  } cases[] = {{nullptr, 5}, {0, 5}, {3.9, 3}, {"7", 5}, {12, 12}};
  for (const auto& c : cases) {
    Json in{{"agent_id", "p"}, {"title", "T"}, {"description", "D"}};
    // Null in the table stands for an absent key, so the key is not set at all.
    if (!c.priority.is_null()) in["priority"] = c.priority;
    Json r = Exec(d, in);
    EXPECT_EQ(r["id"], "task-1");
    EXPECT_EQ(Json::parse(peer_.seen().back().body)["priority"], c.sent) << c.priority.dump();
  }

  auto a = NewGetAgentActivityTool(client_);
  EXPECT_EQ(Exec(a, Json::object())["error"], "agent_id is required");
  Exec(a, Json{{"agent_id", "p"}});
  // Without arguments the query asks for one hour and 20 entries. Given values are passed on as
  // they are, even a limit of 250.
  EXPECT_EQ(peer_.seen().back().query, "since=1h&limit=20");
  Exec(a, Json{{"agent_id", "p"}, {"since", "7d"}, {"limit", 250}});
  EXPECT_EQ(peer_.seen().back().query, "since=7d&limit=250");

  auto c = NewCheckDelegatedTaskTool(client_);
  EXPECT_EQ(Exec(c, Json{{"agent_id", "p"}})["error"], "agent_id and task_id are required");

  auto l = NewListAvailableAgentsTool(client_);
  Json list = Exec(l, Json::object());
  EXPECT_EQ(list["success"], true);
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(list["agents"][0]["name"], "Pia");
}

// Worker mode and a null client each register nothing. All three steps share one registry, so the
// five names listed afterwards come from the last call alone.
TEST_F(AgentToolsTest, Registration) {
  agents::AgentsConfig worker;
  worker.mode = "worker";
  auto reg = tools::NewRegistry();
  RegisterAgentTools(worker, client_, *reg);
  EXPECT_TRUE(reg->ListToolNames().empty());
  RegisterAgentTools(agents::AgentsConfig{}, nullptr, *reg);
  EXPECT_TRUE(reg->ListToolNames().empty());

  RegisterAgentTools(agents::AgentsConfig{}, client_, *reg);
  EXPECT_EQ(reg->ListToolNames(), (std::vector<std::string>{"call_agent", "check_delegated_task", "delegate_task",
                                                            "get_agent_activity", "list_available_agents"}));
  auto fresh = tools::NewRegistry();
  // With a discovery service set, even one that knows no peers, the listing tool is not registered
  // and four tools remain.
  client_->SetDiscoveryService(std::make_shared<StaticPeers>(std::vector<agents::AgentInfo>{}));
  RegisterAgentTools(agents::AgentsConfig{}, client_, *fresh);
  EXPECT_EQ(fresh->ListToolNames().size(), 4u);
  EXPECT_FALSE(fresh->GetTool("list_available_agents").ok());
}

}  // namespace
}  // namespace tolvex::agents::testing
