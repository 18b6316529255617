/*
 * Answers a chat POST: the body becomes one user message, which is saved, joined with the thread's
 * stored history and sent to the configured model provider. The reply is streamed, captured into a
 * single JSON object or passed through raw. Serve runs its steps in a fixed order, since later
 * ones use values set by earlier ones; the thread id, for one, can be empty until the thread is
 * created. A guard object ends the span, tracker entry and trace on the way out. Summary,
 * compaction and memory extraction run later on detached threads, which read the thread from
 * storage again and are counted so that a caller can wait for them.
 */
#include "server/chat_handler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/tracker.h"
#include "config/config.h"
#include "events/bus.h"
#include "events/event.h"
#include "events/tracing.h"
#include "handlers/threads/store.h"
#include "pdf/pdf.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "providers/registry.h"
#include "server/chat_capture.h"
#include "server/chat_context.h"
#include "server/chat_files.h"
#include "server/chat_request.h"
#include "server/middleware.h"
#include "stream/compaction.h"
#include "stream/convert.h"
#include "stream/loop.h"
#include "stream/summarizer.h"
#include "tools/tool.h"

namespace tolvex::server {

using json::Json;
using json::OrderedJson;

// ---------------------------------------------------------------------------
// Background tasks of the chat road.

namespace {

// Waits in milliseconds before each kind of follow-up task. They are atomic because task threads
// read them while SetChatFollowUpDelaysForTesting may be writing from another thread.
std::atomic<int64_t> g_summary_delay_ms{2000};
std::atomic<int64_t> g_compaction_delay_ms{3000};
std::atomic<int64_t> g_memory_delay_ms{2000};

// Guards g_bg_running; g_bg_cv is signalled under it whenever the count drops.
std::mutex g_bg_mu;
std::condition_variable g_bg_cv;
int g_bg_running = 0;

// Runs fn on a detached thread of its own; failures never leave it.
void StartBackground(std::function<void()> fn) {
  {
    // Counted before the thread exists, not inside it. Otherwise WaitForChatBackgroundTasks could
    // see zero between the launch and the thread's first instruction and return too early.
    std::lock_guard<std::mutex> lk(g_bg_mu);
    ++g_bg_running;
  }
  std::thread([fn = std::move(fn)] {
    // An exception that left the thread's function would call std::terminate and end the whole
    // process, so both handlers are needed, the second for types not derived from std::exception.
    try {
      fn();
    } catch (const std::exception& e) {
      log::Printf("⚠️  Background chat task failed: {}", e.what());
    } catch (...) {
      log::Print("⚠️  Background chat task failed");
    }
    // Reached after success and failure alike, so a task that throws does not leave the waiter
    // hanging.
    std::lock_guard<std::mutex> lk(g_bg_mu);
    --g_bg_running;
    g_bg_cv.notify_all();
  }).detach();
}

void SleepMs(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Drops the bus's error result: a failed event must not fail the chat request. RunSummaryTask
// calls the bus directly because it logs that error.
void Publish(events::Event ev) { events::GetEventBus().Publish(std::move(ev)); }

// Stored messages with only their role and content.
std::vector<stream::Message> PlainMessages(const std::vector<threads::Message>& stored) {
  std::vector<stream::Message> out;
  out.reserve(stored.size());
  for (const auto& m : stored) {
    stream::Message msg;
    msg.role = m.role;
    const Json& c = *m.content;
    // String content stays a plain string; other JSON, such as an array of blocks, is carried as
    // generic content. The content is dereferenced unchecked, so each stored message must have
    // one.
    if (c.is_string()) {
      msg.content = stream::MessageContent(c.get<std::string>());
    } else {
      msg.content = stream::MessageContent::Generic(c);
    }
    out.push_back(std::move(msg));
  }
  return out;
}

stream::Message ConvertStored(const threads::Message& m) {
  stream::Message out;
  // Tries the full conversion with metadata first. If that fails, the message is rebuilt from role
  // and raw content, so the history keeps one entry per stored message, in the same order.
  Error err = stream::ConvertDatabaseMessageToStreamMessageWithMetadata(m.role, *m.content, &*m.metadata, &out);
  if (err) {
    log::Printf("Error converting message from database: {}", err.message());
    // The failed conversion may have filled some fields already, so start again from an empty
    // message.
    out = stream::Message{};
    out.role = m.role;
    const Json& c = *m.content;
    out.content = c.is_string() ? stream::MessageContent(c.get<std::string>()) : stream::MessageContent::Generic(c);
  }
  return out;
}

// The title and activity summary of a thread, after the reply.
void RunSummaryTask(std::shared_ptr<threads::MessageSaver> saver, std::shared_ptr<db::Database> db,
                    std::string provider, std::string thread_id, bool new_thread) {
  // The delay comes before the read, so the summary is built from whatever the thread holds once
  // the wait is over.
  SleepMs(g_summary_delay_ms.load());
  stream::Summarizer summarizer(provider);
  auto stored = saver->GetThreadMessages(thread_id);
  if (!stored.ok()) {
    log::Printf("Failed to get messages for summary: {}", stored.error().message());
    return;
  }
  auto summary = summarizer.GenerateThreadSummary(thread_id, PlainMessages(*stored));
  if (!summary.ok()) {
    log::Printf("Failed to generate thread summary: {}", summary.error().message());
    return;
  }
  // The title is set just for a thread created by this request, and only if the model gave one.
  // Otherwise it stays nullopt and is left out of the event too, so a follow-up message does not
  // rename an existing thread.
  std::optional<std::string> title;
  if (new_thread && !summary->title.empty()) title = summary->title;
  if (Error err = saver->UpdateThreadActivity(thread_id, summary->activity, title)) {
    log::Printf("❌ Failed to update thread activity: {}", err.message());
    return;
  }
  log::Printf("Updated thread {} activity: {}", thread_id, summary->activity);
  auto ev = events::NewEvent(events::kCategoryChat, events::kTypeThreadActivity, events::kLevelInfo);
  ev.thread_id = thread_id;
  ev.data["activity"] = summary->activity;
  if (title) ev.data["title"] = *title;
  if (db) {
    // A null type is reported as chat. When the query fails or finds no row, the event still goes
    // out, without thread_type and parent_id.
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
void RunCompactionTask(std::shared_ptr<threads::MessageSaver> saver, std::shared_ptr<db::Database> db,
                       config::CompactionConfig settings, int64_t budget, std::string thread_id) {
  SleepMs(g_compaction_delay_ms.load());
  // getenv returns null for an unset variable, which is mapped to an empty string before it is
  // handed to the compactor.
  const char* key = std::getenv("ANTHROPIC_API_KEY");
  stream::Compactor compactor(settings, budget, db, key ? key : "");
  auto stored = saver->GetThreadMessages(thread_id);
  if (!stored.ok()) {
    log::Printf("⚠️ Background compaction: failed to load messages: {}", stored.error().message());
    return;
  }
  std::vector<stream::Message> messages;
  messages.reserve(stored->size());
  for (const auto& m : *stored) {
    stream::Message out;
    // A returned error counts as true here, so this branch is the fallback: the same
    // role-and-content form that ConvertStored uses, but without a log line.
    if (stream::ConvertDatabaseMessageToStreamMessageWithMetadata(m.role, *m.content, &*m.metadata, &out)) {
      out = PlainMessages({m})[0];
    }
    messages.push_back(std::move(out));
  }
  // The request only schedules the check. Whether the thread is long enough is decided here, on
  // the messages as they stand after the delay.
  if (!compactor.ShouldCompact(messages)) return;
  auto out = compactor.Compact(thread_id, messages);
  if (out.error) {
    log::Printf("⚠️ Background compaction failed for thread {}: {}", thread_id, out.error.message());
    return;
  }
  log::Printf("📦 Background compaction complete for thread {} ({} chars summary)", thread_id, out.summary.size());
}

// Memory extraction, started on leaving.
void RunMemoryTask(std::function<std::shared_ptr<MemoryManager>()> getter,
                   std::shared_ptr<threads::MessageSaver> saver, std::string thread_id) {
  SleepMs(g_memory_delay_ms.load());
  auto stored = saver->GetThreadMessages(thread_id);
  if (!stored.ok()) return;
  // The getter is called after the delay, so the task uses the manager that is current now, not
  // the one from the time of the request. No getter or no manager ends the task quietly.
  std::shared_ptr<MemoryManager> mm = getter ? getter() : nullptr;
  if (!mm) return;
  std::vector<stream::JsonPtr> list;
  list.reserve(stored->size());
  for (const auto& m : *stored) list.push_back(stream::MakeJson(Json{{"role", m.role}, {"content", *m.content}}));
  auto candidates = mm->ShouldRemember(list, thread_id);
  if (!candidates.ok() || candidates->empty()) return;
  // Memories are tied to the last message stored when this task read the thread, which may be
  // later than the one that started it.
  std::string message_id = stored->empty() ? "" : stored->back().id;
  if (Error err = mm->StoreMemories(*candidates, thread_id, message_id)) {
    log::Printf("Failed to store memories: {}", err.message());
    return;
  }
  log::Printf("Stored {} new memories for thread {}", candidates->size(), thread_id);
}

// Sources that widen what the model may do; only callers holding the API key
// may use them.
bool IsPrivilegedSource(const std::string& source) { return source == "reflection"; }

// ---------------------------------------------------------------------------
// The handler.

class ChatHandler {
 public:
  // An unset key check falls back to RequestHasValidKey, so Serve can call has_valid_key without
  // testing it first.
  explicit ChatHandler(ChatDeps deps) : deps_(std::move(deps)) {
    if (!deps_.has_valid_key) deps_.has_valid_key = RequestHasValidKey;
  }

  void Serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  ChatDeps deps_;
};

// The steps run on every path once the trace exists, in this order.
struct LeaveSteps {
  std::function<void()> memory_task;  // set when extraction is registered
  std::shared_ptr<events::Span> span;
  std::shared_ptr<agents::RequestTracker> tracker;  // set when registered
  std::string request_id;
  std::shared_ptr<events::Trace> trace;

  // The order matters: the root span ends before its trace is finished, and the tracker entry is
  // completed in between. A member that was not set is skipped, so the object is valid from the
  // moment it is declared.
  ~LeaveSteps() {
    if (memory_task) StartBackground(std::move(memory_task));
    if (span) span->End();
    if (tracker) tracker->Complete(request_id);
    if (trace) trace->Finish();
  }
};

// Handles one request from start to end. Bad input is turned away before a thread or message is
// written, and the user message is saved before the history is read. Follow-up tasks get copies of
// what they need, because they outlive this call and its locals.
void ChatHandler::Serve(http::ResponseWriter& w, http::Request& r) const {
  // 1-3. Method and body.
  if (r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  const std::string& body = r.body;
  auto decoded = DecodeChatRequest(body);
  if (!decoded.ok()) {
    http::Error(w, "Invalid JSON", 400);
    return;
  }
  ChatRequest req = std::move(*decoded);

  // 4. Webhook-shaped bodies.
  bool is_webhook = false;
  // The same body is decoded a second time as a webhook; it is treated as one only if its type
  // field is exactly "webhook".
  std::optional<WebhookBody> webhook = DecodeWebhookBody(body);
  Json webhook_trigger;
  if (webhook && webhook->type == "webhook") {
    // The three refusals below answer with status 200 and success false, so the sender has to look
    // at the body, not the status, to learn that the event was not processed.
    auto cfg = config::GetConfig().Snapshot();
    if (!cfg->mcp || !cfg->mcp->enabled) {
      json::SendJSON(w, 200, Json{{"success", false}, {"message", "MCP is not enabled in agent configuration"}});
      return;
    }
    if (cfg->mcp->webhooks.empty()) {
      json::SendJSON(w, 200, Json{{"success", false}, {"message", "No webhook servers configured in agent"}});
      return;
    }
    const auto& allowed = cfg->mcp->webhooks;
    if (std::find(allowed.begin(), allowed.end(), webhook->server) == allowed.end()) {
      json::SendJSON(w, 200,
                     Json{{"success", false},
                          {"message", "Webhook server '" + webhook->server + "' is not in the allowed webhooks list"}});
      return;
    }
    // The event text replaces any message the body carried, and streaming is switched off so that
    // the sender gets one JSON reply. The trigger built below is stored only if step 18 creates a
    // new thread.
    req.message = stream::MakeJson(Json(WebhookMessage(*webhook)));
    req.stream = false;
    webhook_trigger = Json{{"trigger", Json{{"type", "subscription"}, {"server", webhook->server}, {"event", webhook->event}}}};
    is_webhook = true;
    log::Printf("📨 Webhook event: {}/{} (subscribed, processing)", webhook->server, webhook->event);
  }

  // 5. Bodies without a message.
  if (!is_webhook && (!req.message || (req.message->is_string() && req.message->get<std::string>().empty()))) {
    // Covers a missing message and an empty string, but not an empty array, which goes on to step
    // 17. For example, a body of {"a":1} becomes the message "Incoming data:", a line break, then
    // {"a":1}.
    req.message = stream::MakeJson(Json("Incoming data:\n" + body));
    req.stream = false;
    log::Print("📨 Webhook fallback: using raw JSON as message (stream=false)");
  }

  // A thread id goes into a reply header: line breaks are refused.
  if (req.thread_id.find_first_of("\r\n") != std::string::npos) {
    http::Error(w, "Invalid thread_id", 400);
    return;
  }

  // 6-10. Request id, thread id, trace.
  const std::string request_id = agents::GenerateRequestID();
  std::string thread_id = req.thread_id;
  // The trace starts with the caller's thread id, which is empty for a new conversation; step 18
  // fills it in once the thread exists.
  auto trace = events::NewTrace("chat_request", thread_id, deps_.db);
  // A source named in the body wins over the derived one, so a webhook body with its own source
  // field is not labelled "webhook". The privilege test therefore has to come after this line.
  std::string source = !req.source.empty() ? req.source : (is_webhook ? "webhook" : "chat");
  if (IsPrivilegedSource(source) && !deps_.has_valid_key(r)) {
    log::Printf("⚠️  /chat: source \"{}\" needs a valid API key; serving it as an ordinary chat", source);
    // The request is downgraded, not refused. This must happen before source is copied into the
    // trace, the events and the context inputs, which all use the final value.
    source = "chat";
  }
  trace->WithSource(source);
  if (source == "reflection") {
    log::Printf("🪞 Chat request from reflection session (thread: {}) — config_set tool will be available", thread_id);
  }
  if (!req.parent_trace_id.empty()) {
    trace->WithParent(req.parent_trace_id);
    log::Printf("Trace {} linked to parent trace {}", trace->id(), req.parent_trace_id);
  }
  // From here on each return, and an exception too, runs the leave steps. Locals declared after
  // this one are destroyed first, so the raw stream, for instance, is closed before the trace
  // finishes.
  LeaveSteps leave;
  leave.trace = trace;

  // 11. Tracker registration.
  Context ctx = r.ctx;
  // Registration is optional: if it fails, the request goes on with its own context and without
  // the X-Request-ID header. On success the tracker's context replaces the original, and
  // leave.tracker is set only then, so Complete is called just for registered ids.
  if (deps_.tracker) {
    auto reg = deps_.tracker->RegisterWithParentContext(r.ctx, request_id, thread_id);
    if (reg.ok()) {
      ctx = reg->ctx;
      w.Header().Set("X-Request-ID", request_id);
      leave.tracker = deps_.tracker;
      leave.request_id = request_id;
    } else {
      log::Printf("Failed to register request: {}", reg.error().message());
    }
  }

  // 12. Values the agent client sends on to peers.
  if (deps_.agent_client_enabled && deps_.agent_client_enabled()) {
    AgentCallInfo info;
    info.call_context = ExtractCallContext(r);
    info.request_id = request_id;
    // The Host header is preferred; the request's host field is used when the header is empty.
    std::string host = r.headers.Get("Host");
    if (host.empty()) host = r.host;
    info.base_url = "http://" + host;
    ctx = ctx.WithValue(kAgentCallInfoKey, std::move(info));
  }

  // 13-16. Settings, root span, current trace, test mode.
  const config::LLMConfig llm = config::GetConfig().GetLLMConfig();
  auto span = trace->StartSpan("handle_chat", events::kSpanKindServer);
  span->WithThreadID(thread_id);
  span->WithAttribute("provider", llm.provider);
  span->WithAttribute("model", llm.model);
  span->WithCategory(events::kCategoryChat);
  leave.span = span;
  // The trace, span and test mode must be in ctx before it is copied into the context inputs and
  // handed to the provider; a value added later would not reach them.
  ctx = events::WithTraceAndSpan(ctx, trace, span);
  if (r.headers.Get("X-Test-Mode") == "true") ctx = tools::WithTestMode(ctx);

  // 17. The message.
  const Json& message = *req.message;
  // Three forms of the message are filled below: message_text for the title, preview and context
  // preparation, saved_content for the database, and blocks for the steps in between. The 400
  // replies in this step come before step 18, so a rejected message leaves no new thread behind.
  std::string message_text;
  Json saved_content;
  std::optional<std::vector<stream::ContentBlock>> blocks;
  if (message.is_string()) {
    message_text = message.get<std::string>();
    saved_content = message_text;
  } else if (message.is_array()) {
    auto dec = DecodeMessageBlocks(message);
    if (!dec.ok()) {
      http::Error(w, dec.error().message(), 400);
      return;
    }
    message_text = FirstBlockText(*dec);
    auto checked = pdf::ProcessPDFBlocks(ctx, std::move(*dec));
    if (!checked.ok()) {
      http::Error(w, "PDF processing error: " + checked.error().message(), 400);
      return;
    }
    blocks = std::move(*checked);
    std::shared_ptr<FileManager> fm = deps_.file_manager ? deps_.file_manager() : nullptr;
    if (fm && fm->IsEnabled()) {
      log::Printf("📁 Processing {} content blocks for file extraction", blocks->size());
      // Runs before the thread and message rows are written, so for a new conversation thread_id
      // is still empty here and there is no message id to give.
      auto stored = fm->ProcessContentBlocks(*blocks, thread_id, "", "user_upload");
      // Extraction is best effort: on an error the blocks keep their inline sources and the
      // request goes on.
      if (!stored.ok()) {
        log::Printf("⚠️  File extraction error: {}", stored.error().message());
      } else {
        // Results are matched to blocks by position, bounded by the shorter list. Only the source
        // is taken over; the other fields stay as the request gave them.
        for (size_t i = 0; i < stored->size() && i < blocks->size(); ++i) {
          const auto& sb = (*stored)[i];
          if (!sb.source) continue;
          log::Printf("📁 Block {}: type={}, sourceType={}, fileID={}, mediaType={}, URL={}", i, sb.type,
                      sb.source->type, sb.source->file_id, sb.source->media_type, sb.source->url);
          auto src = *sb.source;
          if (src.type == "file") {
            // A stored file is referred to by its id, so the inline data is dropped. Otherwise it
            // would be saved with the message and loaded again with every later history read.
            src.data.clear();
            log::Printf("📁 File stored: ID={}, URL={}", src.file_id, src.url);
          }
          (*blocks)[i].source = std::move(src);
        }
      }
    }
    saved_content = RequestBlocksToJson(*blocks);
  } else {
    http::Error(w, "Message must be a string or array of content blocks", 400);
    return;
  }

  // 18. A new thread.
  bool new_thread = false;
  if (thread_id.empty()) {
    const std::string title = ThreadTitle(message_text);
    const auto started = Clock::now();
    auto created = deps_.saver->CreateThread(title);
    if (!created.ok()) {
      log::Printf("Error creating thread: {}", created.error().message());
      http::Error(w, "Error creating thread", 500);
      return;
    }
    // Everything that was given the empty id must be updated here: the trace, the span and the
    // local variable that later steps read.
    thread_id = *created;
    trace->UpdateThreadID(thread_id);
    span->WithThreadID(thread_id);
    new_thread = true;
    if (is_webhook) {
      // A failure is only logged, since the trigger metadata is not needed to answer the event.
      if (Error err = deps_.saver->MergeThreadMetadata(thread_id, webhook_trigger)) {
        log::Printf("⚠️ Failed to update thread metadata with webhook trigger: {}", err.message());
      }
    }
    auto ev = events::NewEvent(events::kCategoryChat, events::kTypeThreadCreated, events::kLevelInfo);
    ev.data["thread_id"] = thread_id;
    ev.data["title"] = title;
    ev.WithDuration(started);
    Publish(std::move(ev));
  }

  // 19-21. Task id, arrival event, reply headers.
  const std::string task_id = deps_.saver->GetThreadTaskID(thread_id);
  if (!task_id.empty()) span->WithTaskID(task_id);
  {
    auto ev = events::NewEvent(events::kCategoryChat, events::kTypeMessageReceived, events::kLevelInfo);
    ev.thread_id = thread_id;
    ev.data["message_preview"] = message_text;
    // Step 17 lets only strings and arrays through, so whatever is not a string here is an array.
    ev.data["message_type"] = message.is_string() ? "string" : "[]interface {}";
    ev.data["source"] = source;
    if (is_webhook) {
      ev.data["webhook_server"] = webhook->server;
      ev.data["webhook_event"] = webhook->event;
    }
    ev.metadata["provider"] = llm.provider;
    ev.metadata["model"] = llm.model;
    Publish(std::move(ev));
  }
  // Headers have to be set before the body begins, and the streaming paths below start writing as
  // they go.
  w.Header().Set("X-Thread-ID", thread_id);
  w.Header().Set("X-Trace-ID", trace->id());

  // 22. The user message.
  {
    const auto started = Clock::now();
    // Must precede the history read in step 23: the new message reaches the model as the last part
    // of the stored history and is not added separately.
    Error err = deps_.saver->SaveMessage(thread_id, "user", saved_content, std::nullopt, nullptr);
    if (err) {
      log::Printf("Error saving user message: {}", err.message());
      auto ev = events::NewEvent(events::kCategoryDatabase, events::kTypeDBError, events::kLevelError);
      ev.thread_id = thread_id;
      ev.WithDuration(started);
      ev.WithError(err);
      Publish(std::move(ev));
      http::Error(w, "Error saving message", 500);
      return;
    }
    auto ev = events::NewEvent(events::kCategoryDatabase, events::kTypeDBInsert, events::kLevelInfo);
    ev.thread_id = thread_id;
    ev.data["table"] = "messages";
    ev.data["role"] = "user";
    ev.WithDuration(started);
    Publish(std::move(ev));
  }

  // 23. The history.
  std::vector<stream::Message> history;
  {
    const auto started = Clock::now();
    auto stored = deps_.saver->GetThreadMessages(thread_id);
    if (!stored.ok()) {
      log::Printf("Error getting thread messages: {}", stored.error().message());
      http::Error(w, "Error retrieving conversation history", 500);
      return;
    }
    auto ev = events::NewEvent(events::kCategoryDatabase, events::kTypeDBQuery, events::kLevelInfo);
    ev.thread_id = thread_id;
    ev.data["table"] = "messages";
    ev.data["rows_returned"] = stored->size();
    ev.WithDuration(started);
    Publish(std::move(ev));
    history.reserve(stored->size());
    for (const auto& m : *stored) history.push_back(ConvertStored(m));
  }

  // Context preparation.
  ContextInputs in;
  // The inputs point at this call's locals and the handler's deps, so they must not be kept beyond
  // Serve. The history is moved in below; from then on prepared.messages is the list to use.
  in.deps = &deps_;
  in.request = &r;
  in.ctx = ctx;
  in.thread_id = thread_id;
  in.message_text = message_text;
  in.system = req.system;
  in.source = source;
  in.llm = &llm;
  PreparedContext prepared = PrepareChatContext(in, std::move(history));
  if (prepared.extract_memories) {
    // Only registered here; the guard's destructor starts it, so extraction also runs when a later
    // step fails or raw mode returns early. The values are captured by copy because Serve will
    // have returned by then.
    leave.memory_task = [getter = deps_.memory_manager, saver = deps_.saver, thread_id] {
      RunMemoryTask(getter, saver, thread_id);
    };
  }

  // Provider choice.
  const std::vector<config::BuiltinToolConfig>& builtins = llm.builtin_tools;
  // No client means that no provider could be chosen; the choice then carries the error text and
  // status to send.
  providers::ProviderChoice choice = deps_.providers.Choose(llm);
  if (!choice.client) {
    http::Error(w, choice.error, choice.status);
    return;
  }
  pdf::FilterVideoForProvider(prepared.messages, llm.provider);

  // Raw mode: one provider call passed through as plain text.
  if (req.raw_mode) {
    // Raw mode makes a single call outside the tool conversation and returns before the summary
    // and compaction tasks are started.
    auto raw = choice.client->GetRawStream(ctx, prepared.messages, prepared.tools, builtins);
    if (!raw.ok()) {
      log::Printf("Error getting raw stream: {}", raw.error().message());
      http::Error(w, "Error getting stream", 500);
      return;
    }
    stream::RawStream body_stream = std::move(*raw);
    // Closes the stream on each exit from this block. It is declared after body_stream, so it is
    // destroyed first, while the pointer is still valid.
    struct Closer {
      http::ResponseBody* b;
      ~Closer() { b->Close(); }
    } closer{body_stream.get()};
    auto& h = w.Header();
    h.Set("Content-Type", "text/plain");
    h.Set("Cache-Control", "no-cache");
    h.Set("Connection", "keep-alive");
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("Access-Control-Allow-Headers", "Cache-Control");
    w.Write("thread_id: " + thread_id + "\n");
    w.Write("request_id: " + request_id + "\n");
    w.Flush();
    std::string line;
    while (body_stream->ReadLine(&line)) {
      // A failed write ends the loop, so no more of the provider's output is read for a client
      // that can't receive it.
      if (!w.Write(line + "\n")) break;
      w.Flush();
    }
    if (Error err = body_stream->error()) log::Printf("Error reading raw stream: {}", err.message());
    return;
  }

  // Streamed or captured conversation.
  const bool streaming = req.stream.value_or(true);
  const auto started = Clock::now();
  {
    auto ev = events::NewEvent(events::kCategoryLLM, events::kTypeLLMRequest, events::kLevelInfo);
    ev.thread_id = thread_id;
    ev.data["provider"] = llm.provider;
    ev.data["model"] = llm.model;
    ev.data["max_tokens"] = llm.max_tokens;
    // Must be read before the call below, which moves prepared.messages away.
    ev.data["message_count"] = prepared.messages.size();
    ev.data["tools_count"] = prepared.tools.size() + builtins.size();
    ev.data["stream_mode"] = streaming;
    Publish(std::move(ev));
    auto ev2 = events::NewEvent(events::kCategoryChat, events::kTypeResponseStarted, events::kLevelInfo);
    ev2.thread_id = thread_id;
    Publish(std::move(ev2));
  }
  FileManagerAdapter files(deps_.file_manager ? deps_.file_manager() : nullptr);
  std::optional<ResponseCapture> capture;
  // Without streaming, the conversation writes into the capture instead of the client, so the
  // reply can be put together as one JSON object afterwards.
  if (!streaming) capture.emplace(w);
  http::ResponseWriter& out = streaming ? w : static_cast<http::ResponseWriter&>(*capture);
  Error err = stream::UnifiedToolConversationWithContext(ctx, out, *choice.client, *choice.parser, &llm.model,
                                                         std::move(prepared.messages), prepared.tools, builtins,
                                                         deps_.saver.get(), thread_id, request_id, &files, task_id);

  // These lambdas capture by reference and are meant to be called only before Serve returns.
  // Background tasks started from them get their own copies.
  auto publish_error = [&] {
    log::Printf("Error in unified tool conversation: {}", err.message());
    auto ev = events::NewEvent(events::kCategoryLLM, events::kTypeLLMError, events::kLevelError);
    ev.thread_id = thread_id;
    ev.WithDuration(started);
    ev.WithError(err);
    Publish(std::move(ev));
  };
  auto publish_complete = [&] {
    auto ev = events::NewEvent(events::kCategoryChat, events::kTypeResponseComplete, events::kLevelInfo);
    ev.thread_id = thread_id;
    ev.data["source"] = source;
    ev.WithDuration(started);
    Publish(std::move(ev));
  };
  auto start_follow_up = [&] {
    StartBackground([saver = deps_.saver, db = deps_.db, provider = llm.provider, thread_id, new_thread] {
      RunSummaryTask(saver, db, provider, thread_id, new_thread);
    });
    if (prepared.compaction) {
      StartBackground([saver = deps_.saver, db = deps_.db, settings = *prepared.compaction,
                       budget = prepared.budget, thread_id] {
        RunCompactionTask(saver, db, settings, budget, thread_id);
      });
    }
  };

  if (streaming) {
    if (err) {
      // On cancellation nothing is published as a model error and no error reply is written; the
      // leave steps still run.
      if (ctx.Err()) {
        log::Printf("Request cancelled: {}", err.message());
        return;
      }
      publish_error();
      http::Error(w, "Error processing chat request", 500);
      return;
    }
    publish_complete();
    start_follow_up();
    return;
  }

  if (err) {
    publish_error();
    // Without streaming a failure is reported with status 200, so clients must check success. The
    // ids let them find the thread and trace.
    json::SendJSON(w, 200,
                   Json{{"success", false},
                        {"error", err.message()},
                        {"thread_id", thread_id},
                        {"request_id", request_id},
                        {"trace_id", trace->id()}});
    return;
  }
  // The reply's keys in byte order.
  OrderedJson reply = OrderedJson::object();
  const auto& captured = capture->content_blocks();
  if (captured.empty()) {
    reply["content"] = nullptr;
  } else {
    OrderedJson list = OrderedJson::array();
    for (const auto& b : captured) list.push_back(json::ToOrdered(*b));
    reply["content"] = std::move(list);
  }
  const std::string response_text = capture->ExtractCompleteResponse();
  stream::JsonPtr usage = capture->ExtractUsage();
  publish_complete();
  // Read again after the conversation, so that messages saved during it are included. If the read
  // fails, the reply is still sent, just without the messages key.
  auto stored = deps_.saver->GetThreadMessages(thread_id);
  if (stored.ok()) {
    OrderedJson msgs = OrderedJson::array();
    for (const auto& m : *stored) msgs.push_back(threads::MessageToJSON(m));
    reply["messages"] = std::move(msgs);
  } else {
    log::Printf("Error fetching thread messages: {}", stored.error().message());
  }
  reply["model"] = llm.model;
  reply["request_id"] = request_id;
  reply["response"] = response_text;
  reply["success"] = true;
  reply["thread_id"] = thread_id;
  reply["trace_id"] = trace->id();
  if (usage) reply["usage"] = json::ToOrdered(*usage);
  json::SendJSON(w, 200, reply);
  // Started after the reply is sent, as in the streaming path, so the client does not wait for it.
  start_follow_up();
}

}  // namespace

http::Handler MakeChatHandler(ChatDeps deps) {
  // One handler object is shared by all requests; the closure's shared pointer keeps it alive as
  // long as a copy of the returned handler exists.
  auto h = std::make_shared<ChatHandler>(std::move(deps));
  return [h](http::ResponseWriter& w, http::Request& r) {
    try {
      h->Serve(w, r);
    } catch (const std::exception& e) {
      log::Printf("❌ /chat handler failure: {}", e.what());
      // The error reply is written only while no status has been set, so it is not appended to a
      // reply already under way. The leave steps have run by now, during unwinding.
      if (w.Status() == 0) http::Error(w, "Error processing chat request", 500);
    }
  };
}

void WaitForChatBackgroundTasks() {
  std::unique_lock<std::mutex> lk(g_bg_mu);
  // Has no time limit and includes the tasks' initial delays, so with the defaults it can block
  // for seconds. Tasks started while it waits are waited for as well.
  g_bg_cv.wait(lk, [] { return g_bg_running == 0; });
}

void SetChatFollowUpDelaysForTesting(std::chrono::milliseconds summary, std::chrono::milliseconds compaction,
                                     std::chrono::milliseconds memory) {
  // A task reads its delay once, when it starts, so these values must be set before the request
  // whose tasks they should affect; one already sleeping keeps its old delay.
  g_summary_delay_ms = summary.count();
  g_compaction_delay_ms = compaction.count();
  g_memory_delay_ms = memory.count();
}

}  // namespace tolvex::server
