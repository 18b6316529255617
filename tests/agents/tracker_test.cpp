/*
 * Tests the record of running requests from registration to removal. Registering gives a context
 * derived from the parent; completing or cancelling changes the status, and a later sweep or the
 * cap on finished records drops the entry. Cancelling also ends that context and posts to the
 * registered callback URLs in the background. Most tests switch off the cleanup loop and call the
 * sweep themselves, some with a chosen time, so that no real waiting is needed.
 */
#include "agents/tracker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/ids.h"
#include "platform/log.h"

namespace tolvex::agents {
namespace {

// Without the loop, old records are swept only when a test asks for it, which keeps the expected
// sizes exact.
RequestTracker::Options NoLoop() {
  RequestTracker::Options o;
  o.start_cleanup_loop = false;
  return o;
}

// The limit counts requests that are still processing, not records. Completing r5 and cancelling
// r6 each free one place although both records remain, so two more fit and the active count is
// back at 100.
TEST(RequestTracker, LimitOfProcessingRequests) {
  RequestTracker t(NoLoop());
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(t.RegisterWithParentContext(Context::Background(), "r" + std::to_string(i), "").ok());
  }
  auto over = t.RegisterWithParentContext(Context::Background(), "r100", "");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "max active requests (100) reached");
  EXPECT_EQ(t.Size(), 100u);  // a failed registration leaves the map alone

  t.Complete("r5");
  EXPECT_TRUE(t.RegisterWithParentContext(Context::Background(), "r100", "").ok());
  ASSERT_TRUE(t.Cancel("r6").ok());
  EXPECT_TRUE(t.RegisterWithParentContext(Context::Background(), "r101", "").ok());
  EXPECT_EQ(t.ActiveCount(), 100);
}

// An ID stays taken as long as its record exists. Completing the request does not free it for
// reuse.
TEST(RequestTracker, DuplicateIdRefusedWhateverItsStatus) {
  RequestTracker t(NoLoop());
  ASSERT_TRUE(t.RegisterWithParentContext(Context::Background(), "a", "th").ok());
  auto dup = t.RegisterWithParentContext(Context::Background(), "a", "");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "request a already exists");
  t.Complete("a");
  dup = t.RegisterWithParentContext(Context::Background(), "a", "");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "request a already exists");
}

// Cancel returns an Error, which is true when something went wrong; ok() is the opposite test. The
// first cancel ends the context, and the second reports the status it found.
TEST(RequestTracker, CancelEndsContextAndRefusesSecondCancel) {
  RequestTracker t(NoLoop());
  auto reg = t.RegisterWithParentContext(Context::Background(), "a", "thread-1");
  ASSERT_TRUE(reg.ok());
  // A copy of the registered context sees the later cancellation, because copies share their
  // state.
  Context ctx = reg->ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(reg->request->thread_id, "thread-1");

  ASSERT_TRUE(t.Cancel("a").ok());
  EXPECT_TRUE(ctx.Done());
  auto snap = t.Snapshot("a");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status, "cancelled");
  EXPECT_TRUE(snap->cancelled_at.has_value());

  auto again = t.Cancel("a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "request a is not processing (status: cancelled)");

  // Complete after Cancel keeps "cancelled".
  t.Complete("a");
  EXPECT_EQ(t.Snapshot("a")->status, "cancelled");
  EXPECT_FALSE(t.Snapshot("a")->completed_at.has_value());
}

// An unknown ID and a finished request give different messages. Completing an unknown ID is
// silently accepted and adds no record.
TEST(RequestTracker, CancelErrorsForUnknownAndCompleted) {
  RequestTracker t(NoLoop());
  EXPECT_EQ(t.Cancel("nope").message(), "request nope not found");
  auto reg = t.RegisterWithParentContext(Context::Background(), "b", "");
  ASSERT_TRUE(reg.ok());
  t.Complete("b");
  EXPECT_EQ(t.Cancel("b").message(), "request b is not processing (status: completed)");
  // Complete does not fire the cancel function.
  EXPECT_FALSE(reg->ctx.Done());
  t.Complete("unknown");  // nothing happens
  EXPECT_EQ(t.Size(), 1u);
}

// A finished record keeps no hold on the request's context and what its
// values carry (the record stays for the clean-up window).
TEST(RequestTracker, FinishedRecordsReleaseTheRequestContext) {
  static const ContextKey<std::shared_ptr<std::string>> kPayload{"payload"};
  struct Case {
    const char* name;
    std::function<void(RequestTracker&, const std::string&)> finish;
    const char* status;
  };
  // Both ways of finishing must release the context. They run through the same steps and differ
  // only in the status expected.
  const std::vector<Case> cases{
      {"complete", [](RequestTracker& t, const std::string& id) { t.Complete(id); }, kStatusCompleted},
      {"cancel", [](RequestTracker& t, const std::string& id) { ASSERT_FALSE(t.Cancel(id)); }, kStatusCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestTracker t(NoLoop());
    // The shared pointer's use count serves as the probe: it shows how many owners of the payload
    // are left.
    auto payload = std::make_shared<std::string>(1 << 16, 'x');
    Context ctx = Context::Background().WithValue(kPayload, payload);
    {
      // The inner scope destroys the registration result, which holds its own copy of the context
      // and would otherwise keep the payload alive.
      auto reg = t.RegisterWithParentContext(ctx, "r", "thread");
      ASSERT_TRUE(reg.ok());
      ASSERT_FALSE(t.AddCancelCallback("r", "http://127.0.0.1:1/cancel"));
    }
    // Drops the test's own context. Two owners remain: the local pointer and the record inside the
    // tracker.
    ctx = Context();
    EXPECT_EQ(payload.use_count(), 2) << "the running request's context holds it";
    c.finish(t, "r");
    EXPECT_EQ(payload.use_count(), 1);
    auto snap = t.Snapshot("r");
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->status, c.status);
    EXPECT_EQ(snap->thread_id, "thread");
    EXPECT_TRUE(snap->cancel_callbacks.empty());
  }
}

// Cancelling the parent ends the child's context but does not go through the tracker. The record
// stays "processing" until Complete or Cancel is called for it.
TEST(RequestTracker, ParentCancellationEndsChildButKeepsStatus) {
  RequestTracker t(NoLoop());
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto reg = t.RegisterWithParentContext(parent, "c", "");
  ASSERT_TRUE(reg.ok());
  cancel_parent();
  EXPECT_TRUE(reg->ctx.Done());
  EXPECT_EQ(t.Snapshot("c")->status, "processing");
}

TEST(RequestTracker, SweepDropsOnlyOldFinishedRecords) {
  RequestTracker t(NoLoop());
  for (const char* id : {"done", "cancel", "run"}) {
    ASSERT_TRUE(t.RegisterWithParentContext(Context::Background(), id, "").ok());
  }
  t.Complete("done");
  ASSERT_TRUE(t.Cancel("cancel").ok());

  // Finished records survive at four minutes and are gone one second after five. The time is
  // passed in, so the test does not wait.
  t.CleanupAt(Time::Now().Add(std::chrono::minutes(4)));
  EXPECT_EQ(t.Size(), 3u);
  t.CleanupAt(Time::Now().Add(std::chrono::minutes(5) + std::chrono::seconds(1)));
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_TRUE(t.Snapshot("run").has_value());
  EXPECT_EQ(t.Cancel("done").message(), "request done not found");
  // Processing records stay whatever their age.
  t.CleanupAt(Time::Now().Add(std::chrono::hours(100)));
  EXPECT_EQ(t.Size(), 1u);
}

// A server finishing chats faster than the sweep forgets them keeps a
// bounded number of finished records (the newest), never a running one.
TEST(RequestTracker, FinishedRecordsAreCappedNewestKept) {
  RequestTracker::Options o = NoLoop();
  // With two running requests and at most 50 finished ones, the tracker may hold 52 records at any
  // moment, which the loop checks after each request.
  o.max_finished = 50;
  RequestTracker t(o);
  for (const char* id : {"run-a", "run-b"}) {
    ASSERT_TRUE(t.RegisterWithParentContext(Context::Background(), id, "").ok());
  }
  for (int i = 0; i < 5000; ++i) {
    std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(t.RegisterWithParentContext(Context::Background(), id, "").ok());
    // Every tenth request is cancelled instead of completed, so both kinds of finished record
    // count towards the same cap. That is why r4990 is cancelled and r4999 completed.
    if (i % 10 == 0) {
      ASSERT_TRUE(t.Cancel(id).ok());
    } else {
      t.Complete(id);
    }
    ASSERT_LE(t.Size(), 52u) << "after " << i;
  }
  EXPECT_EQ(t.Size(), 52u);
  EXPECT_EQ(t.ActiveCount(), 2);
  EXPECT_EQ(t.Snapshot("run-a")->status, "processing");
  EXPECT_EQ(t.Snapshot("r4999")->status, "completed");
  EXPECT_EQ(t.Snapshot("r4990")->status, "cancelled");
  // The newest 50 finished records are r4950 to r4999, so r4949 is the first one dropped.
  EXPECT_TRUE(t.Snapshot("r4950").has_value());
  EXPECT_FALSE(t.Snapshot("r4949").has_value());
  EXPECT_EQ(t.Cancel("r0").message(), "request r0 not found");
  // Records the sweep already removed make no room twice.
  t.CleanupAt(Time::Now().Add(std::chrono::minutes(6)));
  EXPECT_EQ(t.Size(), 2u);
  // After the sweep just the two running requests are left, so 30 new finished records fit under
  // the cap and make 32. If the swept ones still counted, some of these would be pushed out.
  for (int i = 0; i < 30; ++i) {
    std::string id = "s" + std::to_string(i);
    ASSERT_TRUE(t.RegisterWithParentContext(Context::Background(), id, "").ok());
    t.Complete(id);
  }
  EXPECT_EQ(t.Size(), 32u);
}

// Empty fields are left out of the JSON, while false is still written: "cancelled" appears in the
// failed response too. The comparison with full strings also fixes the order of the keys.
TEST(RequestTracker, RecordJSONOmitsEmptyFields) {
  RequestTracker t(NoLoop());
  ASSERT_TRUE(t.RegisterWithParentContext(Context::Background(), "x", "").ok());
  auto j = t.Snapshot("x")->ToJSON();
  EXPECT_FALSE(j.contains("thread_id"));
  EXPECT_FALSE(j.contains("cancelled_at"));
  EXPECT_EQ(j["status"], "processing");
  CancelResponse ok{true, "x", true, ""};
  EXPECT_EQ(json::Marshal(ok.ToJSON()), R"({"success":true,"request_id":"x","cancelled":true})");
  CancelResponse bad{false, "x", false, "request x not found"};
  EXPECT_EQ(json::Marshal(bad.ToJSON()),
            R"({"success":false,"request_id":"x","cancelled":false,"error":"request x not found"})");
}

// Eight threads register, finish and sweep at the same time. Each has one request processing at a
// time, so the limit of 100 is not reached and all 8 × 50 = 400 registrations must succeed.
TEST(RequestTracker, ConcurrentRegisterCancelComplete) {
  RequestTracker t(NoLoop());
  std::vector<std::thread> ths;
  std::atomic<int> ok{0};
  for (int k = 0; k < 8; ++k) {
    ths.emplace_back([&, k] {
      for (int i = 0; i < 50; ++i) {
        // Thread and loop number together make each ID unique, so no registration is refused as a
        // duplicate.
        std::string id = "k" + std::to_string(k) + "_" + std::to_string(i);
        auto reg = t.RegisterWithParentContext(Context::Background(), id, "");
        if (!reg.ok()) continue;
        ++ok;
        if (i % 2) {
          (void)t.Cancel(id);
        } else {
          t.Complete(id);
        }
        t.Cleanup();
      }
    });
  }
  for (auto& th : ths) th.join();
  EXPECT_EQ(ok.load(), 400);
  EXPECT_EQ(t.ActiveCount(), 0);
}

TEST(RequestTracker, CancelNotifiesCallbacksInBackground) {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::condition_variable cv;
  http::Server server([&](http::ResponseWriter& w, http::Request& r) {
    {
      std::lock_guard<std::mutex> lk(mu);
      bodies.push_back(r.method + " " + r.path + " " + r.body);
    }
    // Notifies after the lock is released, so the woken test thread can take the mutex straight
    // away.
    cv.notify_all();
    w.WriteHeader(200);
  });
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  server.Start();

  RequestTracker t(NoLoop());
  ASSERT_TRUE(t.RegisterWithParentContext(Context::Background(), "p", "").ok());
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/requests/remote/cancel";
  ASSERT_FALSE(t.AddCancelCallback("p", url));
  ASSERT_FALSE(t.AddCancelCallback("p", ""));  // empty URL: ignored when sent
  // A callback for an unknown request is an error, as there is no record to attach it to.
  EXPECT_TRUE(t.AddCancelCallback("zz", url));
  ASSERT_FALSE(t.Cancel("p"));

  std::unique_lock<std::mutex> lk(mu);
  // The notice is sent from the background, so the test waits for it. The predicate covers a
  // notice that arrived before the wait began, and the 10 s limit turns a lost one into a failure,
  // not a hang.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !bodies.empty(); }));
  EXPECT_EQ(bodies[0], R"(POST /requests/remote/cancel {"reason":"parent_cancelled"})");
  // A handler needs this mutex to record its request, so it is released before the server is
  // stopped.
  lk.unlock();
  server.Stop();
}

// The tracker lives in the inner block, while the server and the log sink outlive it. Its
// destructor has to wait for the notices, so the counts can be read right after the block without
// a wait.
TEST(RequestTracker, DestructionWaitsForCancelNotices) {
  std::mutex mu;
  std::vector<std::string> lines;
  // Log lines can come from the tracker's background work, so the sink collects them under a lock.
  log::SetSinkForTesting([&](std::string_view line) {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(line);
  });
  std::atomic<int> calls{0};
  http::Server server([&](http::ResponseWriter& w, http::Request&) {
    ++calls;
    w.WriteHeader(200);
  });
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  server.Start();
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/requests/remote/cancel";
  {
    RequestTracker t(NoLoop());
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_TRUE(t.RegisterWithParentContext(Context::Background(), id, "").ok());
      ASSERT_FALSE(t.AddCancelCallback(id, url));
      ASSERT_FALSE(t.Cancel(id));
    }
  }  // every notice has been sent and its outcome logged when the tracker is gone
  int propagated = 0;
  {
    std::lock_guard<std::mutex> lk(mu);
    // The comparison adds 1 for a matching line and 0 for others, which should give one line for
    // each of the three cancelled requests.
    for (const auto& l : lines) propagated += l.find("Cancellation propagated to " + url) != std::string::npos;
  }
  // The sink refers to local variables of this test, so it must be removed before they go out of
  // scope.
  log::SetSinkForTesting(nullptr);
  EXPECT_EQ(propagated, 3);
  EXPECT_EQ(calls.load(), 3);
  server.Stop();
}

// The tracker is shared by the whole process. The test clears it first, for a known start, and
// again at the end, so that later tests do not find this one.
TEST(RequestTracker, ProcessWideAccessor) {
  SetRequestTracker(nullptr);
  EXPECT_EQ(GetRequestTracker(), nullptr);
  auto t = NewRequestTracker();
  SetRequestTracker(t);
  EXPECT_EQ(GetRequestTracker(), t);
  SetRequestTracker(nullptr);
}

}  // namespace
}  // namespace tolvex::agents
