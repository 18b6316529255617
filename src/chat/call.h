// One /chat request as the handler's steps fill it in (ChatCall), the steps
// that run on every way out once its trace exists (LeaveSteps), and the
// steps themselves, in the order ChatHandler::Serve (handler.cpp) runs them:
// the intake of the request up to the message ready to save (intake.cpp),
// the thread, the user message and the history (user_message.cpp), and the
// context, the provider and the reply, streamed, captured or raw
// (reply.cpp). Only these files include it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/context.h"
#include "chat/follow_ups.h"
#include "chat/handler.h"
#include "chat/request.h"
#include "chat/saves.h"
#include "config/config.h"
#include "events/bus.h"
#include "events/event.h"
#include "events/tracing.h"
#include "platform/context.h"
#include "platform/http.h"
#include "services/chat.h"
#include "stream/message.h"

namespace tolvex::chat::internal {

inline void Publish(events::Event ev) { events::GetEventBus().Publish(std::move(ev)); }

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

  ~LeaveSteps();  // handler.cpp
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
  json::Json webhook_trigger;             // the new thread's metadata for it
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

// The chat events that carry what the caller wrote are marked when the
// caller is a guest: owner-side work (reflection's conversation count) takes
// none of them.
inline void MarkGuestEvent(const ChatCall& c, events::Event& ev) {
  if (IsGuest(c.r.ctx)) ev.metadata["created_by"] = "guest";
}

// Intake (intake.cpp). Each step that answers false has replied, and the
// request stops there.
bool ReadRequest(ChatCall& c);
bool AcceptWebhook(ChatCall& c);
void FillMissingMessage(ChatCall& c);
bool CheckThreadID(ChatCall& c);
void StartTrace(ChatCall& c);
void RegisterRequest(ChatCall& c);
void GatherContributions(ChatCall& c);
void StartRootSpan(ChatCall& c);
bool PrepareMessage(ChatCall& c);

// The thread, the user message and the history (user_message.cpp).
bool CreateThread(ChatCall& c);
void AnnounceMessage(ChatCall& c);
bool SaveUserMessage(ChatCall& c);
bool LoadHistory(ChatCall& c, std::vector<stream::Message>* history);

// Context, provider and reply (reply.cpp).
void PrepareContext(ChatCall& c, std::vector<stream::Message> history);
bool ChooseProvider(ChatCall& c);
void ServeRaw(ChatCall& c);
void ServeStreamed(ChatCall& c);
void ServeCaptured(ChatCall& c);

}  // namespace tolvex::chat::internal
