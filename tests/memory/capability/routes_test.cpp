// /memories and /memories/{id} replies, byte for byte.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../memory/testutil.h"
#include "config/config.h"
#include "memory/routes.h"
#include "memory/section/section.h"
#include "platform/refused_write.h"

namespace tolvex::memory {
namespace {

using namespace memory::testing;

// Sends requests through the memory routes in process, without a socket: `Do` builds a request,
// the router serves it, and the recorded reply is compared. The routes hold `getter`, which reads
// `mgr` when called, so a test goes from no manager to a working one by assigning `mgr` after
// `SetUp`. Whether memory is enabled in the configuration is set separately, in the global
// configuration.
struct Routes : ::testing::Test {
  void SetUp() override {
    // Never written: no folder can be made under a device.
    SetMemoryConfig(true);
    RegisterRoutes(router, getter, refused);
  }
  // The configuration is shared by the whole process, so the defaults are put back for the tests
  // that follow.
  void TearDown() override { config::GetConfig().Set(config::DefaultAgentConfig()); }
  // Replaces the whole configuration with the defaults plus this flag. It creates no manager, so
  // the replies can show `config_enabled` true while `enabled` is false.
  static void SetMemoryConfig(bool enabled) {
    auto cfg = config::DefaultAgentConfig();
    cfg.section<memory::MemoryConfig>()->enabled = enabled;
    config::GetConfig().Set(cfg);
  }
  std::shared_ptr<memory::MemoryManager> Make() {
    auto c = *config::DefaultAgentConfig().section<memory::MemoryConfig>();
    c.enabled = true;
    auto m = memory::MemoryManager::NewWithProvider(db, c, nullptr, std::make_shared<HashEmbedder>());
    // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(m.ok());
    return *m;
  }
  // Splits the target at the first '?': "/memories?thread_id=thread-2" gives the path "/memories"
  // and the raw query "thread_id=thread-2". Without a '?' the whole target is the path.
  http::RecordingWriter Do(const std::string& method, const std::string& target) {
    http::Request r;
    r.method = method;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    http::RecordingWriter w;
    router.Serve(w, r);
    return w;
  }

  // Never written: no folder can be made under a device.
  test_support::ScopedEnv config_path{"CONFIG_PATH", "/dev/null/agent-config.json"};
  std::shared_ptr<db::Database> db = NewDB();
  std::shared_ptr<memory::MemoryManager> mgr;
  memory::ManagerGetter getter = [this] { return mgr; };
  db::RefusedRequests refused;
  http::Router router;
};

// `mgr` stays null throughout. The list still answers 200, and carries the error text only while
// the configuration says memory is on.
TEST_F(Routes, WithoutAManager) {
  auto w = Do("GET", "/memories");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(),
            "{\"config_enabled\":true,\"count\":0,\"enabled\":false,\"error\":\"Memory system failed to initialize "
            "(check OPENAI_API_KEY)\",\"memories\":[]}\n");
  SetMemoryConfig(false);
  EXPECT_EQ(Do("GET", "/memories").body(),
            "{\"config_enabled\":false,\"count\":0,\"enabled\":false,\"memories\":[]}\n");
  struct Case {
    const char *method, *target;
    int status;
    const char* body;
  } cases[] = {
      {"DELETE", "/memories", 400, "Memory system not enabled\n"},
      {"POST", "/memories", 405, "Method not allowed\n"},
      {"GET", "/memories/abc", 400, "Memory system not enabled\n"},
      {"DELETE", "/memories/abc", 400, "Memory system not enabled\n"},
  };
  // POST gets 405 even without a manager, so a wrong method is reported ahead of the missing
  // manager.
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target);
    EXPECT_EQ(r.Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body(), c.body) << c.method << " " << c.target;
  }
}

TEST_F(Routes, ListFilterDeleteAndClear) {
  mgr = Make();
  memory::MemoryCandidate a{"Tea <green> & hot is nice.", "", 0.5, "fact", nullptr};
  memory::MemoryCandidate b{"The deploy runs at noon daily.", "", 0.5, "fact", nullptr};
  mgr->StoreMemories({a}, "thread-1", "m1");
  mgr->StoreMemories({b}, "thread-2", "");
  auto all = Do("GET", "/memories");
  EXPECT_EQ(all.Status(), 200);
  auto j = nlohmann::json::parse(all.body());
  EXPECT_EQ(j["count"], 2);
  EXPECT_EQ(j["enabled"], true);
  // Checked on the raw body, because parsing would turn the escapes back into '<', '>' and '&' and
  // hide them.
  EXPECT_NE(all.body().find("Tea \\u003cgreen\\u003e \\u0026 hot"), std::string::npos);
  auto one = nlohmann::json::parse(Do("GET", "/memories?thread_id=thread-2").body());
  ASSERT_EQ(one["count"], 1);
  std::string id = one["memories"][0]["id"];
  // The memory in thread-2 was stored with an empty message id, and the reply leaves the field out
  // instead of sending an empty string.
  EXPECT_EQ(one["memories"][0].dump().find("message_id"), std::string::npos);

  // The rows run in order on one store, so the order matters: clearing everything comes last to
  // leave the list empty for the final check. Deleting an unknown id still answers 200, and in the
  // "/extra" row the reply names only the part before the second slash.
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/memories/" + id, 405, "Method not allowed\n"},
      {"DELETE", "/memories/", 400, "Memory ID required\n"},
      {"DELETE", "/memories/" + id + "/extra", 200,
       "{\"id\":\"" + id + "\",\"message\":\"Memory deleted successfully\"}\n"},
      {"DELETE", "/memories/not-there", 200, "{\"id\":\"not-there\",\"message\":\"Memory deleted successfully\"}\n"},
      {"POST", "/memories", 405, "Method not allowed\n"},
      {"DELETE", "/memories", 200, "{\"message\":\"All memories cleared successfully\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target);
    EXPECT_EQ(r.Status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body(), c.body) << c.method << " " << c.target;
  }
  // An empty store with a manager differs from having none: `enabled` is true and there is no
  // error field.
  EXPECT_EQ(Do("GET", "/memories").body(), "{\"config_enabled\":true,\"count\":0,\"enabled\":true,\"memories\":[]}\n");
}

}  // namespace
}  // namespace tolvex::memory
