// A guest's chat in a capability test, as the README tells a capability's
// author to try it: the capability on the test host with /chat, AGENT_API_KEY
// set before the host starts, and the server's own handler
// (server::BuildServerHandler) over the routes the host registered. A caller
// without the key chats as a guest, one with the key as the owner, and the
// capability's routes that need the key still refuse a caller without it.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/http.h"
#include "platform/json.h"
#include "server/routes.h"
#include "services/capability.h"
#include "services/chat.h"
#include "support/env_guard.h"
#include "support/host/capability_host.h"
#include "support/host/capability_test.h"
#include "support/http_call.h"
#include "support/model_server.h"
#include "support/schema_db.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tolvex::chat {
namespace {

using json::Json;

// Notes, for each chat, whether its caller was a guest; serves one route that
// needs the key.
class GuestWatch : public services::Capability {
 public:
  std::string Name() const override { return "guestwatch"; }
  void ContributeToChat(const services::ChatSetup& setup, services::ChatContribution&) override {
    std::lock_guard<std::mutex> lk(mu_);
    guests_.push_back(setup.guest);
  }
  void RegisterRoutes(http::Router& router, services::Services&) override {
    router.Handle("/guestwatch/owner", [](http::ResponseWriter& w, http::Request&) { w.Write("owner's"); });
  }
  std::vector<bool> Guests() {
    std::lock_guard<std::mutex> lk(mu_);
    return guests_;
  }

 private:
  std::mutex mu_;
  std::vector<bool> guests_;
};

class HostGuestChat : public test_support::CapabilityTest {
 protected:
  void SetUp() override {
    // Before anything reads the configuration: its file is the test's own
    // (the test itself is skipped while a server of the program runs).
    if (test_support::ServersRunning() == 0) test_support::PrivateConfigDir("tolvex-chat-host");
    CapabilityTest::SetUp();
  }
};

TEST_F(HostGuestChat, ACallerWithoutTheKeyChatsAsAGuest) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  test_support::ModelServer model;
  // Set before the host starts and put back after it stops (declared first).
  test_support::ScopedEnv ollama("OLLAMA_BASE_URL", model.URL());
  test_support::ScopedEnv key("AGENT_API_KEY", "host-key");
  test_support::ScopedEnv port("PORT", std::nullopt);
  Configure([](config::AgentConfig& c) {
    c.llm.provider = "ollama";
    c.llm.model = "test-model";
    c.llm.tools.clear();
  });

  auto watch = std::make_shared<GuestWatch>();
  test_support::CapabilityHost host({watch}, {.chat = true});
  host.services().db = test_support::NewSchemaDB();
  ASSERT_TRUE(host.services().db);
  ASSERT_FALSE(host.Start());
  // The key-free routes are tried through the server's handler over the
  // routes the host registered.
  http::Server served(server::BuildServerHandler(host.router()));
  ASSERT_FALSE(served.Listen("127.0.0.1:0"));
  served.Start();

  const std::string body = R"({"message":"hello","stream":false})";
  auto guest = test_support::CallPort(served.Port(), "POST", "/chat", body);
  EXPECT_EQ(guest.status, 200) << guest.body;
  auto owner = test_support::CallPort(served.Port(), "POST", "/chat", body, {{"X-API-Key", "host-key"}});
  EXPECT_EQ(owner.status, 200) << owner.body;
  for (const auto* reply : {&guest, &owner}) {
    Json j = Json::parse(reply->body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.value("success", false)) << reply->body;
  }
  EXPECT_EQ(watch->Guests(), (std::vector<bool>{true, false}));

  EXPECT_EQ(test_support::CallPort(served.Port(), "GET", "/guestwatch/owner").status, 401);
  EXPECT_EQ(test_support::CallPort(served.Port(), "GET", "/guestwatch/owner", "", {{"X-API-Key", "host-key"}}).status,
            200);
  served.Stop();
  host.Stop();
}

}  // namespace
}  // namespace tolvex::chat
