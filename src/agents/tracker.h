// Tracking of running chat requests, so that a request can be cancelled from
// outside (POST /requests/{id}/cancel), and request id generation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <list>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"
#include "services/requests.h"

namespace tolvex::agents {

// "processing", "cancelled" or "completed".
using RequestStatus = std::string;
inline constexpr const char* kStatusProcessing = "processing";
inline constexpr const char* kStatusCancelled = "cancelled";
inline constexpr const char* kStatusCompleted = "completed";

// One tracked chat request. Fields are guarded by the tracker's lock; read
// them through RequestTracker::Snapshot when the request may still change.
struct ActiveRequest {
  std::string request_id;
  std::string thread_id;
  RequestStatus status;
  Time start_time;
  std::optional<Time> cancelled_at;
  std::optional<Time> completed_at;
  std::vector<std::string> cancel_callbacks;  // never serialised
  // Started by a caller without the API key (IsGuest of the parent
  // context); never serialised. Such a request a guest may cancel.
  bool guest = false;

  // {"request_id", "thread_id"?, "status", "start_time", "cancelled_at"?,
  //  "completed_at"?}
  json::OrderedJson ToJSON() const;

 private:
  friend class RequestTracker;
  // A finished record keeps only its fields above: the request's context
  // (with everything its values hold), its cancel function and its callbacks
  // are released, so the records kept for the clean-up window stay small.
  void Finish();
  CancelFunc cancel_;
  Context ctx_;
  Clock::time_point start_mono_;
};

// {"success", "request_id", "cancelled", "error"?}: reply of the cancel route.
struct CancelResponse {
  bool success = false;
  std::string request_id;
  bool cancelled = false;
  std::string error;
  json::OrderedJson ToJSON() const;
};

class RequestTracker : public services::RequestTracking {
 public:
  struct Options {
    int max_active = 100;
    std::chrono::nanoseconds cleanup_after = std::chrono::minutes(5);
    std::chrono::nanoseconds cleanup_interval = std::chrono::seconds(60);
    bool start_cleanup_loop = true;
    // Finished records kept at most, newest first: a busy server finishing
    // hundreds of chats a second would otherwise hold every one of the last
    // five minutes. Older finished records go before their time.
    size_t max_finished = 4096;
  };

  RequestTracker();
  explicit RequestTracker(Options opts);
  ~RequestTracker() override;  // ends the clean-up loop
  RequestTracker(const RequestTracker&) = delete;
  RequestTracker& operator=(const RequestTracker&) = delete;

  struct Registration {
    Context ctx;  // cancelled by Cancel or with the parent
    std::shared_ptr<ActiveRequest> request;
  };
  // Errors: "max active requests (100) reached", "request <id> already exists".
  Result<Registration> RegisterWithParentContext(const Context& parent, const std::string& request_id,
                                                 const std::string& thread_id);
  // Errors: "request <id> not found", "request <id> is not processing
  // (status: <status>)".
  Error Cancel(const std::string& request_id) override;
  // RegisterWithParentContext, handing back the context.
  Result<Context> Track(const Context& parent, const std::string& request_id, const std::string& thread_id) override;
  // Marks a processing request completed; anything else is left alone.
  void Complete(const std::string& request_id) override;
  // Adds a URL to notify ({"reason":"parent_cancelled"}) when the request is
  // cancelled. "request <id> not found" for an unknown id.
  Error AddCancelCallback(const std::string& request_id, const std::string& url);

  // A copy of the record (none when unknown).
  std::optional<ActiveRequest> Snapshot(const std::string& request_id) const;
  // Whether the tracker holds the request and a guest started it.
  bool StartedByGuest(const std::string& request_id) const;
  size_t Size() const;
  int ActiveCount() const;

  // One sweep: drops finished records older than cleanup_after.
  void Cleanup();
  // Sweep with a given "now" (tests).
  void CleanupAt(Time now);

 private:
  void CleanupLoop();

  Options opts_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ActiveRequest>> requests_;
  int processing_ = 0;  // records in status "processing", kept with requests_
  // Ids of finished records in the order they finished (at most
  // max_finished; an id the sweep removed already is skipped when its turn
  // comes).
  std::deque<std::string> finished_;
  void FinishedLocked(const std::string& request_id);

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread loop_;

  // Cancellation notices to peers still being sent, and finished ones not yet
  // joined; the destructor waits for all of them.
  void StartNotice(const std::string& url);
  std::mutex notices_mu_;
  std::condition_variable notices_cv_;
  std::list<std::thread> notices_;
  std::list<std::thread> notices_done_;
};

// Sends {"reason":"parent_cancelled"} to url (5 s time-out) and logs the
// outcome. Blocking; the tracker runs it on a background thread.
void PropagateCancellation(const std::string& url);

// The process-wide tracker (null until start-up makes one).
std::shared_ptr<RequestTracker> GetRequestTracker();
void SetRequestTracker(std::shared_ptr<RequestTracker> tracker);
// Makes a tracker with the standard limits (starts its clean-up loop).
std::shared_ptr<RequestTracker> NewRequestTracker();

}  // namespace tolvex::agents
