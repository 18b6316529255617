// The task routes over real HTTP, with their error table.
#include <gtest/gtest.h>

#include "harness.h"
#include "tasks/section/section.h"

namespace tolvex::testing_support {
namespace {

// Each test talks to a server of its own with an empty task table, so the counts below are exact.
class RoutesTest : public ::testing::Test {
 protected:
  TaskServer s_;
};

TEST_F(RoutesTest, ListAndCreate) {
  auto empty = s_.Call("GET", "/tasks");
  EXPECT_EQ(empty.status, 200);
  // An empty list is sent as null, not as an empty array, and the body ends with a newline.
  // Clients see this exact text, so it is compared whole.
  EXPECT_EQ(empty.body, "{\"count\":0,\"tasks\":null}\n");
  EXPECT_EQ(empty.content_type, "application/json");

  struct Bad {
    const char* body;
    const char* reply;
  };
  // A body of null is valid JSON and counts as an object without fields, so it fails on the
  // missing title. An empty body, an array and a cut-off object are refused as JSON.
  for (const Bad& b : {Bad{"{}", "title is required\n"}, Bad{"", "Invalid JSON\n"}, Bad{"[1]", "Invalid JSON\n"},
                       Bad{"null", "title is required\n"}, Bad{"{\"title\":", "Invalid JSON\n"},
                       Bad{"{\"title\":\"x\",\"recurrence\":\"hourly\"}",
                           "invalid recurrence: invalid recurrence pattern 'hourly'. Must be 'daily', 'weekly', "
                           "'monthly', or a cron expression (e.g., '*/5 * * * *')\n"}}) {
    auto r = s_.Call("POST", "/tasks", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.body, b.reply) << b.body;
  }
  for (int i = 0; i < 3; ++i) {
    auto r = s_.Call("POST", "/tasks", R"({"title":"t)" + std::to_string(i) + R"(","delegator_id":"peer"})");
    ASSERT_EQ(r.status, 201) << r.body;
    // Naming a delegator is enough to make the task's source "delegated"; the request does not set
    // a source.
    EXPECT_EQ(r.Body()["source"], "delegated");
  }
  // Makes a fourth task and completes it, so the counts below are 3 + 1 = 4 in all and one
  // completed.
  s_.Call("PUT", "/tasks/" + s_.MakeTask("done"), R"({"status":"completed"})");
  EXPECT_EQ(s_.Call("GET", "/tasks").Body()["count"], 4);
  EXPECT_EQ(s_.Call("GET", "/tasks?limit=2").Body()["count"], 2);
  // A limit that is not a number is ignored, not refused.
  EXPECT_EQ(s_.Call("GET", "/tasks?limit=abc").Body()["count"], 4);
  EXPECT_EQ(s_.Call("GET", "/tasks?status=completed").Body()["count"], 1);
  EXPECT_EQ(s_.Call("GET", "/tasks?upcoming=1").Body()["count"], 4) << "only the exact text true filters";
  // None of these tasks was given a recurrence, so none counts as upcoming.
  EXPECT_EQ(s_.Call("GET", "/tasks?upcoming=true").Body()["count"], 0);
  EXPECT_EQ(s_.Call("PATCH", "/tasks").status, 405);
}

TEST_F(RoutesTest, TaskOperations) {
  std::string id = s_.MakeTask("route task");
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string reply;  // whole body when not empty
  };
  // The rows share one pending task, and each of them has to leave it as it was, because the
  // checks after the loop go on with it. An unknown task is 404 for reading, changing and
  // deleting, but 400 for execute.
  const Case cases[] = {
      {"GET", "/tasks/", "", 400, "Task ID required\n"},
      {"PUT", "/tasks/" + id + "/run", "{}", 400, "Invalid operation\n"},
      {"GET", "/tasks/" + id + "/execute", "", 405, "Method not allowed\n"},
      {"PATCH", "/tasks/" + id, "", 405, "Method not allowed\n"},
      {"GET", "/tasks/task_nothere", "", 404, "task not found\n"},
      {"DELETE", "/tasks/task_nothere", "", 404, "task not found\n"},
      {"PUT", "/tasks/task_nothere", R"({"title":"x"})", 404, "task not found\n"},
      {"PUT", "/tasks/" + id, "null", 400, "no fields to update\n"},
      {"PUT", "/tasks/" + id, "[]", 400, "Invalid JSON\n"},
      {"PUT", "/tasks/" + id, R"({"recurrence":"Daily"})", 400, ""},
      {"POST", "/tasks/task_nothere/execute", "", 400, "task not found\n"},
  };
  for (const auto& c : cases) {
    auto r = s_.Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // The recurrence row leaves its reply empty, so only its status is checked. It shows that the
    // pattern is case-sensitive: "Daily" is refused where "daily" is valid.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.method << " " << c.target;
    }
  }
  // A slash after the id is accepted and names the same task.
  auto got = s_.Call("GET", "/tasks/" + id + "/");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.Body()["title"], "route task");

  // The id in the path wins over the task_id in the body. Setting the status to running also
  // prepares the next check without starting a run.
  auto put = s_.Call("PUT", "/tasks/" + id, R"({"task_id":"task_other","title":"renamed","status":"running"})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.Body()["task_id"], id);
  EXPECT_EQ(s_.Column(id, "title"), "renamed");

  // The row alone decides: no run exists, yet execute refuses because the status says running.
  auto busy = s_.Call("POST", "/tasks/" + id + "/execute");
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.body, "task is not in pending or failed state (current: running)\n");

  auto del = s_.Call("DELETE", "/tasks/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.Body()["message"], "Task deleted successfully");
}

TEST_F(RoutesTest, AvailableTools) {
  EXPECT_EQ(s_.Call("POST", "/tools/available").status, 405);
  auto r = s_.Call("GET", "/tools/available");
  ASSERT_EQ(r.status, 200);
  json::Json j = r.Body();
  std::vector<std::string> names;
  for (const auto& t : j["task_tools"]) names.push_back(t["name"]);
  // The names come back in alphabetical order, which the look at index 0 below relies on to find
  // create_task.
  EXPECT_EQ(names, (std::vector<std::string>{"create_task", "delete_task", "execute_task", "get_task", "list_tasks",
                                             "update_task"}));
  // The total covers both lists, so a tool has to be counted in one of them and not in both.
  EXPECT_EQ(j["total_count"].get<size_t>(), j["task_tools"].size() + j["local_tools"].size());
  EXPECT_GE(j["local_tools"].size(), 1u);
  for (const auto& t : j["local_tools"]) EXPECT_TRUE(t.contains("input_schema"));
  EXPECT_EQ(j["task_tools"][0]["input_schema"]["required"], json::Json::array({"title"}));
}

TEST(AvailableToolsAlone, NoTaskToolsRegistered) {
  auto reg = tools::NewRegistry();
  db::RefusedRequests refused;
  // The handler needs only the registry, so the service is built with neither database nor chat
  // caller and no server is started.
  autonomy::TaskRoutes routes(std::make_shared<tasks::TaskService>(nullptr, nullptr), reg.get(), refused);
  http::Request req;
  req.method = "GET";
  req.path = "/tools/available";
  http::RecordingWriter w;
  routes.HandleAvailableTools(w, req);
  json::Json j;
  ASSERT_TRUE(json::Parse(w.body(), &j));
  // With no task tools the list is an empty array, unlike the null that /tasks sends for an empty
  // list.
  EXPECT_EQ(j["task_tools"], json::Json::array());
  EXPECT_EQ(j["total_count"].get<size_t>(), j["local_tools"].size());
}

}  // namespace
}  // namespace tolvex::testing_support

namespace tolvex::testing_support {
namespace {

// With tasks off the task routes answer that they are off and touch nothing,
// as the routes of the other switched-off sections do.
TEST_F(RoutesTest, TaskRoutesServeOnlyWithTasksOn) {
  const std::string id = s_.MakeTask("kept");
  // Turns tasks off on the running server. The routes have to follow the current configuration,
  // not the one they were registered under.
  s_.Configure([](config::AgentConfig& c) { c.section<tasks::TasksConfig>()->enabled = false; });
  struct Case {
    const char* method;
    std::string target;
    const char* body;
  } cases[] = {{"GET", "/tasks", ""},          {"POST", "/tasks", R"({"title":"t"})"},
               {"GET", "/tasks/" + id, ""},    {"PUT", "/tasks/" + id, R"({"title":"changed"})"},
               {"DELETE", "/tasks/" + id, ""}, {"POST", "/tasks/" + id + "/execute", ""}};
  // The calls are valid ones that would work with tasks on, so the switch alone explains the
  // refusals. The same answer comes for reading, changing and running.
  for (const auto& c : cases) {
    auto r = s_.Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "Tasks are not enabled\n") << c.method << " " << c.target;
  }
  // The table is read directly, since the routes no longer answer. The title shows that PUT did
  // nothing, and the status that execute started no run.
  EXPECT_EQ(s_.Column(id, "title"), "kept");
  EXPECT_EQ(s_.Column(id, "status"), "pending");
  auto count = s_.db_->QueryRow("SELECT COUNT(*) FROM tasks");
  ASSERT_TRUE(count.ok() && count->has_value());
  // One row left means that POST added none and DELETE removed none.
  EXPECT_EQ((**count).Int(0), 1);

  // The empty edit restores the base configuration with tasks on, and the same server serves the
  // task again without a restart.
  s_.Configure([](config::AgentConfig&) {});
  EXPECT_EQ(s_.Call("GET", "/tasks/" + id).status, 200);
}

}  // namespace
}  // namespace tolvex::testing_support
