// The built program under SIGKILL: four clients run non-streaming chats
// against a local OpenAI-compatible provider while the server is killed
// mid-run, several times over one data directory. After every restart the
// file passes SQLite's integrity check and every chat that was answered has
// its user and assistant messages stored. And under SIGTERM: the orderly
// stop lets a chat under way finish, refuses what comes meanwhile, commits
// what is queued and logs its steps to the end.
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "config/config.h"
#include "memory/section/section.h"
#include "platform/db.h"
#include "platform/http.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/process.h"
#include "server_test_util.h"
#include "support/agent_program.h"
#include "support/loopback.h"
#include "support/model_server.h"
#include "support/neighbour_db.h"
#include "support/used_store.h"
#include "support/wait.h"

namespace tolvex::server {
namespace {

using json::Json;

using test_support::AgentBinary;

// The model's answer to every chat: "Hello there!" in two pieces, and usage.
test_support::Reply ProviderReply(const test_support::ModelRequest&) {
  return test_support::Reply::Say(std::vector<std::string>{"Hello ", "there!"}).Usage(12, 3);
}

struct Answered {
  std::string thread_id;
  std::string message;
};

Result<http::SimpleResponse> Post(int port, const std::string& target, const std::string& body) {
  http::ClientRequest req;
  req.method = body.empty() ? "GET" : "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + target;
  req.body = body;
  req.headers.Set("Content-Type", "application/json");
  req.timeout = std::chrono::seconds(10);
  return http::Fetch(Context::Background(), req);
}

// Holds the provider's next reply until released (a slow model).
struct ReplyHold {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, reached = false, released = false;

  void Arm() {
    std::lock_guard lk(mu);
    armed = true;
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  // The provider's side: waits when armed (once).
  void Pass() {
    std::unique_lock lk(mu);
    if (!armed || reached) return;
    reached = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
  }
  bool WaitReached() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return reached; });
  }
};

// Sends a request on an open connection and reads the answer to its end
// (the connection's close).
std::string Exchange(int fd, const std::string& request) {
  if (!test_support::SendAll(fd, request)) return "";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

class KilledServer : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_unique<test_support::ModelServer>(ProviderReply);
    provider_->OnRequest([this](const test_support::ModelRequest& r) {
      if (r.wire == test_support::Wire::kChatCompletions) hold_.Pass();
    });

    config::AgentConfig cfg = config::DefaultAgentConfig();
    cfg.llm.provider = "ollama";
    cfg.llm.model = "fake-model";
    cfg.llm.tools.clear();
    cfg.section<memory::MemoryConfig>().reset();
    cfg.context.reset();
    Json root;
    root["agent"] = Json::parse(config::ToJson(cfg).dump());
    dir_.Write("agent-config.json", root.dump(2));
  }
  void TearDown() override {
    hold_.Release();
    provider_.reset();
  }

  // The program on the data directory. Port 0: it takes a free port and
  // names it in its log, which is kept here (Log) past its end.
  std::unique_ptr<test_support::AgentProgram> Launch(std::function<void(const std::string&)> on_line) {
    test_support::AgentOptions o;
    o.env = {{"OLLAMA_BASE_URL", provider_->URL()}};
    for (const auto& [provider, var] : config::APIKeyEnvVars()) {
      if (var != "OLLAMA_BASE_URL") o.drop_env.push_back(var);
    }
    {
      std::lock_guard lk(log_mu_);
      log_.clear();
    }
    o.on_line = [this, on_line = std::move(on_line)](const std::string& line) {
      on_line(line);
      std::lock_guard lk(log_mu_);
      log_ += line + "\n";
    };
    auto program = std::make_unique<test_support::AgentProgram>(dir_.path(), 0, std::move(o));
    EXPECT_TRUE(program->ok()) << program->error();
    return program;
  }

  // Starts the program on the data directory and waits until it answers.
  std::unique_ptr<test_support::AgentProgram> Start() {
    port_ = 0;
    auto port = std::make_shared<std::atomic<int>>(0);
    auto c = Launch([port](const std::string& line) {
      if (*port == 0) *port = PortAfter(line, "listening on :");
    });
    if (!c->ok()) return nullptr;
    for (int i = 0; i < 400; ++i) {
      port_ = *port;
      if (port_ == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        continue;
      }
      auto h = Post(port_, "/health", "");
      if (h.ok() && h->status == 200) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "the server did not come up";
    return c;
  }

  // SIGKILL, or with `signal` that signal; returns the exit status.
  int Stop(std::unique_ptr<test_support::AgentProgram>& c, int signal = SIGKILL) {
    if (signal == SIGKILL) c->Kill();
    int status = signal == SIGKILL ? c->Wait() : c->StopWith(signal);
    c.reset();
    return status;
  }

  // Starts the program on a start it is to refuse, and waits for it to end
  // (killed when it comes up instead); its exit status. Log() has its log.
  int StartRefused() {
    std::atomic<bool> up{false}, ended{false};
    auto c = Launch([&up](const std::string& line) {
      if (line.find("listening on :") != std::string::npos) up = true;
    });
    if (!c->ok()) return -1;
    std::thread watchdog([&] {
      if (!test_support::WaitFor([&] { return up || ended; }, std::chrono::seconds(60)) || up) c->Kill();
    });
    const int status = c->Wait();
    ended = true;
    watchdog.join();
    EXPECT_FALSE(up) << "the program served the file";
    return status;
  }

  // Chats answered one after the other.
  std::vector<Answered> ChatSome(int n, const std::string& prefix) {
    std::vector<Answered> out;
    for (int i = 0; i < n; ++i) {
      const std::string message = prefix + std::to_string(i);
      auto r = Post(port_, "/chat", Json{{"message", message}, {"stream", false}}.dump());
      EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().message());
      Json reply;
      if (!r.ok() || !json::Parse(r->body, &reply)) continue;
      out.push_back({reply.value("thread_id", ""), message});
    }
    return out;
  }

  // Opens the file as it is on disk (app.db, or `file`) and checks it.
  void Check(const std::vector<Answered>& answered, const std::string& file = "") {
    auto opened = db::Database::Open(file.empty() ? dir_.path() + "/data/app.db" : file);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& d = **opened;
    auto ok = d.QueryRow("PRAGMA integrity_check");
    ASSERT_TRUE(ok.ok() && ok->has_value());
    EXPECT_EQ((**ok).Text(0), "ok");
    size_t missing = 0;
    for (const auto& a : answered) {
      auto user = d.QueryRow("SELECT count(*) FROM messages WHERE thread_id = ? AND role = 'user' AND content = ?",
                             {db::V(a.thread_id), db::V(a.message)});
      auto assistant = d.QueryRow(
          "SELECT count(*) FROM messages WHERE thread_id = ? AND role = 'assistant' AND content LIKE '%Hello there!%'",
          {db::V(a.thread_id)});
      ASSERT_TRUE(user.ok() && assistant.ok());
      if ((**user).Int(0) != 1 || (**assistant).Int(0) < 1) {
        if (missing++ < 5) ADD_FAILURE() << "answered chat not stored: " << a.thread_id << " " << a.message;
      }
    }
    EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered chats";
    d.Close();
  }

  // `n` clients that chat without pause, one chat after the other, until
  // `stop`; each chat answered is added to `answered` (under `mu`).
  std::vector<std::thread> ChatUntil(std::atomic<bool>& stop, int n, const std::string& prefix,
                                     std::vector<Answered>& answered, std::mutex& mu) {
    std::vector<std::thread> clients;
    for (int c = 0; c < n; ++c) {
      clients.emplace_back([&, c, prefix] {
        for (int i = 0; !stop; ++i) {
          const std::string message = prefix + std::to_string(c) + "-" + std::to_string(i);
          auto r = Post(port_, "/chat", Json{{"message", message}, {"stream", false}}.dump());
          Json reply;
          if (!r.ok() || r->status != 200 || !json::Parse(r->body, &reply)) continue;
          std::lock_guard lk(mu);
          answered.push_back({reply.value("thread_id", ""), message});
        }
      });
    }
    return clients;
  }

  // The program's log so far (all of it once Stop has returned).
  std::string Log() {
    std::lock_guard lk(log_mu_);
    return log_;
  }

  // Probes /health until the server calls itself unhealthy (503), and returns
  // the last reply.
  Result<http::SimpleResponse> HealthOnceRefused() {
    Result<http::SimpleResponse> health = Error::New("not asked");
    EXPECT_TRUE(test_support::WaitFor(
        [&] {
          health = Post(port_, "/health", "");
          return health.ok() && health->status == 503;
        },
        std::chrono::seconds(30)))
        << Log();
    return health;
  }

  TempDir dir_;
  ReplyHold hold_;
  std::unique_ptr<test_support::ModelServer> provider_;
  int port_ = 0;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(KilledServer, EveryAnsweredChatSurvivesSigkill) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  constexpr int kRounds = 4;
  constexpr int kClients = 4;
  std::vector<Answered> answered;
  std::mutex mu;
  std::mt19937 rng(12345);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto child = Start();
    ASSERT_TRUE(child);
    Check(answered);  // the killed file, as the restarted server has it
    std::atomic<bool> stop{false};
    std::atomic<int> answered_now{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; !stop; ++i) {
          std::string message = "durable " + std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i);
          Json body{{"message", message}, {"stream", false}};
          auto r = Post(port_, "/chat", body.dump());
          if (!r.ok()) {  // the server went away
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          if (r->status != 200) continue;
          Json reply;
          if (!json::Parse(r->body, &reply) || !reply.value("success", false)) continue;
          std::lock_guard lk(mu);
          answered.push_back({reply.value("thread_id", ""), message});
          ++answered_now;
        }
      });
    }
    // Killed somewhere in the run: after a varying number of answers, so the
    // kill lands at different points of a chat.
    int at = std::uniform_int_distribution<int>(20, 120)(rng);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered_now < at && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(answered_now.load(), at) << "the server stopped answering";
    Stop(child);
    stop = true;
    for (auto& t : clients) t.join();
  }
  // And once more through a start of the program on the killed file.
  auto child = Start();
  ASSERT_TRUE(child);
  Check(answered);
  Stop(child);
  EXPECT_GE(answered.size(), static_cast<size_t>(kRounds * 20));
}

// Another program deletes the write-ahead log under the running server,
// renames a copy of it over it, or puts back a copy taken a moment earlier:
// what the server's own log holds is copied into app.db at once, writes are
// refused from then on and /health says so (503). A SIGKILL after that loses
// no chat that was answered 200, also those answered while the log was
// already gone and not yet found missing: the next start sets the file at
// the log's name aside instead of replaying it over app.db, and the file
// passes the integrity check. The rounds run one after the other on one
// data directory.
TEST_F(KilledServer, EveryAnsweredChatSurvivesALostLogAndSigkill) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  enum class How { kDeleted, kCopyRenamedOver, kEarlierCopyPutBack };
  const struct {
    const char* name;
    How how;
  } cases[] = {
      {"deleted", How::kDeleted},
      {"a copy renamed over it", How::kCopyRenamedOver},
      {"a copy taken earlier put back", How::kEarlierCopyPutBack},
  };
  constexpr int kClients = 4;
  const std::string wal = dir_.path() + "/data/app.db-wal";
  const std::string copy = dir_.path() + "/data/wal-copy";
  std::vector<Answered> answered;
  std::mutex mu;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Start();
    ASSERT_TRUE(child);
    Check(answered);  // the killed file, as the restarted server has it
    std::atomic<bool> stop{false};
    std::atomic<int> answered_now{0}, refused{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
      clients.emplace_back([&, k] {
        for (int i = 0; !stop; ++i) {
          std::string message = "kept " + std::to_string(round) + "-" + std::to_string(k) + "-" + std::to_string(i);
          auto r = Post(port_, "/chat", Json{{"message", message}, {"stream", false}}.dump());
          if (!r.ok()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          if (r->status == 503) ++refused;
          if (r->status != 200) continue;
          Json reply;
          if (!json::Parse(r->body, &reply) || !reply.value("success", false)) continue;
          std::lock_guard lk(mu);
          answered.push_back({reply.value("thread_id", ""), message});
          ++answered_now;
        }
      });
    }
    ASSERT_TRUE(test_support::WaitFor([&] { return answered_now >= 40; }, std::chrono::seconds(60)));
    switch (c.how) {
      case How::kDeleted:
        ASSERT_EQ(::unlink(wal.c_str()), 0);
        break;
      case How::kCopyRenamedOver:
        ASSERT_TRUE(std::filesystem::copy_file(wal, copy));
        ASSERT_EQ(::rename(copy.c_str(), wal.c_str()), 0);
        break;
      case How::kEarlierCopyPutBack:
        // The chats answered after the copy live only in the server's log.
        ASSERT_TRUE(std::filesystem::copy_file(wal, copy));
        ASSERT_TRUE(test_support::WaitFor([&] { return answered_now >= 80; }, std::chrono::seconds(60)));
        ASSERT_EQ(::rename(copy.c_str(), wal.c_str()), 0);
        break;
    }
    // The refusal, as a probe sees it.
    Result<http::SimpleResponse> health = HealthOnceRefused();
    ASSERT_TRUE(health.ok());
    Json probe;
    ASSERT_TRUE(json::Parse(health->body, &probe)) << health->body;
    EXPECT_EQ(probe.value("status", ""), "unhealthy") << health->body;
    EXPECT_TRUE(probe.contains("uptime") && probe.contains("version")) << health->body;
    EXPECT_NE(probe.value("error", "").find("the database refuses writes"), std::string::npos) << health->body;
    // And as a chat sees it, and the log.
    EXPECT_TRUE(test_support::WaitFor([&] { return refused > 0; }, std::chrono::seconds(30)));
    EXPECT_TRUE(test_support::WaitFor([&] { return Log().find("were copied into") != std::string::npos; },
                                      std::chrono::seconds(30)))
        << Log();
    Stop(child);
    stop = true;
    for (auto& t : clients) t.join();
    ++round;
  }

  // The file at the log's name, the last copy put back, is set aside (kept)
  // by the next start, which serves the file as the server had secured it.
  auto child = Start();
  ASSERT_TRUE(child);
  Check(answered);
  Stop(child);
  EXPECT_NE(Log().find("it is not the database's own write-ahead log"), std::string::npos) << Log();
  int set_aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/data")) {
    if (e.path().filename().string().rfind("app.db-wal.foreign-", 0) == 0) ++set_aside;
  }
  EXPECT_GE(set_aside, 1);
  EXPECT_GE(answered.size(), 3u * 40u);
}

// Traces, spans and events are written without waiting for their commit;
// an orderly stop (SIGTERM) commits what is still queued before the process
// ends, with the signal's own exit status.
TEST_F(KilledServer, OrderlyStopWritesWhatIsQueued) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  auto child = Start();
  ASSERT_TRUE(child);
  auto r = Post(port_, "/chat", Json{{"message", "stop after me"}, {"stream", false}}.dump());
  ASSERT_TRUE(r.ok() && r->status == 200);
  Json reply;
  ASSERT_TRUE(json::Parse(r->body, &reply));
  ASSERT_TRUE(reply.value("success", false)) << r->body;
  const std::string thread_id = reply.value("thread_id", "");
  const std::string trace_id = reply.value("trace_id", "");
  EXPECT_EQ(Stop(child, SIGTERM), 128 + SIGTERM);

  auto opened = db::Database::Open(dir_.path() + "/data/app.db");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& d = **opened;
  auto count = [&](const std::string& sql, const std::string& arg) {
    auto row = d.QueryRow(sql, {db::V(arg)});
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && row->has_value() ? (**row).Int(0) : -1;
  };
  EXPECT_EQ(count("SELECT count(*) FROM traces WHERE id = ?", trace_id), 1);
  EXPECT_GE(count("SELECT count(*) FROM spans WHERE trace_id = ?", trace_id), 1);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE thread_id = ? AND type = 'response_complete'", thread_id), 1);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE thread_id = ?", thread_id), 2);
  d.Close();
}

// The stop logs from its first line to its last: the lines still pending in
// the log's batch are written before the signal ends the process.
TEST_F(KilledServer, OrderlyStopLogsItsStepsToTheEnd) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  auto child = Start();
  ASSERT_TRUE(child);
  EXPECT_EQ(Stop(child, SIGTERM), 128 + SIGTERM);
  const std::string log = Log();
  const size_t stopping = log.find("🛑 Stopping...");
  const size_t stopped = log.find("✅ Stopped in ");
  ASSERT_NE(stopping, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(stopping, stopped);
  EXPECT_EQ(log.find("did not"), std::string::npos) << log;
}

// During the stop no new connection is taken, a request on a connection
// already open is answered 503 (not a failure of the closed database), and
// a chat under way is answered in full and stored before the process ends.
TEST_F(KilledServer, TheStopLetsRequestsUnderWayFinishAndRefusesNewOnes) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  auto child = Start();
  ASSERT_TRUE(child);
  const int port = port_;
  // Open before the stop, idle until it has begun.
  int idle = test_support::ConnectLoopback(port);
  ASSERT_GE(idle, 0);

  hold_.Arm();
  std::promise<Result<http::SimpleResponse>> chat;
  std::thread client([&] {
    chat.set_value(Post(port, "/chat", Json{{"message", "slow one"}, {"stream", false}}.dump()));
  });
  ASSERT_TRUE(hold_.WaitReached());
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);

  // The listener is closed first.
  EXPECT_TRUE(test_support::WaitFor([&] {
    int fd = test_support::ConnectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  })) << Log();
  std::string refused = Exchange(idle, "GET /threads HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ::close(idle);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("server is stopping"), std::string::npos) << refused;

  // The model answers: the chat is answered in full.
  hold_.Release();
  auto answered = chat.get_future().get();
  client.join();
  ASSERT_TRUE(answered.ok()) << answered.error().message() << "\n" << Log();
  EXPECT_EQ(answered->status, 200) << answered->body;
  Json reply;
  ASSERT_TRUE(json::Parse(answered->body, &reply)) << answered->body;
  EXPECT_TRUE(reply.value("success", false)) << answered->body;
  EXPECT_NE(answered->body.find("Hello there!"), std::string::npos) << answered->body;
  const std::string thread_id = reply.value("thread_id", "");
  EXPECT_EQ(Stop(child, SIGTERM), 128 + SIGTERM);
  EXPECT_EQ(Log().find("did not finish in time"), std::string::npos) << Log();

  auto opened = db::Database::Open(dir_.path() + "/data/app.db");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto stored = (*opened)->QueryRow("SELECT count(*) FROM messages WHERE thread_id = ?", {db::V(thread_id)});
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((**stored).Int(0), 2);
  (*opened)->Close();
}

// A database file cut short, or whose first bytes were overwritten, ends
// the start with status 1 and one line that names the file and what
// SQLite said of it, with what to do.
TEST_F(KilledServer, ADamagedFileEndsTheStartWithALineThatNamesIt) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  const std::string file = dir_.path() + "/data/app.db";
  const struct {
    const char* name;
    std::function<void()> damage;
    const char* said;
  } cases[] = {
      {"cut short", [&] { std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2); },
       "database disk image is malformed"},
      {"header overwritten",
       [&] {
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.write("not a database!!", 16);
         ASSERT_TRUE(f.good());
       },
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path() + "/data");
    auto child = Start();
    ASSERT_TRUE(child);
    EXPECT_EQ(ChatSome(3, "before the damage ").size(), 3u);
    ASSERT_EQ(Stop(child, SIGTERM), 128 + SIGTERM);
    ASSERT_FALSE(std::filesystem::exists(file + "-wal"));
    c.damage();
    EXPECT_EQ(StartRefused(), 1);
    const std::string log = Log();
    const size_t line = log.find("Failed to open database:" + file + " is damaged");
    ASSERT_NE(line, std::string::npos) << log;
    const std::string refusal = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(refusal.find(c.said), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("restore it from a backup"), std::string::npos) << refusal;
  }
}

// The file found at the log's name once the log was replaced under the
// server is not the database's own: the orderly stop sets it aside under a
// new name, kept (it used to delete it with the log it took for its own,
// then to leave it at the log's name for the next start, where any SQLite
// program opened meanwhile would replay it), and the next start serves
// every chat answered.
TEST_F(KilledServer, AForeignLogIsSetAsideByTheOrderlyStop) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  const std::string data = dir_.path() + "/data";
  const std::string wal = data + "/app.db-wal";
  const std::string copy = data + "/wal-copy";
  auto child = Start();
  ASSERT_TRUE(child);
  std::vector<Answered> answered = ChatSome(5, "before the swap ");
  ASSERT_TRUE(std::filesystem::copy_file(wal, copy));
  struct stat foreign {};
  ASSERT_EQ(::stat(copy.c_str(), &foreign), 0);
  ASSERT_EQ(::rename(copy.c_str(), wal.c_str()), 0);
  EXPECT_TRUE(test_support::WaitFor(
      [&] {
        auto h = Post(port_, "/health", "");
        return h.ok() && h->status == 503;
      },
      std::chrono::seconds(30)))
      << Log();
  ASSERT_EQ(Stop(child, SIGTERM), 128 + SIGTERM);
  struct stat left {};
  EXPECT_NE(::stat(wal.c_str(), &left), 0) << "the orderly stop left the foreign log at the log's name\n" << Log();
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(data)) {
    struct stat st {};
    if (e.path().filename().string().rfind("app.db-wal.foreign-", 0) == 0 && ::stat(e.path().c_str(), &st) == 0 &&
        st.st_ino == foreign.st_ino) {
      ++kept;
    }
  }
  EXPECT_EQ(kept, 1) << Log();

  child = Start();
  ASSERT_TRUE(child);
  Check(answered);
  Stop(child, SIGTERM);
}

// Acts that only set the file's times (touch, with the time now, one past
// and one to come) change none of its bytes: the server refuses nothing,
// and after a stop and a start every chat answered is there. A touch used
// to be taken for a copy over the file: writes were refused and the restart
// set the server's own log aside, with the chats answered since its last
// checkpoint.
TEST_F(KilledServer, TouchingTheFileLosesNoChat) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  const std::string file = dir_.path() + "/data/app.db";
  std::vector<Answered> answered;
  auto child = Start();
  ASSERT_TRUE(child);
  for (const char* when : {"", "-d '2001-02-03 04:05'", "-d '2099-02-03 04:05'"}) {
    SCOPED_TRACE(std::string("touch ") + when);
    auto some = ChatSome(3, std::string("before touch ") + when + " ");
    answered.insert(answered.end(), some.begin(), some.end());
    ASSERT_EQ(std::system((std::string("touch ") + when + " '" + file + "'").c_str()), 0);
    auto health = Post(port_, "/health", "");
    ASSERT_TRUE(health.ok());
    EXPECT_EQ(health->status, 200) << health->body;
    some = ChatSome(3, std::string("after touch ") + when + " ");
    answered.insert(answered.end(), some.begin(), some.end());
  }
  ASSERT_EQ(Stop(child, SIGTERM), 128 + SIGTERM);
  EXPECT_EQ(Log().find("❌"), std::string::npos) << Log();
  child = Start();
  ASSERT_TRUE(child);
  EXPECT_EQ(Log().find("set aside"), std::string::npos) << Log();
  Stop(child, SIGTERM);
  Check(answered);
}

// The backup the README gives, taken by the sqlite3 program beside the
// running server while four clients chat, of a store of some size (about
// 50 MB: ".backup" would copy it in a hundred and more steps, and start
// over at each of the server's writes between two of them, so under steady
// writes it does not finish): VACUUM INTO reads the database in one read
// transaction, which the server's writes meanwhile do not disturb. It
// finishes within a deadline far above what it takes (bench_backup times
// it on a larger store), the copy passes the integrity check, and it holds
// every chat answered before it began.
TEST_F(KilledServer, AVacuumIntoBackupFinishesWhileFourClientsChat) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  const std::string file = dir_.path() + "/data/app.db";
  const std::string backup = dir_.path() + "/backup.db";
  std::filesystem::create_directories(dir_.path() + "/data");
  ASSERT_EQ(test_support::BuildUsedStore(file, test_support::YearOfUse(32)), "");
  auto child = Start();
  ASSERT_TRUE(child);
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Answered> answered;
  std::vector<std::thread> clients = ChatUntil(stop, 4, "kept ", answered, mu);
  auto count = [&] {
    std::lock_guard lk(mu);
    return answered.size();
  };
  ASSERT_TRUE(test_support::WaitFor([&] { return count() >= 200; }, std::chrono::seconds(60)));
  std::vector<Answered> before;
  {
    std::lock_guard lk(mu);
    before = answered;
  }

  proc::Options o;
  o.program = "sqlite3";
  o.args = {file, "VACUUM INTO '" + backup + "'"};
  auto copy = proc::Child::Start(o);
  if (!copy.ok()) {
    stop = true;
    for (auto& t : clients) t.join();
    GTEST_SKIP() << "no sqlite3 program (scripts/install-deps --test installs it): " << copy.error().message();
  }
  std::atomic<bool> ended{false};
  std::thread deadline([&] {
    if (!test_support::WaitFor([&] { return ended.load(); }, std::chrono::seconds(180))) (*copy)->Kill();
  });
  std::string said;
  for (std::string line; (*copy)->ReadStderrLine(&line);) said += line + "\n";
  const int status = (*copy)->Wait();
  ended = true;
  deadline.join();
  // The clients were answered all along: the copy ran under their writes.
  const size_t after = count();
  EXPECT_TRUE(test_support::WaitFor([&] { return count() >= after + 20; }, std::chrono::seconds(60)));
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_EQ(status, 0) << "VACUUM INTO failed, or did not finish within 180 s: " << said;
  EXPECT_EQ(Stop(child, SIGTERM), 128 + SIGTERM) << Log();
  EXPECT_EQ(Log().find("❌"), std::string::npos) << Log();
  Check(before, backup);
}

// A backup put back over app.db while chats are written, moved over it (a
// new file under the name) or copied over it (the same file rewritten):
// the server notices, as it notices a replaced log. It writes nothing more
// into the file (it used to go on writing pages of the file it had open
// into the new one, or die by SIGBUS reading a file cut short under its
// memory map), refuses writes with the reason (chats and /health answer
// 503), logs why, and stops in order; the file then holds the backup, and
// passes SQLite's integrity check.
TEST_F(KilledServer, ABackupPutBackUnderTheServerIsNotWrittenInto) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  const std::string data = dir_.path() + "/data";
  const std::string file = data + "/app.db";
  const std::string backup = dir_.path() + "/backup.db";
  const struct {
    const char* name;
    bool moved;
  } cases[] = {{"moved over it", true}, {"copied over it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data);
    std::filesystem::remove(backup);
    auto child = Start();
    ASSERT_TRUE(child);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, refused{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < 4; ++k) {
      clients.emplace_back([&, k] {
        for (int i = 0; !stop; ++i) {
          auto r =
              Post(port_, "/chat",
                   Json{{"message", "chat " + std::to_string(k) + "-" + std::to_string(i)}, {"stream", false}}.dump());
          if (!r.ok()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          if (r->status == 200) ++answered;
          if (r->status == 503) ++refused;
        }
      });
    }
    ASSERT_TRUE(test_support::WaitFor([&] { return answered >= 40; }, std::chrono::seconds(60)));
    ASSERT_TRUE(test_support::BackUpWithSQLite(file, backup));
    int64_t backed_up = -1;
    {
      auto opened = db::Database::Open(backup);
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      auto n = (*opened)->QueryRow("SELECT count(*) FROM messages");
      ASSERT_TRUE(n.ok() && n->has_value());
      backed_up = (**n).Int(0);
      (*opened)->Close();
    }
    // More chats after the backup: the server's file and the backup differ.
    const int later = answered + 40;
    ASSERT_TRUE(test_support::WaitFor([&] { return answered >= later; }, std::chrono::seconds(60)));
    if (c.moved) {
      ASSERT_EQ(::rename(backup.c_str(), file.c_str()), 0);
    } else {
      ASSERT_TRUE(std::filesystem::copy_file(backup, file, std::filesystem::copy_options::overwrite_existing));
    }
    Result<http::SimpleResponse> health = HealthOnceRefused();
    ASSERT_TRUE(health.ok()) << health.error().message() << "\n" << Log();
    EXPECT_NE(health->body.find("its file was replaced or copied over"), std::string::npos) << health->body;
    EXPECT_TRUE(test_support::WaitFor([&] { return refused > 0; }, std::chrono::seconds(30)));
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(Stop(child, SIGTERM), 128 + SIGTERM) << Log();
    EXPECT_NE(Log().find("❌ Database: sql: the database file " + file), std::string::npos) << Log();

    auto opened = db::Database::Open(file);  // as the next start opens it
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto ok = (*opened)->QueryRow("PRAGMA integrity_check");
    ASSERT_TRUE(ok.ok() && ok->has_value());
    EXPECT_EQ((**ok).Text(0), "ok");
    auto n = (*opened)->QueryRow("SELECT count(*) FROM messages");
    ASSERT_TRUE(n.ok() && n->has_value());
    EXPECT_EQ((**n).Int(0), backed_up) << "the file is not the backup as it was put back";
    (*opened)->Close();
  }
}

}  // namespace
}  // namespace tolvex::server
