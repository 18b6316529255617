/*
 * Tests how a discovery service is chosen from the agent settings and how peers' records are
 * completed from the cards they serve. The factory test alters one setting at a time and checks
 * the concrete type that comes back. The prober tests pass records by pointer to EnrichAgents,
 * then compare the changed records with the number of requests a local card server has counted.
 * That count is what tells a cached answer or a refused address from a real fetch. The last test
 * joins both halves: the manual service lists configured peers at once and fills them in from
 * background probes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "agents/section/section.h"
#include "discovery/card_prober.h"
#include "discovery/discovery.h"
#include "discovery/file_discovery.h"
#include "discovery/test_util.h"

namespace tolvex::discovery {
namespace {

using namespace std::chrono_literals;
using testing::CardServer;
using testing::TempDir;

// With a2a = false the feature key is left out altogether, which isn't the same input as a key set
// to false. Tests that need the latter set it themselves.
agents::AgentInfo Peer(const std::string& id, const std::string& url, bool a2a = true) {
  agents::AgentInfo a;
  a.id = id;
  a.name = id;
  a.url = url;
  a.enabled = true;
  if (a2a) a.features["a2a"] = true;
  return a;
}

TEST(NewDiscoveryService, ChoosesTheMethod) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(agents::AgentsConfig&)> set;
    const char* kind;  // "none", "file", "manual", "gossip", "error"
  } cases[] = {
      {"disabled", [](auto& c) { c.enabled = false; }, "none"},
      {"default is file", [](auto&) {}, "file"},
      {"seed gives gossip", [](auto& c) { c.gossip_seed = "10.0.0.1:7946"; }, "gossip"},
      {"peers give manual", [](auto& c) { c.available_agents.push_back(Peer("p", "http://127.0.0.1:1")); }, "manual"},
      {"explicit manual", [](auto& c) { c.discovery_method = "manual"; }, "manual"},
      {"case matters", [](auto& c) { c.discovery_method = "MDNS"; }, "file"},
      {"unknown falls back", [](auto& c) { c.discovery_method = "carrier-pigeon"; }, "file"},
      {"explicit gossip without seed", [](auto& c) { c.discovery_method = "gossip"; }, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services::DiscoveryArgs args;
    args.agents.enabled = true;
    args.agents.file_registry_path = dir.path();
    args.id = "self";
    args.name = "Self";
    args.url = "http://127.0.0.1:4015";
    // Runs after the defaults, so a case can override any of them, including `enabled`.
    c.set(args.agents);
    auto made = NewDiscoveryService(args);
    std::string kind = c.kind;
    if (kind == "error") {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.error().message(), "gossip_seed required for gossip discovery");
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.error().message();
    if (kind == "none") {
      // Disabled discovery is a success that holds a null pointer, so callers must check the
      // pointer as well as ok().
      EXPECT_EQ(*made, nullptr);
    } else if (kind == "file") {
      EXPECT_NE(dynamic_cast<FileDiscovery*>(made->get()), nullptr);
      // The file service is built idle and needs Start(), while the manual one below runs from the
      // moment it is made.
      EXPECT_FALSE((*made)->IsRunning());
    } else if (kind == "manual") {
      EXPECT_NE(dynamic_cast<ManualDiscovery*>(made->get()), nullptr);
      EXPECT_TRUE((*made)->IsRunning());
    } else if (kind == "gossip") {
      ASSERT_NE(dynamic_cast<GossipDiscovery*>(made->get()), nullptr);
      // With a seed the factory succeeds, and the refusal comes only from Start(). Without a seed
      // the factory itself fails, as the "error" case shows.
      auto err = (*made)->Start();
      EXPECT_EQ(err.message(), "gossip discovery not yet implemented - use mDNS (remove gossip_seed) or manual mode");
      EXPECT_FALSE((*made)->IsRunning());
      EXPECT_TRUE((*made)->GetAgents().empty());
    }
  }
}

TEST(CardProber, CompletesA2APeersAndCachesCards) {
  CardServer server(testing::kCard);
  CardProber prober(PeerSource::kConfigured);  // configured peers may live on loopback
  auto with_desc = Peer("a", server.url());
  with_desc.description = "mine";
  auto empty_desc = Peer("b", server.url() + "/");
  auto no_a2a = Peer("c", server.url(), false);
  auto a2a_off = Peer("d", server.url(), false);
  a2a_off.features["a2a"] = false;
  // The records are changed in place, so they must stay alive during the call. The results are
  // checked straight after it, with no further wait.
  prober.EnrichAgents({&with_desc, &empty_desc, &no_a2a, &a2a_off});

  // A description the owner has set wins over the card's; only an empty one is filled in.
  EXPECT_EQ(with_desc.description, "mine");
  EXPECT_EQ(empty_desc.description, "A helpful peer");
  ASSERT_EQ(with_desc.skills.size(), 2u);
  EXPECT_EQ(with_desc.skills[0], (agents::AgentSkillInfo{"s1", "Search", "finds", {"web"}, {"find x"}}));
  EXPECT_EQ(with_desc.skills[1], (agents::AgentSkillInfo{"s2", "Sum", "", {}, {}}));
  ASSERT_TRUE(with_desc.a2a_capabilities);
  EXPECT_EQ(*with_desc.a2a_capabilities, (agents::A2ACapabilityInfo{true, false, {"text"}, {"text", "file"}}));
  EXPECT_TRUE(no_a2a.skills.empty());
  EXPECT_FALSE(no_a2a.a2a_capabilities);
  EXPECT_FALSE(a2a_off.a2a_capabilities);

  // The URL is used as given: a trailing slash gives two slashes.
  auto paths = server.paths();
  // Sorted because the probes may arrive in any order. '.' sorts before '/', so the path with one
  // slash comes first. Having just two paths also proves that "c" and "d" were never asked.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/.well-known/agent.json", "//.well-known/agent.json"}));
  EXPECT_EQ(server.auth(), "");  // no key, no headers of ours

  // Cached: a second round fetches nothing.
  auto again = Peer("a", server.url());
  // A fresh record without skills, so the two found afterwards can only have come from the cache.
  prober.EnrichAgents({&again});
  EXPECT_EQ(server.hits(), 2);
  EXPECT_EQ(again.skills.size(), 2u);
}

TEST(CardProber, FailuresLeaveTheRecordAndAreCachedBriefly) {
  CardServer missing("not found", 404);
  CardServer garbage("{not json");
  // Well-formed JSON that is too long, so that its size is the only reason to reject it.
  std::string huge = std::string(R"({"description":")") + std::string(kMaxCardBytes + 10, 'x') + "\"}";
  CardServer big(huge);
  CardServer good(testing::kCard);
  CardProber prober(PeerSource::kConfigured);
  // The cache ages by a clock of the test's own, however long the probes take.
  const auto start = std::chrono::steady_clock::now();
  // Atomic because the clock function may be called from threads other than the one that sets the
  // time.
  std::atomic<int64_t> elapsed_s{0};
  prober.SetClockForTesting([&] { return start + std::chrono::seconds(elapsed_s.load()); });
  auto a = Peer("a", missing.url());
  a.description = "kept";
  auto b = Peer("b", garbage.url());
  auto c = Peer("c", big.url());
  auto d = Peer("d", "ftp://127.0.0.1:21");
  auto e = Peer("e", "file:///etc/passwd");
  auto ok = Peer("ok", good.url());
  // The good peer shares a batch with five bad ones, to show that their failures don't spoil its
  // result.
  prober.EnrichAgents({&a, &b, &c, &d, &e, &ok});
  for (auto* r : {&a, &b, &c, &d, &e}) {
    SCOPED_TRACE(r->id);
    EXPECT_TRUE(r->skills.empty());
    EXPECT_FALSE(r->a2a_capabilities);
  }
  EXPECT_EQ(a.description, "kept");
  EXPECT_TRUE(c.description.empty());
  EXPECT_EQ(ok.skills.size(), 2u);
  EXPECT_EQ(missing.hits(), 1);
  EXPECT_EQ(good.hits(), 1);

  // A failure is kept for 30 s, a card for 5 minutes.
  elapsed_s = 29;
  prober.EnrichAgents({&a});
  EXPECT_EQ(missing.hits(), 1);  // failure still cached
  // The failure was stored at 0 s: at 29 s it still holds, at 31 s it is past its 30 s, so
  // "missing" gets a second request.
  elapsed_s = 31;
  auto ok_again = Peer("ok", good.url());
  prober.EnrichAgents({&a, &ok_again});
  EXPECT_EQ(missing.hits(), 2);  // failure expired: probed again
  EXPECT_EQ(good.hits(), 1);     // the card is still fresh
  EXPECT_EQ(ok_again.skills.size(), 2u);
  // The card dates from 0 s, and using it at 31 s didn't renew it. At 301 s it is older than 300 s
  // and is fetched again.
  elapsed_s = 301;
  prober.EnrichAgents({&ok_again});
  EXPECT_EQ(good.hits(), 2);
}

// A discovered peer chose its URL itself: its card is fetched only from a
// public address, never from this machine or the networks behind it.
TEST(CardProber, DiscoveredPeersAreProbedOnlyAtPublicAddresses) {
  CardServer server(testing::kCard);
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  CardProber discovered;  // the default
  // "a" and "b" lead to the live card server, so a probe that slipped through would show up in its
  // hit count. The others cover IPv6 loopback, a private network and a link-local address.
  std::vector<agents::AgentInfo> peers = {Peer("a", server.url()), Peer("b", "http://localhost:" + port),
                                          Peer("c", "http://[::1]:" + port), Peer("d", "http://10.0.0.1:4015"),
                                          Peer("e", "http://169.254.169.254")};
  std::vector<agents::AgentInfo*> refs;
  for (auto& p : peers) refs.push_back(&p);
  discovered.EnrichAgents(refs);
  for (const auto& p : peers) {
    EXPECT_TRUE(p.skills.empty()) << p.url;
    EXPECT_FALSE(p.a2a_capabilities) << p.url;
  }
  EXPECT_EQ(server.hits(), 0);

  // The same peers listed by the owner are probed.
  CardProber configured(PeerSource::kConfigured);
  auto mine = Peer("a", server.url());
  // The counterpart: the same URL does give a card, so the zero hits above come from the choice of
  // source and not from a dead server.
  configured.EnrichAgents({&mine});
  EXPECT_EQ(mine.skills.size(), 2u);
  EXPECT_EQ(server.hits(), 1);
}

TEST(CardProber, SchemeCheck) {
  EXPECT_TRUE(IsHTTPURL("http://127.0.0.1:4015"));
  EXPECT_TRUE(IsHTTPURL("HTTPS://peer.example/base"));
  for (const char* bad : {"", "ftp://x", "file:///etc/passwd", "gopher://x", "http:/x", "http://", "//x", "x"}) {
    EXPECT_FALSE(IsHTTPURL(bad)) << bad;
  }
}

TEST(ManualDiscovery, ListsEnabledPeersAndProbesInTheBackground) {
  CardServer server(testing::kCard);
  agents::AgentsConfig cfg;
  cfg.enabled = true;
  auto on = Peer("on", server.url());
  on.api_key = "their-key";
  auto off = Peer("off", server.url());
  off.enabled = false;
  cfg.available_agents = {on, off};
  ManualDiscovery d(cfg);
  EXPECT_TRUE(d.IsRunning());

  // This call also sets off the background probe, so the skills appear only in a later call.
  auto first = d.GetAgents();  // answers from the cache, never waits on the network
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, "on");
  EXPECT_EQ(first[0].api_key, "their-key");
  // Without this wait the second call could come before the card and find no skills.
  d.WaitProbesForTesting();
  auto second = d.GetAgents();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].skills.size(), 2u);
  EXPECT_EQ(second[0].description, "A helpful peer");
  EXPECT_EQ(server.auth(), "");  // the configured key is for calls, not for probes

  // Start() and Stop() return an error value, so false here means success.
  EXPECT_FALSE(d.Stop());
  EXPECT_FALSE(d.IsRunning());
  EXPECT_EQ(d.GetAgents().size(), 1u);  // answers whether or not it runs
  EXPECT_FALSE(d.Start());
  EXPECT_TRUE(d.IsRunning());
}

}  // namespace
}  // namespace tolvex::discovery
