// The routes that write, over real HTTP, once the database refuses writes
// (its write-ahead log was removed under the running server): each answers
// 503 with the reason the database gives, none answers success, and an A2A
// task whose cancellation could not be stored stays as it was, then and
// when the database is opened again.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "config/config.h"
#include "filesystem/section/section.h"
#include "memory/section/section.h"
#include "platform/db.h"
#include "platform/db_refusal.h"
#include "platform/http.h"
#include "platform/json.h"
#include "realtime/section/section.h"
#include "reflection/section/section.h"
#include "scheduler/section/section.h"
#include "support/http_call.h"
#include "support/server/live_server.h"
#include "support/temp_dir.h"
#include "tasks/section/section.h"

namespace tolvex::server {
namespace {

using json::Json;

// One request to the server; a body is JSON unless `headers` say otherwise.
http::SimpleResponse Call(int port, const std::string& method, const std::string& target, const std::string& body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  return test_support::CallPort(port, method, target, body, std::move(headers), std::chrono::seconds(30));
}

Json Parsed(const std::string& text) {
  Json j;
  EXPECT_TRUE(json::Parse(text, &j)) << text;
  return j;
}

std::string A2A(const std::string& method, const Json& params) {
  return json::Marshal(Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", method}, {"params", params}});
}

Json A2AMessage(const std::string& text) {
  return Json{{"message",
               {{"role", "user"}, {"messageId", "m-1"}, {"parts", Json::array({{{"kind", "text"}, {"text", text}}})}}}};
}

// A configuration with every store that has routes switched on; the model
// is never reached (every chat is refused before it would be).
void WriteConfig(const test_support::TempDir& dir) {
  config::AgentConfig cfg = config::DefaultAgentConfig();
  cfg.llm.provider = "ollama";
  cfg.llm.model = "fake-model";
  cfg.llm.tools.clear();
  cfg.context.reset();
  tasks::TasksConfig tasks;
  tasks.enabled = true;
  tasks.max_tasks = 100;
  cfg.section<tasks::TasksConfig>() = tasks;
  filesystem::FileSystemConfig files;
  files.enabled = true;
  files.max_file_size = 1 << 20;
  files.max_total_size = 1 << 24;
  files.auto_cleanup = true;
  files.retention_days = 7;
  cfg.section<filesystem::FileSystemConfig>() = files;
  memory::MemoryConfig mem;
  mem.enabled = true;
  mem.embedding_provider = "ollama";
  mem.ollama_url = "http://127.0.0.1:1";
  mem.embedding_model = "fake-embedding";
  cfg.section<memory::MemoryConfig>() = mem;
  cfg.section<scheduler::SchedulerConfig>() =
      scheduler::SchedulerConfig{.enabled = true, .interval = "24h", .max_tasks = 10};
  reflection::ReflectionConfig reflect;
  reflect.enabled = true;
  reflect.interval = "24h";
  reflect.conversation_min = 1000;
  reflect.lookback_hours = 1;
  cfg.section<reflection::ReflectionConfig>() = reflect;
  realtime::RealtimeConfig voice;
  voice.enabled = true;
  cfg.section<realtime::RealtimeConfig>() = voice;
  nlohmann::json root;
  root["agent"] = nlohmann::json::parse(config::ToJson(cfg).dump());
  dir.Write("agent-config.json", root.dump(2));
}

TEST(RefusedWrites, EveryWriteRouteAnswers503WithTheReason) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  test_support::TempDir dir("tolvex-refused");
  WriteConfig(dir);
  test_support::UseDataDir(dir.path());
  ::unsetenv("AGENT_API_KEY");
  auto started = test_support::StartServer(dir.path());
  ASSERT_TRUE(started.ok()) << started.error().message();
  test_support::RunningServer& server = *started;
  const int port = server.port;
  std::shared_ptr<db::Database> database = server.prepared->state->db;
  ASSERT_TRUE(database);

  // What the cases work on, made while writes are accepted: a task to
  // change, run and delete, one to cancel, a stored file and an expired one.
  auto created = Call(port, "POST", "/tasks", R"({"title":"to change"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string task = Parsed(created.body).value("task_id", "");
  auto pending = Call(port, "POST", "/tasks", R"({"title":"to cancel"})");
  ASSERT_EQ(pending.status, 201) << pending.body;
  const std::string to_cancel = Parsed(pending.body).value("task_id", "");
  auto stored = Call(port, "POST", "/files", R"({"filename":"a.txt","mime_type":"text/plain","data":"aGVsbG8="})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::string file = Parsed(stored.body).value("file_id", "");
  auto old = Call(port, "POST", "/files", R"({"filename":"b.txt","mime_type":"text/plain","data":"b2xk"})");
  ASSERT_EQ(old.status, 200) << old.body;
  ASSERT_TRUE(database
                  ->Exec("UPDATE files SET expires_at = '2001-01-01 00:00:00' WHERE id = ?",
                         {db::V(Parsed(old.body).value("file_id", ""))})
                  .ok());

  ASSERT_EQ(::unlink((dir.path() + "/data/app.db-wal").c_str()), 0);
  const Error refusal = database->WriteRefusal();
  ASSERT_TRUE(refusal.Is(db::ErrWritesRefused())) << refusal.message();
  const std::string reason = db::WritesRefusedReason(refusal);

  const std::string boundary = "b0undary";
  const std::string multipart = "--" + boundary +
                                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.txt\"\r\n"
                                "Content-Type: text/plain\r\n\r\nnew bytes\r\n--" +
                                boundary + "--\r\n";
  struct Case {
    const char* what;
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  const std::vector<Case> cases = {
      {"task create", "POST", "/tasks", R"({"title":"new"})"},
      {"task update", "PUT", "/tasks/" + task, R"({"title":"changed"})"},
      {"task run", "POST", "/tasks/" + task + "/execute", ""},
      {"task delete", "DELETE", "/tasks/" + task, ""},
      {"file upload (JSON)", "POST", "/files", R"({"filename":"n.txt","mime_type":"text/plain","data":"bmV3"})"},
      {"file upload (form)",
       "POST",
       "/files",
       multipart,
       {{"Content-Type", "multipart/form-data; boundary=" + boundary}}},
      {"file delete", "DELETE", "/files/" + file, ""},
      {"file clean-up", "POST", "/files/cleanup", ""},
      {"memories clear", "DELETE", "/memories", ""},
      {"memory delete", "DELETE", "/memories/mem-1", ""},
      {"reset", "POST", "/reset", ""},
      {"webhook", "POST", "/webhook/receive", R"({"server":"s","event_type":"e"})"},
      {"scheduler tick", "POST", "/scheduler/trigger", ""},
      {"reflection", "POST", "/reflection/trigger", ""},
      {"chat", "POST", "/chat", R"({"message":"hello","stream":false})"},
      {"chat (streamed)", "POST", "/chat", R"({"message":"hello","stream":true})"},
      {"voice", "GET", "/voice", ""},
      {"A2A message/send", "POST", "/a2a", A2A("message/send", A2AMessage("hello"))},
      {"A2A message/stream", "POST", "/a2a", A2A("message/stream", A2AMessage("hello"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Call(port, c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_NE(r.body.find(reason), std::string::npos) << r.body;
  }

  // The cancel is refused and says that the task stays as it was.
  auto cancel = Call(port, "POST", "/a2a", A2A("tasks/cancel", Json{{"id", to_cancel}}));
  EXPECT_EQ(cancel.status, 503) << cancel.body;
  const Json answer = Parsed(cancel.body);
  EXPECT_FALSE(answer.contains("result")) << cancel.body;
  const std::string said = answer.contains("error") ? answer["error"].value("message", "") : "";
  EXPECT_NE(said.find(reason), std::string::npos) << cancel.body;
  EXPECT_NE(said.find("stays submitted"), std::string::npos) << cancel.body;
  auto got = Call(port, "POST", "/a2a", A2A("tasks/get", Json{{"id", to_cancel}}));
  EXPECT_EQ(Parsed(got.body)["result"]["status"].value("state", ""), "submitted") << got.body;

  // Nothing the cases did was kept: the task, the files are as they were.
  auto still = Call(port, "GET", "/tasks/" + task);
  EXPECT_EQ(still.status, 200) << still.body;
  EXPECT_EQ(Parsed(still.body).value("status", ""), "pending") << still.body;
  EXPECT_EQ(Call(port, "GET", "/files/" + file).status, 200);

  server.Stop();
  database.reset();
  // Opened again, as the next start opens it: the task is still pending.
  auto reopened = db::Database::Open(dir.path() + "/data/app.db");
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  auto row = (*reopened)->QueryRow("SELECT status FROM tasks WHERE id = ?", {db::V(to_cancel)});
  ASSERT_TRUE(row.ok()) << row.error().message();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((**row).Text(0), "pending");
  (*reopened)->Close();
}

}  // namespace
}  // namespace tolvex::server
