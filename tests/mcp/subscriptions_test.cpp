// The subscription service client and tools against a loopback stub of the
// MCP management service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>

#include "config/config.h"
#include "mcp/section/section.h"
#include "mcp/subscriptions.h"
#include "platform/http.h"
#include "tools/tool.h"
#include "support/scoped_env.h"

namespace tolvex::mcp {
namespace {

using json::Json;

// One request as the stub received it. key and type hold the X-API-Key and Content-Type headers,
// and type is empty when the header was not sent.
struct Seen {
  std::string method, target, body, key, type;
};

// Gives each test its own stub server and a global configuration pointing at it. The handler runs
// on the server's side while the test changes the answer and reads the requests, so mu_ guards
// seen_, status_ and reply_.
class Subscriptions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The request is recorded before the reply is written, so once a tool call has returned,
    // Last() already shows what it sent.
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lk(mu_);
      seen_.push_back({r.method, r.RequestURI(), r.body, r.headers.Get("X-API-Key"), r.headers.Get("Content-Type")});
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status_);
      w.Write(reply_);
    });
    // Port 0 lets the system pick a free port. Listen must come before Configure, which builds
    // base_url from the port chosen.
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    server_->Start();
    env_.Set("WEBHOOK_CALLBACK_URL", std::nullopt);
    env_.Set("PORT", "4015");
    Configure([](config::AgentConfig&) {});
  }
  // The server is stopped here and not left to its destructor: members are destroyed in reverse
  // order, so mu_, which the handler locks, would go before server_. The defaults are then
  // restored because the configuration is global and outlives the test.
  void TearDown() override {
    server_->Stop();
    config::GetConfig().Set(config::DefaultAgentConfig());
  }
  // Starts from the defaults on each call, so edits from earlier calls do not add up. The edit
  // runs last and can override any value set here; then the whole configuration is published.
  void Configure(const std::function<void(config::AgentConfig&)>& edit) {
    auto cfg = config::DefaultAgentConfig();
    cfg.id = "agent 7";
    cfg.public_url = "";
    mcp::MCPConfig m;
    m.enabled = true;
    m.base_url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/mcp";
    m.api_key = "svc-key";
    cfg.section<mcp::MCPConfig>() = m;
    edit(cfg);
    config::GetConfig().Set(cfg);
  }
  // Sets status and body under one lock, so the handler cannot send a mix of old and new. The
  // answer stays in force until the next call.
  void Answer(int status, std::string reply) {
    std::lock_guard lk(mu_);
    status_ = status;
    reply_ = std::move(reply);
  }
  // Returns a copy, or a blank Seen when nothing has arrived, so a missing request shows up as a
  // failed comparison and not as a crash.
  Seen Last() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

  test_support::ScopedEnv env_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string reply_ = "{}";
};

TEST_F(Subscriptions, SubscribeChecksItsArgumentsBeforeSending) {
  // Also pins the order of the checks: {} lacks everything but reports the server. For events, [1]
  // is an array but holds no string, so it counts as empty. A credential_id of 0.5 truncates to 0
  // and counts as missing, and the string "7" is not taken as a number.
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({})", "server is required"},
      {R"({"server":"stripe"})", "events is required"},
      {R"({"server":"stripe","events":null})", "events must be an array of strings"},
      {R"({"server":"stripe","events":"a"})", "events must be an array of strings"},
      {R"({"server":"stripe","events":[1]})", "at least one event is required"},
      {R"({"server":"stripe","events":["a"],"credential_id":0.5,"title":"t"})",
       "credential_id is required for subscriptions"},
      {R"({"server":"stripe","events":["a"],"credential_id":"7","title":"t"})",
       "credential_id is required for subscriptions"},
      {R"({"server":"stripe","events":["a"],"credential_id":7})", "title is required"},
  };
  for (const auto& c : cases) {
    auto r = SubscribeTool(Json::parse(c.args));
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_EQ(r.error().message(), c.error) << c.args;
  }
  Configure([](config::AgentConfig& c) { c.id = ""; });
  // These arguments are complete, which leaves the empty agent id as the reason for the refusal.
  EXPECT_EQ(
      SubscribeTool(Json::parse(R"({"server":"s","events":["a"],"credential_id":-3,"title":"t"})")).error().message(),
      "agent context not set - subscriptions require agent_id");
  EXPECT_EQ(UnsubscribeTool(Json::parse(R"({"title":"t"})")).error().message(),
            "agent context not set - unsubscribe requires agent_id");
  EXPECT_EQ(UpdateSubscriptionTool(Json::parse(R"({"title":"t"})")).error().message(),
            "agent context not set - update requires agent_id");
  // None of the refusals above reached the service.
  EXPECT_EQ(Count(), 0u);
  // The listing still goes out, without agent_id.
  ASSERT_TRUE(SubscriptionsListTool(Json::object()).ok());
  EXPECT_EQ(Last().target, "/mcp/subscriptions");
}

TEST_F(Subscriptions, SubscribeSendsTheBodyAndAccepts201) {
  Answer(201, R"({"ok":true})");
  auto r = SubscribeTool(Json::parse(
      R"({"server":"stripe","events":["payment.ok",3,"customer.new"],"credential_id":7.9,"title":"Pay","prompt":"thank them"})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  Seen s = Last();
  EXPECT_EQ(s.method + " " + s.target, "POST /mcp/subscribe");
  EXPECT_EQ(s.key, "svc-key");
  EXPECT_EQ(s.type, "application/json");
  // The body is compared as text, so its keys must come out sorted. The credential_id 7.9 is cut
  // to 7, and the number 3 is dropped from the events.
  EXPECT_EQ(
      s.body,
      R"({"agent_id":"agent 7","callback_url":"http://localhost:4015/chat","credential_id":7,"events":["payment.ok","customer.new"],"prompt":"thank them","server":"stripe","title":"Pay"})");
  // subscription_id is null because the service's reply has none. The message counts the events
  // left after filtering: 2, not the 3 passed in.
  EXPECT_EQ(*r, Json::parse(
                    R"({"success":true,"subscription_id":null,"server":"stripe","events":["payment.ok","customer.new"],
      "callback_url":"http://localhost:4015/chat","message":"Subscribed to 2 events from stripe"})"));

  // Callback URL: public_url + "/chat", then WEBHOOK_CALLBACK_URL whole.
  Configure([](config::AgentConfig& c) { c.public_url = "https://agent.example/"; });
  EXPECT_EQ(GetCallbackURL(), "https://agent.example//chat");
  Configure([](config::AgentConfig&) {});
  {
    test_support::ScopedEnv hook("WEBHOOK_CALLBACK_URL", "http://hook.example/in");
    EXPECT_EQ(GetCallbackURL(), "http://hook.example/in");
  }

  // Refusals: the reply's error text, else the default text.
  Answer(409, R"({"error":"already subscribed"})");
  EXPECT_EQ(
      SubscribeTool(Json::parse(R"({"server":"s","events":["a"],"credential_id":1,"title":"t"})")).error().message(),
      "already subscribed");
  // This reply is valid JSON but has no "error" key, so the default text is used.
  Answer(500, R"({"detail":"x"})");
  EXPECT_EQ(
      SubscribeTool(Json::parse(R"({"server":"s","events":["a"],"credential_id":1,"title":"t"})")).error().message(),
      "subscription failed");
}

TEST_F(Subscriptions, BaseURLForms) {
  // A "/mcp" at the very end is cut off, but "/mcp/" does not match and stays whole. A base of
  // just "/mcp" is kept, since cutting it would leave nothing, and an empty base falls back to the
  // local default.
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"http://svc:9/mcp", "http://svc:9"},
      {"http://svc:9/mcp/", "http://svc:9/mcp/"},
      {"/mcp", "/mcp"},
      {"", "http://localhost:3000"},
  };
  for (const auto& c : cases) {
    Configure([&](config::AgentConfig& cfg) { cfg.section<mcp::MCPConfig>()->base_url = c.base; });
    EXPECT_EQ(GetMCPAPIURL(), c.want) << c.base;
  }
  // With no MCP section at all, the result is the same default as for an empty base_url.
  Configure([](config::AgentConfig& cfg) { cfg.section<mcp::MCPConfig>().reset(); });
  EXPECT_EQ(GetMCPAPIURL(), "http://localhost:3000");
}

TEST_F(Subscriptions, ListingQueryAndStatuses) {
  Answer(200, R"({"subscriptions":[{"title":"Pay"}],"total":1})");
  auto r = SubscriptionsListTool(Json::parse(R"({"server":"a&b=c"})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, Json::parse(R"({"subscriptions":[{"title":"Pay"}],"total":1})"));
  // Values are form-encoded: the space becomes +, & becomes %26 and = becomes %3D. Without that,
  // "a&b=c" would split into a second parameter.
  EXPECT_EQ(Last().target, "/mcp/subscriptions?agent_id=agent+7&server=a%26b%3Dc");
  // The listing sends no body, and so no content type.
  EXPECT_EQ(Last().type, "");
  // The words "undefined" and "null", an empty string and a non-string all count as no filter, and
  // the server parameter is left out.
  for (const char* s : {R"({"server":"undefined"})", R"({"server":"null"})", R"({"server":""})", R"({"server":5})"}) {
    ASSERT_TRUE(SubscriptionsListTool(Json::parse(s)).ok());
    EXPECT_EQ(Last().target, "/mcp/subscriptions?agent_id=agent+7") << s;
  }
  // Unlike subscribe, the listing treats 201 as a failure and returns the reply's error text.
  Answer(201, R"({"error":"odd"})");
  EXPECT_EQ(SubscriptionsListTool(Json::object()).error().message(), "odd");
  // A body that is not JSON is reported as a parse failure, even though the status is an error as
  // well.
  Answer(502, "<html>bad gateway</html>");
  EXPECT_EQ(SubscriptionsListTool(Json::object()).error().message().rfind("failed to parse response: ", 0), 0u);
  // A stopped server makes the request itself fail, which has its own prefix. This step comes last
  // because the stub cannot answer afterwards, and TearDown then calls Stop a second time.
  server_->Stop();
  auto down = SubscriptionsListTool(Json::object());
  EXPECT_EQ(down.error().message().rfind("failed to call subscriptions API: ", 0), 0u) << down.error().message();
}

TEST_F(Subscriptions, UpdateAndUnsubscribe) {
  auto u = UpdateSubscriptionTool(Json::parse(R"({"title":"Pay"})"));
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(Last().target, "/mcp/subscription/update");
  // Fields that were not passed are left out of the body, so the service can tell "unchanged" from
  // "set to empty".
  EXPECT_EQ(Last().body, R"({"agent_id":"agent 7","title":"Pay"})");
  EXPECT_EQ(*u, Json::parse(R"({"success":true,"title":"Pay","message":"Updated subscription: Pay"})"));
  ASSERT_TRUE(
      UpdateSubscriptionTool(Json::parse(R"({"title":"Pay","prompt":"","new_title":"Pay2","events":[1,"x"]})")).ok());
  // The empty prompt is sent because the caller passed it. The number 1 is filtered out of the
  // events, leaving "x".
  EXPECT_EQ(Last().body, R"({"agent_id":"agent 7","events":["x"],"new_title":"Pay2","prompt":"","title":"Pay"})");
  ASSERT_TRUE(UpdateSubscriptionTool(Json::parse(R"({"title":"Pay","events":[1]})")).ok());
  // When filtering leaves no event, the key is dropped altogether; an empty list is not sent.
  EXPECT_EQ(Last().body, R"({"agent_id":"agent 7","title":"Pay"})");

  auto un = UnsubscribeTool(Json::parse(R"({"title":"Pay"})"));
  ASSERT_TRUE(un.ok());
  EXPECT_EQ(Last().body, R"({"agent_id":"agent 7","title":"Pay"})");
  // The result is built from the arguments: the stub replied with a bare {}.
  EXPECT_EQ(*un, Json::parse(R"({"success":true,"title":"Pay","message":"Unsubscribed: Pay"})"));
  // Both calls take 201 as a refusal, unlike subscribe. With no error text in {}, each falls back
  // to its own default message.
  Answer(201, R"({})");
  EXPECT_EQ(UnsubscribeTool(Json::parse(R"({"title":"Pay"})")).error().message(), "unsubscribe failed");
  EXPECT_EQ(UpdateSubscriptionTool(Json::parse(R"({"title":"Pay"})")).error().message(), "update failed");
  EXPECT_EQ(UnsubscribeTool(Json::object()).error().message(), "title is required to identify the subscription");
}

TEST_F(Subscriptions, ToolsInTheRegistry) {
  RegisterSubscriptionTools();
  struct Case {
    const char* name;
    const char* display;
  } cases[] = {{"mcp_webhooks_list", "List Available Event Subscriptions"},
               {"subscribe", "Subscribe to Events"},
               {"subscriptions_list", "List Subscriptions"},
               {"update_subscription", "Update Subscription"},
               {"unsubscribe", "Unsubscribe from Events"}};
  for (const auto& c : cases) {
    auto t = tools::GetTool(c.name);
    ASSERT_TRUE(t.ok()) << c.name;
    EXPECT_EQ((*t)->DisplayName(), c.display);
  }
  // The required names match the checks that SubscribeTool makes, in the same order.
  EXPECT_EQ((*tools::GetTool("subscribe"))->InputSchema()["required"],
            Json::parse(R"(["server","events","credential_id","title"])"));
  Json result;
  // Execute reports failure through the returned Error and writes its value to the last argument.
  Error e = (*tools::GetTool("unsubscribe"))->Execute(Context::Background(), Json::object(), result);
  EXPECT_EQ(e.message(), "title is required to identify the subscription");
  ASSERT_FALSE(
      (*tools::GetTool("mcp_webhooks_list"))->Execute(Context::Background(), Json{{"random_string", "x"}}, result));
  // The unknown argument is ignored. With no webhooks configured the list is null, not [].
  EXPECT_EQ(result, Json::parse(R"({"count":0,"enabled_servers":null})"));
  // The tools are not registered again, so this shows that the list is read from the configuration
  // at each call.
  Configure([](config::AgentConfig& c) { c.section<mcp::MCPConfig>()->webhooks = {"stripe", "github"}; });
  ASSERT_FALSE((*tools::GetTool("mcp_webhooks_list"))->Execute(Context::Background(), Json::object(), result));
  EXPECT_EQ(result, Json::parse(R"({"count":2,"enabled_servers":["stripe","github"]})"));
}

}  // namespace
}  // namespace tolvex::mcp
