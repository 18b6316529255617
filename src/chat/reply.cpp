// The reply to a /chat request (call.h): the context prepared, the provider
// chosen, and the conversation run into the event stream (streaming on), a
// capture of it answered as one JSON object (streaming off), or one raw
// provider call passed through (raw mode); then the follow-up work queued.
#include <nlohmann/json.hpp>

#include "chat/call.h"
#include "chat/capture.h"
#include "chat/files.h"
#include "pdf/pdf.h"
#include "platform/log.h"
#include "platform/refused_write.h"
#include "providers/registry.h"
#include "services/threads/store.h"
#include "stream/loop.h"

namespace tolvex::chat::internal {

using json::Json;
using json::OrderedJson;

namespace {

void PublishConversationStart(ChatCall& c, bool streaming) {
  c.started = Clock::now();
  auto ev = events::NewEvent(events::kCategoryLLM, events::kTypeLLMRequest, events::kLevelInfo);
  ev.thread_id = c.thread_id;
  ev.data["provider"] = c.llm.provider;
  ev.data["model"] = c.llm.model;
  ev.data["max_tokens"] = c.llm.max_tokens;
  ev.data["message_count"] = c.prepared.messages.size();
  ev.data["tools_count"] = c.prepared.tools.size() + c.llm.builtin_tools.size();
  ev.data["stream_mode"] = streaming;
  Publish(std::move(ev));
  auto started = events::NewEvent(events::kCategoryChat, events::kTypeResponseStarted, events::kLevelInfo);
  started.thread_id = c.thread_id;
  Publish(std::move(started));
}

// The conversation loop into `out` (the response, or a capture of it). The
// messages it saves are written as one commit before "done", and whatever a
// cut conversation saved is written before the handler answers. Messages
// that cannot be written fail the conversation: the caller is never told
// that a reply was kept when it was not.
Error RunConversation(ChatCall& c, http::ResponseWriter& out) {
  c.saves = std::make_shared<ChatMessageBuffer>(c.deps.saver);
  FileStoreProcessor files(c.added.file_store ? c.added.file_store() : nullptr);
  Error err = stream::UnifiedToolConversationWithContext({.ctx = c.ctx,
                                                          .out = &out,
                                                          .provider = c.choice.client,
                                                          .parser = c.choice.parser.get(),
                                                          .model = &c.llm.model,
                                                          .messages = std::move(c.prepared.messages),
                                                          .tool_defs = &c.prepared.tools,
                                                          .builtin_tools = &c.llm.builtin_tools,
                                                          .saver = c.saves.get(),
                                                          .thread_id = c.thread_id,
                                                          .request_id = c.request_id,
                                                          .files = &files,
                                                          .task_id = c.task_id,
                                                          .callable_tools = &c.prepared.callable_tools});
  if (Error serr = c.saves->Flush()) {
    if (!db::IsRefusedWrite(serr)) log::Printf("Error saving conversation messages: {}", serr.message());
    if (!err) err = Error::Wrap("error saving message", serr);
  }
  return err;
}

void PublishConversationError(ChatCall& c, const Error& err) {
  if (!c.deps.refused_requests->Say(err)) log::Printf("Error in unified tool conversation: {}", err.message());
  auto ev = events::NewEvent(events::kCategoryLLM, events::kTypeLLMError, events::kLevelError);
  ev.thread_id = c.thread_id;
  ev.WithDuration(c.started);
  ev.WithError(err);
  Publish(std::move(ev));
}

void PublishConversationComplete(ChatCall& c) {
  auto ev = events::NewEvent(events::kCategoryChat, events::kTypeResponseComplete, events::kLevelInfo);
  ev.thread_id = c.thread_id;
  ev.data["source"] = c.source;
  ev.WithDuration(c.started);
  MarkGuestEvent(c, ev);
  Publish(std::move(ev));
}

// The title and activity summary and, when compaction is on, the compaction
// check: queued for later, nothing of it on the reply's path.
void ScheduleFollowUps(ChatCall& c) {
  if (!c.deps.follow_ups) return;
  ScheduleSummary(*c.deps.follow_ups, c.rests, c.deps.saver, c.deps.db, c.llm.provider, c.thread_id, c.new_thread);
  if (c.prepared.compaction) {
    ScheduleCompaction(*c.deps.follow_ups, c.rests, c.deps.saver, c.deps.db, *c.prepared.compaction, c.prepared.budget,
                       c.thread_id);
  }
}

}  // namespace

// Context preparation; the capabilities' follow-up work is registered for
// leaving.
void PrepareContext(ChatCall& c, std::vector<stream::Message> history) {
  ContextInputs in;
  in.deps = &c.deps;
  in.contribution = &c.added;
  in.request = &c.r;
  in.ctx = c.ctx;
  in.thread_id = c.thread_id;
  in.message_text = std::move(c.message_text);  // not read after this step
  in.system = c.req.system;
  in.source = c.source;
  in.llm = &c.llm;
  c.prepared = PrepareChatContext(in, std::move(history));
  c.leave.follow_ups = std::move(c.prepared.follow_ups);
  c.leave.follow_up_work = c.deps.follow_ups;
}

// Provider client and parser by name; video blocks only for Gemini.
bool ChooseProvider(ChatCall& c) {
  c.choice = c.deps.providers.Choose(c.llm);
  if (!c.choice.client) {
    http::Error(c.w, c.choice.error, c.choice.status);
    return false;
  }
  pdf::FilterVideoForProvider(c.prepared.messages, c.llm.provider);
  return true;
}

// Raw mode: one provider call passed through as plain text.
void ServeRaw(ChatCall& c) {
  auto raw = c.choice.client->GetRawStream(c.ctx, c.prepared.messages, c.prepared.tools, c.llm.builtin_tools);
  if (!raw.ok()) {
    log::Printf("Error getting raw stream: {}", raw.error().message());
    http::Error(c.w, "Error getting stream", 500);
    return;
  }
  stream::RawStream body = std::move(*raw);
  struct Closer {
    http::ResponseBody* b;
    ~Closer() { b->Close(); }
  } closer{body.get()};
  auto& h = c.w.Header();
  h.Set("Content-Type", "text/plain");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  c.w.Write("thread_id: " + c.thread_id + "\n");
  c.w.Write("request_id: " + c.request_id + "\n");
  c.w.Flush();
  std::string line;
  while (body->ReadLine(&line)) {
    if (!c.w.Write(line + "\n")) break;
    c.w.Flush();
  }
  if (Error err = body->error()) log::Printf("Error reading raw stream: {}", err.message());
}

// Streaming: the event stream is the reply.
void ServeStreamed(ChatCall& c) {
  PublishConversationStart(c, true);
  Error err = RunConversation(c, c.w);
  if (err && c.ctx.Err()) {
    log::Printf("Request cancelled: {}", err.message());
    return;
  }
  if (err) {
    PublishConversationError(c, err);
    // Once the event stream has begun, the engine has told the client in an
    // "error" event; a plain text after the events would break the stream.
    if (c.w.Status() == 0) http::Error(c.w, "Error processing chat request", 500);
    return;
  }
  PublishConversationComplete(c);
  ScheduleFollowUps(c);
}

// Streaming off: one JSON object built from the captured events.
void ServeCaptured(ChatCall& c) {
  PublishConversationStart(c, false);
  ResponseCapture capture(c.w);
  Error err = RunConversation(c, capture);
  if (err) {
    PublishConversationError(c, err);
    // A reply whose messages could not be stored is a server failure.
    const bool refused = c.saves->FlushFailed() && db::IsRefusedWrite(err);
    const int status = !c.saves->FlushFailed() ? 200 : refused ? db::kRefusedWriteStatus : 500;
    json::SendJSON(c.w, status,
                   Json{{"success", false},
                        {"error", refused ? db::WritesRefusedReason(err) : err.message()},
                        {"thread_id", c.thread_id},
                        {"request_id", c.request_id},
                        {"trace_id", c.trace->id()}});
    return;
  }
  // The reply's keys in byte order.
  OrderedJson reply = OrderedJson::object();
  const auto& captured = capture.content_blocks();
  if (captured.empty()) {
    reply["content"] = nullptr;
  } else {
    OrderedJson list = OrderedJson::array();
    for (const auto& b : captured) list.push_back(json::ToOrdered(*b));
    reply["content"] = std::move(list);
  }
  const std::string response_text = capture.ExtractCompleteResponse();
  stream::JsonPtr usage = capture.ExtractUsage();
  PublishConversationComplete(c);
  auto stored = c.deps.saver->GetThreadMessagesStored(c.thread_id);
  if (!stored.ok()) log::Printf("Error fetching thread messages: {}", stored.error().message());
  reply["model"] = c.llm.model;
  reply["request_id"] = c.request_id;
  reply["response"] = response_text;
  // A reply the token limit cut off says so.
  if (!capture.stop_reason().empty()) {
    reply["stop_message"] = capture.stop_message();
    reply["stop_reason"] = capture.stop_reason();
  }
  reply["success"] = true;
  reply["thread_id"] = c.thread_id;
  reply["trace_id"] = c.trace->id();
  if (usage) reply["usage"] = json::ToOrdered(*usage);
  // "messages" is written in its place among these keys, one message at a time.
  WriteCapturedReply(c.w, reply, stored.ok() ? &*stored : nullptr);
  ScheduleFollowUps(c);
}

}  // namespace tolvex::chat::internal
