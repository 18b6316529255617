// The expiry job: one pass of CleanupExpired five minutes after Start, then one
// per interval, until Stop (which also joins the job's thread). A pass rests
// while the database refuses writes (db::RestWhileRefused).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "filesystem/manager.h"
#include "platform/db_rest.h"

namespace tolvex::filesystem {

class CleanupJob {
 public:
  CleanupJob(std::shared_ptr<FileManager> fm, std::chrono::nanoseconds interval,
             std::chrono::nanoseconds first_delay = std::chrono::minutes(5));
  ~CleanupJob();
  CleanupJob(const CleanupJob&) = delete;
  CleanupJob& operator=(const CleanupJob&) = delete;

  // Starts the loop when the manager's store is enabled with auto_cleanup;
  // otherwise the job never runs. Returns at once.
  void Start();
  // Ends the loop (at once, also during the first wait) and joins it.
  void Stop();
  bool Running() const;
  // Passes run so far (tests).
  int Passes() const;

 private:
  void Loop();
  void RunCleanup();

  std::shared_ptr<FileManager> fm_;
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds first_delay_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool started_ = false;
  int passes_ = 0;
  db::RestWhileRefused rest_{"The file store's expiry"};
  std::thread thread_;
};

}  // namespace tolvex::filesystem
