// The agent client against scripted peers, the real A2A SDK server and our
// own A2A server.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "a2a/a2a_env.h"
#include "agents/peer_env.h"
#include "agents/section/section.h"
#include "events/bus.h"
#include "support/scoped_env.h"

namespace tolvex::agents::testing {
namespace {

using namespace std::chrono_literals;

// Calls peers through the agent client and checks the result, the requests the peer saw, the
// events on the bus and the state of the circuit breaker. Peers are in-process fakes with a
// handler per test, an SDK server under Node, or the A2A server of this program. Two protocols are
// covered, plain /chat and A2A, each as a single reply and as a stream. SetUp resets configuration
// and environment, which are process-wide, and starts the bus before a client is made. Breaker
// state belongs to one client, so the order of calls on it matters within a test.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A false result means the bus started. A fatal failure in SetUp keeps the test body from
    // running, so no test waits for events that cannot come.
    ASSERT_FALSE(bus_.Start());
    // Cleared so that the machine's own environment cannot add a key to the calls or change the
    // callback address.
    env_.Set("AGENT_API_KEY", std::nullopt);
    env_.Set("AGENT_URL", std::nullopt);
    auto cfg = config::DefaultAgentConfig();
    config::GetConfig().Set(cfg);
  }
  void TearDown() override {
    bus_.Stop();
    config::GetConfig().Set(config::DefaultAgentConfig());
  }

  // Makes a client named "me" for the given peers. The edit function runs after the defaults are
  // filled in, so a test can override them, and before the client is built from them.
  std::shared_ptr<AgentClient> Client(std::vector<agents::AgentInfo> peers,
                                      std::function<void(agents::AgentCommSettings&)> edit = nullptr) {
    agents::AgentsConfig a;
    a.enabled = true;
    a.available_agents = std::move(peers);
    // Keeps the pause between tries short; the retry tests would otherwise wait for the configured
    // delay.
    a.settings.retry_delay = "10ms";
    if (edit) edit(a.settings);
    return NewAgentClient(a, &bus_, nullptr, "me", "Me");
  }

  // Collects the data of recent events of one type, oldest first. The bus is shared by the clients
  // of a test, so the result covers all of them and not just the latest call.
  std::vector<Json> Events(const std::string& type) {
    std::vector<Json> out;
    for (const auto& ev : bus_.GetRecentEvents(1000, {})) {
      if (ev->type == type) out.push_back(*ev->data);
    }
    return out;
  }

  test_support::ScopedEnv env_;
  events::EventBus bus_;
};

// A context without request values, as for a call made outside a chat request.
Context Plain() { return Context::Background(); }

TEST_F(ClientTest, ChatCallRetriesThenSucceeds) {
  // n counts the peer's requests from 1: the first two get a 503 and the third succeeds.
  FakePeer peer([](http::ResponseWriter& w, http::Request&, int n) {
    if (n < 3) return http::Error(w, "busy", 503);
    json::SendJSON(w, 200, Json{{"success", true}, {"response", "done"}, {"thread_id", "th1"}});
  });
  auto pi = Peer("p", peer.URL());
  pi.api_key = "peer-key";
  // retry_count counts the tries after the first, so 2 allows three requests.
  auto c = Client({pi}, [](auto& s) { s.retry_count = 2; });
  CallResult r = c->CallAgentWithContext(Plain(), "p", "hi", "full", "");
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.response, "done");
  EXPECT_EQ(r.thread_id, "th1");
  EXPECT_EQ(r.agent_name, "Peer p");
  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.path, "/chat");
    // Compares the whole body: with an empty thread id the key is left out instead of being sent
    // empty.
    EXPECT_EQ(Json::parse(s.body), (Json{{"message", "hi"}, {"stream", false}}));
  }
  EXPECT_EQ(seen[0].headers.Get("X-Agent-Key"), "peer-key");
  EXPECT_EQ(seen[0].headers.Get("X-Agent-Caller-ID"), "me");
  EXPECT_EQ(seen[0].headers.Get("X-Agent-Caller-Name"), "Me");
  EXPECT_FALSE(seen[0].headers.Has("X-Agent-Call-Chain"));  // tracking is off
  EXPECT_FALSE(seen[0].headers.Has("X-API-Key"));
  auto retries = Events("agent_call_retry");
  ASSERT_EQ(retries.size(), 2u);
  // The event is numbered by the try about to start and carries the error of the one that failed,
  // so two failures give attempts 2 and 3.
  EXPECT_EQ(retries[0]["attempt"], 2);
  EXPECT_EQ(retries[1]["attempt"], 3);
  EXPECT_EQ(retries[0]["error"], "HTTP 503: busy");
  EXPECT_EQ(Events("agent_call_completed").size(), 1u);
  // Failed tries inside a call that succeeds in the end leave the breaker closed.
  EXPECT_EQ(c->breaker().GetState("p"), "closed");
}

// Walks through the ways a chat call can fail and shows which of them are retried and which count
// against the breaker.
TEST_F(ClientTest, ChatCallFailures) {
  FakePeer down([](http::ResponseWriter& w, http::Request&, int) { http::Error(w, "no", 500); });
  FakePeer refuses([](http::ResponseWriter& w, http::Request&, int) {
    json::SendJSON(w, 200, Json{{"success", false}});
  });
  FakePeer garbage([](http::ResponseWriter& w, http::Request&, int) { http::WriteText(w, 200, "nope"); });
  auto off = Peer("off", down.URL());
  off.enabled = false;
  auto c = Client({Peer("down", down.URL()), Peer("refuses", refuses.URL()), Peer("garbage", garbage.URL()), off},
                  [](auto& s) { s.retry_count = 2; });

  CallResult r = c->CallAgentWithContext(Plain(), "down", "x", "none", "");
  EXPECT_EQ(r.error, "HTTP 500: no");
  EXPECT_EQ(down.count(), 3u);
  // The breaker counts calls, not tries. Three requests failed here, yet this is one failure; it
  // takes three failed calls to open, as CircuitOpensAndClosesAfterItsTime shows. Until then a
  // peer with failures reads "half-open".
  EXPECT_EQ(c->breaker().GetState("down"), "half-open");
  auto failed = Events("agent_call_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["circuit_state"], "half-open");

  r = c->CallAgentWithContext(Plain(), "refuses", "x", "none", "");
  EXPECT_EQ(r.error, "agent returned success=false");
  EXPECT_EQ(refuses.count(), 1u);  // no retry
  // A clear refusal by the peer is not worth another try, but it does count as a failure.
  EXPECT_EQ(c->breaker().GetState("refuses"), "half-open");

  r = c->CallAgentWithContext(Plain(), "garbage", "x", "none", "");
  EXPECT_EQ(r.error.rfind("failed to parse response: ", 0), 0u) << r.error;
  // A 200 answer that cannot be parsed fails the call without counting against the breaker.
  EXPECT_EQ(c->breaker().GetState("garbage"), "closed");

  EXPECT_EQ(c->CallAgentWithContext(Plain(), "ghost", "x", "none", "").error, "agent not found: ghost");
  r = c->CallAgentWithContext(Plain(), "off", "x", "none", "");
  EXPECT_EQ(r.error, "agent is disabled: Peer off");
  // The disabled peer was found, so the result can still give its display name.
  EXPECT_EQ(r.agent_name, "Peer off");

  // A count of -1 leaves 1 - 1 = 0 tries. No request goes out, and as no try produced an error,
  // the general text is returned.
  auto none = Client({Peer("down", down.URL())}, [](auto& s) { s.retry_count = -1; });
  const size_t before = down.count();
  EXPECT_EQ(none->CallAgentWithContext(Plain(), "down", "x", "none", "").error, "unknown error");
  EXPECT_EQ(down.count(), before);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call starts, so the error speaks of the cancellation and not of the peer,
  // which would have answered 500.
  cancel();
  EXPECT_EQ(c->CallAgentWithContext(ctx, "down", "x", "none", "").error, "request cancelled");
}

TEST_F(ClientTest, CallHeadersFromTheRequestValues) {
  FakePeer peer([](http::ResponseWriter& w, http::Request&, int) {
    json::SendJSON(w, 200, Json{{"success", true}, {"response", "ok"}});
  });
  auto c = Client({Peer("p", peer.URL())}, [](auto& s) { s.track_call_chain = true; });
  RequestValues v;
  // Plays the part of a chat request that arrived from "root". The outgoing call has to add "me"
  // to the chain and raise the depth from 1 to 2, while origin, call id and request id pass
  // through unchanged.
  v.call_context = FreshCallContext();
  v.call_context.call_chain = {"root"};
  v.call_context.call_depth = 1;
  v.call_context.origin_agent = "root";
  v.call_context.call_id = "root-1";
  v.request_id = "req_ABC";
  v.base_url = "http://caller-host:9";
  // Test mode is carried by the context, next to the request values, and leaves as X-Test-Mode.
  Context ctx = tools::WithTestMode(SetRequestContext(Context::Background(), v));
  ASSERT_TRUE(c->CallAgentWithContext(ctx, "p", "x", "none", "t9").success);
  auto h = peer.seen()[0].headers;
  EXPECT_EQ(h.Get("X-Agent-Call-Chain"), R"(["root","me"])");
  EXPECT_EQ(h.Get("X-Agent-Call-Depth"), "2");
  EXPECT_EQ(h.Get("X-Agent-Origin"), "root");
  EXPECT_EQ(h.Get("X-Agent-Call-ID"), "root-1");
  EXPECT_EQ(h.Get("X-Agent-Request-ID"), "req_ABC");
  EXPECT_EQ(h.Get("X-Test-Mode"), "true");
  EXPECT_EQ(Json::parse(peer.seen()[0].body)["thread_id"], "t9");
  // Without a configured address the caller's Host is the last resort.
  EXPECT_EQ(h.Get("X-Agent-Cancel-Callback"), "http://caller-host:9/requests/req_ABC/cancel");

  // A configured public URL wins over the request's Host.
  auto cfg = config::DefaultAgentConfig();
  cfg.public_url = "https://agent.example/";
  config::GetConfig().Set(cfg);
  ASSERT_TRUE(c->CallAgentWithContext(ctx, "p", "x", "none", "").success);
  // The trailing slash of the public URL is dropped, so the path does not start with two.
  EXPECT_EQ(peer.seen()[1].headers.Get("X-Agent-Cancel-Callback"), "https://agent.example/requests/req_ABC/cancel");
  // Has to be emptied first: a public URL would win over the AGENT_URL set below.
  cfg.public_url.clear();
  config::GetConfig().Set(cfg);
  {
    test_support::ScopedEnv agent_url("AGENT_URL", "http://10.0.0.5:4015");
    ASSERT_TRUE(c->CallAgentWithContext(ctx, "p", "x", "none", "").success);
  }
  // Both AGENT_URL and the request's Host are known here, and AGENT_URL wins. The order is public
  // URL, AGENT_URL, Host.
  EXPECT_EQ(peer.seen()[2].headers.Get("X-Agent-Cancel-Callback"), "http://10.0.0.5:4015/requests/req_ABC/cancel");

  // A call outside any chat request: a fresh chain, no request id.
  ASSERT_TRUE(c->CallAgentWithContext(Plain(), "p", "x", "none", "").success);
  auto h4 = peer.seen()[3].headers;
  EXPECT_EQ(h4.Get("X-Agent-Call-Chain"), R"(["me"])");
  EXPECT_EQ(h4.Get("X-Agent-Call-Depth"), "1");
  EXPECT_FALSE(h4.Has("X-Agent-Request-ID"));
  // The callback address contains the request id, so without one there is nothing to call back and
  // the header is left out.
  EXPECT_FALSE(h4.Has("X-Agent-Cancel-Callback"));
  EXPECT_FALSE(h4.Has("X-Test-Mode"));
}

// One peer plays several streams, chosen by the message: a good one, a line that is too long, a
// reply that is too large and a reported error. They share the opening events, so the text "Hello"
// has arrived before a line or an error breaks the stream.
TEST_F(ClientTest, StreamingChatCall) {
  FakePeer peer([](http::ResponseWriter& w, http::Request& r, int) {
    Json body = Json::parse(r.body);
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    SSE(w, Json{{"type", "thread_id"}, {"thread_id", "th7"}});
    SSE(w, Json{{"type", "content"}, {"content", "Hel"}});
    SSE(w, Json{{"type", "tool_use"}, {"tool_name", "search"}});
    SSE(w, Json{{"type", "tool_result"}, {"content", "r"}});
    SSE(w, Json{{"type", "content"}, {"content", "lo"}});
    // 1100 KiB on a single line, just above the 1 MiB (1024 KiB) a line may have.
    if (body["message"] == "long") w.Write("data: " + std::string(1100 * 1024, 'x') + "\n\n");
    if (body["message"] == "endless") {
      // 64 MiB in pieces of half a MiB, each line within bounds.
      const std::string piece(512 * 1024, 'y');
      for (int i = 0; i < 128; ++i) SSE(w, Json{{"type", "content"}, {"content", piece}});
    }
    if (body["message"] == "error") {
      SSE(w, Json{{"type", "error"}, {"content", "model down"}});
      // Leaves without the "done" event, so the client has to take the error itself as the end.
      return;
    }
    SSE(w, Json{{"type", "done"}});
  });
  auto c = Client({Peer("p", peer.URL())});
  std::vector<tools::ToolStreamEvent> evs;
  auto cb = [&](const tools::ToolStreamEvent& e) { evs.push_back(e); };
  CallResult r = c->CallAgentStreamingWithContext(Plain(), "p", "hi", "none", "", cb);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.response, "Hello");
  EXPECT_EQ(r.thread_id, "th7");
  std::vector<std::string> seq;
  for (const auto& e : evs) seq.push_back(e.type + ":" + e.content);
  // Content becomes "chunk" and tool activity becomes "log" lines. The thread id goes to the
  // result and gets no event of its own, and the tool's output "r" is not shown.
  EXPECT_EQ(seq, (std::vector<std::string>{"progress:Connecting to agent...", "progress:Agent responding...",
                                           "chunk:Hel", "log:Agent using tool: search", "log:Tool completed",
                                           "chunk:lo", "progress:Complete"}));
  EXPECT_EQ(peer.seen()[0].headers.Get("Accept"), "text/event-stream");
  EXPECT_EQ(Json::parse(peer.seen()[0].body)["stream"], true);

  // An over-long line breaks the stream: a failed call, not a success.
  r = c->CallAgentStreamingWithContext(Plain(), "p", "long", "none", "", cb);
  EXPECT_FALSE(r.success);
  // The text that came before the broken line is kept in the failed result.
  EXPECT_EQ(r.response, "Hello");
  EXPECT_NE(r.error.find("stream read failed"), std::string::npos) << r.error;
  // So does a reply that grows past what a whole reply may be, and what is
  // kept of it stays within that (another client: its own breaker).
  r = Client({Peer("p", peer.URL())})->CallAgentStreamingWithContext(Plain(), "p", "endless", "none", "", nullptr);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "stream read failed: reply larger than 33554432 bytes");
  // 32u << 20 is 33554432, the limit named in the error. The peer offers 64 MiB, so reading stops
  // about halfway.
  EXPECT_LE(r.response.size(), 32u << 20);
  // A peer that reports an error and never finishes failed too.
  r = c->CallAgentStreamingWithContext(Plain(), "p", "error", "none", "", cb);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "agent reported an error: model down");
  // After the good call this client saw two failures, "long" and "error", one short of opening.
  // The oversized reply went to another client because it would have been the third.
  EXPECT_EQ(c->breaker().GetState("p"), "half-open");
}

TEST_F(ClientTest, CircuitOpensAndClosesAfterItsTime) {
  // Read by the peer's handler on a server thread while the test changes it, hence atomic.
  std::atomic<bool> healthy{false};
  FakePeer peer([&](http::ResponseWriter& w, http::Request&, int) {
    if (!healthy) return http::Error(w, "no", 500);
    json::SendJSON(w, 200, Json{{"success", true}, {"response", "back"}});
  });
  auto c = Client({Peer("a1", peer.URL())});
  Clock::time_point now = Clock::now();
  std::mutex mu;
  // The breaker takes the time from here, so the test can pass the waiting period without
  // sleeping. The mutex covers reads of the clock from another thread.
  c->breaker().SetClockForTesting([&] {
    std::lock_guard<std::mutex> lk(mu);
    return now;
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c->CallAgentWithContext(Plain(), "a1", "x", "none", "").error, "HTTP 500: no");
  CallResult blocked = c->CallAgentWithContext(Plain(), "a1", "x", "none", "");
  // The clock has not moved since the third failure, so the full 30 seconds are left.
  EXPECT_EQ(blocked.error, "GUARD_RAIL_BLOCKED: circuit breaker open for agent a1, retry in 30s");
  // Still 3: the blocked call was refused before a request was sent.
  EXPECT_EQ(peer.count(), 3u);
  auto ev = Events("agent_call_blocked");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["block_type"], "circuit_open");

  healthy = true;
  {
    std::lock_guard<std::mutex> lk(mu);
    // One second past the waiting period, so the next call is let through; its success closes the
    // breaker.
    now += 31s;
  }
  CallResult again = c->CallAgentWithContext(Plain(), "a1", "x", "none", "");
  EXPECT_TRUE(again.success) << again.error;
  EXPECT_EQ(c->breaker().GetState("a1"), "closed");
}

// A calls B, B calls A back: the chain that B receives names A, so B's guard
// rails refuse the call.
TEST_F(ClientTest, LoopIsRefused) {
  // Declared ahead of the peer whose handler captures it by reference, and filled in once A's
  // address is known. It must be set before A makes its call.
  std::shared_ptr<AgentClient> b_client;
  std::string a_url;
  std::atomic<int> a_hits{0};
  FakePeer a_chat([&](http::ResponseWriter& w, http::Request&, int) {
    ++a_hits;
    json::SendJSON(w, 200, Json{{"success", true}, {"response", "A answered"}});
  });
  FakePeer b_chat([&](http::ResponseWriter& w, http::Request& r, int) {
    RequestValues v;
    // Does what a real agent does with an incoming request: the chain is read from the headers and
    // put into the context, where the outgoing call finds it.
    v.call_context = ExtractCallContext(r);
    Context ctx = SetRequestContext(Context::Background(), v);
    CallResult back = b_client->CallAgentWithContext(ctx, "A", "loop", "none", "");
    // Reports success whatever became of the call back to A, so the refusal travels to A as
    // ordinary response text and can be checked there.
    json::SendJSON(w, 200, Json{{"success", true}, {"response", back.success ? back.response : back.error}});
  });
  agents::AgentsConfig bcfg;
  bcfg.available_agents = {Peer("A", a_chat.URL())};
  // Needed on both sides. Without tracking the client sends no chain, as the first test checks,
  // and B could not see that A is already in it.
  bcfg.settings.track_call_chain = true;
  b_client = NewAgentClient(bcfg, &bus_, nullptr, "B", "Agent B");

  agents::AgentsConfig acfg;
  acfg.available_agents = {Peer("B", b_chat.URL())};
  acfg.settings.track_call_chain = true;
  auto a_client = NewAgentClient(acfg, &bus_, nullptr, "A", "Agent A");
  CallResult r = a_client->CallAgentWithContext(Plain(), "B", "start", "none", "");
  ASSERT_TRUE(r.success) << r.error;
  // A sends the chain ["A"] to B. B then wants to call "A", finds that id in the chain and
  // refuses.
  EXPECT_EQ(r.response, "GUARD_RAIL_BLOCKED: circular call detected: A already in call chain");
  // The refusal comes before the request, so A's own chat is not reached.
  EXPECT_EQ(a_hits.load(), 0);
}

TEST_F(ClientTest, LookupWaitsForDiscovery) {
  auto c = Client({});
  // Shortens the pause between lookups, since the peer asked for will not turn up.
  c->SetLookupWaitForTesting(1ms);
  auto d = std::make_shared<StaticPeers>(std::vector<agents::AgentInfo>{});
  c->SetDiscoveryService(d);
  EXPECT_EQ(c->CallAgentWithContext(Plain(), "x", "m", "none", "").error, "agent not found: x");
  // An unknown peer is looked up three times before the client gives up, which gives a running
  // discovery time to find it.
  EXPECT_EQ(d->lookups.load(), 3);
  // The second argument marks the service as not running.
  auto stopped = std::make_shared<StaticPeers>(std::vector<agents::AgentInfo>{}, false);
  c->SetDiscoveryService(stopped);
  EXPECT_EQ(c->CallAgentWithContext(Plain(), "x", "m", "none", "").error, "agent not found: x");
  EXPECT_EQ(stopped->lookups.load(), 0);  // configured list only
}

TEST_F(ClientTest, AvailableAgentsDelegationAndActivity) {
  // The exact path /tasks makes a task and anything below /tasks/ is a status query, so an escaped
  // task id still gets its answer.
  FakePeer peer([](http::ResponseWriter& w, http::Request& r, int) {
    if (r.path == "/tasks" && r.method == "POST")
      return json::SendJSON(w, 201, Json{{"id", "t-1"}, {"status", "pending"}});
    if (r.path.rfind("/tasks/", 0) == 0) return json::SendJSON(w, 200, Json{{"id", "x"}, {"status", "completed"}});
    if (r.path == "/activity") return json::SendJSON(w, 200, Json{{"threads", Json::array()}});
    http::Error(w, "missing", 404);
  });
  auto with_tasks = Peer("t", peer.URL(), {{"tasks", true}});
  with_tasks.tags = {"ops"};
  with_tasks.api_key = "k";
  auto plain = Peer("n", peer.URL());
  auto off = Peer("off", peer.URL());
  off.enabled = false;
  auto c = Client({with_tasks, plain, off});

  Json all = c->GetAvailableAgents();
  // The disabled peer is left out, so two of the three remain.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["status"], "available");
  EXPECT_EQ(all[0]["features"]["tasks"], true);
  EXPECT_EQ(c->GetAvailableAgents({"ops"}).size(), 1u);
  // The second filter names something neither peer has, which leaves an empty list rather than an
  // error.
  EXPECT_EQ(c->GetAvailableAgents({}, {"none"}).size(), 0u);

  Json refused = c->DelegateTask("n", "T", "D", 5, false, "");
  EXPECT_EQ(refused, (Json{{"success", false}, {"error", "agent Peer n does not have tasks feature enabled"}}));
  // The missing feature is noticed in the peer's entry, before a request is sent. The count of 0
  // also makes seen()[0] below the delegation itself.
  EXPECT_EQ(peer.count(), 0u);

  Json d = c->DelegateTask("t", "T", "D", 3, true, "2030-01-01T00:00:00Z");
  EXPECT_EQ(d["id"], "t-1");
  // The id and name of the agent are added to the peer's own answer, so the caller can tell which
  // agent holds the task.
  EXPECT_EQ(d["agent_id"], "t");
  EXPECT_EQ(d["agent_name"], "Peer t");
  auto s0 = peer.seen()[0];
  // Compares the whole body: "source" and "delegator_id" are filled in by the client, the rest
  // comes from the arguments.
  EXPECT_EQ(Json::parse(s0.body), (Json{{"title", "T"},
                                        {"description", "D"},
                                        {"priority", 3},
                                        {"source", "delegated"},
                                        {"delegator_id", "me"},
                                        {"execute_at", "2030-01-01T00:00:00Z"}}));
  EXPECT_EQ(s0.headers.Get("X-Agent-Key"), "k");
  EXPECT_EQ(s0.headers.Get("X-Delegator-ID"), "me");
  // Comes from the fifth argument, true; the context plays no part in this call.
  EXPECT_EQ(s0.headers.Get("X-Test-Mode"), "true");

  Json st = c->CheckDelegatedTask("t", "a/b");
  EXPECT_EQ(st["status"], "completed");
  EXPECT_EQ(st["agent_id"], "t");
  EXPECT_EQ(peer.seen()[1].raw_path, "/tasks/a%2Fb");  // one escaped segment
  EXPECT_EQ(peer.seen()[1].headers.Get("X-Agent-Key"), "k");

  Json act = c->GetAgentActivity("t", "6h", 250);
  EXPECT_EQ(act["success"], true);
  EXPECT_EQ(act["agent_name"], "Peer t");
  // Unlike the task calls, an activity reply gets just the agent's name added.
  EXPECT_FALSE(act.contains("agent_id"));
  EXPECT_EQ(peer.seen()[2].query, "since=6h&limit=250");

  Json missing = c->CheckDelegatedTask("ghost", "1");
  EXPECT_EQ(missing["error"], "agent not found: ghost");
  FakePeer broken([](http::ResponseWriter& w, http::Request&, int) { http::Error(w, "boom", 500); });
  auto c2 = Client({Peer("b", broken.URL())});
  // The body is passed on with its line break here, while the chat calls trim it: there the same
  // kind of answer reads "HTTP 500: no".
  EXPECT_EQ(c2->GetAgentActivity("b", "1h", 20)["error"], "HTTP 500: boom\n");
}

// ---- A2A peers -------------------------------------------------------------------

TEST_F(ClientTest, A2APeerIsTheSdkServer) {
  // These checks need Node and the installed packages; without them the test is skipped rather
  // than failed.
  if (!testenv::NodeAvailable()) GTEST_SKIP() << "node_modules missing (run npm ci)";
  testenv::NodeServer sdk("tests/agents/sdk_server.mjs");
  ASSERT_GT(sdk.port(), 0);
  // SetUp cleared the key; it is set again here to see which peers receive it.
  env_.Set("AGENT_API_KEY", "own-key");
  auto peer = Peer("sdk", sdk.Base(), {{"a2a", true}});
  auto c = Client({peer});
  // Asks the server again at each use, so a check speaks of the call made just before it.
  auto seen = [&] {
    auto r = http::Fetch(Context::Background(), http::ClientRequest{"GET", sdk.Base() + "/seen", {}, "", 5s});
    return r.ok() ? Json::parse(r->body) : Json();
  };

  CallResult r = c->CallAgentWithContext(Plain(), "sdk", "hi", "none", "");
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.response, "Hel\nlo");           // one artifact with two text parts
  EXPECT_EQ(seen()["x-api-key"], "own-key");  // a configured peer gets our key
  EXPECT_EQ(seen()["a2a-version"], "0.3");
  auto done = Events("agent_call_completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["protocol"], "a2a");

  std::vector<std::string> seq;
  auto cb = [&](const tools::ToolStreamEvent& e) { seq.push_back(e.type + ":" + e.content); };
  r = c->CallAgentStreamingWithContext(Plain(), "sdk", "stream me", "none", "", cb);
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.response, "Hello");
  // The progress texts name the protocol used, here "via A2A"; the chunks look the same as on a
  // chat stream.
  EXPECT_EQ(seq, (std::vector<std::string>{"progress:Connecting via A2A...", "progress:Agent responding...",
                                           "chunk:Hel", "chunk:lo", "progress:Complete"}));

  // A stream that ends in a "failed" task is a failed call.
  seq.clear();
  r = c->CallAgentStreamingWithContext(Plain(), "sdk", "fail", "none", "", cb);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "agent task failed: it broke");
  // The peer's failure message arrives as an "error" event, and the closing "Complete" is missing.
  EXPECT_EQ(seq, (std::vector<std::string>{"progress:Connecting via A2A...", "progress:Agent responding...",
                                           "log:Using tool: search", "error:it broke"}));
  EXPECT_EQ(c->breaker().GetState("sdk"), "half-open");

  // The same peer found by discovery only never receives our key.
  auto found = Peer("sdk2", sdk.Base(), {{"a2a", true}});
  c->SetDiscoveryService(std::make_shared<StaticPeers>(std::vector<agents::AgentInfo>{found}));
  r = c->CallAgentWithContext(Plain(), "sdk2", "hi", "none", "");
  ASSERT_TRUE(r.success) << r.error;
  // Discovery entries come from elsewhere, so our own key must not go to a peer that the
  // configuration does not name.
  EXPECT_FALSE(seen().contains("x-api-key"));
  // Its own key from the entry is sent.
  found.api_key = "their-key";
  c->SetDiscoveryService(std::make_shared<StaticPeers>(std::vector<agents::AgentInfo>{found}));
  ASSERT_TRUE(c->CallAgentWithContext(Plain(), "sdk2", "hi", "none", "").success);
  // AGENT_API_KEY is still set, so this also shows that the entry's key is the one used.
  EXPECT_EQ(seen()["x-api-key"], "their-key");
}

// Runs client and server against each other, so a change to the wire format on one side fails here
// even if the tests of that side still pass.
TEST_F(ClientTest, A2APeerIsOurOwnServer) {
  testenv::A2AServer ours;
  auto c = Client({Peer("ours", ours.Base(), {{"a2a", true}})});
  CallResult r = c->CallAgentWithContext(Plain(), "ours", "hello peer", "none", "ctx_keep");
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.response, "echo: hello peer");
  // The caller's thread id becomes the A2A context id, and the server hands that to its chat as
  // the thread id.
  EXPECT_EQ(ours.chat.seen().back().body["thread_id"], "ctx_keep");

  std::string chunks;
  r = c->CallAgentStreamingWithContext(Plain(), "ours", "pieces:a|b|c", "none", "",
                                       [&](const tools::ToolStreamEvent& e) {
                                         if (e.type == "chunk") chunks += e.content;
                                       });
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.response, "abc");
  EXPECT_EQ(chunks, "abc");
  // No thread id was given for this call, so a new context id was made up.
  EXPECT_EQ(ours.chat.seen().back().body["thread_id"].get<std::string>().rfind("ctx_", 0), 0u);

  // Our server ends a failed chat "failed": the call fails, keeping the text.
  r = c->CallAgentStreamingWithContext(Plain(), "ours", "error-after:part", "none", "", nullptr);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.response, "part");
  EXPECT_EQ(r.error, "agent task failed: boom");

  r = c->CallAgentWithContext(Plain(), "ours", "fail-msg:nope", "none", "");
  EXPECT_FALSE(r.success);
  // A JSON-RPC error is reported by its message alone, without the code.
  EXPECT_EQ(r.error, "nope");
  EXPECT_EQ(c->breaker().GetState("ours"), "half-open");
}

TEST_F(ClientTest, A2ASendRetries) {
  FakePeer peer([](http::ResponseWriter& w, http::Request& r, int n) {
    if (n < 3) return http::Error(w, "busy", 503);
    Json req = Json::parse(r.body);
    Json reply = Json::parse(R"({"jsonrpc":"2.0","result":{"kind":"task","id":"t","status":{"state":"completed",
        "message":{"role":"agent","parts":[{"kind":"text","text":"from status"}]}}}})");
    // A JSON-RPC reply has to carry the id of its request, which the client makes up, so it is
    // copied in.
    reply["id"] = req["id"];
    json::SendJSON(w, 200, reply);
  });
  auto c = Client({Peer("p", peer.URL(), {{"a2a", true}})}, [](auto& s) { s.retry_count = 2; });
  CallResult r = c->CallAgentWithContext(Plain(), "p", "x", "none", "");
  ASSERT_TRUE(r.success) << r.error;
  // This task has no artifacts, so the text is taken from the status message instead.
  EXPECT_EQ(r.response, "from status");
  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/a2a");
  // The ids are made once per call and not per try, so a repeated request can be recognised as the
  // same one.
  EXPECT_EQ(seen[0].body, seen[2].body);  // the same request each time
  Json body = Json::parse(seen[0].body);
  EXPECT_EQ(body["method"], "message/send");
  // 36 is the length of a UUID as text: 32 hex digits and 4 hyphens.
  EXPECT_EQ(body["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(body["params"]["contextId"].get<std::string>().rfind("ctx_", 0), 0u);
  EXPECT_EQ(body["params"]["message"]["messageId"].get<std::string>().rfind("msg_", 0), 0u);
  EXPECT_FALSE(body["params"].contains("taskId"));

  FakePeer always([](http::ResponseWriter& w, http::Request&, int) { http::Error(w, "busy", 503); });
  auto c1 = Client({Peer("q", always.URL(), {{"a2a", true}})}, [](auto& s) { s.retry_count = 2; });
  r = c1->CallAgentWithContext(Plain(), "q", "x", "none", "");
  EXPECT_EQ(r.error, "HTTP 503: busy");
  // One try and two retries. Together they count as one failure, so the breaker is not open yet.
  EXPECT_EQ(always.count(), 3u);
  EXPECT_EQ(c1->breaker().GetState("q"), "half-open");
}

// A peer that answers other than 200 is named by its status and its own
// reason, on each of the four ways of calling it: "HTTP <status>", then what
// its body says (a JSON-RPC error's message, a JSON error's text, else the
// text), bounded, with the key we sent it blotted out.
TEST_F(ClientTest, StatusAnswerCarriesThePeersReason) {
  // The two bytes of the é are numbers 500 and 501. A cut at 500 bytes would split it, so the
  // expected text ends after the 499 letters before it, followed by an ellipsis.
  const std::string long_text = std::string(499, 'a') + "\xC3\xA9" + std::string(600, 'b');
  const std::map<std::string, std::pair<std::string, std::string>> bodies = {
      // case: the body, its content type
      {"text", {"restart the server\n", "text/plain"}},
      {"json", {R"({"error":"restart the server","success":false})", "application/json"}},
      {"json-rpc",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"restart the server"}})", "application/json"}},
      {"empty", {"", "text/plain"}},
      {"long", {long_text, "text/plain"}},
      {"echo", {"no entry for key s3cret-key, sorry", "text/plain"}},
  };
  FakePeer peer([&](http::ResponseWriter& w, http::Request& r, int) {
    Json req = Json::parse(r.body);
    // The case name is sent as the message, which sits in a different place for each protocol; the
    // path tells which one is in use.
    const Json& said = r.path == "/a2a" ? req["params"]["message"]["parts"][0]["text"] : req["message"];
    const std::string which = said.get<std::string>();
    const auto& [body, type] = bodies.at(which);
    w.Header().Set("Content-Type", type);
    w.WriteHeader(503);
    w.Write(body);
  });
  auto chat = Peer("chat", peer.URL());
  auto a2a = Peer("a2a", peer.URL(), {{"a2a", true}});
  // Both peers get the same key, because the "echo" case repeats it in its body and must be
  // blotted out on either protocol.
  chat.api_key = a2a.api_key = "s3cret-key";
  // A breaker that stays closed through the many failures.
  CircuitBreakerConfig patient;
  patient.enabled = true;
  // Each peer fails 12 times, 6 cases in 2 ways. With the usual limit of three, the fourth call
  // would be refused without reaching the peer.
  patient.failure_threshold = 1000;
  auto c = Client({chat, a2a}, [&](auto& s) { s.circuit_breaker = patient; });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text", "HTTP 503: restart the server"},
      {"json", "HTTP 503: restart the server"},
      {"json-rpc", "HTTP 503: restart the server"},
      {"empty", "HTTP 503"},
      {"long", "HTTP 503: " + std::string(499, 'a') + "\xE2\x80\xA6"},
      {"echo", "HTTP 503: no entry for key [redacted], sorry"},
  };
  for (const auto& [which, want] : cases) {
    for (const char* id : {"chat", "a2a"}) {
      SCOPED_TRACE(which + " to " + id);
      CallResult r = c->CallAgentWithContext(Plain(), id, which, "none", "");
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error, want);
      r = c->CallAgentStreamingWithContext(Plain(), id, which, "none", "", nullptr);
      EXPECT_FALSE(r.success);
      // The streamed call has to give the very same text as the plain one, since the status is
      // known before any event is read.
      EXPECT_EQ(r.error, want);
    }
  }
  auto failed = Events("agent_call_failed");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["error"], "HTTP 503: restart the server");
}

// A peer stream that breaks (here: a line over 1 MiB, or a reply past 32 MiB)
// is a failed call that keeps what arrived; so is a task the peer reports
// cancelled.
TEST_F(ClientTest, A2AStreamThatBreaksOrIsCanceledFails) {
  FakePeer peer([](http::ResponseWriter& w, http::Request& r, int) {
    Json req = Json::parse(r.body);
    const std::string text = req["params"]["message"]["parts"][0]["text"];
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    // Wraps a result as a JSON-RPC reply in an SSE event, with the id of the request that opened
    // the stream.
    auto frame = [&](const Json& result) { SSE(w, Json{{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", result}}); };
    frame(Json::parse(
        R"({"kind":"artifact-update","taskId":"t","artifact":{"parts":[{"kind":"text","text":"so far"}]}})"));
    if (text == "long" || text == "endless") {
      if (text == "long") w.Write("data: " + std::string(1100 * 1024, 'x') + "\n\n");
      // 64 MiB in pieces of half a MiB, each line within bounds.
      const Json piece = Json{{"kind", "text"}, {"text", std::string(512 * 1024, 'y')}};
      for (int i = 0; text == "endless" && i < 128; ++i) {
        frame(Json{{"kind", "artifact-update"}, {"taskId", "t"}, {"artifact", Json{{"parts", Json::array({piece})}}}});
      }
      // Sent after the break on purpose: a "completed" behind an unreadable line or an oversized
      // reply must not turn the call into a success.
      frame(Json::parse(R"({"kind":"status-update","taskId":"t","status":{"state":"completed"},"final":true})"));
    } else {
      frame(Json::parse(R"({"kind":"status-update","taskId":"t","status":{"state":"canceled"},"final":true})"));
    }
  });
  auto c = Client({Peer("p", peer.URL(), {{"a2a", true}})});
  CallResult r = c->CallAgentStreamingWithContext(Plain(), "p", "long", "none", "", nullptr);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.response, "so far");
  EXPECT_EQ(r.error.rfind("A2A stream failed: ", 0), 0u) << r.error;
  // The first failure on this client, so the breaker is not yet open and the "cancel" call below
  // still gets through.
  EXPECT_EQ(c->breaker().GetState("p"), "half-open");
  // A reply that grows past what a whole reply may be breaks it too.
  r = Client({Peer("p", peer.URL(), {{"a2a", true}})})
          ->CallAgentStreamingWithContext(Plain(), "p", "endless", "none", "", nullptr);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "A2A stream failed: reply larger than 33554432 bytes");
  // The kept text stays within the limit although the peer offers 64 MiB.
  EXPECT_LE(r.response.size(), 32u << 20);
  r = c->CallAgentStreamingWithContext(Plain(), "p", "cancel", "none", "", nullptr);
  EXPECT_FALSE(r.success);
  // The final status carries no message, so the error names the state without a reason.
  EXPECT_EQ(r.error, "agent task canceled");
  EXPECT_EQ(r.response, "so far");
}

}  // namespace
}  // namespace tolvex::agents::testing
