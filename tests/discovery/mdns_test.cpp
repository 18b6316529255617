/*
 * Tests multicast DNS discovery, from the text records up to agents that find each other over a
 * network. The record cases call the builders and readers directly. The network cases first enter
 * a private namespace, then build services through the factory and poll with WaitFor until the
 * peer list is as expected. TOLVEX_IN_TEST_NAMESPACE has to stand first in a body, because the
 * outer process returns from it after running the same test again inside, and whatever stood above
 * it would happen in both. Cases with the Python peer script are skipped where zeroconf cannot be
 * imported.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <cstdio>

#include "discovery/discovery.h"
#include "discovery/mdns_discovery.h"
#include "discovery/netns.h"
#include "discovery/test_util.h"

namespace tolvex::discovery {
namespace {

using testing::WaitFor;

// Only a2a is on. Eleven flags are enough to carry the JSON metadata of an otherwise ordinary
// agent past its limit.
std::map<std::string, bool> ElevenFlags() {
  std::map<std::string, bool> f;
  for (const char* k : {"tasks", "memory", "filesystem", "mcp", "operator", "scheduler", "realtime", "agents",
                        "webhooks", "skills", "a2a"}) {
    f[k] = std::string(k) == "a2a";
  }
  return f;
}

TEST(MDNSRecords, TXTContentsAndLimits) {
  auto small = BuildTXT("a1", "Alpha", "http://127.0.0.1:4015", {{"a2a", true}});
  EXPECT_EQ(small,
            (std::vector<std::string>{
                "url=http://127.0.0.1:4015", "id=a1", "name=Alpha", "f:a2a=1",
                R"(metadata={"id":"a1","name":"Alpha","url":"http://127.0.0.1:4015","features":{"a2a":true}})"}));
  auto full = BuildTXT("agent-one", "Agent One", "http://192.168.1.20:4015", ElevenFlags());
  // The three are url, id and name; with one string for each flag that makes 14, and metadata
  // would be a fifteenth.
  ASSERT_EQ(full.size(), 3u + 11u);  // metadata over 239 bytes is left out
  for (const auto& s : full) EXPECT_NE(s.rfind("metadata=", 0), 0u);
  auto cut = BuildTXT("a", std::string(300, 'n'), "http://x:1", {{std::string(260, 'k'), true}});
  // "name=" takes 5 bytes, so 249 kept bytes make a string of 254, within the 255 that the
  // one-byte length of a TXT string can state.
  EXPECT_EQ(cut[2], "name=" + std::string(249, 'n'));
  EXPECT_EQ(cut.size(), 3u);  // the over-long flag is skipped, metadata too large
}

TEST(MDNSRecords, SplitURL) {
  EXPECT_EQ(SplitURL("http://192.168.1.5:8080"), (std::pair<std::string, int>{"192.168.1.5", 8080}));
  EXPECT_EQ(SplitURL("https://host.example:9000/base"), (std::pair<std::string, int>{"host.example", 9000}));
  // Without a port the host is given up too: the result is an empty host with the default port
  // 4015. A bracketed IPv6 address ends the same way, while a port that is not a number loses only
  // the port.
  EXPECT_EQ(SplitURL("http://host.example"), (std::pair<std::string, int>{"", 4015}));
  EXPECT_EQ(SplitURL("http://[::1]:8080"), (std::pair<std::string, int>{"", 4015}));
  EXPECT_EQ(SplitURL("http://h:x"), (std::pair<std::string, int>{"h", 4015}));
}

TEST(MDNSRecords, PeersFromTXT) {
  // Only the value 1 turns a flag on, so "a2a=true" reads as false. Flags without a name or an
  // equals sign are skipped, and the later empty "id=" does not clear the id already read.
  auto p = PeerFromTXT({"url=http://127.0.0.1:1", "id=p", "f:a2a=true", "f:mcp=1", "f:=1", "f:bad", "id=", "other"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "p");
  EXPECT_EQ(p->name, "");
  EXPECT_EQ(p->features, (std::map<std::string, bool>{{"a2a", false}, {"mcp", true}}));
  // A peer without a url is no peer, whatever else it states.
  EXPECT_FALSE(PeerFromTXT({"id=p", "name=no url"}));
  // The metadata replaces the id and url given before it, and the single flag after it overrides
  // just its own key, so x ends as false while a2a stays true.
  auto m = PeerFromTXT(
      {"id=old", "url=http://old",
       R"(metadata={"id":"new","name":"N","url":"http://new","tags":["t"],"features":{"a2a":true,"x":true}})",
       "f:x=0"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "new");
  EXPECT_EQ(m->url, "http://new");
  EXPECT_EQ(std::vector<std::string>(m->tags.begin(), m->tags.end()), std::vector<std::string>{"t"});
  EXPECT_EQ(m->features, (std::map<std::string, bool>{{"a2a", true}, {"x", false}}));
  // Metadata that does not parse is ignored, and the plain strings are enough to make the peer.
  EXPECT_TRUE(PeerFromTXT({"id=p", "url=http://u", "metadata={broken"}));
}

std::shared_ptr<services::DiscoveryService> MakeMDNS(const std::string& id, const std::string& group,
                                                     const std::string& mode = "") {
  services::DiscoveryArgs args;
  args.agents.enabled = true;
  args.agents.discovery_method = "mdns";
  args.agents.group = group;
  args.agents.mode = mode;
  args.agents.refresh_interval = "300ms";
  args.id = id;
  args.name = "Agent " + id;
  // The port follows from the length of the id: "alpha" gives 21005 and "beta" 21004, the numbers
  // the tests look for.
  args.url = "http://127.0.0.1:" + std::to_string(21000 + id.size());
  args.features = {{"a2a", false}, {"tasks", true}};
  auto made = NewDiscoveryService(args);
  EXPECT_TRUE(made.ok()) << made.error().message();
  return made.ok() ? *made : nullptr;
}

// Keeps the order of GetAgents. Comparing the whole list therefore also shows that no other agent,
// the asking one included, is in it.
std::vector<std::string> Ids(const services::DiscoveryService& d) {
  std::vector<std::string> ids;
  for (const auto& a : d.GetAgents()) ids.push_back(a.id);
  return ids;
}

TEST(MDNSNetwork, AgentsOfOneGroupFindEachOther) {
  TOLVEX_IN_TEST_NAMESPACE();
  auto a = MakeMDNS("alpha", "team");
  auto b = MakeMDNS("beta", "team");
  auto w = MakeMDNS("worker", "team", "worker");
  auto c = MakeMDNS("gamma", "other");
  ASSERT_TRUE(a && b && w && c);
  for (auto* d : {a.get(), b.get(), w.get(), c.get()}) ASSERT_FALSE(d->Start());
  EXPECT_EQ(a->Start().message(), "discovery already running");
  // "worker" is listed because it announces itself, and "gamma" has to stay out because its group
  // differs.
  EXPECT_TRUE(WaitFor([&] { return Ids(*a) == std::vector<std::string>{"beta", "worker"}; }, std::chrono::seconds(15)));
  EXPECT_TRUE(WaitFor(
      [&] {
        return Ids(*b) == std::vector<std::string>{"alpha", "worker"};
      },
      std::chrono::seconds(15)));
  auto peers = a->GetAgents();
  ASSERT_FALSE(peers.empty());
  EXPECT_EQ(peers[0].name, "Agent beta");
  EXPECT_EQ(peers[0].url, "http://127.0.0.1:21004");
  EXPECT_EQ(peers[0].features, (std::map<std::string, bool>{{"a2a", false}, {"tasks", true}}));
  EXPECT_TRUE(w->IsRunning());
  EXPECT_TRUE(w->GetAgents().empty());  // a worker announces but never browses
  // Checked only after alpha and beta have found each other, so announcements had time to travel
  // and the empty list means something.
  EXPECT_TRUE(Ids(*c).empty());
  ASSERT_FALSE(b->Stop());
  // Only beta has stopped; the worker still announces and has to stay in the list.
  EXPECT_TRUE(WaitFor([&] { return Ids(*a) == std::vector<std::string>{"worker"}; }, std::chrono::seconds(15)));
  for (auto* d : {a.get(), w.get(), c.get()}) EXPECT_FALSE(d->Stop());
}

std::string PeerScript() { return std::string(TOLVEX_SOURCE_DIR) + "/tests/discovery/peers/mdns_peer.py"; }

// Uses the same interpreter path as the tests that run the script, so the check and the run agree
// on the installed modules.
bool HaveZeroconf() { return std::system("/usr/bin/python3 -c 'import zeroconf' >/dev/null 2>&1") == 0; }

TEST(MDNSNetwork, RealBrowserSeesOurAdvertisement) {
  TOLVEX_IN_TEST_NAMESPACE();
  if (!HaveZeroconf()) GTEST_SKIP() << "python3-zeroconf is not installed";
  auto a = MakeMDNS("alpha", "team");
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Start());
  std::string out;
  // Standard error joins the output, so a failing script shows its own message in the failed
  // expectations. Reading to the end of the pipe waits for the browser, and the agent has to keep
  // running until then.
  FILE* p = ::popen(("/usr/bin/python3 " + PeerScript() + " browse _agent-team._tcp.local. 3 2>&1").c_str(), "r");
  ASSERT_TRUE(p);
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  EXPECT_NE(out.find("FOUND alpha._agent-team._tcp.local."), std::string::npos) << out;
  EXPECT_NE(out.find("url=http://127.0.0.1:21005"), std::string::npos) << out;
  EXPECT_NE(out.find("id=alpha"), std::string::npos) << out;
  EXPECT_NE(out.find("f:tasks=1"), std::string::npos) << out;
  EXPECT_FALSE(a->Stop());
}

TEST(MDNSNetwork, OurBrowserFindsARealPublisher) {
  TOLVEX_IN_TEST_NAMESPACE();
  if (!HaveZeroconf()) GTEST_SKIP() << "python3-zeroconf is not installed";
  // Forked before the service is made. In a child forked from a process with threads only the
  // calling thread lives on, and a lock held by another, such as the heap's, could stay locked
  // while the child builds its string.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string script = PeerScript();
    ::execl("/usr/bin/python3", "python3", script.c_str(), "publish", "_agent-team._tcp.local.", "zc-peer", "4999",
            "url=http://127.0.0.1:4999", "id=zc-peer", "name=Zeroconf Peer", "f:a2a=0", nullptr);
    ::_exit(127);
  }
  auto a = MakeMDNS("alpha", "team");
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Start());
  // The result is kept rather than asserted at once, because a failed ASSERT returns from the test
  // and would leave the publisher running and unreaped.
  bool found = WaitFor([&] { return Ids(*a) == std::vector<std::string>{"zc-peer"}; }, std::chrono::seconds(20));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(found);
  auto peers = a->GetAgents();
  EXPECT_EQ(peers[0].name, "Zeroconf Peer");
  EXPECT_EQ(peers[0].url, "http://127.0.0.1:4999");
  EXPECT_FALSE(a->Stop());
}

// A container host: the default interface (here loopback) holds the
// multicast route, and a container sits behind the bridge "docker0" in a
// network namespace of its own, joined by a veth pair. A real mDNS peer runs
// in the container: it publishes an agent and browses for ours. Only an agent
// that works on the bridge meets it.
class BridgedContainer {
 public:
  BridgedContainer() {
    // "br-idle" gets no address and is never brought up, so it is a bridge that the search has to
    // pass over.
    EXPECT_EQ(std::system("ip link add br-idle type bridge && "
                          "ip link add docker0 type bridge && ip addr add 172.17.0.1/16 dev docker0 && "
                          "ip link set docker0 multicast on && ip link set docker0 up"),
              0);
    out_ = std::string(::testing::TempDir()) + "/mdns-container-" + std::to_string(::getpid()) + ".txt";
    // Browsed takes the presence of this file as the sign that the browser is done, so one left by
    // an earlier process with the same pid must go first.
    std::remove(out_.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string peer = "MDNS_PEER_IP=172.17.0.2 /usr/bin/python3 " + PeerScript();
      // The script first waits for ceth0, which the constructor moves in later. The browser writes
      // to a ".part" file that is renamed at the end, so the final name appears only with the full
      // text. The last "wait" keeps the shell alive as long as the publisher.
      std::string script =
          "while ! ip link show ceth0 >/dev/null 2>&1; do sleep 0.05; done; "
          "ip link set lo up && ip addr add 172.17.0.2/16 dev ceth0 && ip link set ceth0 multicast on && "
          "ip link set ceth0 up && ip route add 224.0.0.0/4 dev ceth0 || exit 1; " +
          peer +
          " publish _agent-team._tcp.local. zc-peer 4999 url=http://172.17.0.2:4999 id=zc-peer "
          "'name=Bridge Peer' & " +
          peer + " browse _agent-team._tcp.local. 6 > " + out_ + ".part 2>&1; mv " + out_ + ".part " + out_ + "; wait";
      ::execl("/usr/bin/unshare", "unshare", "-n", "sh", "-c", script.c_str(), nullptr);
      ::_exit(127);
    }
    // The container's end of the cable goes into its namespace, once it has one.
    auto ns = [](const std::string& pid) {
      // readlink adds no terminator, so the string is built from the returned length. The link
      // text names the namespace, and two processes show the same text when they share it.
      char buf[128] = {0};
      ssize_t n = ::readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof buf - 1);
      return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    // Until unshare has run, the child is still in the test's own namespace. Moving ceth0 by pid
    // at that point would leave it here, and the script would wait for it in vain.
    EXPECT_TRUE(WaitFor([&] { return ns(std::to_string(pid_)) != ns("self"); }, std::chrono::seconds(10)));
    EXPECT_EQ(std::system(("ip link add veth0 type veth peer name ceth0 && ip link set ceth0 netns " +
                           std::to_string(pid_) + " && ip link set veth0 master docker0 && ip link set veth0 up")
                              .c_str()),
              0);
  }
  // The child made itself leader of a process group, so the negative pid reaches the shell and
  // both Python peers at once.
  ~BridgedContainer() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(out_.c_str());
  }
  // What the container's browser printed (waits for it to finish).
  std::string Browsed() {
    // The result is not used: after a timeout the file cannot be opened, the text is empty, and
    // the caller's searches fail with it.
    WaitFor([&] { return std::ifstream(out_).good(); }, std::chrono::seconds(20));
    std::ifstream in(out_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

TEST(MDNSNetwork, ContainerBridgeIsFoundAndUsed) {
  TOLVEX_IN_TEST_NAMESPACE();
  if (!HaveZeroconf()) GTEST_SKIP() << "python3-zeroconf is not installed";
  BridgedContainer container;
  // "br-idle" comes first but is down.
  auto bridge = GetDockerInterface();
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->name, "docker0");
  // The bytes are 172, 17, 0 and 1 in network order. The length is given because the third byte is
  // zero and would end the string early.
  EXPECT_EQ(GetInterfaceIP("docker0"), std::string("\xAC\x11\x00\x01", 4));
  // An interface without an address gives an empty string.
  EXPECT_EQ(GetInterfaceIP("br-idle"), "");

  // A host name in the URL: the advertised address is the bridge's.
  services::DiscoveryArgs args;
  args.agents.enabled = true;
  args.agents.discovery_method = "mdns";
  args.agents.group = "team";
  args.agents.refresh_interval = "300ms";
  args.id = "alpha";
  args.name = "Agent alpha";
  args.url = "http://alpha-host:21005";
  auto made = NewDiscoveryService(args);
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto a = *made;
  ASSERT_FALSE(a->Start());

  // We find the container's agent, and it finds us.
  EXPECT_TRUE(WaitFor([&] { return Ids(*a) == std::vector<std::string>{"zc-peer"}; }, std::chrono::seconds(20)));
  // The agent is still running here, as it must be until the browser in the container has
  // finished.
  std::string out = container.Browsed();
  EXPECT_NE(out.find("FOUND alpha._agent-team._tcp.local."), std::string::npos) << out;
  EXPECT_NE(out.find("url=http://alpha-host:21005"), std::string::npos) << out;
  EXPECT_NE(out.find("@172.17.0.1"), std::string::npos) << out;

  EXPECT_FALSE(a->Stop());
}

// The id in a peer's records names the peer everywhere, its registry file
// included: an id that could not name a file drops the peer.
TEST(MDNSNetwork, PeersWithUnsafeIdsAreDropped) {
  TOLVEX_IN_TEST_NAMESPACE();
  if (!HaveZeroconf()) GTEST_SKIP() << "python3-zeroconf is not installed";
  // Stands before the service starts, so that the warning cannot come before the capture.
  testing::LogCapture logs;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string script = PeerScript();
    ::execl("/usr/bin/python3", "python3", script.c_str(), "publish", "_agent-team._tcp.local.", "evil", "4998",
            "url=http://127.0.0.1:4998", "id=../../x", "name=Evil", "f:a2a=0", nullptr);
    ::_exit(127);
  }
  auto a = MakeMDNS("alpha", "team");
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Start());
  // Waits for the warning, not for an empty list, because the list is also empty before the peer
  // has been heard at all.
  bool heard = WaitFor([&] { return logs.Contains("🔍 mDNS: ignoring peer with unsafe agent id \"../../x\""); },
                       std::chrono::seconds(20));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(heard);
  EXPECT_TRUE(a->GetAgents().empty());
  EXPECT_FALSE(a->Stop());
}

}  // namespace
}  // namespace tolvex::discovery
