/*
 * Checks how the event bus filters, queues, replays and stores events. A published event goes to a
 * ring of recent events, to the queues of matching subscribers, to matching callbacks and, once
 * persistence is enabled, to the events table. Most tests build their own bus, and it must be
 * started before it accepts subscriptions or events. Queued subscribers can be read right after
 * Publish returns, while callbacks are awaited and database rows are read after a flush.
 */
#include "events/bus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <atomic>
#include <future>
#include <thread>

#include "events/tracing.h"
#include "support/schema_db.h"

namespace tolvex::events {
namespace {

Event Make(std::string_view cat, std::string_view type, std::string_view level = kLevelInfo,
           const std::string& thread = "") {
  Event e = NewEvent(cat, type, level);
  e.thread_id = thread;
  return e;
}

// Takes one queued event without waiting.
EventPtr Take(Subscriber& s) {
  EventPtr ev;
  // A deadline of now makes Next return at once. An empty queue and a closed one both come back as
  // null.
  if (s.Next(Clock::now(), &ev) == Subscriber::Wait::kEvent) return ev;
  return nullptr;
}

using test_support::NewSchemaDB;

// The condition is pasted into the SQL text; the default 1=1 counts the whole table.
int64_t CountEvents(db::Database& d, const std::string& where = "1=1") {
  auto row = d.QueryRow("SELECT COUNT(*) FROM events WHERE " + where);
  EXPECT_TRUE(row.ok());
  return (*row)->Int(0);
}

TEST(FiltersTest, MatchingTable) {
  Event task_done = Make(kCategoryTask, kTypeTaskCompleted, kLevelInfo, "t1");
  Event task_new = Make(kCategoryTask, kTypeTaskCreated);
  // Each filter row lists categories, types, levels, thread id and session id. An empty field
  // accepts anything, values within a list are alternatives, and separate fields must hold
  // together.
  struct Case {
    SubscriptionFilters f;
    bool done;
    bool created;
  } cases[] = {
      {{}, true, true},
      {{{"TASK"}, {"task_completed"}, {}, "", ""}, true, false},
      {{{"task"}, {}, {}, "", ""}, false, false},  // case matters
      {{{"CHAT", "TASK"}, {}, {}, "", ""}, true, true},
      {{{}, {}, {"error"}, "", ""}, false, false},
      {{{}, {}, {}, "t1", ""}, true, false},  // no thread id: excluded
      {{{}, {}, {}, "", "s1"}, false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(MatchesFilters(task_done, cases[i].f), cases[i].done) << i;
    EXPECT_EQ(MatchesFilters(task_new, cases[i].f), cases[i].created) << i;
  }
}

// The slow subscriber is never read while 150 events go out. Its queue takes the first 100 and
// loses the last 50, and neither Publish nor the fast subscriber is affected.
TEST(BusTest, FullQueueDropsForThatSubscriberOnly) {
  EventBus bus;
  ASSERT_FALSE(bus.Start());
  auto slow = bus.Subscribe({});
  auto fast = bus.Subscribe({});
  ASSERT_TRUE(slow.ok() && fast.ok());
  std::vector<std::string> published, received_fast;
  for (int i = 0; i < 150; ++i) {
    Event e = Make(kCategoryChat, kTypeStreamChunk, kLevelDebug);
    // The id is copied before the event is moved into the bus.
    published.push_back(e.id);
    ASSERT_FALSE(bus.Publish(std::move(e)));
    // Taking without a wait works because Publish has queued the event by the time it returns.
    auto got = Take(**fast);
    ASSERT_TRUE(got);
    received_fast.push_back(got->id);
  }
  EXPECT_EQ(received_fast, published);
  EXPECT_EQ((*slow)->pending(), 100u);
  // Expects the oldest 100 ids in order, so a full queue refuses new events and does not push out
  // old ones.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(Take(**slow)->id, published[i]);
  EXPECT_FALSE(Take(**slow));
}

TEST(BusTest, StampsTraceAndSpanFromContextUnlessSet) {
  EventBus bus;
  ASSERT_FALSE(bus.Start());
  auto sub = *bus.Subscribe({});
  auto trace = NewTrace("chat_request", "", nullptr);
  auto span = trace->StartSpan("handle_chat", kSpanKindServer);
  Context ctx = WithTraceAndSpan(Context::Background(), trace, span);

  Event plain = Make(kCategoryLLM, kTypeLLMRequest);
  // A trace id without a span id does not count as set, so both ids come from the context. The
  // next event carries both and keeps them.
  plain.trace_id = "stale";  // overwritten with the span's trace
  bus.PublishWithContext(ctx, std::move(plain));
  Event preset = Make(kCategoryLLM, kTypeLLMRequest);
  preset.trace_id = "trace_own";
  preset.span_id = "span_own";
  bus.PublishWithContext(ctx, std::move(preset));
  // Plain Publish has no context to read, so both ids stay empty.
  bus.Publish(Make(kCategoryLLM, kTypeLLMRequest));

  // Declarators in one statement are initialised left to right, so a, b and c follow the
  // publishing order.
  auto a = Take(*sub), b = Take(*sub), c = Take(*sub);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->trace_id, trace->id());
  EXPECT_EQ(a->span_id, span->id());
  EXPECT_EQ(b->trace_id, "trace_own");
  EXPECT_EQ(b->span_id, "span_own");
  EXPECT_EQ(c->trace_id, "");
  EXPECT_EQ(c->span_id, "");
}

TEST(BusTest, SubscribeUnsubscribeAndIds) {
  EventBus bus;
  ASSERT_FALSE(bus.Start());
  auto s1 = *bus.Subscribe({});
  auto s2 = *bus.Subscribe({});
  EXPECT_TRUE(RE2::FullMatch(s1->id(), "sub_\\d+")) << s1->id();
  EXPECT_NE(s1->id(), s2->id());
  EXPECT_EQ(bus.SubscriberCount(), 2u);
  EXPECT_FALSE(bus.Unsubscribe(s1->id()));
  Error again = bus.Unsubscribe(s1->id());
  EXPECT_EQ(again.message(), "subscriber not found: " + s1->id());
  EXPECT_FALSE(s1->active());
  EventPtr ev;
  // The handle outlives its subscription. Next must report the close, not run into the five-second
  // deadline, which is just an upper limit.
  EXPECT_EQ(s1->Next(Clock::now() + std::chrono::seconds(5), &ev), Subscriber::Wait::kClosed);
  EXPECT_EQ(bus.SubscriberCount(), 1u);
}

TEST(BusTest, GetRecentEventsNewestMatchingOldestFirst) {
  EventBus bus;
  ASSERT_FALSE(bus.Start());
  std::vector<std::string> tasks;
  for (int i = 0; i < 1000; ++i) {
    // Exactly 1000 events fill the ring without overwriting any, so the match at index 10 is still
    // there. It is the 990th event counted from the newest, which shows that the limit counts
    // matches, not events looked at.
    if (i == 10 || i == 500 || i == 990) {
      Event e = Make(kCategoryTask, kTypeTaskCreated);
      tasks.push_back(e.id);
      bus.Publish(std::move(e));
    } else {
      bus.Publish(Make(kCategoryChat, kTypeStreamChunk));
    }
  }
  SubscriptionFilters f;
  f.categories = {"TASK"};
  auto got = bus.GetRecentEvents(5, f);
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i]->id, tasks[i]);
  // With three matches and a limit of two, the oldest is left out: the events from indexes 500 and
  // 990 remain, in that order.
  auto last2 = bus.GetRecentEvents(2, f);
  ASSERT_EQ(last2.size(), 2u);
  EXPECT_EQ(last2[0]->id, tasks[1]);
  EXPECT_EQ(last2[1]->id, tasks[2]);
}

TEST(BusTest, StopClosesQueuesAndRefusesWork) {
  EventBus bus;
  EXPECT_EQ(bus.Publish(Make(kCategorySystem, kTypeSystemStartup)).message(), "event bus not running");
  ASSERT_FALSE(bus.Start());
  EXPECT_EQ(bus.Start().message(), "event bus already running");
  auto sub = *bus.Subscribe({});
  bus.Publish(Make(kCategorySystem, kTypeSystemStartup));
  bus.Stop();
  EXPECT_FALSE(bus.IsRunning());
  EventPtr ev;
  // The event queued before the stop is still handed out, then the close.
  EXPECT_EQ(sub->Next(Clock::now() + std::chrono::seconds(5), &ev), Subscriber::Wait::kEvent);
  EXPECT_EQ(sub->Next(Clock::now() + std::chrono::seconds(5), &ev), Subscriber::Wait::kClosed);
  EXPECT_EQ(bus.Subscribe({}).error().message(), "event bus not running");
  EXPECT_EQ(bus.SubscribeFunc({}, [](const EventPtr&) {}).error().message(), "event bus not running");
  EXPECT_EQ(bus.Publish(Make(kCategorySystem, kTypeSystemStartup)).message(), "event bus not running");
  // Only the publish between Start and Stop was stored; the refused ones before and after left
  // nothing in the ring.
  EXPECT_EQ(bus.Ring().Size(), 1u);
  EXPECT_FALSE(bus.Unsubscribe(sub->id()));  // still works, closes nothing twice
}

TEST(BusTest, CallbacksReceiveMatchingEventsUntilUnsubscribed) {
  EventBus bus;
  ASSERT_FALSE(bus.Start());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  SubscriptionFilters f;
  f.categories = {"TASK"};
  auto id = bus.SubscribeFunc(f, [&](const EventPtr& ev) {
    // The callback may run on another thread than the test, so the list is guarded and its growth
    // is signalled.
    std::lock_guard lk(mu);
    got.push_back(ev->type);
    cv.notify_all();
  });
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(RE2::FullMatch(*id, "func_\\d+"));
  bus.Publish(Make(kCategoryChat, kTypeMessageReceived));
  bus.Publish(Make(kCategoryTask, kTypeTaskCreated));
  bus.Publish(Make(kCategoryTask, kTypeTaskCompleted));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= 2; }));
  }
  // The scope above has released the mutex by now, so a callback still in progress can finish
  // while it is being unsubscribed.
  EXPECT_FALSE(bus.UnsubscribeFunc(*id));
  bus.Publish(Make(kCategoryTask, kTypeTaskDeleted));
  EXPECT_EQ(bus.UnsubscribeFunc(*id).message(), "subscriber not found: " + *id);
  std::lock_guard lk(mu);
  // Sorting makes the check independent of the order in which the callbacks ran.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"task_completed", "task_created"}));
}

TEST(BusTest, CallbackMayUnsubscribeItselfAndPublish) {
  EventBus bus;
  ASSERT_FALSE(bus.Start());
  std::atomic<int> calls{0};
  std::promise<void> done;
  std::string id;
  auto sub = bus.SubscribeFunc({{"TASK"}, {}, {}, "", ""}, [&](const EventPtr&) {
    // Just the first call acts. A second set_value on the same promise would throw, and the chat
    // event published here does not match the TASK filter, so it cannot call back in.
    if (calls++ == 0) {
      bus.Publish(Make(kCategoryChat, kTypeMessageReceived));  // re-entrant publish
      EXPECT_FALSE(bus.UnsubscribeFunc(id));
      done.set_value();
    }
  });
  ASSERT_TRUE(sub.ok());
  id = *sub;  // set before the first matching event is published
  bus.Publish(Make(kCategoryTask, kTypeTaskCreated));
  // The promise is set after the callback has unsubscribed itself, so the next publish happens
  // with the callback already gone.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  bus.Publish(Make(kCategoryTask, kTypeTaskCreated));
  EXPECT_EQ(calls.load(), 1);
}

TEST(BusTest, PersistenceWritesOnlyAfterEnableAndDropsDuplicates) {
  auto d = NewSchemaDB();
  EventBus bus;
  ASSERT_FALSE(bus.Start());
  auto sub = *bus.Subscribe({});
  // Published before persistence is enabled: it counts in the ring and the queue but gets no row.
  bus.Publish(Make(kCategorySystem, kTypeSystemStartup));
  bus.EnablePersistence(d);
  EXPECT_TRUE(bus.GetStats().config.enable_persistence);

  Event e = Make(kCategoryDatabase, kTypeDBInsert, kLevelInfo, "thread-1");
  e.data["table"] = "messages";
  e.data["a<b"] = 1;
  e.error = "";
  Event dup = e;  // same id
  // The changed type shows which of the two events was stored: the row must say db_insert, the
  // first one.
  dup.type = std::string(kTypeDBUpdate);
  Time ts = e.timestamp;
  std::string id = e.id;
  bus.Publish(std::move(e));
  bus.Publish(std::move(dup));
  // Rows are looked up after the flush, which brings the queued writes to the table.
  bus.FlushPersistence();

  EXPECT_EQ(CountEvents(*d), 1);
  auto row = d->QueryRow(
      "SELECT id, trace_id, span_id, timestamp, category, type, level, thread_id, session_id, data, metadata, "
      "error FROM events");
  ASSERT_TRUE(row.ok() && row->has_value());
  const db::Row& r = **row;
  EXPECT_EQ(r.Text(0), id);
  // Empty trace, span and session ids are stored as NULL, whereas empty metadata is stored as {}
  // and an empty error as an empty string.
  EXPECT_TRUE(r.IsNull(1));
  EXPECT_TRUE(r.IsNull(2));
  EXPECT_EQ(r.Text(3), FormatStoredTime(ts));
  // The stored text must parse back to the same nanosecond.
  EXPECT_EQ(ParseStoredTime(r.Text(3))->UnixNanos(), ts.UnixNanos());
  EXPECT_EQ(r.Text(5), "db_insert");
  EXPECT_EQ(r.Text(7), "thread-1");
  EXPECT_TRUE(r.IsNull(8));
  // Keys come out sorted, and "<" is written as an escape even inside a key.
  EXPECT_EQ(r.Text(9), "{\"a\\u003cb\":1,\"table\":\"messages\"}");
  EXPECT_EQ(r.Text(10), "{}");
  EXPECT_EQ(r.Text(11), "");
  // The duplicate still reached the ring and the subscriber.
  EXPECT_EQ(bus.Ring().Size(), 3u);
  EXPECT_EQ(sub->pending(), 3u);
}

TEST(BusTest, LargeEventDataIsCappedInMemoryAndStored) {
  auto d = NewSchemaDB();
  EventBus bus;
  ASSERT_FALSE(bus.Start());
  bus.EnablePersistence(d);
  // A 5 MB chat message, a long error and a huge list of small values.
  Event e = Make(kCategoryChat, kTypeMessageReceived, kLevelInfo, "thread-1");
  // 5 << 20 is 5242880 bytes in a single string, which tests the cap on one text value.
  e.data["message_preview"] = std::string(5 << 20, 'm');
  e.data["source"] = "api";
  e.error = std::string(100000, 'e');
  Event list = Make(kCategoryTool, kTypeToolResult, kLevelInfo, "thread-1");
  json::Json items = json::Json::array();
  // No single value here is long, so a cap on each string would not help; the data has to be
  // measured as a whole.
  for (int i = 0; i < 100000; ++i) items.push_back(i);
  list.data["result"] = std::move(items);
  Event small = Make(kCategoryChat, kTypeStreamChunk, kLevelInfo, "thread-1");
  small.data["chunk"] = std::string(EventBus::kMaxEventTextBytes, 'c');  // at the cap: kept whole
  bus.Publish(std::move(e));
  // Uses the overload for a shared const event, which the bus must cap without changing the
  // caller's object.
  bus.Publish(std::make_shared<const Event>(std::move(list)));
  bus.Publish(std::move(small));
  bus.FlushPersistence();

  auto got = bus.GetRecentEvents(3, {});
  ASSERT_EQ(got.size(), 3u);
  const std::string& preview = got[0]->data->at("message_preview").get_ref<const std::string&>();
  EXPECT_LE(preview.size(), EventBus::kMaxEventTextBytes);
  // The position of the ellipsis is also the number of original bytes kept.
  const size_t mark = preview.find("…");
  ASSERT_NE(mark, std::string::npos);
  EXPECT_EQ(preview.find_first_not_of('m'), mark);
  // The marker counts the bytes dropped: with 1000 kept it would say 5241880. Marker and kept text
  // together must fit the cap.
  EXPECT_EQ(preview.substr(mark), "… [truncated " + std::to_string((5u << 20) - mark) + " bytes]");
  EXPECT_EQ(got[0]->data->at("source"), "api");
  EXPECT_LE(got[0]->error.size(), EventBus::kMaxEventTextBytes);
  EXPECT_EQ(got[1]->data->at("truncated"), true);
  // The digits of 0 to 99999 alone take 488890 bytes, so the recorded original size must be well
  // above 100000.
  EXPECT_GT(got[1]->data->at("original_bytes").get<int64_t>(), 100000);
  EXPECT_EQ(got[2]->data->at("chunk").get_ref<const std::string&>().size(), EventBus::kMaxEventTextBytes);

  auto rows = d->QueryAll("SELECT LENGTH(data) FROM events");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& r : *rows) EXPECT_LT(r.Int(0), 64 * 1024);
}

TEST(BusTest, PersistenceKeepsEveryEventFromConcurrentPublishers) {
  auto d = NewSchemaDB();
  EventBus bus;
  ASSERT_FALSE(bus.Start());
  bus.EnablePersistence(d);
  constexpr int kThreads = 4, kPer = 5000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      // Each event needs its own id. Rows with a repeated id are dropped, and the count below
      // would fall short of 4 × 5000 = 20000.
      for (int i = 0; i < kPer; ++i) bus.Publish(Make(kCategoryChat, kTypeStreamChunk, kLevelDebug));
    });
  }
  for (auto& t : ts) t.join();
  bus.FlushPersistence();
  EXPECT_EQ(CountEvents(*d), kThreads * kPer);
  EXPECT_EQ(bus.GetStats().persist_dropped, 0u);
}

TEST(BusTest, StatsJSON) {
  EventBus bus;
  ASSERT_FALSE(bus.Start());
  auto sub = *bus.Subscribe({});
  ASSERT_TRUE(bus.SubscribeFunc({}, [](const EventPtr&) {}).ok());  // not counted
  bus.Publish(Make(kCategorySystem, kTypeSystemStartup));
  // The retention period is in nanoseconds: 86400000000000 is 24 hours. The callback above is left
  // out of subscriber_count.
  EXPECT_EQ(json::Marshal(StatsToJSON(bus.GetStats())),
            "{\"buffer_capacity\":1000,\"buffer_size\":1,\"config\":{\"BufferSize\":1000,\"SubscriberBuffer\":100,"
            "\"RetentionPeriod\":86400000000000,\"EnablePersistence\":false},\"running\":true,"
            "\"subscriber_count\":1}");
}

TEST(BusTest, GlobalBusIsCreatedOnceAndRunning) {
  EventBus* a = &GetEventBus();
  EventBus* b = nullptr;
  // The second lookup comes from another thread, and joining it before the comparison makes its
  // write to b visible here.
  std::thread t([&] { b = &GetEventBus(); });
  t.join();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a->IsRunning());
}

}  // namespace
}  // namespace tolvex::events
