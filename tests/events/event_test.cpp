/*
 * Checks the event value itself, its JSON form, the box that holds its data and metadata, and the
 * ring that keeps recent events. Events get a process-unique id when created, and their JSON
 * leaves out optional fields that are empty. The ring tests use hand-picked ids, so order,
 * overwriting and replay can be read straight from lists of ids.
 */
#include "events/event.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <thread>
#include <unordered_set>

namespace tolvex::events {
namespace {

// The default time is evaluated at each call, so events added without one are stamped as they are
// made.
EventPtr Ev(const std::string& id, Time ts = Time::Now()) {
  auto e = std::make_shared<Event>(NewEvent(kCategorySystem, kTypeSystemStartup, kLevelInfo));
  e->id = id;
  e->timestamp = ts;
  return e;
}

std::vector<std::string> Ids(const std::vector<EventPtr>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e->id);
  return out;
}

TEST(EventTest, NewEventHasIdTimeAndEmptyMaps) {
  Event e = NewEvent(kCategoryTask, kTypeTaskCreated, kLevelInfo);
  EXPECT_TRUE(RE2::FullMatch(e.id, "evt_[0-9a-f]{8}")) << e.id;
  EXPECT_EQ(e.category, "TASK");
  EXPECT_EQ(e.type, "task_created");
  EXPECT_EQ(e.level, "info");
  EXPECT_TRUE(e.data->is_object());
  EXPECT_TRUE(e.data->empty());
  EXPECT_TRUE(e.metadata->is_object());
  EXPECT_NE(NewEvent("A", "b", "info").id, e.id);
}

TEST(EventTest, IdsDoNotRepeatWithinAProcess) {
  // 32-bit random draws would collide (and lose rows in the events table)
  // well before this many events.
  std::unordered_set<std::string> seen;
  // With plain 32-bit random ids, 300000 draws give about 300000² / 2³³, or roughly 10, expected
  // repeats, so such a scheme would almost surely fail here.
  for (int i = 0; i < 300000; ++i) {
    std::string id = NewEventID();
    ASSERT_EQ(id.size(), 12u);
    ASSERT_TRUE(seen.insert(id).second) << "repeated id " << id << " after " << i;
  }
  // Not sequential-looking: neighbours differ in many digits.
  std::string a = NewEventID(), b = NewEventID();
  int diff = 0;
  // Skips the four characters of "evt_" and counts the differing hex digits among the remaining
  // eight.
  for (size_t i = 4; i < 12; ++i) diff += a[i] != b[i];
  EXPECT_GE(diff, 3);
}

TEST(EventTest, MinimalJSONHasExactlyFiveKeys) {
  Event e = NewEvent(kCategorySystem, kTypeSystemStartup, kLevelDebug);
  // The fraction is printed without trailing zeros: 123000000 ns becomes .123. A time that is not
  // local ends in Z.
  e.timestamp = Time::FromUnixNanos(1700000000123000000LL, /*local=*/false);
  std::string text = e.MarshalJSON();
  EXPECT_EQ(text, "{\"id\":\"" + e.id +
                      "\",\"timestamp\":\"2023-11-14T22:13:20.123Z\",\"category\":\"SYSTEM\","
                      "\"type\":\"system_startup\",\"level\":\"debug\"}");
}

TEST(EventTest, FullJSONKeyOrderSortedDataAndEscapes) {
  Event e = NewEvent(kCategoryChat, kTypeMessageReceived, kLevelInfo);
  e.timestamp = Time::FromUnixNanos(1700000000000000000LL, false);
  e.thread_id = "t1";
  e.task_id = "k1";
  e.session_id = "s1";
  e.trace_id = "trace_1";
  e.span_id = "span_1";
  // Added out of order on purpose of the check: the output must list alpha before zeta.
  e.data["zeta"] = 1;
  e.data["alpha"] = "<b>&</b>";
  e.metadata["m"] = true;
  e.duration_ms = 42;
  e.error = "boom";
  std::string text = e.MarshalJSON();
  // An SSE frame puts this text on a single data line, so a line break inside it would split the
  // frame.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text, "{\"id\":\"" + e.id +
                      "\",\"timestamp\":\"2023-11-14T22:13:20Z\",\"category\":\"CHAT\",\"type\":\"message_received\","
                      "\"level\":\"info\",\"thread_id\":\"t1\",\"task_id\":\"k1\",\"session_id\":\"s1\","
                      "\"trace_id\":\"trace_1\",\"span_id\":\"span_1\","
                      "\"data\":{\"alpha\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\",\"zeta\":1},"
                      "\"metadata\":{\"m\":true},\"duration_ms\":42,\"error\":\"boom\"}");
}

TEST(EventTest, WithErrorAndDuration) {
  Event e = NewEvent(kCategoryTool, kTypeToolResult, kLevelDebug);
  // An empty error changes nothing; a real one also raises the level to error.
  e.WithError(Error());
  EXPECT_EQ(e.level, "debug");
  EXPECT_EQ(e.error, "");
  e.WithError(Error::New("tool failed"));
  EXPECT_EQ(e.level, "error");
  EXPECT_EQ(e.error, "tool failed");

  e.WithDuration(Clock::now() - std::chrono::milliseconds(1500));
  EXPECT_GE(e.duration_ms, 1500);
  // The upper bound catches a wrong unit: 1.5 seconds counted in microseconds would be 1500000.
  EXPECT_LT(e.duration_ms, 60000);
}

TEST(JsonBoxTest, CopyIsDeepAndMovedFromStaysUsable) {
  JsonBox a;
  a["k"] = 1;
  JsonBox b = a;
  b["k"] = 2;
  // Writing through the copy must not show in the original.
  EXPECT_EQ((*a)["k"], 1);
  JsonBox c = std::move(a);
  EXPECT_EQ((*c)["k"], 1);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  a["x"] = "y";
  EXPECT_EQ((*a)["x"], "y");
}

TEST(RingBufferTest, OverwritesOldestWhenFull) {
  RingBuffer ring(1000);
  // The 1001st add overwrites e0, so the ring holds e1 to e1000.
  for (int i = 0; i < 1001; ++i) ring.Add(Ev("e" + std::to_string(i)));
  auto all = ring.GetAll();
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front()->id, "e1");
  EXPECT_EQ(all.back()->id, "e1000");
  EXPECT_EQ(ring.Size(), 1000u);
}

TEST(RingBufferTest, GetSinceCases) {
  RingBuffer ring(5);
  EXPECT_TRUE(ring.GetSince("x").empty());
  for (int i = 0; i < 7; ++i) ring.Add(Ev("e" + std::to_string(i)));  // holds e2..e6
  struct Case {
    std::string id;
    std::vector<std::string> want;
  } cases[] = {
      {"e6", {}},
      {"e4", {"e5", "e6"}},
      {"e2", {"e3", "e4", "e5", "e6"}},
      {"e0", {"e2", "e3", "e4", "e5", "e6"}},  // overwritten: everything
      {"nope", {"e2", "e3", "e4", "e5", "e6"}},
  };
  // The named event itself is not returned. An id the ring does not hold returns everything, so a
  // caller that fell too far behind gets repeats instead of a silent gap.
  for (const auto& c : cases) EXPECT_EQ(Ids(ring.GetSince(c.id)), c.want) << c.id;
}

TEST(RingBufferTest, RemoveOlderThanOnlyFromOldestEnd) {
  RingBuffer ring(10);
  Time now = Time::Now();
  ring.Add(Ev("old1", now.Add(-std::chrono::hours(30))));
  ring.Add(Ev("old2", now.Add(-std::chrono::hours(25))));
  ring.Add(Ev("new1", now));
  ring.Add(Ev("old3", now.Add(-std::chrono::hours(48))));  // behind a newer one: stays
  // Removal stops at the first event young enough to keep. The two events at 30 and 25 hours go,
  // but the one at 48 hours is shielded by new1.
  EXPECT_EQ(ring.RemoveOlderThan(std::chrono::hours(24)), 2);
  EXPECT_EQ(Ids(ring.GetAll()), (std::vector<std::string>{"new1", "old3"}));
  EXPECT_EQ(ring.RemoveOlderThan(std::chrono::hours(24)), 0);

  RingBuffer empty(3);
  EXPECT_EQ(empty.RemoveOlderThan(std::chrono::hours(1)), 0);
  // After removal the ring keeps working across the wrap.
  for (int i = 0; i < 12; ++i) ring.Add(Ev("n" + std::to_string(i)));
  // Two leftovers and twelve adds make 14 events for 10 slots, so n2 to n11 remain.
  auto all = ring.GetAll();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.back()->id, "n11");
}

TEST(RingBufferTest, ForEachReverseStopsEarly) {
  RingBuffer ring(4);
  for (int i = 0; i < 6; ++i) ring.Add(Ev("e" + std::to_string(i)));
  std::vector<std::string> seen;
  ring.ForEachReverse([&](const EventPtr& e) {
    seen.push_back(e->id);
    // Returning false stops the walk after the current event: the third id is recorded, and e2,
    // still in the ring, is not visited.
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"e5", "e4", "e3"}));
}

TEST(RingBufferTest, ConcurrentAddersAndReaders) {
  RingBuffer ring(100);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the thread
    // runs.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        ring.Add(Ev("t" + std::to_string(t) + "_" + std::to_string(i)));
        if (i % 50 == 0) {
          auto all = ring.GetAll();
          // A snapshot taken during adds must hold no null entries. A failed ASSERT leaves only
          // this thread's lambda.
          for (const auto& e : all) ASSERT_TRUE(e);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ring.Size(), 100u);
}

}  // namespace
}  // namespace tolvex::events
