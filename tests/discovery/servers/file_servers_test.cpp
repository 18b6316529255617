// Two instances of the server share one registry folder and find each other;
// a peer whose process is gone is dropped. Runs in a private network
// namespace (fixed ports are then private to the test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "discovery/file_discovery.h"
#include "discovery/netns.h"
#include "discovery/test_util.h"
#include "platform/http_client.h"

namespace tolvex::discovery {
namespace {

using testing::TempDir;
using testing::WaitFor;

// One server process with its own data folder and configuration.
class ServerProcess {
 public:
  ServerProcess(const std::string& root, const std::string& id, int port, const nlohmann::json& agents)
      : port_(port) {
    dir_ = root + "/" + id;
    std::filesystem::create_directories(dir_);
    nlohmann::json cfg = {{"agent", {{"id", id}, {"name", "Agent " + id}, {"agents", agents}}}};
    std::ofstream(dir_ + "/agent-config.json") << cfg.dump(2);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
      ::chdir(dir_.c_str());
      int fd = ::open((dir_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("DATA_DIR", (dir_ + "/data").c_str(), 1);
      ::setenv("CONFIG_PATH", (dir_ + "/agent-config.json").c_str(), 1);
      ::setenv("PORT", std::to_string(port).c_str(), 1);
      ::setenv("AGENT_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
      ::unsetenv("AGENT_API_KEY");
      std::string bin = std::string(TOLVEX_BINARY_DIR) + "/tolvex-agent";
      ::execl(bin.c_str(), bin.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~ServerProcess() { Kill(); }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string Log() const {
    std::ifstream in(dir_ + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The ids /discovery/agents lists (empty on any failure).
  std::vector<std::string> Listed(bool* running = nullptr) const {
    http::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/discovery/agents";
    req.timeout = std::chrono::seconds(5);
    auto r = http::Fetch(Context::Background(), req);
    std::vector<std::string> ids;
    if (!r.ok() || r->status != 200) return ids;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_object()) return ids;
    if (running) *running = j.value("running", false);
    if (j.contains("agents") && j["agents"].is_array()) {
      for (const auto& a : j["agents"]) ids.push_back(a.value("id", ""));
    }
    return ids;
  }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

TEST(DiscoveryServers, FileRegistryBetweenTwoServers) {
  TOLVEX_IN_TEST_NAMESPACE();
  TempDir root;
  std::string reg = root.path() + "/registry";
  nlohmann::json agents = {{"enabled", true},
                           {"group", "team"},
                           {"discovery_method", "file"},
                           {"file_registry_path", reg},
                           {"refresh_interval", "200ms"}};
  std::filesystem::create_directories(reg);
  // An agent of another group, alive (this process): never listed, never removed.
  FileAgentEntry other{"outsider", "Outsider", "", "http://127.0.0.1:1", "other-team", {}, {}, {}, ::getpid(), ""};
  std::ofstream(reg + "/outsider.json") << EncodeEntry(other);

  ServerProcess alpha(root.path(), "alpha", 18081, agents);
  ServerProcess beta(root.path(), "beta", 18082, agents);
  ASSERT_TRUE(WaitFor([&] { return alpha.Listed() == std::vector<std::string>{"beta"}; }, std::chrono::seconds(60)))
      << alpha.Log();
  ASSERT_TRUE(WaitFor([&] { return beta.Listed() == std::vector<std::string>{"alpha"}; }, std::chrono::seconds(30)))
      << beta.Log();
  bool running = false;
  alpha.Listed(&running);
  EXPECT_TRUE(running);

  // beta dies without unregistering: alpha drops it and removes its entry.
  beta.Kill();
  EXPECT_TRUE(std::filesystem::exists(reg + "/beta.json"));
  EXPECT_TRUE(WaitFor([&] { return alpha.Listed().empty(); }, std::chrono::seconds(10))) << alpha.Log();
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(reg + "/beta.json"); }));
  EXPECT_TRUE(std::filesystem::exists(reg + "/outsider.json"));
  EXPECT_TRUE(std::filesystem::exists(reg + "/alpha.json"));
}

}  // namespace
}  // namespace tolvex::discovery

namespace tolvex::discovery {
namespace {

TEST(DiscoveryServers, SSDPBetweenTwoServers) {
  TOLVEX_IN_TEST_NAMESPACE();
  TempDir root;
  nlohmann::json agents = {{"enabled", true},
                           {"group", "team"},
                           {"discovery_method", "ssdp"},
                           {"refresh_interval", "300ms"}};
  ServerProcess alpha(root.path(), "alpha", 18083, agents);
  ServerProcess beta(root.path(), "beta", 18084, agents);
  ASSERT_TRUE(WaitFor([&] { return alpha.Listed() == std::vector<std::string>{"beta"}; }, std::chrono::seconds(60)))
      << alpha.Log();
  ASSERT_TRUE(WaitFor([&] { return beta.Listed() == std::vector<std::string>{"alpha"}; }, std::chrono::seconds(30)))
      << beta.Log();
}

}  // namespace
}  // namespace tolvex::discovery

namespace tolvex::discovery {
namespace {

TEST(DiscoveryServers, MDNSBetweenTwoServers) {
  TOLVEX_IN_TEST_NAMESPACE();
  TempDir root;
  nlohmann::json agents = {{"enabled", true},
                           {"group", "team"},
                           {"discovery_method", "mdns"},
                           {"refresh_interval", "300ms"}};
  ServerProcess alpha(root.path(), "alpha", 18085, agents);
  ServerProcess beta(root.path(), "beta", 18086, agents);
  ASSERT_TRUE(WaitFor([&] { return alpha.Listed() == std::vector<std::string>{"beta"}; }, std::chrono::seconds(60)))
      << alpha.Log();
  ASSERT_TRUE(WaitFor([&] { return beta.Listed() == std::vector<std::string>{"alpha"}; }, std::chrono::seconds(30)))
      << beta.Log();
}

}  // namespace
}  // namespace tolvex::discovery
