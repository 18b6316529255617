/*
 * Keeps records of chat requests, so that a running one can be cancelled by id and a finished one
 * can still be looked up for a while. A record enters the map as processing and leaves that status
 * once, through Cancel or Complete, which both end in FinishedLocked, where the number of kept
 * records is bounded. A background loop also drops finished records by age. mu_ guards the map,
 * the processing count and the finish order together; Cancel fires the context's cancel function
 * and starts the peer notices only after releasing it.
 */
#include "agents/tracker.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include "platform/http_client.h"
#include "platform/ids.h"
#include "platform/log.h"

namespace tolvex::agents {

json::OrderedJson ActiveRequest::ToJSON() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["request_id"] = request_id;
  if (!thread_id.empty()) j["thread_id"] = thread_id;
  j["status"] = status;
  j["start_time"] = FormatRFC3339Nano(start_time);
  if (cancelled_at) j["cancelled_at"] = FormatRFC3339Nano(*cancelled_at);
  if (completed_at) j["completed_at"] = FormatRFC3339Nano(*completed_at);
  return j;
}

json::OrderedJson CancelResponse::ToJSON() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["success"] = success;
  j["request_id"] = request_id;
  j["cancelled"] = cancelled;
  if (!error.empty()) j["error"] = error;
  return j;
}

void ActiveRequest::Finish() {
  cancel_ = CancelFunc();
  ctx_ = Context();
  cancel_callbacks.clear();
  cancel_callbacks.shrink_to_fit();
}

RequestTracker::RequestTracker() : RequestTracker(Options{}) {}

RequestTracker::RequestTracker(Options opts) : opts_(opts) {
  if (opts_.start_cleanup_loop) loop_ = std::thread([this] { CleanupLoop(); });
}

RequestTracker::~RequestTracker() {
  {
    // stop_ changes under stop_mu_, so the loop cannot test it, miss the notification and then
    // sleep out a whole interval, 60 s by default, while join waits.
    std::lock_guard<std::mutex> lk(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (loop_.joinable()) loop_.join();
  std::unique_lock<std::mutex> lk(notices_mu_);
  // Sending threads use this object's members, so it must outlive them. Once notices_ is empty
  // they have all released notices_mu_, and joining them with the lock held cannot deadlock.
  notices_cv_.wait(lk, [&] { return notices_.empty(); });
  for (auto& t : notices_done_) t.join();
}

void RequestTracker::StartNotice(const std::string& url) {
  std::unique_lock<std::mutex> lk(notices_mu_);
  std::list<std::thread> finished;
  // Takes the threads that ended since the last notice, to join them below once the lock is free;
  // otherwise they would pile up until the destructor.
  finished.swap(notices_done_);
  notices_.emplace_back();
  // The lock stays held until the thread object is stored at it, so a quick thread cannot splice
  // its entry too early. Splicing moves the list node itself, which keeps it valid whatever other
  // notices finish first.
  auto it = std::prev(notices_.end());
  *it = std::thread([this, it, url] {
    PropagateCancellation(url);
    std::lock_guard<std::mutex> g(notices_mu_);
    notices_done_.splice(notices_done_.end(), notices_, it);
    notices_cv_.notify_all();
  });
  lk.unlock();
  for (auto& t : finished) t.join();
}

Result<RequestTracker::Registration> RequestTracker::RegisterWithParentContext(const Context& parent,
                                                                               const std::string& request_id,
                                                                               const std::string& thread_id) {
  std::shared_ptr<ActiveRequest> rec;
  Context child;
  {
    std::unique_lock lk(mu_);
    // Counts only records still processing: with max_active 100 the 101st running request is
    // refused, however many finished ones are kept.
    if (processing_ >= opts_.max_active) {
      return Error::New(fmt::format("max active requests ({}) reached", opts_.max_active));
    }
    // A finished record also blocks its id, until the age sweep or the max_finished cap removes
    // it.
    if (requests_.count(request_id)) {
      return Error::New(fmt::format("request {} already exists", request_id));
    }
    auto [ctx, cancel] = Context::WithCancel(parent);
    rec = std::make_shared<ActiveRequest>();
    rec->request_id = request_id;
    rec->thread_id = thread_id;
    rec->guest = IsGuest(parent);
    rec->status = kStatusProcessing;
    rec->start_time = Time::Now();
    rec->start_mono_ = Clock::now();
    rec->cancel_ = cancel;
    rec->ctx_ = ctx;
    child = ctx;
    requests_[request_id] = rec;
    ++processing_;
  }
  if (thread_id.empty()) {
    log::Printf("📝 Request registered: {} (new conversation)", request_id);
  } else {
    log::Printf("📝 Request registered: {} (thread: {})", request_id, thread_id);
  }
  return Registration{child, rec};
}

Error RequestTracker::Cancel(const std::string& request_id) {
  CancelFunc cancel;
  std::vector<std::string> callbacks;
  {
    std::unique_lock lk(mu_);
    auto it = requests_.find(request_id);
    if (it == requests_.end()) return Error::New(fmt::format("request {} not found", request_id));
    auto& rec = *it->second;
    if (rec.status != kStatusProcessing) {
      return Error::New(fmt::format("request {} is not processing (status: {})", request_id, rec.status));
    }
    rec.status = kStatusCancelled;
    // Only a processing record gets here, so the count falls once per request; a later Complete
    // finds another status and returns.
    --processing_;
    rec.cancelled_at = Time::Now();
    callbacks.swap(rec.cancel_callbacks);
    // Moved out before Finish clears the record, and called after the lock is released, so that
    // whatever the cancellation sets off can call the tracker without deadlocking on mu_.
    cancel = std::move(rec.cancel_);
    rec.Finish();
    FinishedLocked(request_id);
  }
  cancel();
  log::Printf("🛑 Request cancelled: {}", request_id);
  for (const auto& url : callbacks) {
    StartNotice(url);
  }
  return Error();
}

Result<Context> RequestTracker::Track(const Context& parent, const std::string& request_id,
                                      const std::string& thread_id) {
  auto reg = RegisterWithParentContext(parent, request_id, thread_id);
  if (!reg.ok()) return reg.error();
  return reg->ctx;
}

void RequestTracker::Complete(const std::string& request_id) {
  std::unique_lock lk(mu_);
  auto it = requests_.find(request_id);
  if (it == requests_.end()) return;
  std::shared_ptr<ActiveRequest> held = it->second;  // kept here should the cap drop it at once
  auto& rec = *held;
  if (rec.status != kStatusProcessing) return;
  rec.status = kStatusCompleted;
  --processing_;
  rec.completed_at = Time::Now();
  rec.Finish();  // without firing the cancel function: the context ends with its parent
  FinishedLocked(request_id);
  log::Printf("✅ Request completed: {} (duration: {})", request_id, FormatDuration(Clock::now() - rec.start_mono_));
}

void RequestTracker::FinishedLocked(const std::string& request_id) {
  finished_.push_back(request_id);
  // With max_finished 4096, the 4097th entry pushes out the oldest. That id may have been swept
  // already, or swept and registered anew; the status check spares a record that is running again.
  while (finished_.size() > opts_.max_finished) {
    auto it = requests_.find(finished_.front());
    if (it != requests_.end() && it->second->status != kStatusProcessing) requests_.erase(it);
    finished_.pop_front();
  }
}

Error RequestTracker::AddCancelCallback(const std::string& request_id, const std::string& url) {
  std::unique_lock lk(mu_);
  auto it = requests_.find(request_id);
  if (it == requests_.end()) return Error::New(fmt::format("request {} not found", request_id));
  it->second->cancel_callbacks.push_back(url);
  return Error();
}

std::optional<ActiveRequest> RequestTracker::Snapshot(const std::string& request_id) const {
  std::shared_lock lk(mu_);
  auto it = requests_.find(request_id);
  if (it == requests_.end()) return std::nullopt;
  return *it->second;
}

bool RequestTracker::StartedByGuest(const std::string& request_id) const {
  std::shared_lock lk(mu_);
  auto it = requests_.find(request_id);
  return it != requests_.end() && it->second->guest;
}

size_t RequestTracker::Size() const {
  std::shared_lock lk(mu_);
  return requests_.size();
}

int RequestTracker::ActiveCount() const {
  std::shared_lock lk(mu_);
  return processing_;
}

void RequestTracker::Cleanup() { CleanupAt(Time::Now()); }

void RequestTracker::CleanupAt(Time now) {
  // With cleanup_after at 5 minutes and now at 12:10:00 the limit is 12:05:00: a record finished
  // at 12:04:59 goes, one finished at exactly 12:05:00 stays. Processing records stay whatever
  // their age, so processing_ needs no change.
  Time limit = now.Add(-opts_.cleanup_after);
  int removed = 0;
  {
    std::unique_lock lk(mu_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      const auto& r = *it->second;
      bool drop = (r.status == kStatusCompleted && r.completed_at && r.completed_at->Before(limit)) ||
                  (r.status == kStatusCancelled && r.cancelled_at && r.cancelled_at->Before(limit));
      if (drop) {
        it = requests_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  if (removed > 0) log::Printf("🧹 Cleaned up {} old requests", removed);
}

void RequestTracker::CleanupLoop() {
  std::unique_lock<std::mutex> lk(stop_mu_);
  while (!stop_) {
    if (stop_cv_.wait_for(lk, opts_.cleanup_interval, [this] { return stop_; })) break;
    // Released during the sweep, so the destructor can set stop_ without waiting for it; the loop
    // condition then sees the change.
    lk.unlock();
    Cleanup();
    lk.lock();
  }
}

void PropagateCancellation(const std::string& url) {
  if (url.empty()) return;
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.body = R"({"reason":"parent_cancelled"})";
  req.timeout = std::chrono::seconds(5);
  if (url.find("://") == std::string::npos) {
    log::Printf("⚠️  Failed to create cancel request for {}: parse \"{}\": invalid URL", url, url);
    return;
  }
  // A background context, so that the cancelled request does not cut its own notice short. The
  // time-out set above limits the call, and with it the destructor's wait.
  auto resp = http::Do(Context::Background(), req);
  if (!resp.ok()) {
    log::Printf("⚠️  Failed to propagate cancellation to {}: {}", url, resp.error().message());
    return;
  }
  int status = resp->status;
  if (resp->body) resp->body->Close();
  // Just 200 counts as delivered; a 204 is logged as a warning too. No outcome leads to a second
  // attempt.
  if (status == 200) {
    log::Printf("🔗 Cancellation propagated to {}", url);
  } else {
    log::Printf("⚠️  Cancel callback returned {} for {}", status, url);
  }
}

namespace {
std::mutex g_tracker_mu;
std::shared_ptr<RequestTracker> g_tracker;
}  // namespace

std::shared_ptr<RequestTracker> GetRequestTracker() {
  std::lock_guard<std::mutex> lk(g_tracker_mu);
  // Hands out shared ownership, so a caller can go on using its tracker after SetRequestTracker
  // replaces it.
  return g_tracker;
}

void SetRequestTracker(std::shared_ptr<RequestTracker> tracker) {
  std::lock_guard<std::mutex> lk(g_tracker_mu);
  g_tracker = std::move(tracker);
}

std::shared_ptr<RequestTracker> NewRequestTracker() { return std::make_shared<RequestTracker>(); }

}  // namespace tolvex::agents
