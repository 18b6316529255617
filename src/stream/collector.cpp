/*
 * Gathers the results of background tasks per parent thread until someone drains them. A
 * process-wide registry maps parent thread ids to shared collectors and, separately, keeps the set
 * of active threads. Add and Drain work on one collector under its own lock, and
 * FormatPendingResults turns a batch of results into text for the model. Code that needs both
 * locks takes the registry's first, then the collector's. A background thread removes collectors
 * that have been inactive for over an hour.
 */
#include "stream/collector.h"

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/log.h"

namespace tolvex::stream {

namespace {

// mu guards collectors and active_mu guards active. The two are never held together here, so they
// need no order between them.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<SubThreadResultCollector>> collectors;
  std::mutex active_mu;
  std::set<std::string> active;
};

Registry& Reg() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

}  // namespace

std::string SubThreadResultToJSON(const SubThreadResult& r) {
  json::OrderedJson j;
  j["thread_id"] = r.thread_id;
  j["task_id"] = r.task_id;
  j["title"] = r.title;
  j["status"] = r.status;
  // Empty response and error are left out, while the other keys are written even when empty.
  if (!r.response.empty()) j["response"] = r.response;
  if (!r.error.empty()) j["error"] = r.error;
  j["priority"] = r.priority;
  j["completed_at"] = FormatRFC3339Nano(r.completed_at);
  return json::Marshal(j);
}

SubThreadResultCollector::SubThreadResultCollector(std::string parent_thread_id)
    : parent_thread_id_(std::move(parent_thread_id)), last_activity_(std::chrono::system_clock::now()) {}

// Takes the collector's own lock, so the caller must not hold it already; GetOrCreateCollector
// calls this with the registry lock held.
void TouchCollectorLocked(SubThreadResultCollector& c) {
  std::lock_guard<std::mutex> lk(c.mu_);
  c.last_activity_ = std::chrono::system_clock::now();
}

void SubThreadResultCollector::Add(SubThreadResult r) {
  std::lock_guard<std::mutex> lk(mu_);
  // Logged before the move below, which may empty r's strings.
  log::Printf("📬 Collector[{}]: added result for task {} ({})", parent_thread_id_, r.task_id, r.status);
  results_.push_back(std::move(r));
  last_activity_ = std::chrono::system_clock::now();
}

std::vector<SubThreadResult> SubThreadResultCollector::Drain() {
  std::lock_guard<std::mutex> lk(mu_);
  // An empty drain does not count as activity, so polling alone does not keep a collector from
  // expiring.
  if (results_.empty()) return {};
  std::vector<SubThreadResult> out;
  // The swap hands over the whole batch and leaves results_ empty under one lock hold, so each
  // result is returned by exactly one Drain.
  out.swap(results_);
  last_activity_ = std::chrono::system_clock::now();
  log::Printf("📬 Collector[{}]: drained {} results", parent_thread_id_, out.size());
  return out;
}

std::chrono::system_clock::time_point SubThreadResultCollector::LastActivity() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_activity_;
}

std::shared_ptr<SubThreadResultCollector> GetOrCreateCollector(const std::string& parent_thread_id) {
  auto& r = Reg();
  // Exclusive from the lookup on, because a miss inserts: two callers with the same new id get the
  // same collector.
  std::unique_lock<std::shared_mutex> lk(r.mu);
  auto it = r.collectors.find(parent_thread_id);
  if (it != r.collectors.end()) {
    // Refreshed while the registry lock is held, so a sweep cannot remove the collector between
    // finding it and touching it.
    TouchCollectorLocked(*it->second);
    return it->second;
  }
  auto c = std::make_shared<SubThreadResultCollector>(parent_thread_id);
  r.collectors.emplace(parent_thread_id, c);
  return c;
}

// Returns null for an unknown id. Unlike GetOrCreateCollector it does not refresh the activity
// time.
std::shared_ptr<SubThreadResultCollector> GetCollector(const std::string& parent_thread_id) {
  auto& r = Reg();
  std::shared_lock<std::shared_mutex> lk(r.mu);
  auto it = r.collectors.find(parent_thread_id);
  return it == r.collectors.end() ? nullptr : it->second;
}

// Marks are not counted: after two calls for one thread, a single MarkThreadIdle makes it idle.
void MarkThreadActive(const std::string& thread_id) {
  auto& r = Reg();
  std::lock_guard<std::mutex> lk(r.active_mu);
  r.active.insert(thread_id);
}

void MarkThreadIdle(const std::string& thread_id) {
  auto& r = Reg();
  std::lock_guard<std::mutex> lk(r.active_mu);
  r.active.erase(thread_id);
}

bool IsThreadActive(const std::string& thread_id) {
  auto& r = Reg();
  std::lock_guard<std::mutex> lk(r.active_mu);
  return r.active.count(thread_id) > 0;
}

std::string FormatPendingResults(const std::vector<SubThreadResult>& results) {
  std::string s = "[Background Task Results]\n";
  s += "The following tasks you started in the background have completed:\n\n";
  int i = 0;
  for (const auto& r : results) {
    ++i;
    if (r.status == "completed") {
      s += fmt::format("{}. \"{}\" (task {}): COMPLETED", i, r.title, r.task_id);
      if (!r.response.empty()) {
        s += " — ";
        // The limit is in bytes: 500 are shown in full, while 501 are cut to the first 500 plus
        // the mark.
        if (r.response.size() > 500) {
          s.append(r.response, 0, 500);
          s += "... (truncated)";
        } else {
          s += r.response;
        }
      }
      s += "\n";
    } else {
      // Every status other than "completed" is reported as failed, with the error text in place of
      // the response.
      s += fmt::format("{}. \"{}\" (task {}): FAILED — {}\n", i, r.title, r.task_id, r.error);
    }
  }
  s += "\nAcknowledge these results and decide on next steps.";
  return s;
}

// Takes the time as a parameter, so a caller can test expiry without waiting. Returns how many
// collectors it removed.
size_t SweepCollectors(std::chrono::system_clock::time_point now) {
  auto& r = Reg();
  std::unique_lock<std::shared_mutex> lk(r.mu);
  size_t removed = 0;
  for (auto it = r.collectors.begin(); it != r.collectors.end();) {
    // The decision is carried out of the inner block so that the collector's lock is released
    // before erase, which may destroy the collector and its mutex.
    bool expire = false;
    {
      std::lock_guard<std::mutex> clk(it->second->mu_);
      // Exactly one hour is still kept. Results not yet drained do not prevent removal.
      expire = now - it->second->last_activity_ > std::chrono::hours(1);
      if (expire) log::Printf("📬 Collector[{}]: expired (inactive for >1h)", it->first);
    }
    if (expire) {
      // Drops only the registry's reference: a task still holding the shared_ptr can use the
      // collector, but lookups no longer find it.
      it = r.collectors.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

// Later calls do nothing, so one thread runs per process. It sleeps before each sweep, so an idle
// collector goes roughly 60 to 70 minutes after its last activity.
void StartCollectorCleanupLoop() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::minutes(10));
        SweepCollectors(std::chrono::system_clock::now());
      }
    }).detach();
  });
}

void ResetCollectorsForTesting() {
  auto& r = Reg();
  {
    // The inner scope releases this lock before active_mu is taken.
    std::unique_lock<std::shared_mutex> lk(r.mu);
    r.collectors.clear();
  }
  std::lock_guard<std::mutex> lk(r.active_mu);
  r.active.clear();
}

}  // namespace tolvex::stream
