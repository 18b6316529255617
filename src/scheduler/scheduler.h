// The scheduler: on its timers it asks the database whether a pending task is
// due and, when one is, starts one conversation with the agent (through the
// server's own /chat, in a fresh 'scheduler' thread) that lists and runs the
// due tasks with the task tools. One dispatch at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "platform/db.h"
#include "platform/db_rest.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"
#include "services/services.h"
#include "services/self_call.h"
#include "tasks/ticker.h"
#include "tasks/work.h"

namespace tolvex::http {
class Router;
}

namespace tolvex::scheduler {

struct Settings {
  bool enabled = false;
  std::string interval = "1h";
  int64_t max_tasks = 100;
};

// The instruction text of every dispatch.
extern const char* const kSchedulerPrompt;

class Scheduler {
 public:
  struct Options {
    std::chrono::milliseconds check_interval = std::chrono::seconds(30);
    std::chrono::milliseconds call_timeout = std::chrono::seconds(300);
  };
  Scheduler(Settings settings, std::shared_ptr<services::ChatSelfCaller> caller);
  Scheduler(Settings settings, std::shared_ptr<services::ChatSelfCaller> caller, Options opts);
  ~Scheduler();  // Shutdown()

  void SetDatabase(std::shared_ptr<db::Database> db);
  // "cannot update config while scheduler is running - stop it first";
  // "invalid interval '<text>': <reason>".
  Error UpdateConfig(bool enabled, const std::string& interval, int64_t max_tasks);
  Error Start();
  // Ends the ticker loop and waits for it (at most the tick in progress); a
  // dispatch in flight goes on.
  void Stop();
  bool IsRunning() const;
  json::OrderedJson GetStatus() const;
  Error TriggerTick();
  Result<json::OrderedJson> GetJobs() const;

  bool HasPendingTasks() const;
  // Starts a dispatch (one conversation on the server's own /chat) unless
  // disabled, in test mode, the database refuses writes or one is in
  // flight.
  void CallOwnChat();

  // Stop, cancel dispatches and wait for them.
  void Shutdown();
  // Waits until no dispatch is in flight (tests).
  bool WaitIdle(std::chrono::milliseconds limit);

  // Ticker loops alive in the process (tests: a restart leaves one).
  static int LoopsAlive();

 private:
  void TickerLoop(std::shared_ptr<tasks::LoopSignal> run, std::chrono::nanoseconds main_interval);
  void OnTick();
  void CountTick();
  void Dispatch(const Context& ctx, const std::string& thread_id);

  const std::shared_ptr<services::ChatSelfCaller> caller_;
  const Options opts_;
  mutable std::shared_mutex mu_;
  Settings settings_;
  std::shared_ptr<db::Database> db_;
  bool running_ = false;
  Time start_time_{};
  bool start_set_ = false;
  int64_t tick_count_ = 0;
  Time last_tick_{};
  bool last_tick_set_ = false;
  std::chrono::nanoseconds interval_{std::chrono::hours(1)};
  bool agent_processing_ = false;
  std::shared_ptr<tasks::LoopSignal> run_;
  std::thread loop_;
  tasks::WorkGroup dispatches_;
  db::RestWhileRefused rest_{"The scheduler"};
};

// The scheduler routes over the current scheduler (null: not created yet);
// a tick refused for want of a writable database is said in `refused`.
void RegisterRoutes(http::Router& router, std::function<std::shared_ptr<Scheduler>()> current,
                    db::RefusedRequests& refused);

}  // namespace tolvex::scheduler
