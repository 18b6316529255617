// SSDP on the wire, inside a private network namespace: our agents find each
// other by group, and a real SSDP client (gssdp-discover) gets our answer.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <cstdio>
#include <string>

#include "discovery/discovery.h"
#include "discovery/netns.h"
#include "discovery/ssdp_discovery.h"
#include "discovery/test_util.h"

namespace tolvex::discovery {
namespace {

using testing::WaitFor;

// The port is 20000 plus the length of the id, so "beta" gives 20004 and "alpha" 20005. Ids of
// equal length share a port. A failed construction yields null, so callers assert on the pointers
// before using them.
std::shared_ptr<services::DiscoveryService> MakeSSDP(const std::string& id, const std::string& group) {
  services::DiscoveryArgs args;
  args.agents.enabled = true;
  args.agents.discovery_method = "ssdp";
  args.agents.group = group;
  args.agents.refresh_interval = "300ms";
  args.agents.settings.default_timeout = "30s";
  args.id = id;
  args.name = "Agent " + id;
  args.url = "http://127.0.0.1:" + std::to_string(20000 + id.size());
  auto made = NewDiscoveryService(args);
  EXPECT_TRUE(made.ok()) << made.error().message();
  return made.ok() ? *made : nullptr;
}

// Keeps the order GetAgents returns. Comparing the result with a one-element vector therefore
// demands exactly that peer and no other.
std::vector<std::string> Ids(const services::DiscoveryService& d) {
  std::vector<std::string> ids;
  for (const auto& a : d.GetAgents()) ids.push_back(a.id);
  return ids;
}

// Reads until fread returns 0 and only then closes the pipe, so output longer than one 4096-byte
// buffer is kept. The exit status is dropped, and a failed popen gives an empty string.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(SSDPNetwork, AgentsOfOneGroupFindEachOther) {
  TOLVEX_IN_TEST_NAMESPACE();
  auto a = MakeSSDP("alpha", "team");
  auto b = MakeSSDP("beta", "team");
  auto c = MakeSSDP("gamma", "other");
  ASSERT_TRUE(a && b && c);
  // Start returns an error that tests true when set, so ASSERT_FALSE here means the start
  // succeeded.
  ASSERT_FALSE(a->Start());
  ASSERT_FALSE(b->Start());
  ASSERT_FALSE(c->Start());
  EXPECT_EQ(a->Start().message(), "discovery already running");
  EXPECT_TRUE(WaitFor([&] { return Ids(*a) == std::vector<std::string>{"beta"}; }, std::chrono::seconds(15)));
  EXPECT_TRUE(WaitFor([&] { return Ids(*b) == std::vector<std::string>{"alpha"}; }, std::chrono::seconds(15)));
  auto peers = a->GetAgents();
  ASSERT_EQ(peers.size(), 1u);
  // The peer shows up under its id: the configured name "Agent beta" does not reach alpha.
  EXPECT_EQ(peers[0].name, "beta");
  EXPECT_EQ(peers[0].url, "http://127.0.0.1:20004");
  EXPECT_EQ(peers[0].timeout, "30s");
  EXPECT_TRUE(peers[0].features.empty());
  // Checked after alpha and beta have found each other, so their traffic has already been on the
  // wire by now.
  EXPECT_TRUE(Ids(*c).empty());  // another group hears none of them

  // A raw search for everything is answered by all three.
  auto all = SSDPSearch("ssdp:all", std::chrono::seconds(2));
  ASSERT_TRUE(all.ok());
  std::set<std::string> usns;
  // A set, because one agent may answer a search more than once.
  for (const auto& ans : *all) usns.insert(ans.usn);
  EXPECT_EQ(usns, (std::set<std::string>{"uuid:alpha", "uuid:beta", "uuid:gamma"}));

  ASSERT_FALSE(b->Stop());
  EXPECT_FALSE(b->IsRunning());
  EXPECT_TRUE(WaitFor([&] { return Ids(*a).empty(); }, std::chrono::seconds(15)));
  EXPECT_FALSE(a->Stop());
  EXPECT_FALSE(c->Stop());
  EXPECT_FALSE(a->Stop());  // stopped: nothing to do
}

// The id in a USN names the peer everywhere, its registry file included: an
// id that could not name a file drops the peer.
TEST(SSDPNetwork, PeersWithUnsafeIdsAreDropped) {
  TOLVEX_IN_TEST_NAMESPACE();
  testing::LogCapture logs;
  auto a = MakeSSDP("alpha", "team");
  auto b = MakeSSDP("beta", "team");
  auto evil = MakeSSDP("../../x", "team");
  ASSERT_TRUE(a && b && evil);
  for (auto* d : {a.get(), b.get(), evil.get()}) ASSERT_FALSE(d->Start());
  // Waiting for the log line first proves the bad id was heard and refused. Without it, a list
  // holding just beta could mean the third agent had not been heard yet.
  EXPECT_TRUE(WaitFor([&] { return logs.Contains("🔍 SSDP: ignoring peer with unsafe agent id \"../../x\""); },
                      std::chrono::seconds(15)));
  EXPECT_TRUE(WaitFor([&] { return Ids(*a) == std::vector<std::string>{"beta"}; }, std::chrono::seconds(15)));
  EXPECT_EQ(Ids(*a), std::vector<std::string>{"beta"});
  for (auto* d : {a.get(), b.get(), evil.get()}) EXPECT_FALSE(d->Stop());
}

TEST(SSDPNetwork, RealClientSeesOurAnswer) {
  TOLVEX_IN_TEST_NAMESPACE();
  // The shell returns 0 when the tool is on the path; anything else skips the test instead of
  // failing it.
  if (std::system("command -v gssdp-discover >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gssdp-discover (gupnp-tools) is not installed";
  }
  auto a = MakeSSDP("alpha", "team");
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Start());
  // The group is part of the search target. Stderr is merged into the output so that a failed
  // expectation prints the tool's own messages.
  std::string out = RunCommand("gssdp-discover -i lo -t urn:tolvex:agent:team:1 -n 3 2>&1");
  EXPECT_NE(out.find("uuid:alpha"), std::string::npos) << out;
  EXPECT_NE(out.find("http://127.0.0.1:20005"), std::string::npos) << out;
  EXPECT_FALSE(a->Stop());
}

}  // namespace
}  // namespace tolvex::discovery
