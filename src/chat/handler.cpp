#include "chat/handler.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "events/bus.h"
#include "events/event.h"
#include "events/tracing.h"
#include "services/chat.h"
#include "services/threads/store.h"
#include "pdf/pdf.h"
#include "platform/db.h"
#include "platform/refused_write.h"
#include "platform/ids.h"
#include "platform/log.h"
#include "platform/timefmt.h"
#include "providers/registry.h"
#include "chat/capture.h"
#include "chat/context.h"
#include "chat/files.h"
#include "chat/follow_ups.h"
#include "chat/history.h"
#include "chat/request.h"
#include "chat/saves.h"
#include "stream/convert.h"
#include "stream/loop.h"
#include "stream/tool_route.h"
#include "tools/tool.h"

namespace tolvex::chat {

using json::Json;
using json::OrderedJson;

namespace {

void Publish(events::Event ev) { events::GetEventBus().Publish(std::move(ev)); }

// The refusal of an event that no capability takes.
constexpr const char* kNoEventTaker = "Webhook events are not accepted by this agent";

// The steps run on every path once the trace exists, in this order. A
// request answered with an error status (refused, or failed before its
// reply) leaves a trace that says it failed.
struct LeaveSteps {
  std::vector<services::ChatFollowUp> follow_ups;    // the capabilities' work
  services::FollowUpWork* follow_up_work = nullptr;  // where it goes
  const http::ResponseWriter* reply = nullptr;
  std::shared_ptr<events::Span> span;
  std::shared_ptr<services::RequestTracking> tracker;  // set when registered
  std::string request_id;
  std::shared_ptr<events::Trace> trace;
  std::unique_ptr<DoneCallback> caller_gone;  // cancels the request when its caller leaves
  Context caller = Context::Background();     // the request's own context

  ~LeaveSteps() {
    caller_gone.reset();
    if (follow_up_work) {
      for (auto& work : follow_ups) ScheduleContributedFollowUp(*follow_up_work, std::move(work));
    }
    if (span && reply && reply->Status() >= 400) {
      span->RecordError(Error::New("request refused with status " + std::to_string(reply->Status())));
    }
    if (span) span->End();
    // The chat can end (its context is a child of the caller's) before the
    // callback above has run: a caller gone by now cancelled it all the same.
    if (tracker && caller.Done()) tracker->Cancel(request_id);
    if (tracker) tracker->Complete(request_id);
    if (trace) trace->Finish();
  }
};

// One /chat request, as its steps fill it in. Each step answers false when
// it has replied and the request stops there.
struct ChatCall {
  ChatCall(const ChatDeps& d, std::shared_ptr<FollowUpRests> fr, http::ResponseWriter& rw, http::Request& rq)
      : deps(d), rests(std::move(fr)), w(rw), r(rq) {}

  const ChatDeps& deps;                  // refused_requests set
  std::shared_ptr<FollowUpRests> rests;  // the handler's, for the follow-up work
  http::ResponseWriter& w;
  http::Request& r;

  ChatRequest req;                        // the body, webhook forms made text
  std::optional<WebhookBody> webhook;     // a subscribed webhook event
  Json webhook_trigger;                   // the new thread's metadata for it
  std::string request_id;                 // the tracker's id
  std::string thread_id;                  // given, or the thread made here
  std::string source;                     // "chat", "webhook", or the sender's own
  std::shared_ptr<events::Trace> trace;   // finished on leaving
  Context ctx;                            // tracker, capabilities, span, test mode
  services::ChatContribution added;       // what the capabilities add
  config::LLMConfig llm;                  // this request's model settings
  std::shared_ptr<events::Span> span;     // the root span, ended on leaving
  std::string message_text;               // the message's (first) text; a text message is saved as it
  std::optional<std::string> saved_list;  // the saved form of a message of blocks
  bool new_thread = false;                // the thread was made by this request
  std::string task_id;                    // the thread's task, if any
  PreparedContext prepared;               // messages, tools, budget
  providers::ProviderChoice choice;       // client and parser
  Clock::time_point started;              // the conversation's start
  LeaveSteps leave;
  // The messages of the conversation, written as one commit; declared last
  // so that what it still holds is written before the steps on leaving.
  std::shared_ptr<ChatMessageBuffer> saves;
};

// Only POST with a JSON body is a chat.
bool ReadRequest(ChatCall& c) {
  if (c.r.method != "POST") {
    http::Error(c.w, "Method not allowed", 405);
    return false;
  }
  auto decoded = DecodeChatRequest(c.r.body);
  if (!decoded.ok()) {
    http::Error(c.w, "Invalid JSON", 400);
    return false;
  }
  c.req = std::move(*decoded);
  return true;
}

// A webhook-shaped body is a subscribed event: taken only when the
// capability that manages the subscriptions accepts it; answered as one JSON
// reply.
bool AcceptWebhook(ChatCall& c) {
  std::optional<WebhookBody> webhook = std::move(c.req.webhook);
  if (!webhook || webhook->type != "webhook") return true;
  using Kind = services::ChatEventAnswer::Kind;
  services::ChatEventAnswer answer{Kind::kRefuse, kNoEventTaker};
  const services::ChatEvent event{webhook->server, webhook->event};
  for (const auto& cap : c.deps.capabilities) {
    services::ChatEventAnswer a = cap->AnswerChatEvent(event);
    if (a.kind == Kind::kNotMine) continue;
    answer = std::move(a);
    break;
  }
  if (answer.kind != Kind::kAccept) {
    json::SendJSON(c.w, 200, Json{{"success", false}, {"message", answer.message}});
    return false;
  }
  c.req.message = stream::MakeJson(Json(WebhookMessage(*webhook)));
  std::vector<stream::ContentBlock>().swap(c.req.blocks);
  c.req.blocks_error.clear();
  c.req.stream = false;
  c.webhook_trigger =
      Json{{"trigger", Json{{"type", "subscription"}, {"server", webhook->server}, {"event", webhook->event}}}};
  log::Printf("📨 Webhook event: {}/{} (subscribed, processing)", webhook->server, webhook->event);
  c.webhook = std::move(webhook);
  return true;
}

// A body without a message is data that arrived: its raw text becomes the
// message, answered as one JSON reply.
void FillMissingMessage(ChatCall& c) {
  const auto& m = c.req.message;
  if (c.webhook || (m && !(m->is_string() && m->get<std::string>().empty()))) return;
  c.req.message = stream::MakeJson(Json("Incoming data:\n" + c.r.body));
  c.req.stream = false;
  log::Print("📨 Webhook fallback: using raw JSON as message (stream=false)");
}

// A thread id goes into a reply header and the log: control characters and
// ids longer than any real one are refused. A guest may only start a thread
// or continue one that a guest created: an owner's thread, or an id no
// thread has, answers as the routes do to a missing key.
bool CheckThreadID(ChatCall& c) {
  const std::string& id = c.req.thread_id;
  if (!IsAcceptableThreadID(id)) {
    http::Error(c.w, "Invalid thread_id", 400);
    return false;
  }
  if (id.empty() || !IsGuest(c.r.ctx)) return true;
  bool open = false;
  if (c.deps.db) {
    auto creator = services::threads::LookUpThreadCreator(*c.deps.db, id);
    if (!creator.ok()) log::Printf("Error looking up thread {}: {}", id, creator.error().message());
    open = creator.ok() && *creator == services::threads::ThreadCreator::kGuest;
  }
  if (open) return true;
  c.w.Header().Set("Content-Type", "application/json");
  c.w.WriteHeader(401);
  c.w.Write(R"({"error": "Unauthorized", "message": "Invalid or missing API key"})");
  return false;
}

// Whether a capability serves the source with more than an ordinary chat
// (each capability sees the source; the owner of one may note an owner's
// request in the log).
bool IsPrivilegedSource(ChatCall& c) {
  services::ChatSourceCheck check{c.source, c.thread_id, IsGuest(c.r.ctx)};
  for (const auto& cap : c.deps.capabilities) cap->CheckChatSource(check);
  return check.privileged;
}

// The request id and the trace (finished on leaving). A guest cannot ask for
// a privileged source.
void StartTrace(ChatCall& c) {
  c.request_id = ids::GenerateRequestID();
  c.thread_id = c.req.thread_id;
  c.trace = events::NewTrace("chat_request", c.thread_id, c.deps.db);
  c.source = !c.req.source.empty() ? c.req.source : (c.webhook ? "webhook" : "chat");
  if (IsPrivilegedSource(c) && IsGuest(c.r.ctx)) {
    log::Printf("⚠️  /chat: source \"{}\" needs a valid API key; serving it as an ordinary chat", c.source);
    c.source = "chat";
  }
  c.trace->WithSource(c.source);
  // A guest's trace is marked: owner-side work (reflection) reads none of
  // it, the source and the refused requests included.
  if (IsGuest(c.r.ctx)) c.trace->WithMetadata("created_by", "guest");
  if (!c.req.parent_trace_id.empty()) {
    c.trace->WithParent(c.req.parent_trace_id);
    log::Printf("Trace {} linked to parent trace {}", c.trace->id(), c.req.parent_trace_id);
  }
  c.leave.trace = c.trace;
  c.leave.reply = &c.w;
}

// Registered with the tracker so the request can be cancelled (completed on
// leaving).
void RegisterRequest(ChatCall& c) {
  c.ctx = c.r.ctx;
  if (!c.deps.tracker) return;
  auto tracked = c.deps.tracker->Track(c.r.ctx, c.request_id, c.thread_id);
  if (!tracked.ok()) {
    log::Printf("Failed to register request: {}", tracked.error().message());
    return;
  }
  c.ctx = *tracked;
  c.w.Header().Set("X-Request-ID", c.request_id);
  c.leave.tracker = c.deps.tracker;
  c.leave.request_id = c.request_id;
  // The request's own context ends while the chat runs when the caller hangs
  // up (or the server stops): nobody reads the reply any more, and the chat
  // is cancelled as the cancel route would, so that its provider call stops
  // and a later cancel finds it ended.
  c.leave.caller = c.r.ctx;
  c.leave.caller_gone = std::make_unique<DoneCallback>(c.r.ctx, [tracker = c.deps.tracker, id = c.request_id] {
    if (!tracker->Cancel(id)) log::Printf("🛑 Request {} lost its caller: chat cancelled", id);
  });
}

// Every capability adds what it offers to this chat; values it puts into the
// context, and the routes of the tools it runs itself, go with the request
// from here on.
void GatherContributions(ChatCall& c) {
  services::ChatSetup setup;
  setup.services = c.deps.services;
  setup.request = &c.r;
  setup.request_id = c.request_id;
  setup.guest = IsGuest(c.ctx);
  c.added.ctx = c.ctx;
  for (const auto& cap : c.deps.capabilities) cap->ContributeToChat(setup, c.added);
  c.ctx = c.added.routes.empty() ? c.added.ctx : stream::WithToolRoutes(c.added.ctx, c.added.routes);
}

// The model settings, the root span (ended on leaving), the current trace in
// the context, and test mode when the header asks for it.
void StartRootSpan(ChatCall& c) {
  c.llm = config::GetConfig().GetLLMConfig();
  // A guest keeps the provider-run tools the providers offer to guests.
  if (IsGuest(c.ctx)) {
    std::erase_if(c.llm.builtin_tools,
                  [](const config::BuiltinToolConfig& b) { return !providers::BuiltinToolOfferedToGuests(b); });
  }
  c.span = c.trace->StartSpan("handle_chat", events::kSpanKindServer);
  c.span->WithThreadID(c.thread_id);
  c.span->WithAttribute("provider", c.llm.provider);
  c.span->WithAttribute("model", c.llm.model);
  c.span->WithCategory(events::kCategoryChat);
  c.leave.span = c.span;
  c.ctx = events::WithTraceAndSpan(c.ctx, c.trace, c.span);
  if (c.r.headers.Get("X-Test-Mode") == "true") c.ctx = tools::WithTestMode(c.ctx);
}

// Uploaded blocks go to the file store; the saved message keeps file
// references instead of large data. A block the store refuses stays in the
// message, but a guest's upload refused because guests' files reached their
// bound ends the request with the store's error (the guest's file store
// answers only that refusal); false when it was ended.
bool StoreUploads(ChatCall& c, std::vector<stream::ContentBlock>& blocks) {
  std::shared_ptr<services::FileStore> fm = c.added.file_store ? c.added.file_store() : nullptr;
  if (!fm || !fm->IsEnabled()) return true;
  log::Printf("📁 Processing {} content blocks for file extraction", blocks.size());
  // Only blocks with a source can change: the store is given those, not a
  // copy of every block of a long message.
  std::vector<stream::ContentBlock> sourced;
  std::vector<size_t> at;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (!blocks[i].source) continue;
    sourced.push_back(blocks[i]);
    at.push_back(i);
  }
  auto stored = fm->ProcessContentBlocks(sourced, c.thread_id, "", "user_upload");
  std::vector<stream::ContentBlock>().swap(sourced);
  if (!stored.ok()) {
    // A refused write is said by cause, when it is answered.
    if (!db::IsRefusedWrite(stored.error())) log::Printf("⚠️  File extraction error: {}", stored.error().message());
    if (IsGuest(c.ctx)) {
      if (!c.deps.refused_requests->Answer(c.w, stored.error())) {
        http::Error(c.w, "Failed to store file: " + stored.error().message(), 500);
      }
      return false;
    }
    return true;
  }
  for (size_t k = 0; k < stored->size() && k < at.size(); ++k) {
    const size_t i = at[k];
    const auto& sb = (*stored)[k];
    if (!sb.source) continue;
    log::Printf("📁 Block {}: type={}, sourceType={}, fileID={}, mediaType={}, URL={}", i, sb.type, sb.source->type,
                sb.source->file_id, sb.source->media_type, sb.source->url);
    auto src = *sb.source;
    if (src.type == "file") {
      src.data.clear();
      log::Printf("📁 File stored: ID={}, URL={}", src.file_id, src.url);
    }
    blocks[i].source = std::move(src);
  }
  return true;
}

// The message: a text, or content blocks checked (PDF) and stored.
bool PrepareMessage(ChatCall& c) {
  const Json& message = *c.req.message;
  if (message.is_string()) {
    c.message_text = message.get<std::string>();
    // The request keeps an empty text of the same kind: a large message is
    // held once, as the text, until it is saved.
    c.req.message = stream::MakeJson(Json(std::string()));
    return true;
  }
  if (!message.is_array()) {
    http::Error(c.w, "Message must be a string or array of content blocks", 400);
    return false;
  }
  // The blocks were decoded with the body (the request holds the list
  // empty); a list set otherwise is decoded here.
  Result<std::vector<stream::ContentBlock>> decoded = std::vector<stream::ContentBlock>();
  if (!c.req.blocks_error.empty()) {
    decoded = Error::New(c.req.blocks_error);
  } else if (!c.req.blocks.empty()) {
    decoded = std::move(c.req.blocks);
    c.req.blocks = {};
  } else {
    decoded = DecodeMessageBlocks(message);
  }
  if (!decoded.ok()) {
    http::Error(c.w, decoded.error().message(), 400);
    return false;
  }
  c.message_text = FirstBlockText(*decoded);
  // Decoded: the request keeps an empty list in place of the blocks.
  c.req.message = stream::MakeJson(Json::array());
  auto checked = pdf::ProcessPDFBlocks(c.ctx, std::move(*decoded));
  if (!checked.ok()) {
    http::Error(c.w, "PDF processing error: " + checked.error().message(), 400);
    return false;
  }
  if (!StoreUploads(c, *checked)) return false;
  // Saved as its JSON text, written block by block: the blocks are not held
  // a second time as a document.
  c.saved_list = EncodeRequestBlocks(*checked);
  return true;
}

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

// The chat events that carry what the caller wrote are marked when the
// caller is a guest: owner-side work (reflection's conversation count) takes
// none of them.
void MarkGuestEvent(const ChatCall& c, events::Event& ev) {
  if (IsGuest(c.r.ctx)) ev.metadata["created_by"] = "guest";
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

// ---------------------------------------------------------------------------
// The handler.

class ChatHandler {
 public:
  explicit ChatHandler(ChatDeps deps) : deps_(std::move(deps)) {
    if (!deps_.refused_requests) deps_.refused_requests = &own_refused_;
  }
  ChatHandler(const ChatHandler&) = delete;
  ChatHandler& operator=(const ChatHandler&) = delete;

  void Serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  // The refused requests said when the server hands in none.
  db::RefusedRequests own_refused_;
  ChatDeps deps_;
  // Whether the title and summary and the compaction have said that they
  // rest; shared with the work queued (it may run after the handler goes).
  std::shared_ptr<FollowUpRests> rests_ = std::make_shared<FollowUpRests>();
};

void ChatHandler::Serve(http::ResponseWriter& w, http::Request& r) const {
  // A chat queues some twenty-five rows for the database writer to commit
  // in the background. When the writer has fallen this far behind (CPUs
  // busy with requests), a new chat starts once it has caught up: the rows
  // waiting in memory stay bounded, and chats go at the pace the writer
  // keeps.
  if (deps_.db) (void)deps_.db->WaitForBacklog(r.ctx, kChatBacklogRows);
  ChatCall c(deps_, rests_, w, r);
  // Intake: body, identity, message, thread, user message, history.
  if (!ReadRequest(c) || !AcceptWebhook(c)) return;
  FillMissingMessage(c);
  // The body has been read into the request; a large one is not kept for
  // the rest of the conversation.
  std::string().swap(c.r.body);
  if (!CheckThreadID(c)) return;
  StartTrace(c);  // from here on the steps on leaving run
  RegisterRequest(c);
  GatherContributions(c);
  StartRootSpan(c);
  if (!PrepareMessage(c) || !CreateThread(c)) return;
  AnnounceMessage(c);
  std::vector<stream::Message> history;
  if (!SaveUserMessage(c) || !LoadHistory(c, &history)) return;
  // Context, provider, reply.
  PrepareContext(c, std::move(history));
  if (!ChooseProvider(c)) return;
  if (c.req.raw_mode) {
    ServeRaw(c);
  } else if (c.req.stream.value_or(true)) {
    ServeStreamed(c);
  } else {
    ServeCaptured(c);
  }
}

}  // namespace

bool IsAcceptableThreadID(std::string_view id) {
  return id.size() <= kMaxChatThreadIDBytes &&
         std::none_of(id.begin(), id.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; });
}

http::Handler MakeChatHandler(ChatDeps deps) {
  auto h = std::make_shared<ChatHandler>(std::move(deps));
  return [h](http::ResponseWriter& w, http::Request& r) {
    try {
      h->Serve(w, r);
    } catch (const std::exception& e) {
      log::Printf("❌ /chat handler failure: {}", e.what());
      if (w.Status() == 0) http::Error(w, "Error processing chat request", 500);
    }
  };
}

}  // namespace tolvex::chat
