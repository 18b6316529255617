// The reflection cycle: the agent reviews its recent activity (recent
// conversations, root traces, tool usage, memories) in a conversation with
// itself through the server's own /chat with the source "reflection", in a
// fresh 'reflection' thread. Triggered by a timer, by completed background
// tasks, by a count of chat messages, and by hand. One reflection at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/db.h"
#include "platform/db_rest.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/timefmt.h"
#include "reflection/section/section.h"
#include "services/self_call.h"
#include "services/services.h"
#include "tasks/ticker.h"
#include "tasks/work.h"

namespace tolvex::http {
class Router;
}

namespace tolvex::reflection {

class ReflectionScheduler : public std::enable_shared_from_this<ReflectionScheduler> {
 public:
  struct Options {
    std::chrono::milliseconds call_timeout = std::chrono::seconds(300);
  };
  ReflectionScheduler(reflection::ReflectionConfig settings, std::shared_ptr<services::ChatSelfCaller> caller);
  ReflectionScheduler(reflection::ReflectionConfig settings, std::shared_ptr<services::ChatSelfCaller> caller,
                      Options opts);
  ~ReflectionScheduler();  // Shutdown()

  void SetDatabase(std::shared_ptr<db::Database> db);
  // "cannot update config while reflection is running - stop it first".
  Error UpdateConfig(const reflection::ReflectionConfig& settings);
  Error Start();
  // Ends the timer and the event subscriptions at once; a periodic
  // reflection in progress runs to its end on the old loop, which then ends
  // (Shutdown joins it).
  void Stop();
  bool IsRunning() const;
  json::OrderedJson GetStatus() const;
  // "reflection scheduler is not running"; else a "manual" reflection in
  // the background.
  Error TriggerReflection();

  // One reflection (skipped when one is in progress, and while the
  // database refuses writes: nothing of it could be kept).
  void PerformReflection(const Context& ctx, const std::string& trigger);
  // The activity summary of the lookback window ("" without a database).
  std::string GatherContext() const;

  void Shutdown();
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void TickerLoop(std::shared_ptr<tasks::LoopSignal> run, std::chrono::nanoseconds interval);
  void Subscribe();
  void OnTaskEvent(const std::string& type);
  void OnChatEvent(const json::Json& data, const json::Json& metadata, const std::string& type);
  void Spawn(const std::string& trigger);
  // Whether reflections rest now (db::RestWhileRefused).
  bool Rests();
  void Reflect(const Context& ctx, const std::string& trigger);

  const std::shared_ptr<services::ChatSelfCaller> caller_;
  const Options opts_;
  mutable std::shared_mutex mu_;
  reflection::ReflectionConfig settings_;
  std::shared_ptr<db::Database> db_;
  bool running_ = false;
  bool reflecting_ = false;
  int64_t conversation_count_ = 0;
  Time last_reflection_{};
  bool last_set_ = false;
  Time start_time_{};
  std::shared_ptr<tasks::LoopSignal> run_;
  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Loop loop_;
  std::vector<Loop> old_loops_;  // stopped loops: joined once ended, or by Shutdown
  std::string task_sub_, chat_sub_;
  tasks::WorkGroup work_;
  db::RestWhileRefused rest_{"Reflection"};
  // Reflections run on the loop thread; this lets Shutdown end their calls.
  Context loop_ctx_;
  CancelFunc loop_cancel_;
};

// The reflection routes over the current cycle (null: not created yet); a
// trigger refused for want of a writable database is said in `refused`.
void RegisterRoutes(http::Router& router, std::function<std::shared_ptr<ReflectionScheduler>()> current,
                    db::RefusedRequests& refused);

// The newest insights of past reflection sessions (the memories of
// reflection threads), for an owner's system prompt; "" when there are none.
std::string InsightsSection(db::Database& db);

}  // namespace tolvex::reflection
