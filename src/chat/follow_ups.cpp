#include "chat/follow_ups.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "events/event.h"
#include "services/threads/store.h"
#include "platform/log.h"
#include "platform/timer_pool.h"
#include "chat/handler.h"
#include "chat/history.h"
#include "stream/compaction.h"
#include "stream/summarizer.h"

namespace tolvex::chat {

using json::Json;

namespace {

std::atomic<int64_t> g_summary_delay_ms{2000};
std::atomic<int64_t> g_compaction_delay_ms{3000};
std::atomic<int64_t> g_contributed_delay_ms{2000};

// The pool; StopChatBackgroundTasks replaces a stopped pool by a fresh one.
// Once the process stops (StopChatFollowUps) no pool is made again.
std::mutex g_pool_mu;
std::shared_ptr<TimerPool>& g_pool = *new std::shared_ptr<TimerPool>;  // never destroyed
bool g_closed = false;

std::shared_ptr<TimerPool> Pool() {
  std::lock_guard<std::mutex> lk(g_pool_mu);
  if (!g_pool && !g_closed) g_pool = std::make_shared<TimerPool>("Background chat task", kChatFollowUpWorkers);
  return g_pool;
}

void Schedule(const std::atomic<int64_t>& delay_ms, std::function<void()> fn) {
  std::shared_ptr<TimerPool> pool = Pool();
  if (!pool || !pool->Schedule(std::chrono::milliseconds(delay_ms.load()), std::move(fn))) {
    log::Print("⚠️  Background chat task refused: the chat's follow-up work is stopping");
  }
}

// The title and activity summary of a thread, after the reply.
void RunSummary(services::threads::MessageSaver& saver, db::Database* db, const std::string& provider,
                const std::string& thread_id, bool new_thread) {
  stream::Summarizer summarizer(provider);
  auto stored = saver.GetThreadMessages(thread_id);
  if (!stored.ok()) {
    log::Printf("Failed to get messages for summary: {}", stored.error().message());
    return;
  }
  auto summary = summarizer.GenerateThreadSummary(thread_id, PlainMessages(std::move(*stored)));
  if (!summary.ok()) {
    log::Printf("Failed to generate thread summary: {}", summary.error().message());
    return;
  }
  std::optional<std::string> title;
  if (new_thread && !summary->title.empty()) title = summary->title;
  if (Error err = saver.UpdateThreadActivity(thread_id, summary->activity, title)) {
    log::Printf("❌ Failed to update thread activity: {}", err.message());
    return;
  }
  log::Printf("Updated thread {} activity: {}", thread_id, summary->activity);
  auto ev = events::NewEvent(events::kCategoryChat, events::kTypeThreadActivity, events::kLevelInfo);
  ev.thread_id = thread_id;
  ev.data["activity"] = summary->activity;
  if (title) ev.data["title"] = *title;
  if (db) {
    auto row = db->QueryRow("SELECT COALESCE(type, 'chat'), parent_id FROM threads WHERE id = ?", {db::V(thread_id)});
    if (row.ok() && row->has_value()) {
      const db::Row& r = **row;
      ev.data["thread_type"] = r.Text(0);
      if (!r.IsNull(1)) ev.data["parent_id"] = r.Text(1);
    }
  }
  if (Error err = events::GetEventBus().Publish(std::move(ev))) {
    log::Printf("❌ DEBUG thread_activity: publish failed: {}", err.message());
  }
}

// Compaction of a long thread, after the reply.
void RunCompaction(services::threads::MessageSaver& saver, const std::shared_ptr<db::Database>& db,
                   const config::CompactionConfig& settings, int64_t budget, const std::string& thread_id) {
  stream::Compactor compactor(settings, budget, db);
  // Read as stored texts, each converted and given up in turn.
  auto stored = saver.GetThreadMessagesStored(thread_id);
  if (!stored.ok()) {
    log::Printf("⚠️ Background compaction: failed to load messages: {}", stored.error().message());
    return;
  }
  std::vector<stream::Message> messages;
  messages.reserve(stored->size());
  for (auto& m : *stored) messages.push_back(ConvertStoredMessage(std::move(m)));
  stored = std::vector<services::threads::StoredMessage>();
  if (!compactor.ShouldCompact(messages)) return;
  auto out = compactor.Compact(thread_id, messages);
  if (out.error) {
    log::Printf("⚠️ Background compaction failed for thread {}: {}", thread_id, out.error.message());
    return;
  }
  log::Printf("📦 Background compaction complete for thread {} ({} chars summary)", thread_id, out.summary.size());
}

}  // namespace

void ScheduleSummary(std::shared_ptr<services::threads::MessageSaver> saver, std::shared_ptr<db::Database> db,
                     std::string provider, std::string thread_id, bool new_thread) {
  Schedule(g_summary_delay_ms, [saver = std::move(saver), db = std::move(db), provider = std::move(provider),
                                thread_id = std::move(thread_id),
                                new_thread] { RunSummary(*saver, db.get(), provider, thread_id, new_thread); });
}

void ScheduleCompaction(std::shared_ptr<services::threads::MessageSaver> saver, std::shared_ptr<db::Database> db,
                        config::CompactionConfig settings, int64_t budget, std::string thread_id) {
  Schedule(g_compaction_delay_ms,
           [saver = std::move(saver), db = std::move(db), settings = std::move(settings), budget,
            thread_id = std::move(thread_id)] { RunCompaction(*saver, db, settings, budget, thread_id); });
}

void ScheduleContributedFollowUp(std::function<void()> work) { Schedule(g_contributed_delay_ms, std::move(work)); }

void WaitForChatBackgroundTasks() {
  if (auto pool = Pool()) pool->WaitIdle();
}

bool StopChatFollowUps(std::chrono::milliseconds budget) {
  std::shared_ptr<TimerPool> pool;
  {
    std::lock_guard<std::mutex> lk(g_pool_mu);
    g_closed = true;
    pool = std::move(g_pool);
  }
  if (!pool) return true;
  // Queued work is dropped before anything else, so that none of it starts
  // in a worker that comes free while the stop waits.
  const size_t dropped = pool->BeginStop(TimerPool::StopMode::kCancel);
  const size_t running = pool->Running();
  if (dropped > 0 || running > 0) {
    log::Printf("⏳ Chat follow-ups: {} running, {} not yet started (dropped)", running, dropped);
  }
  // Stop waits for the work that runs; the wait is bounded here, on a thread
  // of its own.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  try {
    std::thread([pool, done] {
      pool->Stop(TimerPool::StopMode::kCancel);
      std::lock_guard<std::mutex> lk(done->mu);
      done->done = true;
      done->cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    log::Printf("⚠️  Cannot stop the chat follow-ups: {}", e.what());
    return false;
  }
  std::unique_lock<std::mutex> lk(done->mu);
  return done->cv.wait_for(lk, budget, [&] { return done->done; });
}

void StopChatBackgroundTasks(bool run_pending) {
  std::shared_ptr<TimerPool> pool;
  {
    std::lock_guard<std::mutex> lk(g_pool_mu);
    pool = std::move(g_pool);
  }
  if (pool) pool->Stop(run_pending ? TimerPool::StopMode::kDrain : TimerPool::StopMode::kCancel);
}

void ReopenChatFollowUpsForTesting() {
  std::lock_guard<std::mutex> lk(g_pool_mu);
  g_closed = false;
}

size_t ChatBackgroundThreadsForTesting() {
  auto pool = Pool();
  return pool ? pool->Threads() : 0;
}

size_t ChatBackgroundPendingForTesting() {
  auto pool = Pool();
  return pool ? pool->Pending() : 0;
}

void SetChatFollowUpDelaysForTesting(std::chrono::milliseconds summary, std::chrono::milliseconds compaction,
                                     std::chrono::milliseconds contributed) {
  g_summary_delay_ms = summary.count();
  g_compaction_delay_ms = compaction.count();
  g_contributed_delay_ms = contributed.count();
}

}  // namespace tolvex::chat
