// The thread and the user message of a /chat request (call.h): a new
// thread made with its message in one commit, or the message saved in the
// thread named; the arrival announced; the thread's history loaded, the
// message just saved included. A store that refuses writes is answered 503.
#include <nlohmann/json.hpp>

#include "chat/call.h"
#include "chat/history.h"
#include "platform/ids.h"
#include "platform/log.h"
#include "platform/refused_write.h"
#include "services/threads/store.h"

namespace tolvex::chat::internal {

using json::Json;

namespace {

// A store that refuses every write (its database lost its write-ahead log,
// or its file was replaced, under the server) leaves the server unable to
// keep any chat until it is restarted: 503 with the reason, said in the log
// by cause (db::RefusedRequests), where any other failure to store is 500
// with its own line `what` in the log.
void StoreFailed(ChatCall& c, const Error& err, const std::string& what, const std::string& text) {
  if (c.deps.refused_requests->Answer(c.w, err)) return;
  log::Printf("{}: {}", what, err.message());
  http::Error(c.w, text, 500);
}

void PublishUserMessageSaveFailed(ChatCall& c, const Error& err, Clock::time_point started) {
  auto ev = events::NewEvent(events::kCategoryDatabase, events::kTypeDBError, events::kLevelError);
  ev.thread_id = c.thread_id;
  ev.WithDuration(started);
  ev.WithError(err);
  Publish(std::move(ev));
  StoreFailed(c, err, "Error saving user message", "Error saving message");
}

void PublishUserMessageSaved(ChatCall& c, Clock::time_point started) {
  auto ev = events::NewEvent(events::kCategoryDatabase, events::kTypeDBInsert, events::kLevelInfo);
  ev.thread_id = c.thread_id;
  ev.data["table"] = "messages";
  ev.data["role"] = "user";
  ev.WithDuration(started);
  Publish(std::move(ev));
}

// The user message to save: the blocks' saved form moved in, or a copy of
// the text (the prompt still reads it); the batch is built in place (a
// braced list would copy it).
std::vector<services::threads::NewMessage> TakeUserMessage(ChatCall& c, const std::string& thread_id) {
  std::vector<services::threads::NewMessage> batch;
  batch.push_back(services::threads::MakeNewMessage(thread_id, "user", Json(nullptr), std::nullopt, nullptr));
  auto& m = batch.back();
  if (c.saved_list) {
    m.stored_content = std::move(c.saved_list);
    c.saved_list.reset();
  } else {
    m.content.get() = c.message_text;
  }
  return batch;
}

}  // namespace

// A new thread, its webhook trigger and the user message: one commit. A
// failed message leaves no thread behind.
bool CreateThread(ChatCall& c) {
  if (!c.thread_id.empty()) return true;
  const auto started = Clock::now();
  services::threads::NewThread thread;
  thread.id = ids::NewUUID();
  thread.title = ThreadTitle(c.message_text);
  if (c.webhook) thread.metadata = c.webhook_trigger;
  thread.guest = IsGuest(c.ctx);
  bool thread_failed = false;
  Error err = c.deps.saver->SaveBatch(thread, TakeUserMessage(c, thread.id), &thread_failed);
  if (err && thread_failed) {
    StoreFailed(c, err, "Error creating thread", "Error creating thread");
    return false;
  }
  if (err) {
    PublishUserMessageSaveFailed(c, err, started);
    return false;
  }
  c.thread_id = thread.id;
  c.trace->UpdateThreadID(c.thread_id);
  c.span->WithThreadID(c.thread_id);
  c.new_thread = true;
  auto ev = events::NewEvent(events::kCategoryChat, events::kTypeThreadCreated, events::kLevelInfo);
  ev.data["thread_id"] = c.thread_id;
  ev.data["title"] = thread.title;
  ev.WithDuration(started);
  MarkGuestEvent(c, ev);
  Publish(std::move(ev));
  return true;
}

// The thread's task, the arrival event and the reply headers that name the
// thread and the trace.
void AnnounceMessage(ChatCall& c) {
  // A thread made by this request has no task.
  if (!c.new_thread) c.task_id = c.deps.saver->GetThreadTaskID(c.thread_id);
  if (!c.task_id.empty()) c.span->WithTaskID(c.task_id);
  auto ev = events::NewEvent(events::kCategoryChat, events::kTypeMessageReceived, events::kLevelInfo);
  ev.thread_id = c.thread_id;
  ev.data["message_preview"] = c.message_text;
  ev.data["message_type"] = c.req.message->is_string() ? "string" : "[]interface {}";
  ev.data["source"] = c.source;
  if (c.webhook) {
    ev.data["webhook_server"] = c.webhook->server;
    ev.data["webhook_event"] = c.webhook->event;
  }
  ev.metadata["provider"] = c.llm.provider;
  ev.metadata["model"] = c.llm.model;
  MarkGuestEvent(c, ev);
  Publish(std::move(ev));
  c.w.Header().Set("X-Thread-ID", c.thread_id);
  c.w.Header().Set("X-Trace-ID", c.trace->id());
}

// The user message of an existing thread: one commit, before the model is
// called (a new thread's was written with it).
bool SaveUserMessage(ChatCall& c) {
  const auto started = Clock::now();
  if (!c.new_thread) {
    Error err = c.deps.saver->SaveBatch(std::nullopt, TakeUserMessage(c, c.thread_id));
    if (err) {
      PublishUserMessageSaveFailed(c, err, started);
      return false;
    }
  }
  PublishUserMessageSaved(c, started);
  return true;
}

// The history, the message just saved included.
bool LoadHistory(ChatCall& c, std::vector<stream::Message>* history) {
  const auto started = Clock::now();
  // Read as stored texts, each converted and given up in turn: a large
  // message is never held as a document as well.
  auto stored = c.deps.saver->GetThreadMessagesStored(c.thread_id);
  if (!stored.ok()) {
    log::Printf("Error getting thread messages: {}", stored.error().message());
    http::Error(c.w, "Error retrieving conversation history", 500);
    return false;
  }
  auto ev = events::NewEvent(events::kCategoryDatabase, events::kTypeDBQuery, events::kLevelInfo);
  ev.thread_id = c.thread_id;
  ev.data["table"] = "messages";
  ev.data["rows_returned"] = stored->size();
  ev.WithDuration(started);
  Publish(std::move(ev));
  history->reserve(stored->size());
  for (auto& m : *stored) history->push_back(ConvertStoredMessage(std::move(m)));
  return true;
}

}  // namespace tolvex::chat::internal
