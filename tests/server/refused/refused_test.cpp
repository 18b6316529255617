// The routes that write, over real HTTP, once the database refuses writes
// (its write-ahead log was removed under the running server): each answers
// 503 with the reason the database gives, none answers success, and an A2A
// task whose cancellation could not be stored stays as it was, then and
// when the database is opened again. And once a backup is put back under
// the server, background work whose only end is a write rests: no provider
// is called for work that could not be kept (memory extraction's
// embeddings, a reflection's or a dispatch's conversation), each kind says
// once that it rests, and the writes dropped meanwhile are said once per
// cause, not once each. The requests refused are said once per cause as
// well, and a chat's title, summary and compaction rest like the rest.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "autonomy/capability.h"
#include "chat/handler.h"
#include "config/config.h"
#include "filesystem/section/section.h"
#include "memory/section/section.h"
#include "platform/db.h"
#include "platform/db_refusal.h"
#include "platform/db_testing.h"
#include "platform/refused_write.h"
#include "platform/http.h"
#include "platform/json.h"
#include "realtime/section/section.h"
#include "reflection/section/section.h"
#include "scheduler/section/section.h"
#include "services/follow_up_work.h"
#include "stream/compaction.h"
#include "support/scoped_env.h"
#include "support/http_call.h"
#include "support/log_capture.h"
#include "support/model_server.h"
#include "support/server/live_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"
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

// Stores a file, and another that has expired already (for a clean-up to
// delete); the first one's id ("" when a store failed).
std::string StoreFiles(int port, db::Database& database) {
  auto stored = Call(port, "POST", "/files", R"({"filename":"a.txt","mime_type":"text/plain","data":"aGVsbG8="})");
  auto old = Call(port, "POST", "/files", R"({"filename":"b.txt","mime_type":"text/plain","data":"b2xk"})");
  EXPECT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(old.status, 200) << old.body;
  auto expired = database.Exec("UPDATE files SET expires_at = '2001-01-01 00:00:00' WHERE id = ?",
                               {db::V(Parsed(old.body).value("file_id", ""))});
  EXPECT_TRUE(expired.ok() && expired->rows_affected == 1);
  if (stored.status != 200 || old.status != 200) return "";
  return Parsed(stored.body).value("file_id", "");
}

// A configuration with every store that has routes switched on, memory's
// embeddings from `embeddings` (Ollama), and reflection and the scheduler
// on with intervals that never come in a test.
void WriteConfig(const test_support::TempDir& dir, const std::string& embeddings = "http://127.0.0.1:1") {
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
  mem.ollama_url = embeddings;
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

test_support::Reply SayOk(const test_support::ModelRequest&) { return test_support::Reply::Say("ok"); }

// A server of a test on a fresh folder named after `name`: its model the
// scripted one (`rule`; "ok" to every call unless given), reached as
// Ollama's, no key of the server's own or of any provider, and the
// configuration of WriteConfig unless the test writes another before
// Start. What the test adds to `env` before Start is the server's
// environment too; all of it is put back once the server is down. Declared
// after what has to outlive the server.
struct TestServer {
  explicit TestServer(const char* name, test_support::ModelServer::Rule rule = SayOk)
      : model(std::move(rule)), dir(name) {
    WriteConfig(dir, model.URL());
    test_support::UseDataDir(env, dir.path());
    env.Set("AGENT_API_KEY", std::nullopt);
    env.Set("OLLAMA_BASE_URL", model.URL());
    for (const auto& [provider, var] : config::APIKeyEnvVars()) {
      if (!var.empty()) env.Set(var.c_str(), std::nullopt);
    }
  }

  // Starts the server: "" once it serves, else what failed.
  std::string Start() {
    started = std::make_unique<Result<test_support::RunningServer>>(test_support::StartServer(dir.path()));
    if (!started->ok()) return started->error().message();
    server = &**started;
    database = server->prepared->state->db;
    return database ? "" : "the server has no database";
  }

  // Removes the write-ahead log under the running server, as a program
  // that took the database for unused would; the refusal the database then
  // answers (an error of its own when the log could not be removed).
  Error LoseLog() const {
    if (::unlink((data() + "/app.db-wal").c_str()) != 0)
      return Error::New(std::string("unlink: ") + std::strerror(errno));
    return database->WriteRefusal();
  }

  // The folder of app.db.
  std::string data() const { return dir.path() + "/data"; }

  test_support::ModelServer model;
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  std::unique_ptr<Result<test_support::RunningServer>> started;
  test_support::RunningServer* server = nullptr;
  std::shared_ptr<db::Database> database;
};

TEST(RefusedWrites, EveryWriteRouteAnswers503WithTheReason) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  TestServer s("tolvex-refused");
  ASSERT_EQ(s.Start(), "");
  const int port = s.server->port;

  // What the cases work on, made while writes are accepted: a task to
  // change, run and delete, one to cancel, a stored file and an expired one.
  auto created = Call(port, "POST", "/tasks", R"({"title":"to change"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string task = Parsed(created.body).value("task_id", "");
  auto pending = Call(port, "POST", "/tasks", R"({"title":"to cancel"})");
  ASSERT_EQ(pending.status, 201) << pending.body;
  const std::string to_cancel = Parsed(pending.body).value("task_id", "");
  const std::string file = StoreFiles(port, *s.database);
  ASSERT_FALSE(file.empty());

  const Error refusal = s.LoseLog();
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

  s.server->Stop();
  s.database.reset();
  // Opened again, as the next start opens it: the task is still pending.
  auto reopened = db::Database::Open(s.data() + "/app.db");
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  auto row = (*reopened)->QueryRow("SELECT status FROM tasks WHERE id = ?", {db::V(to_cancel)});
  ASSERT_TRUE(row.ok()) << row.error().message();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((**row).Text(0), "pending");
  (*reopened)->Close();
}

// The chat's follow-up work starts as soon as a chat is over, for the scope
// (declared before the server).
struct FollowUpsAtOnce {
  FollowUpsAtOnce() {
    chat::SetChatFollowUpDelaysForTesting(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                          std::chrono::milliseconds(0));
  }
  ~FollowUpsAtOnce() {
    chat::SetChatFollowUpDelaysForTesting(std::chrono::seconds(2), std::chrono::seconds(3), std::chrono::seconds(2));
  }
};

// The lines of `lines` that hold `part`.
std::vector<std::string> Holding(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) out.push_back(l);
  }
  return out;
}

// The chat before the put-back teaches a memory; the one during which the
// backup goes back, and reflection and the scheduler run as their timers
// run them, call no provider after it.
TEST(RefusedWrites, BackgroundWorkRestsOnceABackupIsPutBack) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  // Memory extraction starts as soon as a chat is over.
  FollowUpsAtOnce at_once;
  TestServer s("tolvex-rest", [](const test_support::ModelRequest&) { return test_support::Reply::Say("Noted."); });
  ASSERT_EQ(s.Start(), "");
  test_support::RunningServer& server = *s.server;
  test_support::ModelServer& model = s.model;
  std::shared_ptr<autonomy::AutonomyCapability> autonomy;
  for (const auto& cap : server.prepared->state->capabilities) {
    if (auto a = std::dynamic_pointer_cast<autonomy::AutonomyCapability>(cap)) autonomy = a;
  }
  ASSERT_TRUE(autonomy);
  auto reflection = autonomy->CurrentReflection();
  auto scheduler = autonomy->CurrentScheduler();
  ASSERT_TRUE(reflection && scheduler);
  // Both started (in the background, each with its line).
  ASSERT_TRUE(test_support::WaitFor([&] { return reflection->IsRunning() && scheduler->IsRunning(); }));
  auto say = [&](const std::string& text) {
    return Call(server.port, "POST", "/chat", json::Marshal(Json{{"message", text}, {"stream", false}}));
  };

  // While writes are accepted a chat teaches a memory (embedding calls).
  ASSERT_EQ(say("My favourite drink is green tea every morning.").status, 200);
  server.WaitForFollowUps();
  ASSERT_GT(model.Embeddings(), 0);

  // The next chat's model call is where the backup goes back over the file
  // (moved over it, as an operator restores one); the server finds it at
  // once. What the model was asked up to then is the count to keep.
  const std::string file = s.data() + "/app.db";
  const std::string backup = s.dir.path() + "/backup.db";
  std::filesystem::copy_file(file, backup);
  test_support::LogCapture log;
  std::mutex mu;
  bool put_back = false;
  int embeddings_then = 0;
  size_t chats_then = 0;
  Error refusal;
  model.OnRequest([&](const test_support::ModelRequest& r) {
    std::lock_guard<std::mutex> lk(mu);
    if (r.wire == test_support::Wire::kOther || put_back) return;
    put_back = true;
    EXPECT_EQ(::rename(backup.c_str(), file.c_str()), 0);
    refusal = s.database->WriteRefusal();
    embeddings_then = model.Embeddings();
    chats_then = model.Chats().size();
  });
  (void)say("I always take my tea without sugar, please remember that.");
  server.WaitForFollowUps();  // its memory extraction has run
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_TRUE(refusal.Is(db::ErrFileReplaced())) << refusal.message();
  }

  // Reflection and the scheduler run as their timers run them, five times
  // each.
  const size_t lines_before_runs = log.Lines().size();
  for (int i = 0; i < 5; ++i) {
    reflection->PerformReflection(Context::Background(), "periodic");
    scheduler->CallOwnChat();
  }
  ASSERT_TRUE(scheduler->WaitIdle(std::chrono::seconds(30)));
  ASSERT_TRUE(reflection->WaitIdle(std::chrono::seconds(30)));
  const std::vector<std::string> lines = log.Lines();

  // No provider call after the refusal: no embedding, no conversation.
  EXPECT_EQ(model.Embeddings(), embeddings_then);
  EXPECT_EQ(model.Chats().size(), chats_then);
  // Each kind of work says once that it rests; the runs say nothing more.
  EXPECT_EQ(Holding(lines, "⏸️ Memory extraction rests").size(), 1u) << log.Text();
  EXPECT_EQ(Holding(lines, "⏸️ Reflection rests").size(), 1u) << log.Text();
  EXPECT_EQ(Holding(lines, "⏸️ The scheduler rests").size(), 1u) << log.Text();
  EXPECT_TRUE(Holding(lines, "Reflection: Calling agent").empty()) << log.Text();
  EXPECT_TRUE(Holding(lines, "Scheduler calling agent").empty()) << log.Text();
  const std::vector<std::string> during_runs(lines.begin() + static_cast<std::ptrdiff_t>(lines_before_runs),
                                             lines.end());
  EXPECT_LE(during_runs.size() - Holding(during_runs, "Database write dropped").size(), 2u) << log.Text();
  // Rows nobody waits for that were dropped meanwhile (events, traces) are
  // said once, with the reason and not the path; later ones only counted
  // (a line with their number comes a minute after the first at the
  // soonest).
  const std::vector<std::string> dropped = Holding(lines, "Database write dropped");
  EXPECT_LE(dropped.size() - Holding(dropped, " times in ").size(), 1u) << log.Text();
  for (const auto& line : dropped) {
    EXPECT_NE(line.find(db::WritesRefusedReason(refusal)), std::string::npos) << line;
    EXPECT_EQ(line.find(file), std::string::npos) << line;
  }

  server.Stop();
}

// While writes are refused every route that writes answers 503, a chat in a
// new thread or an old one, streamed or not, as often as it is sent: the
// log says the refused requests once for their cause (the refusal's own ❌
// line is the one that names the file), not a line for each, and no line of
// theirs names the file.
TEST(RefusedWrites, RefusedRequestsAreSaidOncePerCause) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  TestServer s("tolvex-refused-said");
  ASSERT_EQ(s.Start(), "");
  test_support::RunningServer& server = *s.server;
  const int port = server.port;
  auto first = Call(port, "POST", "/chat", R"({"message":"hello","stream":false})");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string thread = Parsed(first.body).value("thread_id", "");
  ASSERT_FALSE(thread.empty()) << first.body;
  // A file to read and delete, and an expired one for the clean-up.
  const std::string file = StoreFiles(port, *s.database);
  ASSERT_FALSE(file.empty());
  server.WaitForFollowUps();

  // The server's own refused requests: none said yet.
  test_support::LogCapture log;
  const std::string data = s.data();
  const Error refusal = s.LoseLog();
  ASSERT_TRUE(refusal.Is(db::ErrWritesRefused())) << refusal.message();
  const std::string reason = db::WritesRefusedReason(refusal);

  struct Case {
    const char* what;
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"chat, new thread", "POST", "/chat", R"({"message":"hi","stream":false})"},
      {"chat, new thread, streamed", "POST", "/chat", R"({"message":"hi","stream":true})"},
      {"chat, old thread", "POST", "/chat", Json{{"message", "hi"}, {"thread_id", thread}, {"stream", false}}.dump()},
      {"chat, old thread, streamed", "POST", "/chat",
       Json{{"message", "hi"}, {"thread_id", thread}, {"stream", true}}.dump()},
      {"task create", "POST", "/tasks", R"({"title":"new"})"},
      {"file upload", "POST", "/files", R"({"filename":"n.txt","mime_type":"text/plain","data":"bmV3"})"},
      {"file delete", "DELETE", "/files/" + file, ""},
      {"file clean-up", "POST", "/files/cleanup", ""},
      {"reset", "POST", "/reset", ""},
      {"webhook", "POST", "/webhook/receive", R"({"server":"s","event_type":"e"})"},
      {"A2A message/send", "POST", "/a2a", A2A("message/send", A2AMessage("hello"))},
  };
  constexpr int kTimes = 10;
  for (int i = 0; i < kTimes; ++i) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto r = Call(port, c.method, c.target, c.body);
      ASSERT_EQ(r.status, 503) << r.body;
    }
    // A read counts an access, which is written too.
    ASSERT_EQ(Call(port, "GET", "/files/" + file).status, 200);
  }
  server.Stop();
  s.database.reset();
  s.started.reset();  // its file store tries the access counts it holds as it goes
  log::Flush();
  const std::vector<std::string> lines = log.Lines();

  // One line for the cause, with the reason.
  EXPECT_EQ(Holding(lines, "⚠️ Request refused: " + reason).size(), 1u) << log.Text();
  EXPECT_EQ(Holding(lines, "Request refused").size(), 1u) << log.Text();
  // The file is named by the refusal's own lines alone.
  std::string naming;
  for (const auto& line : Holding(lines, data)) {
    if (line.find("❌") == std::string::npos) naming += line;
  }
  EXPECT_EQ(naming, "");
  // No request says it on its own (each of these used to come once a
  // request).
  for (const char* own :
       {"Error saving user message", "Error creating thread", "Error in unified tool conversation",
        "Error saving conversation messages", "Error deleting", "Webhook receive: refused", "A2A: failed",
        "Failed to store file", "Failed to delete", "Failed to cleanup", "Failed to update access tracking"}) {
    EXPECT_TRUE(Holding(lines, own).empty()) << own << "\n" << log.Text();
  }
}

// The "data: " events of a streamed reply, each parsed.
std::vector<Json> Events(const std::string& body) {
  std::vector<Json> out;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(at, end - at);
    at = end + 1;
    if (line.rfind("data: ", 0) != 0) continue;
    Json ev;
    if (json::Parse(line.substr(6), &ev) && ev.is_object()) out.push_back(std::move(ev));
  }
  return out;
}

// A chat whose reply the database refuses to keep (its write-ahead log is
// removed while the model answers) tells the caller the reason every
// route's 503 gives, streamed or not, and no path of the server's disk:
// the streamed one in the "error" event that ends it.
TEST(RefusedWrites, AChatWhoseReplyIsRefusedSaysTheReasonAndNoPath) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  struct Case {
    const char* what;
    bool stream;
  };
  for (const Case& c : {Case{"streamed", true}, Case{"one reply", false}}) {
    SCOPED_TRACE(c.what);
    TestServer s("tolvex-refused-reply");
    ASSERT_EQ(s.Start(), "");
    const std::string data = s.data();
    std::mutex mu;
    Error refusal;
    s.model.OnRequest([&](const test_support::ModelRequest& r) {
      std::lock_guard<std::mutex> lk(mu);
      if (r.wire == test_support::Wire::kOther || refusal) return;
      refusal = s.LoseLog();
    });
    auto r = Call(s.server->port, "POST", "/chat", Json{{"message", "hello"}, {"stream", c.stream}}.dump());
    std::string reason;
    {
      std::lock_guard<std::mutex> lk(mu);
      ASSERT_TRUE(refusal.Is(db::ErrWritesRefused())) << refusal.message();
      reason = db::WritesRefusedReason(refusal);
    }
    EXPECT_EQ(r.body.find(data), std::string::npos) << r.body;
    if (c.stream) {
      EXPECT_EQ(r.status, 200) << r.body;
      const std::vector<Json> events = Events(r.body);
      ASSERT_FALSE(events.empty()) << r.body;
      EXPECT_EQ(events.back().value("type", ""), "error") << r.body;
      EXPECT_EQ(events.back().value("content", ""), reason) << r.body;
    } else {
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(Parsed(r.body).value("error", ""), reason) << r.body;
    }
    s.server->Stop();
  }
}

// A read that meets a damaged file (a page of the tasks table overwritten
// under the running server) answers as the route answers any failure to
// read, not as a refused write: the task routes 500 with the error's text,
// the scheduler's jobs 500 with {"error": its text}, A2A tasks/get and
// tasks/cancel the JSON-RPC error "Failed to retrieve task: " and its
// text. The text says the file was found damaged and what to do, and names
// no path of the server's disk.
TEST(RefusedWrites, AReadThatMeetsADamagedFileAnswersAsItsRouteDoesWithoutThePath) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  TestServer s("tolvex-damaged-read");
  ASSERT_EQ(s.Start(), "");
  const int port = s.server->port;
  db::Database* database = s.database.get();
  auto created = Call(port, "POST", "/tasks", R"({"title":"to read"})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string task = Parsed(created.body).value("task_id", "");

  // The table's first page is in the file (checkpointed), then another
  // program scribbles over it; a write elsewhere makes the readers read the
  // file anew.
  db::CheckpointForTesting(*database);
  auto root = database->QueryRow("SELECT rootpage FROM sqlite_schema WHERE name = 'tasks'");
  auto page = database->QueryRow("PRAGMA page_size");
  ASSERT_TRUE(root.ok() && root->has_value() && page.ok() && page->has_value());
  const int64_t at = ((**root).Int(0) - 1) * (**page).Int(0);
  ASSERT_GT(at, 0);
  const std::string data = s.data();
  {
    std::fstream f(data + "/app.db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    const std::string ones(8, '\xff');
    f.write(ones.data(), static_cast<std::streamsize>(ones.size()));
    ASSERT_TRUE(f.good());
  }
  ASSERT_TRUE(database->Exec("INSERT INTO threads (id, title) VALUES ('after-the-damage', 't')").ok());

  struct Case {
    const char* what;
    std::string method, target, body;
    int status;
  };
  const std::vector<Case> cases = {
      {"task list", "GET", "/tasks", "", 500},
      {"one task", "GET", "/tasks/" + task, "", 500},
      {"scheduler jobs", "GET", "/scheduler/jobs", "", 500},
      {"A2A tasks/get", "POST", "/a2a", A2A("tasks/get", Json{{"id", task}}), 200},
      {"A2A tasks/cancel", "POST", "/a2a", A2A("tasks/cancel", Json{{"id", task}}), 200},
  };
  std::string reason;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Call(port, c.method, c.target, c.body);
    if (reason.empty()) {
      const Error refusal = database->WriteRefusal();
      ASSERT_TRUE(refusal.Is(db::ErrFileDamaged())) << refusal.message();
      reason = db::WritesRefusedReason(refusal);
    }
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.find(data), std::string::npos) << r.body;
    std::string text = r.body;
    if (c.target == "/scheduler/jobs") text = Parsed(r.body).value("error", "");
    if (c.target == "/a2a") {
      const Json answer = Parsed(r.body);
      ASSERT_TRUE(answer.contains("error")) << r.body;
      EXPECT_EQ(answer["error"].value("code", 0), -32603) << r.body;
      text = answer["error"].value("message", "");
      EXPECT_EQ(text.rfind("Failed to retrieve task: ", 0), 0u) << text;
    }
    EXPECT_NE(text.find(reason), std::string::npos) << text;
    EXPECT_NE(text.find("damaged"), std::string::npos) << text;
  }
  s.server->Stop();
}

// An A2A message/send refused for want of a writable database is one
// refused request: the chat it runs through (the server's own /chat) says
// it, and the A2A reply adds nothing to the count. The server says its own
// first refused request at once (an earlier server's in this program are
// not its own), and a minute later, with the next one, how many there were.
TEST(RefusedWrites, ARefusedA2AMessageIsCountedOnce) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  TestServer s("tolvex-refused-a2a");
  ASSERT_EQ(s.Start(), "");
  test_support::RunningServer& server = *s.server;

  test_support::LogCapture log;
  const Error refusal = s.LoseLog();
  ASSERT_TRUE(refusal.Is(db::ErrWritesRefused())) << refusal.message();
  const std::string reason = db::WritesRefusedReason(refusal);
  constexpr int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) {
    auto r = Call(server.port, "POST", "/a2a", A2A("message/send", A2AMessage("hello")));
    ASSERT_EQ(r.status, 503) << r.body;
  }
  // The next refused request, a minute after the first line.
  server.prepared->state->refused_requests.Say(refusal, db::RefusedRequests::Clock::now() + std::chrono::minutes(2));
  log::Flush();
  const std::vector<std::string> said = Holding(log.Lines(), "Request refused");
  ASSERT_EQ(said.size(), 2u) << log.Text();
  EXPECT_NE(said[0].find("⚠️ Request refused: " + reason + " (later ones are counted"), std::string::npos)
      << said[0];
  EXPECT_NE(said[1].find(reason + " (" + std::to_string(kRequests) + " times in "), std::string::npos) << said[1];
  server.Stop();
}

bool IsSummary(const test_support::ModelRequest& r) {
  return r.raw.find("You summarize conversations") != std::string::npos;
}
bool IsCompaction(const test_support::ModelRequest& r) {
  return r.raw.find("Summarize this conversation segment") != std::string::npos;
}

// A chat's follow-up work rests once writes are refused: the title and
// summary and the compaction of chats answered before the refusal, run
// after it, call no provider (what they wrote could not be stored), and
// each kind says once that it rests. While writes are accepted the same
// chats' follow-ups do call it.
TEST(RefusedWrites, TheChatsFollowUpsRestOnceWritesAreRefused) {
  TVX_SKIP_WHILE_A_SERVER_RUNS();
  FollowUpsAtOnce at_once;
  TestServer s("tolvex-rest-follow-ups", [](const test_support::ModelRequest& r) {
    if (IsSummary(r)) return test_support::Reply::Say(R"({"title": "A title", "activity": "Chatting"})");
    if (IsCompaction(r)) return test_support::Reply::Say("What was said so far.");
    return test_support::Reply::Say("Noted, and here is a rather long answer to make the thread grow.");
  });
  {
    // Compaction on, with a budget that a few chats exceed.
    config::AgentConfig cfg = config::DefaultAgentConfig();
    cfg.llm.provider = "ollama";
    cfg.llm.model = "fake-model";
    cfg.llm.tools.clear();
    cfg.section<memory::MemoryConfig>().reset();
    config::ContextConfig context;
    context.max_tokens = 1000;
    context.compaction = config::CompactionConfig{
        .enabled = true, .trigger_ratio = 0.01, .keep_recent = 1, .summary_max_tokens = 100, .model = "small"};
    cfg.context = context;
    nlohmann::json root;
    root["agent"] = nlohmann::json::parse(config::ToJson(cfg).dump());
    s.dir.Write("agent-config.json", root.dump(2));
  }
  // Summaries and compaction are written through the Anthropic API: the
  // scripted model's.
  s.env.Set("ANTHROPIC_API_KEY", "sk-test");
  stream::SetAnthropicBaseURLForTesting(s.model.URL());
  ASSERT_EQ(s.Start(), "");
  test_support::RunningServer& server = *s.server;
  test_support::ModelServer& model = s.model;
  auto say = [&](const std::string& text, const std::string& thread) {
    Json body{{"message", text}, {"stream", false}};
    if (!thread.empty()) body["thread_id"] = thread;
    auto r = Call(server.port, "POST", "/chat", json::Marshal(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return Parsed(r.body).value("thread_id", "");
  };
  auto count = [&](bool (*kind)(const test_support::ModelRequest&)) {
    size_t n = 0;
    for (const auto& r : model.Requests()) n += kind(r) ? 1 : 0;
    return n;
  };

  // Writes accepted: a thread long enough to be compacted, and its title.
  const std::string thread = say("Let us plan the garden.", "");
  for (int i = 0; i < 4; ++i) say("And then the bed number " + std::to_string(i) + " with roses.", thread);
  server.WaitForFollowUps();
  ASSERT_GT(count(IsSummary), 0u);
  ASSERT_GT(count(IsCompaction), 0u);

  // Every worker of the follow-up work held: the next chats' follow-ups
  // wait in the queue until writes are refused.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> holding{0};
  for (size_t i = 0; i < services::kFollowUpWorkers; ++i) {
    ASSERT_TRUE(server.prepared->state->follow_ups.Schedule(std::chrono::milliseconds(0), [&] {
      ++holding;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }));
  }
  ASSERT_TRUE(test_support::WaitFor([&] { return holding == static_cast<int>(services::kFollowUpWorkers); }));
  say("One more bed, of tulips.", thread);
  say("A new plan: the kitchen.", "");

  test_support::LogCapture log;
  ASSERT_TRUE(s.LoseLog().Is(db::ErrWritesRefused()));
  const size_t asked = model.Requests().size();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  server.WaitForFollowUps();
  log::Flush();
  const std::vector<std::string> lines = log.Lines();

  EXPECT_EQ(model.Requests().size(), asked) << "a provider was called for work that could not be stored";
  EXPECT_EQ(Holding(lines, "⏸️ The thread title and summary rests").size(), 1u) << log.Text();
  EXPECT_EQ(Holding(lines, "⏸️ Compaction rests").size(), 1u) << log.Text();
  EXPECT_TRUE(Holding(lines, "Failed to update thread activity").empty()) << log.Text();

  server.Stop();
  stream::SetAnthropicBaseURLForTesting("");
}

}  // namespace
}  // namespace tolvex::server
