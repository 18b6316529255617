/*
 * Runs the telemetry subscriber against a real HTTP server on loopback and checks the posts that
 * reach it. Events go to OnEvent, directly or through the bus; the subscriber gathers them and
 * posts a batch when it is full, when the timer fires or on Stop. The server's handler records
 * each post and WaitFor wakes on it, so tests wait for results instead of sleeping. An interval of
 * 3600 seconds keeps the timer out of the tests about the other two triggers.
 */
#include "events/telemetry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <condition_variable>
#include <mutex>

#include "events/bus.h"
#include "platform/http.h"
#include "platform/log.h"

namespace tolvex::events {
namespace {

using json::Json;

// A small collector on loopback that records every post.
class Collector {
 public:
  Collector() {
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      // The post is recorded and the waiters are woken before the status goes back, so WaitFor can
      // return while the subscriber still waits for its answer. Tests that need the outcome of a
      // send call WaitIdle as well.
      int status;
      {
        std::lock_guard lk(mu_);
        Post p;
        p.api_key = r.headers.Get("X-API-Key");
        p.has_key = r.headers.Has("X-API-Key");
        p.content_type = r.headers.Get("Content-Type");
        p.raw = r.body;
        EXPECT_TRUE(json::Parse(r.body, &p.body)) << r.body;
        posts_.push_back(std::move(p));
        // A refused post is still kept in posts_, and the flag clears itself: after one FailNext
        // the statuses run 500, 200, 200.
        status = fail_next_ ? 500 : 200;
        fail_next_ = false;
      }
      cv_.notify_all();
      w.WriteHeader(status);
    });
    // Port 0 lets the system pick a free port, which url() reads back.
    EXPECT_FALSE(server_->Listen("127.0.0.1:0"));
    server_->Start();
  }
  // Members are destroyed in reverse order, so posts_, cv_ and mu_ would go before server_. The
  // handler uses all three, hence the stop up here.
  ~Collector() { server_->Stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/ingest"; }
  struct Post {
    std::string api_key, content_type, raw;
    bool has_key = false;
    Json body;
  };
  // Waits (bounded) for n posts in all.
  std::vector<Post> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    // A timeout is not reported: the caller gets whatever has arrived by then and has to check the
    // size.
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return posts_.size() >= n; });
    return posts_;
  }
  void FailNext() {
    std::lock_guard lk(mu_);
    fail_next_ = true;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Post> posts_;
  bool fail_next_ = false;
};

EventPtr Ev(int i) {
  auto e = std::make_shared<Event>(NewEvent(kCategoryTask, kTypeTaskCreated, kLevelInfo));
  e->data["n"] = i;
  return e;
}

TEST(TelemetryTest, DefaultsApplied) {
  // Zero and negative values select the defaults; the positive ones further down are kept as
  // given.
  auto t = NewTelemetrySubscriber("http://127.0.0.1:1/x", "", 0, -5);
  EXPECT_EQ(t->batch_size(), 10);
  EXPECT_EQ(t->flush_interval(), std::chrono::seconds(30));
  t->Stop();
  t->Stop();  // second call does nothing
  auto u = NewTelemetrySubscriber("http://127.0.0.1:1/x", "", 3, 7);
  EXPECT_EQ(u->batch_size(), 3);
  EXPECT_EQ(u->flush_interval(), std::chrono::seconds(7));
  u->Stop();
}

TEST(TelemetryTest, FullBatchIsSentAtOnceWithKeyAndAgentId) {
  Collector c;
  TelemetrySettings s;
  s.endpoint = c.url();
  s.api_key = "secret-key";
  s.batch_size = 0;             // default 10
  s.flush_interval_sec = 3600;  // no timed send during the test
  s.agent_id = [] { return std::string("agent-7"); };
  std::vector<std::string> lines;
  std::mutex lmu;
  log::SetSinkForTesting([&](std::string_view l) {
    std::lock_guard lk(lmu);
    lines.emplace_back(l);
  });
  auto t = TelemetrySubscriber::New(s);
  for (int i = 0; i < 10; ++i) t->OnEvent(Ev(i));
  auto posts = c.WaitFor(1);
  ASSERT_EQ(posts.size(), 1u);
  const Json& body = posts[0].body;
  EXPECT_EQ(posts[0].api_key, "secret-key");
  EXPECT_EQ(posts[0].content_type, "application/json");
  EXPECT_EQ(body["agent_id"], "agent-7");
  ASSERT_EQ(body["events"].size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(body["events"][i]["data"]["n"], i);
  EXPECT_TRUE(RE2::FullMatch(body["sent_at"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))
      << body["sent_at"];
  // Keys in their documented order: agent_id, events, sent_at.
  EXPECT_TRUE(RE2::PartialMatch(posts[0].raw, R"(^\{"agent_id":"agent-7","events":\[.*\],"sent_at":"[^"]+"\}$)"))
      << posts[0].raw;
  // The collector has the post by now, but the log line about the finished send can come later.
  t->WaitIdle();
  t->Stop();
  // The sink refers to lines and lmu in this stack frame, so it is taken out before they go.
  log::SetSinkForTesting(nullptr);
  bool enabled = false, sent = false;
  for (const auto& l : lines) {
    enabled |= l.find("📡 Telemetry enabled: endpoint=" + c.url() + ", batch_size=10, flush_interval=3600s") !=
               std::string::npos;
    sent |= l.find("📡 Telemetry: sent 10 events") != std::string::npos;
  }
  EXPECT_TRUE(enabled);
  EXPECT_TRUE(sent);
}

TEST(TelemetryTest, StopSendsTheRestAndNoKeyMeansNoHeader) {
  Collector c;
  auto t = NewTelemetrySubscriber(c.url(), "", 10, 3600);
  for (int i = 0; i < 3; ++i) t->OnEvent(Ev(i));
  t->Stop();
  t->WaitIdle();
  auto posts = c.WaitFor(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body["events"].size(), 3u);
  EXPECT_FALSE(posts[0].has_key);
  // Without an agent id the key is still sent, with empty text; a missing key would read as null
  // and fail here.
  EXPECT_EQ(posts[0].body["agent_id"], "");
}

TEST(TelemetryTest, FailedBatchIsDroppedAndNextOneSent) {
  Collector c;
  c.FailNext();
  auto t = NewTelemetrySubscriber(c.url(), "k", 2, 3600);
  t->OnEvent(Ev(1));
  t->OnEvent(Ev(2));
  // The failed send has to finish first, so that events 1 and 2 make up post 0 and events 3 and 4
  // post 1.
  t->WaitIdle();
  c.WaitFor(1);
  t->OnEvent(Ev(3));
  t->OnEvent(Ev(4));
  auto posts = c.WaitFor(2);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].body["events"][0]["data"]["n"], 3);
  t->Stop();
  t->WaitIdle();
  EXPECT_EQ(c.WaitFor(2).size(), 2u);  // nothing buffered: no third post
}

TEST(TelemetryTest, TimedFlushAndUnreachableCollector) {
  Collector c;
  auto t = NewTelemetrySubscriber(c.url(), "", 100, 1);
  t->OnEvent(Ev(1));
  auto posts = c.WaitFor(1);  // sent by the one-second timer
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body["events"].size(), 1u);
  t->Stop();

  // Nothing listens on the port: the batch is dropped and nothing hangs.
  auto dead = NewTelemetrySubscriber("http://127.0.0.1:1/none", "", 1, 3600);
  // With a batch size of 1 this event is a full batch, so the send is tried at once.
  dead->OnEvent(Ev(1));
  dead->WaitIdle();
  dead->Stop();
  dead->WaitIdle();
}

TEST(TelemetryTest, WiredToTheBusByCategory) {
  Collector c;
  EventBus bus;
  ASSERT_FALSE(bus.Start());
  auto t = NewTelemetrySubscriber(c.url(), "", 2, 3600);
  SubscriptionFilters f;
  f.categories = {"TASK"};
  auto id = bus.SubscribeFunc(f, [t](const EventPtr& ev) { t->OnEvent(ev); });
  ASSERT_TRUE(id.ok());
  // Were this chat event let through, it would fill the batch of 2 together with the first task
  // event, and the category check below would fail.
  bus.Publish(NewEvent(kCategoryChat, kTypeMessageReceived, kLevelInfo));
  bus.Publish(NewEvent(kCategoryTask, kTypeTaskCreated, kLevelInfo));
  bus.Publish(NewEvent(kCategoryTask, kTypeTaskCompleted, kLevelInfo));
  auto posts = c.WaitFor(1);
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].body["events"].size(), 2u);
  for (const auto& e : posts[0].body["events"]) EXPECT_EQ(e["category"], "TASK");
  // Unsubscribing comes first so that the bus hands nothing more to a stopped subscriber.
  EXPECT_FALSE(bus.UnsubscribeFunc(*id));
  t->Stop();
  t->WaitIdle();
}

}  // namespace
}  // namespace tolvex::events
