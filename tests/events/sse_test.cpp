/*
 * Runs the event stream and stats handlers behind a real HTTP server on a local port and reads
 * their answers as a client would. A stream request first replays stored events when a valid tail
 * is given, then, if it follows, subscribes to the bus, announces itself with a connected frame
 * and passes on live events and heartbeats. Tests publish straight into the bus that the handlers
 * share. A following stream ends when the bus stops or the client leaves, so tests that read to
 * the end ask for no following.
 */
#include "events/sse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <thread>

#include "platform/http_client.h"

namespace tolvex::events {
namespace {

using json::Json;

// One parsed stream frame: the three fields as text, plus the data parsed as JSON.
struct Frame {
  std::string id, event, data;
  Json json;
};

class SSETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.Start());
    router_.Handle("/events", MakeSSEHandler(bus_));
    router_.Handle("/events/stats", MakeEventStatsHandler(bus_));
    server_ = std::make_unique<http::Server>(router_.AsHandler());
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    server_->Start();
  }
  void TearDown() override {
    // The interval is shared by the whole process, so a test that shortens it must not affect
    // later ones. Doing it here covers tests that stop early on a failed ASSERT too.
    SetHeartbeatIntervalForTesting(std::chrono::seconds(20));
    bus_.Stop();  // ends following streams
    server_->Stop();
  }
  std::string URL(const std::string& query) {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/events" + (query.empty() ? "" : "?" + query);
  }
  http::ClientResponse Open(const std::string& query) {
    http::ClientRequest req;
    req.url = URL(query);
    // Uses the fixture's context, which lets a test swap in one it can cancel.
    auto resp = http::Do(ctx_, req);
    EXPECT_TRUE(resp.ok()) << resp.error().message();
    return std::move(resp).value();
  }
  // Reads one frame: three lines and a blank line. False at the end.
  static bool ReadFrame(http::ResponseBody& body, Frame* f) {
    std::string l1, l2, l3, blank;
    // The stream may end here, between frames. An end after the first line is a cut frame and
    // fails the test.
    if (!body.ReadLine(&l1)) return false;
    EXPECT_TRUE(body.ReadLine(&l2));
    EXPECT_TRUE(body.ReadLine(&l3));
    EXPECT_TRUE(body.ReadLine(&blank));
    EXPECT_EQ(blank, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(l1.rfind("id: ", 0), 0u) << l1;
    EXPECT_EQ(l2.rfind("event: ", 0), 0u) << l2;
    EXPECT_EQ(l3.rfind("data: ", 0), 0u) << l3;
    // The offsets are the lengths of the prefixes: 4 for "id: ", 7 for "event: " and 6 for "data:
    // ".
    f->id = l1.substr(4);
    f->event = l2.substr(7);
    f->data = l3.substr(6);
    EXPECT_TRUE(json::Parse(f->data, &f->json)) << f->data;
    return true;
  }
  // Every frame of a stream that ends by itself.
  std::vector<Frame> ReadAll(const std::string& query) {
    auto resp = Open(query);
    EXPECT_EQ(resp.status, 200);
    std::vector<Frame> out;
    Frame f;
    while (ReadFrame(*resp.body, &f)) out.push_back(f);
    // Tells a proper end of the body from a broken connection, since ReadFrame returns false for
    // both.
    EXPECT_FALSE(resp.body->error()) << resp.body->error().message();
    return out;
  }
  std::string Publish(std::string_view cat, std::string_view type, const std::string& thread = "") {
    Event e = NewEvent(cat, type, kLevelInfo);
    e.thread_id = thread;
    std::string id = e.id;
    EXPECT_FALSE(bus_.Publish(std::move(e)));
    return id;
  }
  static std::vector<std::string> Ids(const std::vector<Frame>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(f.id);
    return out;
  }
  // Polls for up to about 10 seconds, because the handler gives up its subscription some time
  // after the client has gone.
  bool WaitForSubscribers(size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (bus_.SubscriberCount() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The bus and the router come before the server, so the server is destroyed first and its
  // handlers do not outlive what they refer to.
  EventBus bus_;
  http::Router router_;  // the server's handler refers to it
  std::unique_ptr<http::Server> server_;
  Context ctx_ = Context::Background();
};

TEST_F(SSETest, NoFollowNoTailGivesHeadersAndEmptyBody) {
  auto resp = Open("follow=false");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(resp.headers.Get("Cache-Control"), "no-cache");
  // Which pages may read the stream is the server's origin guard's to say:
  // the stream itself grants no origin.
  EXPECT_FALSE(resp.headers.Has("Access-Control-Allow-Origin"));
  auto body = resp.ReadAll();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "");
}

TEST_F(SSETest, TailReplaysNewestMatchingOldestFirst) {
  std::vector<std::string> tasks, chats;
  for (int i = 0; i < 20; ++i) {
    // True for 0, 7 and 14, giving 3 task events among 17 chat events.
    if (i % 7 == 0)
      tasks.push_back(Publish(kCategoryTask, kTypeTaskCreated));
    else
      chats.push_back(Publish(kCategoryChat, kTypeStreamChunk));
  }
  ASSERT_EQ(tasks.size(), 3u);
  // A tail of 5 reaches back past newer chat events to find all three tasks, so it counts matching
  // events.
  auto frames = ReadAll("tail=5&follow=false&category=TASK");
  EXPECT_EQ(Ids(frames), tasks);
  EXPECT_EQ(frames[0].event, "task_created");
  EXPECT_EQ(frames[0].json["category"], "TASK");
  // A list with blanks after commas is trimmed; lower case matches nothing.
  EXPECT_EQ(ReadAll("tail=50&follow=false&category=TASK,%20CHAT").size(), 20u);
  EXPECT_TRUE(ReadAll("tail=50&follow=false&category=task").empty());
  // Indexes 18 and 19 are both chat events, so they are the last two without a filter.
  EXPECT_EQ(Ids(ReadAll("tail=2&follow=false")), (std::vector<std::string>{chats[chats.size() - 2], chats.back()}));
  // A tail that is not a positive whole number turns replay off; "1.5" is not cut down to 1. The
  // request still succeeds with an empty body.
  for (const char* bad : {"tail=abc", "tail=0", "tail=-3", "tail=1.5", "tail="}) {
    EXPECT_TRUE(ReadAll(std::string(bad) + "&follow=false").empty()) << bad;
  }
}

TEST_F(SSETest, FollowOtherThanTrueEndsAfterReplay) {
  Publish(kCategoryChat, kTypeMessageReceived);
  for (const char* f : {"TRUE", "1", "no"}) {
    EXPECT_EQ(ReadAll(std::string("tail=1&follow=") + f).size(), 1u) << f;
  }
  // Streams that do not follow must leave no subscriber behind.
  EXPECT_EQ(bus_.SubscriberCount(), 0u);
}

TEST_F(SSETest, LastEventIdReplayAppliesFilters) {
  std::vector<std::string> tasks;
  std::string newest;
  for (int i = 0; i < 30; ++i) {
    // Odd indexes are tasks, so there are 15 of them and the newest event, index 29, is one too.
    newest = (i % 2) ? Publish(kCategoryTask, kTypeTaskUpdated) : Publish(kCategoryChat, kTypeStreamChunk);
    if (i % 2) tasks.push_back(newest);
  }
  // Nothing comes after the newest event, so the replay is empty in spite of tail=10.
  EXPECT_TRUE(ReadAll("tail=10&follow=false&last_event_id=" + newest).empty());
  // Unknown id: the whole ring, beyond tail, but only what the filters let through.
  EXPECT_EQ(ReadAll("tail=10&follow=false&last_event_id=evt_unknown").size(), 30u);
  EXPECT_EQ(Ids(ReadAll("tail=10&follow=false&category=TASK&last_event_id=evt_unknown")), tasks);
  // After a known id: the later ones, filtered.
  auto after = ReadAll("tail=1&follow=false&category=TASK&last_event_id=" + tasks[11]);
  // tasks[11] is index 23; the tasks after it are 25, 27 and 29. Three frames for tail=1 show that
  // tail does not limit a replay from a known id.
  EXPECT_EQ(Ids(after), (std::vector<std::string>{tasks[12], tasks[13], tasks[14]}));
  // Without tail there is no replay at all.
  EXPECT_TRUE(ReadAll("follow=false&last_event_id=evt_unknown").empty());
}

TEST_F(SSETest, FollowingStreamConnectsDeliversAndHeartbeats) {
  // Set before the stream opens, so that the heartbeat below arrives soon.
  SetHeartbeatIntervalForTesting(std::chrono::milliseconds(300));
  std::string replayed = Publish(kCategoryTask, kTypeTaskCreated, "t1");
  auto resp = Open("tail=5&category=TASK&thread_id=t1");
  ASSERT_EQ(resp.status, 200);
  Frame f;
  ASSERT_TRUE(ReadFrame(*resp.body, &f));
  // The replayed event arrives before the connected frame.
  EXPECT_EQ(f.id, replayed);
  ASSERT_TRUE(ReadFrame(*resp.body, &f));
  EXPECT_EQ(f.event, "sse_connected");
  EXPECT_TRUE(RE2::FullMatch(f.id, "evt_[0-9a-f]{8}"));
  EXPECT_EQ(f.json["category"], "SYSTEM");
  EXPECT_EQ(f.json["level"], "info");
  std::string sub_id = f.json["data"]["subscriber_id"];
  EXPECT_TRUE(RE2::FullMatch(sub_id, "sub_\\d+"));
  // Compares the raw text, since parsing would hide the key order. Empty lists are written as
  // null, not as [].
  EXPECT_NE(f.data.find("\"filters\":{\"Categories\":[\"TASK\"],\"Types\":null,\"Levels\":null,"
                        "\"ThreadID\":\"t1\",\"SessionID\":\"\"}"),
            std::string::npos)
      << f.data;
  EXPECT_EQ(bus_.SubscriberCount(), 1u);

  // The thread matches but the category does not, so the stream must skip it and deliver the next
  // event first.
  Publish(kCategoryChat, kTypeMessageReceived, "t1");  // filtered out
  std::string live = Publish(kCategoryTask, kTypeTaskCompleted, "t1");
  ASSERT_TRUE(ReadFrame(*resp.body, &f));
  EXPECT_EQ(f.id, live);
  EXPECT_EQ(f.event, "task_completed");

  // With no traffic the next frame is a heartbeat.
  ASSERT_TRUE(ReadFrame(*resp.body, &f));
  EXPECT_EQ(f.event, "heartbeat");
  EXPECT_EQ(f.json["level"], "debug");
  EXPECT_TRUE(ParseRFC3339(f.json["data"]["timestamp"].get<std::string>()).ok());
  // Neither frame reached the ring.
  for (const auto& e : bus_.Ring().GetAll()) EXPECT_NE(e->type, "heartbeat");

  // Closing the body is all the client does; the handler has to notice and unsubscribe by itself.
  resp.body->Close();
  EXPECT_TRUE(WaitForSubscribers(0)) << "subscriber not freed after the client left";
}

TEST_F(SSETest, ClientThatVanishesIsUnsubscribedWithoutTraffic) {
  // Makes the request cancellable through the fixture's context, which Open uses.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  auto resp = Open("");
  Frame f;
  ASSERT_TRUE(ReadFrame(*resp.body, &f));
  ASSERT_EQ(f.event, "sse_connected");
  ASSERT_EQ(bus_.SubscriberCount(), 1u);
  cancel();
  // Cancels and drops the connection with no event published afterwards, so the unsubscribe cannot
  // depend on an event write that fails.
  resp.body.reset();
  EXPECT_TRUE(WaitForSubscribers(0));
}

TEST_F(SSETest, SlowClientNeverBlocksPublishers) {
  auto resp = Open("category=CHAT");
  Frame f;
  // Once the connected frame is here the subscription exists, and the flood below reaches its
  // queue.
  ASSERT_TRUE(ReadFrame(*resp.body, &f));
  // The client reads nothing while a flood of large events goes out.
  Event big = NewEvent(kCategoryChat, kTypeStreamChunk, kLevelDebug);
  // 20000 events of 4 KB are about 80 MB, far more than the subscriber's queue of 100 events
  // holds.
  big.data["chunk"] = std::string(4096, 'x');
  for (int i = 0; i < 20000; ++i) {
    Event e = big;
    // The copies would otherwise share the id of the original.
    e.id = NewEventID();
    ASSERT_FALSE(bus_.Publish(std::move(e)));
  }
  // The stream is still alive: a marker published now arrives eventually.
  std::string marker;
  bool seen = false;
  // A marker can itself be dropped while the queue is full, so each round publishes a new one.
  // Reading up to 150 frames between markers drains more than a full queue and makes room.
  for (int round = 0; round < 200 && !seen; ++round) {
    marker = Publish(kCategoryChat, kTypeResponseComplete);
    for (int i = 0; i < 150 && !seen; ++i) {
      if (!ReadFrame(*resp.body, &f)) break;
      seen = f.event == "response_complete";
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(SSETest, BusStopEndsStreams) {
  auto resp = Open("");
  Frame f;
  ASSERT_TRUE(ReadFrame(*resp.body, &f));
  bus_.Stop();
  // The stream must end at a frame boundary once the bus stops, without waiting for the client to
  // leave.
  EXPECT_FALSE(ReadFrame(*resp.body, &f));
  // Subscribing now fails.
  auto again = Open("tail=0");
  // The failure is found before any frame is sent, so the answer can still carry an error status.
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(*again.ReadAll(), "Failed to subscribe\n");
}

TEST_F(SSETest, StatsRoute) {
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/events/stats";
  auto got = http::Fetch(ctx_, req);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->headers.Get("Content-Type"), "application/json");
  // The route adds a line break after the JSON. The count is 0 because a stats request does not
  // subscribe.
  EXPECT_EQ(got->body,
            "{\"buffer_capacity\":1000,\"buffer_size\":0,\"config\":{\"BufferSize\":1000,\"SubscriberBuffer\":100,"
            "\"RetentionPeriod\":86400000000000,\"EnablePersistence\":false},\"running\":true,"
            "\"subscriber_count\":0}\n");
  // Reuses the same request, so the method is the one thing that differs.
  req.method = "POST";
  got = http::Fetch(ctx_, req);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 405);
  EXPECT_EQ(got->body, "Method not allowed\n");
}

TEST(SSEHandlerTest, UnflushableWriterAndFrameFormat) {
  EventBus bus;
  // The bus is running, so the 500 below comes from the writer that cannot flush and not from a
  // refused subscription.
  ASSERT_FALSE(bus.Start());
  http::RecordingWriter w(/*can_flush=*/false);
  http::Request r;
  r.method = "GET";
  r.path = "/events";
  MakeSSEHandler(bus)(w, r);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.body(), "Streaming unsupported\n");

  Event e = NewEvent(kCategoryChat, kTypeMessageReceived, kLevelInfo);
  std::string frame = FormatSSEFrame(e);
  // The empty line at the end closes the frame; ReadFrame above relies on this layout.
  EXPECT_EQ(frame, "id: " + e.id + "\nevent: message_received\ndata: " + e.MarshalJSON() + "\n\n");

  http::Request q;
  q.raw_query = "category=A,%20B,,C&type=&level=info&thread_id=t&session_id=s";
  SubscriptionFilters f = ParseFilters(q);
  // Blanks around items are trimmed and the empty item between two commas is kept. A parameter
  // that is empty as a whole, like type=, gives an empty list and so no filter.
  EXPECT_EQ(f.categories, (std::vector<std::string>{"A", "B", "", "C"}));
  EXPECT_TRUE(f.types.empty());
  EXPECT_EQ(f.levels, (std::vector<std::string>{"info"}));
  EXPECT_EQ(f.thread_id, "t");
  EXPECT_EQ(f.session_id, "s");
}

}  // namespace
}  // namespace tolvex::events
