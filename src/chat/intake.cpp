// The intake of a /chat request (call.h): the body, a webhook event, the
// thread id, the trace, the tracker, what the capabilities add, the root
// span, and the message made ready to save (PDF checks, uploads stored).
#include <algorithm>

#include <nlohmann/json.hpp>

#include "chat/call.h"
#include "pdf/pdf.h"
#include "platform/ids.h"
#include "platform/log.h"
#include "platform/refused_write.h"
#include "providers/registry.h"
#include "services/threads/store.h"
#include "stream/convert.h"
#include "stream/tool_route.h"
#include "tools/tool.h"

namespace tolvex::chat::internal {

using json::Json;

namespace {

// The refusal of an event that no capability takes.
constexpr const char* kNoEventTaker = "Webhook events are not accepted by this agent";

// Whether a capability serves the source with more than an ordinary chat
// (each capability sees the source; the owner of one may note an owner's
// request in the log).
bool IsPrivilegedSource(ChatCall& c) {
  services::ChatSourceCheck check{c.source, c.thread_id, IsGuest(c.r.ctx)};
  for (const auto& cap : c.deps.capabilities) cap->CheckChatSource(check);
  return check.privileged;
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

}  // namespace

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

}  // namespace tolvex::chat::internal
