/*
 * Checks the limits that one agent puts on calling another: the call context carried in request
 * headers, the guard checks made before a call, the circuit breaker behind them, and the request
 * values stored in a Context. A context is read from incoming headers, tested against settings and
 * breaker state, then written out again one hop deeper. The guard tests pass the breaker in by
 * pointer, so failures recorded on it decide what a guard answers. Breaker timing is tested with a
 * replaced clock, while the guard tests run on real time and leave slack for it.
 */
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agents/guardrails.h"
#include "agents/section/section.h"
#include "platform/json.h"
#include "services/agents.h"

namespace tolvex::agents {
namespace {

using json::Json;
using namespace std::chrono_literals;

// The first header set is well formed and the second is malformed. Reading does not report an
// error: each bad field falls back by itself to an empty chain, depth 0 or the current time.
TEST(CallContext, ExtractReadsHeadersLeniently) {
  http::Headers h;
  h.Set("X-Agent-Call-Chain", R"(["a","b"])");
  h.Set("X-Agent-Call-Depth", "2");
  h.Set("X-Agent-Origin", "a");
  h.Set("X-Agent-Call-ID", "a-1");
  h.Set("X-Agent-Start-Time", "1700000000000000000");
  CallContext cc = ExtractCallContext(h);
  EXPECT_EQ(cc.call_chain, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cc.call_depth, 2);
  EXPECT_EQ(cc.origin_agent, "a");
  EXPECT_EQ(cc.call_id, "a-1");
  EXPECT_EQ(cc.start_time.UnixNanos(), 1700000000000000000);

  http::Headers bad;
  // One element that is not a string empties the whole chain; the valid "a" before it is not kept.
  bad.Set("X-Agent-Call-Chain", R"(["a",1])");
  bad.Set("X-Agent-Call-Depth", "two");
  bad.Set("X-Agent-Start-Time", "soon");
  // Taken before the headers are read, to show that an unreadable start time becomes the present
  // moment. A start at the epoch would instead look decades old to the TTL check.
  const auto before = Time::Now();
  CallContext b = ExtractCallContext(bad);
  EXPECT_TRUE(b.call_chain.empty());
  EXPECT_EQ(b.call_depth, 0);
  EXPECT_FALSE(b.start_time.Before(before));
}

// Covers the first hop, where origin and call ID are created, and a later hop, where both are
// passed on unchanged. On either hop the agent appends itself to the chain and raises the depth by
// one.
TEST(CallContext, NextHopHeaders) {
  http::Headers h;
  const auto before = Time::Now().UnixNanos();
  CallContext fresh = FreshCallContext();
  AddCallContextHeaders(h, fresh, "me");
  EXPECT_EQ(h.Get("X-Agent-Call-Chain"), R"(["me"])");
  EXPECT_EQ(h.Get("X-Agent-Call-Depth"), "1");
  EXPECT_EQ(h.Get("X-Agent-Origin"), "me");
  const std::string id = h.Get("X-Agent-Call-ID");
  // rfind with start position 0 can match at the beginning alone, so this is a prefix test.
  ASSERT_EQ(id.rfind("me-", 0), 0u);
  // The text after the three characters "me-" is a nanosecond time, so it cannot be smaller than
  // the one taken before the call.
  EXPECT_GE(std::stoll(id.substr(3)), before);
  EXPECT_EQ(std::stoll(h.Get("X-Agent-Start-Time")), fresh.start_time.UnixNanos());

  CallContext deep;
  deep.call_chain = {"x", "y"};
  deep.call_depth = 2;
  deep.origin_agent = "x";
  deep.call_id = "x-9";
  deep.start_time = Time::FromUnixNanos(5);
  // Leaves an old value in place, so that the single "3" read back below shows the header is
  // replaced, not added to.
  h.Set("X-Agent-Call-Depth", "old");
  AddCallContextHeaders(h, deep, "me");
  EXPECT_EQ(h.Get("X-Agent-Call-Chain"), R"(["x","y","me"])");
  EXPECT_EQ(h.Values("X-Agent-Call-Depth"), std::vector<std::string>{"3"});
  EXPECT_EQ(h.Get("X-Agent-Origin"), "x");
  EXPECT_EQ(h.Get("X-Agent-Call-ID"), "x-9");
  EXPECT_EQ(h.Get("X-Agent-Start-Time"), "5");
  EXPECT_EQ(deep.call_chain.size(), 2u);  // unchanged

  // Round trip through the reader.
  CallContext back = ExtractCallContext(h);
  EXPECT_EQ(back.call_chain, (std::vector<std::string>{"x", "y", "me"}));
  EXPECT_EQ(back.call_depth, 3);
}

// Gives default settings, changed by f when one is passed. The null default makes an empty
// std::function, which has to be tested before it is called.
agents::AgentCommSettings Settings(std::function<void(agents::AgentCommSettings&)> f = nullptr) {
  agents::AgentCommSettings s;
  if (f) f(s);
  return s;
}

// Each row builds its own guard for agent "me" and validates one call. The shared breaker has no
// recorded failure, so it lets every row through to the later checks.
TEST(GuardRails, ChecksInOrder) {
  CircuitBreaker breaker;
  struct Case {
    std::string name;
    agents::AgentCommSettings settings;
    CallContext cc;
    std::string target;
    std::string type;  // "" = allowed
    std::string message;
  };
  CallContext top = FreshCallContext();
  CallContext d4 = FreshCallContext();
  // Depths 4 and 5 lie on either side of the default limit of 5. A call is blocked once the depth
  // equals the limit, not just when it passes it.
  d4.call_depth = 4;
  CallContext d5 = d4;
  d5.call_depth = 5;
  CallContext chain = FreshCallContext();
  // Holds both "me" and "b", so one context serves the self-call row and the cycle row. Depth 2
  // keeps the depth check out of the way.
  chain.call_chain = {"me", "b"};
  chain.call_depth = 2;
  CallContext old = FreshCallContext();
  // One second past the default limit of 120 s. The message gives whole seconds, so the short
  // delay before the check still reads as 2m1s.
  old.start_time = Time::Now().Add(-std::chrono::seconds(121));
  auto tracking = Settings([](auto& s) { s.track_call_chain = true; });
  // Allowing recursive calls lifts the self-call check but not the chain check: "me" is still
  // refused when it already stands in the tracked chain.
  auto recursive = Settings([](auto& s) {
    s.track_call_chain = true;
    s.allow_recursive_calls = true;
  });
  std::vector<Case> cases = {
      {"plain call", Settings(), top, "b", "", ""},
      {"depth 4 of 5", Settings(), d4, "b", "", ""},
      {"depth 5 of 5", Settings(), d5, "b", "max_depth_exceeded", "max call depth (5) exceeded at depth 5"},
      {"custom depth", Settings([](auto& s) { s.max_call_depth = 3; }), d4, "b", "max_depth_exceeded",
       "max call depth (3) exceeded at depth 4"},
      {"self", Settings(), top, "me", "self_call_blocked",
       "self-call to me not allowed (enable allow_recursive_calls to permit)"},
      {"self allowed", Settings([](auto& s) { s.allow_recursive_calls = true; }), top, "me", "", ""},
      {"self allowed but in chain", recursive, chain, "me", "circular_call_detected",
       "circular call detected: me already in call chain"},
      {"cycle", tracking, chain, "b", "circular_call_detected", "circular call detected: b already in call chain"},
      {"cycle unchecked without tracking", Settings(), chain, "b", "", ""},
      {"ttl", Settings(), old, "b", "ttl_expired", "call chain TTL expired after 2m1s (limit: 2m0s)"},
      {"custom ttl", Settings([](auto& s) { s.call_ttl = "10m"; }), old, "b", "", ""},
  };
  for (const auto& c : cases) {
    GuardRails g(&breaker, "me", c.settings);
    auto block = g.ValidateCall(&c.cc, c.target);
    if (c.type.empty()) {
      // The streamed text is evaluated only when the expectation fails, so an empty block is not
      // dereferenced on the passing path.
      EXPECT_FALSE(block.has_value()) << c.name << ": " << block->message;
      continue;
    }
    ASSERT_TRUE(block.has_value()) << c.name;
    EXPECT_EQ(block->type, c.type) << c.name;
    EXPECT_EQ(block->message, c.message) << c.name;
    Json d;
    EXPECT_TRUE(json::Parse(block->details_json, &d) && d.is_object()) << c.name;
  }
}

// This call breaks three rules at once: the circuit is open, depth 9 is over the limit of 5, and
// the target is the caller itself. The circuit must be the one reported.
TEST(GuardRails, OpenCircuitComesFirst) {
  CircuitBreaker breaker;
  // Three failures reach the default threshold. They are recorded under the target's ID, which
  // here is also the caller's.
  for (int i = 0; i < 3; ++i) breaker.RecordFailure("me");
  GuardRails g(&breaker, "me", Settings());
  CallContext d9 = FreshCallContext();
  d9.call_depth = 9;
  auto block = g.ValidateCall(&d9, "me");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "circuit_open");
  EXPECT_EQ(block->message, "circuit breaker open for agent me, retry in 30s");
  Json d = Json::parse(block->details_json);
  EXPECT_EQ(d["circuit_state"], "open");
  // The detail keeps fractions of a second, so it has already dropped a little below 30 on the
  // real clock. The bound allows one second for that.
  EXPECT_GT(d["retry_after"].get<double>(), 29.0);
}

TEST(CircuitBreaker, OpensClosesAndReopens) {
  Clock::time_point now = Clock::now();
  CircuitBreaker b;
  // The lambda captures now by reference, so adding to the variable moves the breaker's time
  // without sleeping.
  b.SetClockForTesting([&] { return now; });
  EXPECT_EQ(b.GetState("a1"), "closed");
  b.RecordFailure("a1");
  b.RecordFailure("a1");
  // Two failures are below the threshold of three. "half-open" here means that failures are on
  // record while calls are still let through.
  EXPECT_EQ(b.GetState("a1"), "half-open");
  EXPECT_TRUE(b.CanCall("a1"));
  b.RecordFailure("a1");
  EXPECT_EQ(b.GetState("a1"), "open");
  EXPECT_FALSE(b.CanCall("a1"));
  EXPECT_EQ(b.TimeUntilReset("a1"), std::chrono::seconds(30));
  EXPECT_TRUE(b.CanCall("other"));

  now += 31s;  // the window has passed: calls go through, the count stays
  EXPECT_TRUE(b.CanCall("a1"));
  EXPECT_EQ(b.GetState("a1"), "half-open");
  EXPECT_EQ(b.TimeUntilReset("a1"), 0ns);
  b.RecordFailure("a1");  // the next failure reopens at once
  EXPECT_EQ(b.GetState("a1"), "open");

  b.RecordSuccess("a1");  // one success closes it completely
  EXPECT_EQ(b.GetState("a1"), "closed");
  EXPECT_TRUE(b.CanCall("a1"));

  // A failure long after the previous one counts as the first again.
  b.RecordFailure("a2");
  b.RecordFailure("a2");
  // Goes past the default reset window of 120 s. The next failure therefore counts as number one,
  // not as number three, which would open the circuit.
  now += 121s;
  b.RecordFailure("a2");
  EXPECT_EQ(b.GetState("a2"), "half-open");
}

// A disabled section is ignored as a whole and the defaults hold. In an enabled one, an unreadable
// duration falls back alone: open_for stays at 30s while the other values apply.
TEST(CircuitBreaker, Configuration) {
  auto s = Settings([](auto& s) { s.circuit_breaker = agents::CircuitBreakerConfig{false, 1, "1s", "1s"}; });
  auto off = NewCircuitBreaker(s);
  EXPECT_EQ(off->threshold(), 3);
  EXPECT_EQ(off->reset_after(), 120s);
  EXPECT_EQ(off->open_for(), 30s);
  s.circuit_breaker->enabled = true;
  s.circuit_breaker->open_duration = "bad";
  auto on = NewCircuitBreaker(s);
  EXPECT_EQ(on->threshold(), 1);
  EXPECT_EQ(on->reset_after(), 1s);
  EXPECT_EQ(on->open_for(), 30s);
  // The zero threshold is ignored and the earlier 1 stays, while the valid open time of 5s is
  // taken over.
  on->Configure(0, -1s, 5s);
  EXPECT_EQ(on->threshold(), 1);
  EXPECT_EQ(on->open_for(), 5s);
}

TEST(CircuitBreaker, ConcurrentUse) {
  // Four writer threads record 2000 failures each over four IDs, so each ID ends with 2000. The
  // high threshold keeps the circuits from opening, which makes the final state predictable.
  CircuitBreaker b(1000000);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&b, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string id = "p" + std::to_string(i % 4);
        if (t % 2) {
          b.RecordFailure(id);
        } else {
          (void)b.CanCall(id);
          (void)b.GetState(id);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(b.GetState("p0"), "half-open");
  b.RecordSuccess("p0");
  EXPECT_EQ(b.GetState("p0"), "closed");
}

TEST(RequestValues, TravelWithTheContext) {
  Context bg = Context::Background();
  EXPECT_FALSE(GetRequestValues(bg).has_value());
  RequestValues v;
  v.request_id = "req_1";
  v.base_url = "http://h";
  v.call_context.call_chain = {"a"};
  v.call_context.start_time = Time::FromUnixNanos(42);
  Context c = SetRequestContext(bg, v);
  ASSERT_TRUE(GetRequestValues(c).has_value());
  EXPECT_EQ(GetRequestValues(c)->request_id, "req_1");
  // Dropping cancellation must keep the stored values, so that work which outlives its request can
  // still read them.
  EXPECT_EQ(GetRequestValues(Context::WithoutCancel(c))->base_url, "http://h");
  EXPECT_EQ(GetRequestValues(c)->call_context.call_chain, std::vector<std::string>{"a"});
  EXPECT_EQ(GetRequestValues(c)->call_context.start_time.UnixNanos(), 42);
  // The chat handler's form of the values is the same.
  ASSERT_NE(c.Value(services::kAgentCallInfoKey), nullptr);
}

}  // namespace
}  // namespace tolvex::agents
