/*
 * Drives the /skills, /skills/match and /skills/status endpoints and checks what each request
 * leaves behind: the reply, the stored configuration, the shared skills manager and, in places,
 * the saved file. Most requests go straight into a router in memory, while two tests send them
 * through a real server on the loopback address. The configuration and the manager outlive a
 * single test, so the fixture resets both before each one. Replies are compared as raw text where
 * key order and the final newline matter, and as parsed JSON elsewhere.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "skills/routes.h"
#include "skills/section/section.h"
#include "skills/skills.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "tasks/section/section.h"

namespace tolvex::skills {
namespace {

using Json = nlohmann::json;

// A private configuration file for this binary.
const std::string kDir = test_support::PrivateConfigDir("tolvex-skills");

// What a test keeps of one response, copied out of the recording writer so that it outlives the
// call.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
  // Parses again on each call and throws if the body is not JSON, so the plain-text 405 replies
  // are checked through body instead.
  Json json() const { return Json::parse(body); }
};

// Gives each test its own router, but the handlers behind it work on the shared configuration and
// manager.
class SkillsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterRoutes(router_);
    config::AgentConfig cfg = config::DefaultAgentConfig();
    // With no skills section at all, the first create or status change has to make one, and
    // lookups answer "no skills configured".
    cfg.section<skills::SkillsConfig>().reset();
    cfg.section<tasks::TasksConfig>() = tasks::TasksConfig{};
    cfg.section<tasks::TasksConfig>()->enabled = true;  // Get() adds task tool names; they must not be saved
    cfg.llm.tools = {"ping"};
    config::GetConfig().Set(cfg);
    // The configuration is set first, then the manager is emptied to agree with it; skills left by
    // an earlier test would otherwise still be counted and matched.
    tolvex::skills::GetManager().Initialize(std::nullopt);
  }

  // Runs one request through the router without a socket and returns what the handler wrote. The
  // target is split at its first '?': "/skills?name=review" becomes the path "/skills" and the raw
  // query "name=review".
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request r;
    r.method = method;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    // Without a '?', q is npos and q + 1 wraps to 0, which would copy the whole target into the
    // query; hence the test.
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.body = body;
    r.ctx = Context::Background();
    http::RecordingWriter w;
    router_.Serve(w, r);
    return Reply{w.Status(), w.headers().Get("Content-Type"), w.body()};
  }

  // Looks the path up on each call and reads the file as it is on disk at that moment; a file that
  // cannot be opened gives an empty string.
  static std::string FileText() {
    std::ifstream in(config::ConfigPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  http::Router router_;
};

// Sends enabled as false on purpose: creating a skill switches it on whatever the body says, and
// the create test relies on that.
const char* kReview =
    R"({"name":"review","description":"Review code","instructions":"Be kind.","icon":"🔍","enabled":false})";

TEST_F(SkillsRoutes, CreateListMatchAndStatus) {
  Reply created = Call("POST", "/skills", kReview);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.content_type, "application/json");
  // Compared as text because parsed JSON would hide the key order and the newline that ends the
  // body.
  EXPECT_EQ(
      created.body,
      R"({"skill":{"name":"review","description":"Review code","instructions":"Be kind.","icon":"🔍","enabled":true},"success":true})"
      "\n");
  // The section was made, switched on, and the manager holds the skill.
  auto stored = config::GetConfig().Stored();
  // Asserted rather than expected, since the next line reaches into the optional and may not do so
  // when it is empty.
  ASSERT_TRUE(stored->section<skills::SkillsConfig>().has_value());
  EXPECT_TRUE(stored->section<skills::SkillsConfig>()->enabled);
  EXPECT_EQ(tolvex::skills::GetManager().Count(), 1);
  EXPECT_NE(tolvex::skills::GetManager().BuildAllSkillsPrompt().find("### 🔍 review"), std::string::npos);
  // Saved to the file without the derived task tool names.
  std::string file = FileText();
  EXPECT_NE(file.find("\"review\""), std::string::npos);
  EXPECT_EQ(file.find("create_task"), std::string::npos);

  Reply list = Call("GET", "/skills");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json()["count"], 1);
  EXPECT_EQ(list.json()["enabled"], true);
  EXPECT_EQ(list.json()["skills"][0]["name"], "review");

  // Matching ignores case, so "REVIEW" finds "review", while the input is echoed exactly as it was
  // sent.
  Reply match = Call("POST", "/skills/match", R"({"input":"please REVIEW it"})");
  ASSERT_EQ(match.status, 200);
  EXPECT_EQ(match.json()["matched"], Json::parse(R"(["review"])"));
  EXPECT_EQ(match.json()["input"], "please REVIEW it");
  EXPECT_EQ(match.json()["skills"][0]["icon"], "🔍");

  Reply status = Call("GET", "/skills/status");
  ASSERT_EQ(status.status, 200);
  // Compared as parsed values, so key order and the line breaks in this literal do not count. The
  // config part mirrors the stored section, with the skill already switched on.
  EXPECT_EQ(status.json(), Json::parse(R"({"success":true,"data":{"enabled":true,"count":1,"summary":"🔍 review",
      "config":{"enabled":true,"definitions":[{"name":"review","description":"Review code","instructions":"Be kind.",
      "icon":"🔍","enabled":true}]}}})"));

  // Same name: conflict; other case: a different skill.
  Reply dup = Call("POST", "/skills", kReview);
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, "{\"error\":\"skill with name 'review' already exists\",\"success\":false}\n");
  Reply other = Call("POST", "/skills", R"({"name":"Review","description":"d","instructions":"i"})");
  EXPECT_EQ(other.status, 201);
  // "review" and "Review" make two; the refused duplicate added nothing. The second body had no
  // enabled key, and as only enabled skills are counted, this also shows that creating switches a
  // skill on.
  EXPECT_EQ(tolvex::skills::GetManager().Count(), 2);
}

// Each row is refused, so no skills section comes into being and the "no skills configured" rows
// hold wherever they stand in the table. An unnamed PUT gets 400 and a named one 404 from the same
// state: the name is checked before the configuration is searched.
TEST_F(SkillsRoutes, RequestErrors) {
  struct Row {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* error;  // JSON error text, or prefix when it ends in "*"
  } rows[] = {
      {"POST", "/skills", "", 400, "Invalid JSON: EOF"},
      {"POST", "/skills", "{not json", 400, "Invalid JSON: *"},
      {"POST", "/skills", R"({"name":5})", 400,
       "Invalid JSON: json: cannot unmarshal number into Go struct field Skill.name of type string"},
      {"POST", "/skills", R"({"name":"x","tags":"a"})", 400,
       "Invalid JSON: json: cannot unmarshal string into Go struct field Skill.tags of type []string"},
      {"POST", "/skills", R"([1])", 400, "Invalid JSON: *"},
      {"POST", "/skills", R"({"description":"d","instructions":"i"})", 400, "name is required"},
      {"POST", "/skills", R"({"name":"n","instructions":"i"})", 400, "description is required"},
      {"POST", "/skills", R"({"name":"n","description":"d"})", 400, "instructions is required"},
      {"PUT", "/skills", R"({"name":""})", 400, "name is required"},
      {"PUT", "/skills", R"({"name":"x"})", 404, "no skills configured"},
      {"DELETE", "/skills", "", 400, "name query parameter is required"},
      {"DELETE", "/skills?name=", 0, 400, "name query parameter is required"},
      {"DELETE", "/skills?name=x", "", 404, "no skills configured"},
      {"POST", "/skills/status", R"({"enabled":"yes"})", 400,
       "Invalid JSON: json: cannot unmarshal string into Go struct field .enabled of type bool"},
      {"POST", "/skills/match", "{", 400, "Invalid JSON: *"},
  };
  for (const auto& r : rows) {
    // A row may give 0 as its body, which is a null pointer; a std::string must not be built from
    // null, so it is sent as an empty body.
    Reply got = Call(r.method, r.target, r.body ? r.body : "");
    EXPECT_EQ(got.status, r.status) << r.method << " " << r.target << " " << (r.body ? r.body : "");
    EXPECT_EQ(got.content_type, "application/json");
    Json j = got.json();
    EXPECT_EQ(j["success"], false);
    std::string want = r.error;
    std::string err = j["error"].get<std::string>();
    // "Invalid JSON: *" is 15 characters long, so the first 14 must open the error, and the size
    // check then asks for at least one more character from the JSON reader. The wording after the
    // prefix is left open.
    if (!want.empty() && want.back() == '*') {
      EXPECT_EQ(err.rfind(want.substr(0, want.size() - 1), 0), 0u) << err;
      EXPECT_GT(err.size(), want.size() - 1) << "no reader error text";
    } else {
      EXPECT_EQ(err, want);
    }
  }
}

// A refused method is answered in plain text, not in the JSON error form the other refusals use.
TEST_F(SkillsRoutes, MethodsNotAllowed) {
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", "/skills"}, {"GET", "/skills/match"}, {"PUT", "/skills/status"}, {"DELETE", "/skills/match"}}) {
    Reply r = Call(method, target);
    EXPECT_EQ(r.status, 405) << method << " " << target;
    EXPECT_EQ(r.body, "Method not allowed\n");
    // Tests only the start of the header, so a charset parameter may follow.
    EXPECT_EQ(r.content_type.rfind("text/plain", 0), 0u);
  }
  // An empty match means no route: "/skills" does not take in the paths below it.
  EXPECT_EQ(router_.Match("/skills/abc"), "");
}

TEST_F(SkillsRoutes, UpdateAndDelete) {
  ASSERT_EQ(Call("POST", "/skills", kReview).status, 201);
  // Keeps the list from becoming empty when "review" is deleted, because a missing name is
  // reported differently for a filled list and an empty one.
  ASSERT_EQ(Call("POST", "/skills", R"({"name":"second","description":"d","instructions":"i"})").status, 201);

  Reply missing = Call("PUT", "/skills", R"({"name":"nope"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "skill not found: nope");

  // Whole replacement: absent keys become empty and enabled false.
  Reply put = Call("PUT", "/skills", R"({"name":"review","instructions":"New.","unknown":1})");
  ASSERT_EQ(put.status, 200) << put.body;
  // An empty icon is left out of the reply, an empty description is still written, and the unknown
  // key is dropped without an error.
  EXPECT_EQ(put.body,
            R"({"skill":{"name":"review","description":"","instructions":"New.","enabled":false},"success":true})"
            "\n");
  // Both skills are still stored, but the replaced one is now disabled, so only "second" counts.
  EXPECT_EQ(tolvex::skills::GetManager().Count(), 1);
  // The replacement keeps its place in the list, which is why index 0 is still "review".
  EXPECT_EQ(config::GetConfig().Stored()->section<skills::SkillsConfig>()->definitions[0].instructions, "New.");

  Reply del = Call("DELETE", "/skills?name=review");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.json(), Json::parse(R"({"success":true,"message":"skill deleted: review"})"));
  Reply again = Call("DELETE", "/skills?name=review");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json()["error"], "skill not found: review");
  ASSERT_EQ(Call("DELETE", "/skills?name=second").status, 200);
  // The section remains with an empty list.
  EXPECT_TRUE(config::GetConfig().Stored()->section<skills::SkillsConfig>().has_value());
  Reply empty = Call("DELETE", "/skills?name=anything");
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.json()["error"], "no skills configured");
  Reply list = Call("GET", "/skills");
  // An empty list is written as null, not as [], and deleting the last skill does not switch the
  // section off.
  EXPECT_EQ(list.json(), Json::parse(R"({"success":true,"skills":null,"count":0,"enabled":true})"));
}

// Starts without a skills section, so the first status change has to make one.
TEST_F(SkillsRoutes, EnableSwitch) {
  Reply on = Call("POST", "/skills/status", R"({"enabled":true})");
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(on.body, "{\"enabled\":true,\"success\":true}\n");
  Reply status = Call("GET", "/skills/status");
  EXPECT_EQ(status.json()["data"]["enabled"], true);
  EXPECT_EQ(status.json()["data"]["count"], 0);
  EXPECT_EQ(status.json()["data"]["summary"], "No skills enabled");
  // The definitions key is left out while there are none.
  EXPECT_EQ(status.json()["data"]["config"], Json::parse(R"({"enabled":true})"));

  // A missing enabled key reads as false, so an empty object switches skills off.
  Reply off = Call("POST", "/skills/status", "{}");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.json()["enabled"], false);
  EXPECT_FALSE(config::GetConfig().Stored()->section<skills::SkillsConfig>()->enabled);

  Reply match = Call("POST", "/skills/match", R"({"input":"anything at all"})");
  ASSERT_EQ(match.status, 200);
  EXPECT_EQ(match.json(), Json::parse(R"({"success":true,"input":"anything at all","matched":null,"skills":null})"));
}

// A change that cannot be written must show up neither in the stored configuration nor in the
// manager. The first create is saved normally and gives a known state to compare with; CONFIG_PATH
// moves only after it.
TEST_F(SkillsRoutes, SaveFailureIs500AndLeavesTheManager) {
  ASSERT_EQ(Call("POST", "/skills", kReview).status, 201);
  // Under a plain file: the write cannot make its folder.
  std::ofstream(kDir + "/plain") << "x";
  test_support::ScopedEnv config_path("CONFIG_PATH", kDir + "/plain/agent-config.json");
  Reply r = Call("POST", "/skills", R"({"name":"x","description":"d","instructions":"i"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("Failed to save config: ", 0), 0u);
  EXPECT_EQ(tolvex::skills::GetManager().Count(), 1);
  // Nothing of the change that could not be saved is in force.
  auto stored = config::GetConfig().Stored();
  ASSERT_TRUE(stored->section<skills::SkillsConfig>());
  // Stops the test here if the size is wrong, so that reading index 0 below is valid.
  ASSERT_EQ(stored->section<skills::SkillsConfig>()->definitions.size(), 1u);
  EXPECT_NE(stored->section<skills::SkillsConfig>()->definitions[0].name, "x");
}

TEST_F(SkillsRoutes, OverARealServer) {
  http::Router router;
  RegisterRoutes(router);
  http::Server server(router.AsHandler());
  // Port 0 lets the system pick a free port, so the number can be read only after listening. A
  // true result here means an error.
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  server.Start();
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

  http::ClientRequest post;
  post.method = "POST";
  post.url = base + "/skills";
  post.body = kReview;
  auto created = http::Fetch(Context::Background(), post);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->headers.Get("Content-Type"), "application/json");

  http::ClientRequest bad = post;
  bad.body = "{oops";
  // A refusal is still a completed exchange: Fetch returns ok and the status carries the 400.
  auto bad_reply = http::Fetch(Context::Background(), bad);
  ASSERT_TRUE(bad_reply.ok());
  EXPECT_EQ(bad_reply->status, 400);

  http::ClientRequest patch;
  patch.method = "PATCH";
  patch.url = base + "/skills";
  auto not_allowed = http::Fetch(Context::Background(), patch);
  ASSERT_TRUE(not_allowed.ok());
  EXPECT_EQ(not_allowed->status, 405);
  EXPECT_EQ(not_allowed->body, "Method not allowed\n");
  server.Stop();
}

}  // namespace
}  // namespace tolvex::skills

namespace tolvex::skills {
namespace {

// Concurrent clients over real connections: every change must be kept.
TEST_F(SkillsRoutes, ConcurrentCreatesAreAllStored) {
  http::Server server(router_.AsHandler());
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  server.Start();
  constexpr int kClients = 20;
  // Sized before the threads start, so each one writes its own element without a lock and the
  // vector never moves.
  std::vector<int> statuses(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value; by reference, a thread could see the number of a later turn
    // of the loop.
    threads.emplace_back([&, i] {
      // For i = 7 the pieces join to {"name":"skill-7","description":"d","instructions":"i"}. The
      // names differ, so no request may end in a 409.
      std::string body = R"({"name":"skill-)" + std::to_string(i) + R"(","description":"d","instructions":"i"})";
      http::ClientRequest req;
      req.method = "POST";
      req.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/skills";
      req.body = body;
      req.headers.Set("Content-Type", "application/json");
      auto resp = http::Fetch(Context::Background(), req);
      // -1 stands for a request that got no response and can never equal 201.
      statuses[i] = resp.ok() ? resp->status : -1;
    });
  }
  // Joining comes first: the clients need the server running, and their statuses may be read only
  // once they have finished.
  for (auto& t : threads) t.join();
  server.Stop();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(statuses[i], 201) << i;
  auto stored = config::GetConfig().Stored();
  ASSERT_TRUE(stored->section<skills::SkillsConfig>());
  // If two requests read the same old list and each wrote back its own addition, one skill would
  // vanish and the size would fall below 20.
  EXPECT_EQ(stored->section<skills::SkillsConfig>()->definitions.size(), static_cast<size_t>(kClients));
  // The file is checked as well, since saves finishing out of order could leave an older list on
  // disk while memory is right.
  Json file = Json::parse(FileText());
  EXPECT_EQ(file["agent"]["skills"]["definitions"].size(), static_cast<size_t>(kClients));
}

}  // namespace
}  // namespace tolvex::skills
