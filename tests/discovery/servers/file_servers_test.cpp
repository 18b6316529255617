// Two instances of the server share one registry folder and find each other;
// a peer whose process is gone is dropped. Runs in a private network
// namespace (fixed ports are then private to the test).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>

#include "discovery/dns.h"
#include "discovery/file_discovery.h"
#include "discovery/ssdp_message.h"
#include "discovery/netns.h"
#include "discovery/test_util.h"
#include "platform/http_client.h"
#include "support/agent_program.h"

namespace tolvex::discovery {
namespace {

using testing::TempDir;
using testing::WaitFor;

// One server process with its own data folder and configuration.
class ServerProcess {
 public:
  // The port, data folder and config path reach the server through its environment, the agent
  // settings through the JSON file written here. The constructor returns right after the fork,
  // long before the server answers, so callers poll with WaitFor. `root` must be an absolute path,
  // because the child still uses dir_ after changing into it.
  ServerProcess(const std::string& root, const std::string& id, int port, const nlohmann::json& agents) : port_(port) {
    dir_ = root + "/" + id;
    std::filesystem::create_directories(dir_);
    nlohmann::json cfg = {{"agent", {{"id", id}, {"name", "Agent " + id}, {"agents", agents}}}};
    std::ofstream(dir_ + "/agent-config.json") << cfg.dump(2);
    pid_ = ::fork();
    // The child never leaves this block: it either becomes the server or ends with _exit(127).
    // Otherwise a second copy of the test would run on from here.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
      ::chdir(dir_.c_str());
      // Standard output and error both go to this file, which Log() reads. O_TRUNC gives a second
      // server with the same id and root an empty log, as happens with "leaver" below.
      int fd = ::open((dir_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("DATA_DIR", (dir_ + "/data").c_str(), 1);
      ::setenv("CONFIG_PATH", (dir_ + "/agent-config.json").c_str(), 1);
      ::setenv("PORT", std::to_string(port).c_str(), 1);
      ::setenv("AGENT_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
      ::unsetenv("AGENT_API_KEY");
      const std::string bin = test_support::AgentBinary();
      ::execl(bin.c_str(), bin.c_str(), nullptr);
      ::_exit(127);
    }
  }
  // After Terminate() this does nothing, since pid_ is already -1 and a process id that may have
  // been reused must not be signalled.
  ~ServerProcess() { Kill(); }
  pid_t pid() const { return pid_; }
  // SIGTERM, then the wait status.
  int Terminate() {
    // Stays 0 when there is no child left to stop. The wait has no time limit, so a server that
    // ignores SIGTERM would hang the test here.
    int st = 0;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    return st;
  }
  // Waiting for the child matters as much as the signal: until it is reaped, a killed process
  // stays as a zombie that still holds its process id, and others could take it for running.
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::string Log() const {
    // Read afresh on each call, so a running server's log can be polled. A file that doesn't exist
    // yet gives an empty string.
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
    // With exceptions switched off, a malformed body gives a discarded value, which fails the
    // is_object() check below.
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_object()) return ids;
    // Written only after a 200 answer holding a JSON object. On failure the caller's own value
    // stays, so preset it to false.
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
  // The folder has to exist before the servers start, because the outsider's entry is written into
  // it first.
  std::filesystem::create_directories(reg);
  // An agent of another group, alive (this process): never listed, never removed.
  FileAgentEntry other{"outsider", "Outsider", "", "http://127.0.0.1:1", "other-team", {}, {}, {}, ::getpid(), ""};
  std::ofstream(reg + "/outsider.json") << EncodeEntry(other);

  ServerProcess alpha(root.path(), "alpha", 18081, agents);
  ServerProcess beta(root.path(), "beta", 18082, agents);
  // The whole list is compared, so this also proves that alpha lists neither itself nor the
  // outsider. The long limit covers the start of both processes.
  ASSERT_TRUE(WaitFor([&] { return alpha.Listed() == std::vector<std::string>{"beta"}; }, std::chrono::seconds(60)))
      << alpha.Log();
  // Checked separately because discovery runs in each server on its own: alpha seeing beta doesn't
  // mean that beta has seen alpha.
  ASSERT_TRUE(WaitFor([&] { return beta.Listed() == std::vector<std::string>{"alpha"}; }, std::chrono::seconds(30)))
      << beta.Log();
  bool running = false;
  alpha.Listed(&running);
  EXPECT_TRUE(running);

  // beta dies without unregistering: its entry, read before the kill (alpha
  // may sweep it as soon as beta is gone), names beta's process; alpha drops
  // beta, and removes the entry as one whose process is gone.
  {
    std::ifstream in(reg + "/beta.json");
    auto entry = DecodeEntry(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(entry.ok()) << entry.error().message();
    EXPECT_EQ(entry->id, "beta");
    // exec keeps the process id, so the one the server records for itself must equal the one fork
    // returned here.
    EXPECT_EQ(entry->pid, beta.pid());
  }
  // Built before the kill, because Kill() sets pid_ to -1 and the expected line would then name
  // the wrong process.
  const std::string swept = "removing stale entry beta (PID " + std::to_string(beta.pid()) + " not running)";
  beta.Kill();
  EXPECT_TRUE(WaitFor([&] { return alpha.Listed().empty(); }, std::chrono::seconds(10))) << alpha.Log();
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(reg + "/beta.json"); }));
  EXPECT_TRUE(WaitFor([&] { return alpha.Log().find(swept) != std::string::npos; })) << alpha.Log();
  // The sweep must take beta's entry alone: the outsider's names this live test process, and alpha
  // is still running.
  EXPECT_TRUE(std::filesystem::exists(reg + "/outsider.json"));
  EXPECT_TRUE(std::filesystem::exists(reg + "/alpha.json"));
}

}  // namespace
}  // namespace tolvex::discovery

namespace tolvex::discovery {
namespace {

// The servers share no registry path here, so they can only find each other over the network. The
// ports differ from those of the other tests in this file.
TEST(DiscoveryServers, SSDPBetweenTwoServers) {
  TOLVEX_IN_TEST_NAMESPACE();
  TempDir root;
  nlohmann::json agents = {
      {"enabled", true}, {"group", "team"}, {"discovery_method", "ssdp"}, {"refresh_interval", "300ms"}};
  ServerProcess alpha(root.path(), "alpha", 18083, agents);
  ServerProcess beta(root.path(), "beta", 18084, agents);
  // A server that took its own announcement for a peer would list two ids and never match.
  ASSERT_TRUE(WaitFor([&] { return alpha.Listed() == std::vector<std::string>{"beta"}; }, std::chrono::seconds(60)))
      << alpha.Log();
  ASSERT_TRUE(WaitFor([&] { return beta.Listed() == std::vector<std::string>{"alpha"}; }, std::chrono::seconds(30)))
      << beta.Log();
}

}  // namespace
}  // namespace tolvex::discovery

namespace tolvex::discovery {
namespace {

// The same mutual check as for SSDP, with only the method and the ports changed.
TEST(DiscoveryServers, MDNSBetweenTwoServers) {
  TOLVEX_IN_TEST_NAMESPACE();
  TempDir root;
  nlohmann::json agents = {
      {"enabled", true}, {"group", "team"}, {"discovery_method", "mdns"}, {"refresh_interval", "300ms"}};
  ServerProcess alpha(root.path(), "alpha", 18085, agents);
  ServerProcess beta(root.path(), "beta", 18086, agents);
  ASSERT_TRUE(WaitFor([&] { return alpha.Listed() == std::vector<std::string>{"beta"}; }, std::chrono::seconds(60)))
      << alpha.Log();
  ASSERT_TRUE(WaitFor([&] { return beta.Listed() == std::vector<std::string>{"alpha"}; }, std::chrono::seconds(30)))
      << beta.Log();
}

}  // namespace
}  // namespace tolvex::discovery

namespace tolvex::discovery {
namespace {

// A socket in a multicast group on the loopback interface.
int JoinedSocket(const char* group, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Both options must be set before bind. They let this socket share the port with other sockets
  // in the namespace that set them too.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // A failed expectation is recorded but doesn't stop the function, so the descriptor is returned
  // in any case. The caller owns it and closes it.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ip_mreq m{};
  ::inet_pton(AF_INET, group, &m.imr_multiaddr);
  // Membership belongs to one interface, so the group is joined on loopback, where the servers
  // under test are expected to send.
  m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0) << std::strerror(errno);
  return fd;
}

// Reads datagrams until `match` accepts one or `wait` has passed.
bool ReceiveUntil(int fd, std::chrono::milliseconds wait, const std::function<bool(std::string_view)>& match) {
  auto end = std::chrono::steady_clock::now() + wait;
  char buf[9000];
  while (std::chrono::steady_clock::now() < end) {
    // Waiting in slices of 100 ms lets the loop look at the deadline again, so it overruns `wait`
    // by about one slice at most. A timeout or an interrupted poll just goes round again.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // Reading consumes the datagram even if `match` turns it down, so a later call can't see it.
    // Datagrams that arrive between two calls stay queued in the socket for the next one.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0 && match(std::string_view(buf, static_cast<size_t>(n)))) return true;
  }
  return false;
}

// An orderly stop tells the group we leave: a byebye for SSDP, records with
// time-to-live 0 for mDNS, so peers drop us at once instead of at expiry.
TEST(DiscoveryServers, TerminationSaysGoodbyeOverSSDPAndMDNS) {
  TOLVEX_IN_TEST_NAMESPACE();
  TempDir root;
  // Both sockets join before any server starts, so that even the first announcement is queued for
  // reading.
  int ssdp_fd = JoinedSocket("239.255.255.250", 1900);
  int mdns_fd = JoinedSocket("224.0.0.251", 5353);
  struct Case {
    const char* method;
    int port;
    int fd;
    std::function<bool(std::string_view)> alive, bye;
  };
  // Builds a matcher for one kind of NOTIFY. The USN check ties it to the server with the id
  // "leaver", so other traffic in the group is passed over.
  auto ssdp_says = [](const char* nts) {
    return [nts](std::string_view d) {
      auto m = ssdp::Parse(d);
      return m.ok() && m->kind == ssdp::Message::kNotify && m->Get("NTS") == nts && m->Get("USN") == "uuid:leaver";
    };
  };
  auto mdns_ttl = [](bool zero) {
    return [zero](std::string_view d) {
      auto m = dns::Parse(d);
      if (!m.ok() || !m->IsResponse()) return false;
      for (const auto& r : m->answers) {
        // The first PTR record that points to "leaver" decides. With zero = false, a ttl of 120
        // gives (false) == false and matches as alive, while a ttl of 0 gives (true) == false and
        // doesn't. With zero = true the results swap.
        if (r.type == dns::kTypePTR && !r.ptr.empty() && r.ptr[0] == "leaver") return (r.ttl == 0) == zero;
      }
      return false;
    };
  };
  Case cases[] = {{"ssdp", 18087, ssdp_fd, ssdp_says("ssdp:alive"), ssdp_says("ssdp:byebye")},
                  {"mdns", 18088, mdns_fd, mdns_ttl(false), mdns_ttl(true)}};
  // The cases run one after the other with the same id and folder. Each server has been reaped
  // before the next one starts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    nlohmann::json agents = {{"enabled", true}, {"group", "team"}, {"discovery_method", c.method}};
    ServerProcess leaver(root.path(), "leaver", c.port, agents);
    ASSERT_TRUE(ReceiveUntil(c.fd, std::chrono::seconds(60), c.alive)) << leaver.Log();
    int st = leaver.Terminate();
    // The status must show death by SIGTERM itself. A server that caught the signal and then left
    // through a plain exit, even with code 0, would fail here.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
    // Terminate() has already waited for the process to end, so a goodbye is queued by now. The
    // two seconds only serve to read past earlier announcements.
    EXPECT_TRUE(ReceiveUntil(c.fd, std::chrono::seconds(2), c.bye)) << leaver.Log();
  }
  ::close(ssdp_fd);
  ::close(mdns_fd);
}

// A POST /config to the server on `port`; its status (0: no answer).
int PostConfig(int port, const std::string& body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/config";
  req.body = body;
  req.timeout = std::chrono::seconds(10);
  auto r = http::Fetch(Context::Background(), req);
  // A failed request gives 0, which can't be mistaken for the 200 the callers demand.
  return r.ok() ? r->status : 0;
}

// A saved change of what running discovery announces (the group, the A2A
// switch) is announced afresh, without a restart: the registry entry is
// written anew, and over mDNS the agent says goodbye in its old group and
// hello with what it is now.
TEST(DiscoveryServers, ChangedSettingsAreAnnouncedAfresh) {
  TOLVEX_IN_TEST_NAMESPACE();
  TempDir root;
  {
    SCOPED_TRACE("file");
    std::string reg = root.path() + "/registry";
    std::filesystem::create_directories(reg);
    nlohmann::json agents = {{"enabled", true},
                             {"group", "t5"},
                             {"discovery_method", "file"},
                             {"file_registry_path", reg},
                             {"refresh_interval", "200ms"}};
    ServerProcess server(root.path(), "changer", 18089, agents);
    // Reads the entry from disk on each call. A missing or undecodable file gives nullopt, which
    // the waits below treat as "not yet".
    auto entry = [&]() -> std::optional<FileAgentEntry> {
      std::ifstream in(reg + "/changer.json");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      auto e = DecodeEntry(text);
      if (!e.ok()) return std::nullopt;
      return *e;
    };
    ASSERT_TRUE(WaitFor([&] { return entry() && entry()->group == "t5"; }, std::chrono::seconds(60))) << server.Log();
    // The starting point for the last step: if a2a were on from the beginning, the final wait
    // would prove nothing.
    EXPECT_FALSE(entry()->features["a2a"]);
    // Only the changed key is sent, to the same process; nothing restarts it between the two
    // posts.
    ASSERT_EQ(PostConfig(18089, R"({"agents":{"group":"t5b"}})"), 200);
    EXPECT_TRUE(WaitFor([&] { return entry() && entry()->group == "t5b"; })) << server.Log();
    ASSERT_EQ(PostConfig(18089, R"({"a2a":{"enabled":true}})"), 200);
    // The group is checked again because the second post doesn't mention it: saving the switch
    // must not bring back "t5".
    EXPECT_TRUE(WaitFor([&] { return entry() && entry()->group == "t5b" && entry()->features["a2a"]; }))
        << server.Log();
  }
  {
    SCOPED_TRACE("mdns");
    int fd = JoinedSocket("224.0.0.251", 5353);
    // A response naming this agent in `group`: alive (time-to-live above 0)
    // or a goodbye, and, when `txt` is given, with that TXT string.
    auto says = [](const std::string& group, bool alive, const std::string& txt = "") {
      // Captures by value, since the returned matcher is used after the arguments of `says` have
      // gone.
      return [=](std::string_view d) {
        auto m = dns::Parse(d);
        if (!m.ok() || !m->IsResponse()) return false;
        // Without a `txt` to look for, has_txt starts out true and only the PTR record counts.
        bool named = false, has_txt = txt.empty();
        // The two records may sit in different sections, so both are searched. They only have to
        // occur in the same datagram.
        for (const auto* list : {&m->answers, &m->additionals}) {
          for (const auto& r : *list) {
            // The whole first label is compared, so "_agent-t5" doesn't match an announcement for
            // "_agent-t5b".
            if (r.type == dns::kTypePTR && !r.name.empty() && r.name[0] == "_agent-" + group && !r.ptr.empty() &&
                r.ptr[0] == "singer" && (r.ttl > 0) == alive) {
              named = true;
            }
            if (r.type == dns::kTypeTXT) {
              for (const auto& t : r.txt) has_txt |= t == txt;
            }
          }
        }
        return named && has_txt;
      };
    };
    nlohmann::json agents = {
        {"enabled", true}, {"group", "t5"}, {"discovery_method", "mdns"}, {"refresh_interval", "300ms"}};
    ServerProcess server(root.path(), "singer", 18090, agents);
    ASSERT_TRUE(ReceiveUntil(fd, std::chrono::milliseconds(60000), says("t5", true))) << server.Log();
    ASSERT_EQ(PostConfig(18090, R"({"agents":{"group":"t5b"}})"), 200);
    // The order of these two reads matters: the goodbye is awaited first, and a "t5b" hello read
    // during that wait is thrown away.
    EXPECT_TRUE(ReceiveUntil(fd, std::chrono::milliseconds(10000), says("t5", false))) << server.Log();
    EXPECT_TRUE(ReceiveUntil(fd, std::chrono::milliseconds(10000), says("t5b", true))) << server.Log();
    ASSERT_EQ(PostConfig(18090, R"({"a2a":{"enabled":true}})"), 200);
    // The TXT string is what sets this apart from "t5b" announcements sent before the switch,
    // which may still be queued.
    EXPECT_TRUE(ReceiveUntil(fd, std::chrono::milliseconds(10000), says("t5b", true, "f:a2a=1"))) << server.Log();
    ::close(fd);
  }
}

}  // namespace
}  // namespace tolvex::discovery
