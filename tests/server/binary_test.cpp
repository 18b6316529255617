// The built program, started as a child process with a temporary working
// directory, data directory and configuration file on a free port.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/http_client.h"
#include "platform/process.h"
#include "server_test_util.h"

namespace tolvex::server {
namespace {

std::string AgentBinary() { return std::string(TOLVEX_BINARY_DIR) + "/tolvex-agent"; }

// Collects a child's standard error lines in the background.
class StderrLog {
 public:
  explicit StderrLog(proc::Child* c) : child_(c) {
    t_ = std::thread([this, c] {
      std::string line;
      while (c->ReadStderrLine(&line)) {
        std::lock_guard<std::mutex> lk(mu_);
        text_ += line + "\n";
      }
    });
  }
  ~StderrLog() {
    child_->Kill();  // ends the stream when the child still runs
    if (t_.joinable()) t_.join();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }
  bool WaitFor(const std::string& s, int seconds = 15) {
    for (int i = 0; i < seconds * 20; ++i) {
      if (Text().find(s) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  proc::Child* child_;
  std::mutex mu_;
  std::string text_;
  std::thread t_;
};

Result<http::SimpleResponse> Get(int port, const std::string& target, const std::string& key = "",
                                 const std::string& method = "GET", const std::string& body = "") {
  http::ClientRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + target;
  req.body = body;
  req.timeout = std::chrono::seconds(10);
  if (!key.empty()) req.headers.Set("X-API-Key", key);
  return http::Fetch(Context::Background(), req);
}

TEST(AgentBinary, StartsServesAndRefusesSecondListener) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir dir;
  // PORT comes from the .env file: the environment holds it empty, which
  // the file may fill. Port 0: the server takes a free port and shows it.
  dir.Write(".env", "PORT=0\nAGENT_API_KEY = bin-key \n# comment\n");
  proc::Options opts;
  opts.program = AgentBinary();
  opts.dir = dir.path();
  opts.env = {{"PORT", ""},
              {"AGENT_API_KEY", ""},
              {"DATA_DIR", dir.path() + "/data"},
              {"CONFIG_PATH", dir.path() + "/agent-config.json"},
              {"PUBLIC_URL", ""}};
  auto child = proc::Child::Start(opts);
  ASSERT_TRUE(child.ok()) << child.error().message();
  StderrLog err(child->get());

  // The banner on standard output, without log prefixes.
  std::vector<std::string> banner;
  std::string line;
  while ((*child)->ReadStdoutLine(&line)) {
    banner.push_back(line);
    if (line.find("╚") != std::string::npos) break;
  }
  ASSERT_GE(banner.size(), 18u) << err.Text();
  EXPECT_EQ(banner[0], "");
  EXPECT_NE(banner[2].find("PEMZOR"), std::string::npos);
  int port = BannerPort(banner[15]);
  ASSERT_GT(port, 0) << banner[15];
  std::string addr = ":" + std::to_string(port);
  EXPECT_NE(banner[15].find("http://localhost\033[32m" + addr), std::string::npos) << banner[15];
  EXPECT_NE(banner[16].find(addr + "/debug"), std::string::npos);

  ASSERT_TRUE(err.WaitFor("✅ HTTP server ready in ")) << err.Text();
  EXPECT_TRUE(err.WaitFor(" - listening on " + addr)) << err.Text();
  Result<http::SimpleResponse> health = Error::New("not tried");
  for (int i = 0; i < 100; ++i) {
    health = Get(port, "/health");
    if (health.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(health->status, 200);

  std::string log = err.Text();
  EXPECT_NE(log.find("🚀 Agent starting..."), std::string::npos);
  EXPECT_NE(log.find("Loaded .env from .env (keys: [PORT AGENT_API_KEY])"), std::string::npos) << log;
  EXPECT_NE(log.find("⏱️  DB initialized in "), std::string::npos);
  EXPECT_LT(log.find("🚀 Agent starting..."), log.find("Loaded .env"));
  EXPECT_LT(log.find("Loaded .env"), log.find("⏱️  DB initialized"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data/app.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/agent-config.json"));

  // The key from .env (trimmed) guards the routes.
  auto refused = Get(port, "/config");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 401);
  auto allowed = Get(port, "/config", "bin-key");
  ASSERT_TRUE(allowed.ok());
  EXPECT_EQ(allowed->status, 200);

  // Webhook intake: the self-call reaches the server's own /chat with the key.
  auto hook = Get(port, "/webhook/receive", "bin-key", "POST", R"({"server":"ci","event_type":"build"})");
  ASSERT_TRUE(hook.ok());
  EXPECT_EQ(hook->status, 200);
  EXPECT_TRUE(err.WaitFor("🔄 Processing webhook in thread webhook_ci_")) << err.Text();
  // The self-call passes authentication and is answered by /chat (its log
  // line shows the chat body, never a 401).
  EXPECT_TRUE(err.WaitFor("Webhook event received from ci:")) << err.Text();

  // A second server on the same port ends with status 1.
  proc::Options second = opts;
  second.env["PORT"] = std::to_string(port);
  auto child2 = proc::Child::Start(second);
  ASSERT_TRUE(child2.ok());
  StderrLog err2(child2->get());
  std::string l;
  while ((*child2)->ReadStdoutLine(&l)) {
  }
  EXPECT_EQ((*child2)->Wait(), 1);
  EXPECT_NE(err2.Text().find("address already in use"), std::string::npos) << err2.Text();

  (*child)->Kill();
  (*child)->Wait();
}

TEST(AgentBinary, DatabaseFailureEndsWithStatusOne) {
  if (!std::filesystem::exists(AgentBinary())) GTEST_SKIP() << "tolvex-agent not built";
  TempDir dir;
  std::string not_a_dir = dir.Write("plainfile", "x");
  proc::Options opts;
  opts.program = AgentBinary();
  opts.dir = dir.path();
  opts.env = {{"PORT", "0"},
              {"DATA_DIR", not_a_dir + "/sub"},
              {"CONFIG_PATH", dir.path() + "/agent-config.json"}};
  auto child = proc::Child::Start(opts);
  ASSERT_TRUE(child.ok()) << child.error().message();
  StderrLog err(child->get());
  std::string out, line;
  while ((*child)->ReadStdoutLine(&line)) out += line + "\n";
  EXPECT_EQ((*child)->Wait(), 1);
  EXPECT_EQ(out.find("PEMZOR"), std::string::npos);  // no banner
  EXPECT_TRUE(err.WaitFor("Failed to open database")) << err.Text();
}

}  // namespace
}  // namespace tolvex::server
