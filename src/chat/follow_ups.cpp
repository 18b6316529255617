/*
 * Puts delayed jobs on the server's follow-up work and holds the bodies of two of them, the thread
 * summary and the compaction. Each scheduling function moves what its job needs into a closure, so
 * the job depends on nothing that belongs to the request. When it runs, it first asks its own rest
 * flag whether to stand down, then loads the thread from the saver and hands it to the summarizer
 * or the compactor. Nobody waits for a result, so failures end in a log line.
 */
#include "chat/follow_ups.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "events/event.h"
#include "services/threads/store.h"
#include "platform/log.h"
#include "services/follow_up_work.h"
#include "chat/handler.h"
#include "chat/history.h"
#include "stream/compaction.h"
#include "stream/summarizer.h"

namespace tolvex::chat {

using json::Json;

namespace {

// Waits in milliseconds. They are atomic because request threads read them while a test may be
// setting them.
std::atomic<int64_t> g_summary_delay_ms{2000};
std::atomic<int64_t> g_compaction_delay_ms{3000};
std::atomic<int64_t> g_contributed_delay_ms{2000};

// The delay is read once, at queuing, so a later change does not move a job already queued.
// Callers get no sign of a refusal.
void Schedule(services::FollowUpWork& work, const std::atomic<int64_t>& delay_ms, std::function<void()> fn) {
  if (!work.Schedule(std::chrono::milliseconds(delay_ms.load()), std::move(fn))) {
    log::Print("⚠️  Background chat task refused: the chat's follow-up work is stopping");
  }
}

// The title and activity summary of a thread, after the reply. Like
// compaction, it rests while the database refuses writes: the provider
// would write a summary that could not be stored.
void RunSummary(db::RestWhileRefused& rest, services::threads::MessageSaver& saver,
                const std::shared_ptr<db::Database>& db, const std::string& provider, const std::string& thread_id,
                bool new_thread) {
  // Checked before the thread is loaded, so a resting run costs neither a read of the messages nor
  // a provider call.
  if (rest.Rests(db)) return;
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
  // The title is passed on only for a new thread and only when it is not empty. With new_thread
  // false, a generated "Trip plan" is dropped: the update gets nullopt and the event has no title
  // key.
  std::optional<std::string> title;
  if (new_thread && !summary->title.empty()) title = summary->title;
  if (Error err = saver.UpdateThreadActivity(thread_id, summary->activity, title)) {
    log::Printf("❌ Failed to update thread activity: {}", err.message());
    return;
  }
  log::Printf("Updated thread {} activity: {}", thread_id, summary->activity);
  // Announced only after the store has accepted the activity, so listeners do not hear of one that
  // failed to save.
  auto ev = events::NewEvent(events::kCategoryChat, events::kTypeThreadActivity, events::kLevelInfo);
  ev.thread_id = thread_id;
  ev.data["activity"] = summary->activity;
  if (title) ev.data["title"] = *title;
  if (db) {
    // A thread whose type is NULL is reported as "chat". If the query fails or finds no row, the
    // event still goes out, without thread_type and parent_id.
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
void RunCompaction(db::RestWhileRefused& rest, services::threads::MessageSaver& saver,
                   const std::shared_ptr<db::Database>& db, const config::CompactionConfig& settings, int64_t budget,
                   const std::string& thread_id) {
  if (rest.Rests(db)) return;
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
  // Lets go of the emptied rows before the compactor starts; the loop above only moved their
  // contents out.
  stored = std::vector<services::threads::StoredMessage>();
  // Decided on the thread as it stands now, not as it was at queuing. A thread that needs no
  // compaction ends here without a log line.
  if (!compactor.ShouldCompact(messages)) return;
  auto out = compactor.Compact(thread_id, messages);
  if (out.error) {
    log::Printf("⚠️ Background compaction failed for thread {}: {}", thread_id, out.error.message());
    return;
  }
  log::Printf("📦 Background compaction complete for thread {} ({} chars summary)", thread_id, out.summary.size());
}

}  // namespace

void ScheduleSummary(services::FollowUpWork& work, std::shared_ptr<FollowUpRests> rests,
                     std::shared_ptr<services::threads::MessageSaver> saver, std::shared_ptr<db::Database> db,
                     std::string provider, std::string thread_id, bool new_thread) {
  // The closure owns rests and saver, which keeps the references given to RunSummary valid for the
  // whole run. Both must be non-null, as they are dereferenced unchecked.
  Schedule(work, g_summary_delay_ms,
           [rests = std::move(rests), saver = std::move(saver), db = std::move(db), provider = std::move(provider),
            thread_id = std::move(thread_id),
            new_thread] { RunSummary(rests->summary, *saver, db, provider, thread_id, new_thread); });
}

void ScheduleCompaction(services::FollowUpWork& work, std::shared_ptr<FollowUpRests> rests,
                        std::shared_ptr<services::threads::MessageSaver> saver, std::shared_ptr<db::Database> db,
                        config::CompactionConfig settings, int64_t budget, std::string thread_id) {
  Schedule(work, g_compaction_delay_ms,
           [rests = std::move(rests), saver = std::move(saver), db = std::move(db), settings = std::move(settings),
            budget, thread_id = std::move(thread_id)] {
             RunCompaction(rests->compaction, *saver, db, settings, budget, thread_id);
           });
}

// No rest check is added here: fn runs as given, and must own whatever it uses after the request
// ends.
void ScheduleContributedFollowUp(services::FollowUpWork& work, std::function<void()> fn) {
  Schedule(work, g_contributed_delay_ms, std::move(fn));
}

void SetChatFollowUpDelaysForTesting(std::chrono::milliseconds summary, std::chrono::milliseconds compaction,
                                     std::chrono::milliseconds contributed) {
  g_summary_delay_ms = summary.count();
  g_compaction_delay_ms = compaction.count();
  g_contributed_delay_ms = contributed.count();
}

}  // namespace tolvex::chat
