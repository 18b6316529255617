// Background results of sub-tasks: a queue per parent thread (the collector),
// the process-wide set of threads whose conversation loop is running and the
// text that presents the results to the model (a result for an idle thread
// goes through the server's own /chat: services::PostChatAsync).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/timefmt.h"

namespace tolvex::stream {

struct SubThreadResult {
  std::string thread_id;
  std::string task_id;
  std::string title;
  std::string status;    // only "completed" counts as success
  std::string response;  // omitted from JSON when empty
  std::string error;     // omitted from JSON when empty
  int64_t priority = 0;
  Time completed_at;
};

// JSON text of a result (keys in field order, RFC 3339 time).
std::string SubThreadResultToJSON(const SubThreadResult& r);

class SubThreadResultCollector {
 public:
  explicit SubThreadResultCollector(std::string parent_thread_id);

  void Add(SubThreadResult r);
  // Every queued result, oldest first; empty (and nothing changed) when none.
  std::vector<SubThreadResult> Drain();

  const std::string& parent_thread_id() const { return parent_thread_id_; }
  // Time of the last activity (for tests).
  std::chrono::system_clock::time_point LastActivity() const;

 private:
  friend void TouchCollectorLocked(SubThreadResultCollector&);
  friend size_t SweepCollectors(std::chrono::system_clock::time_point now);
  const std::string parent_thread_id_;
  mutable std::mutex mu_;
  std::vector<SubThreadResult> results_;
  std::chrono::system_clock::time_point last_activity_;
};

std::shared_ptr<SubThreadResultCollector> GetOrCreateCollector(const std::string& parent_thread_id);
// None when the thread has no collector; never creates one.
std::shared_ptr<SubThreadResultCollector> GetCollector(const std::string& parent_thread_id);

void MarkThreadActive(const std::string& thread_id);
void MarkThreadIdle(const std::string& thread_id);
bool IsThreadActive(const std::string& thread_id);

std::string FormatPendingResults(const std::vector<SubThreadResult>& results);

// Starts, once per process, the loop that every 10 minutes removes
// collectors inactive for more than an hour.
void StartCollectorCleanupLoop();
// One sweep at `now`; answers the number of collectors removed.
size_t SweepCollectors(std::chrono::system_clock::time_point now);

// Tests: removes every collector and active mark.
void ResetCollectorsForTesting();

}  // namespace tolvex::stream
