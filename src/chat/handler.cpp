#include "chat/handler.h"

#include <algorithm>

#include "chat/call.h"
#include "platform/db.h"
#include "platform/log.h"
#include "platform/refused_write.h"

namespace tolvex::chat {

namespace internal {

LeaveSteps::~LeaveSteps() {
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

}  // namespace internal

namespace {

using namespace internal;  // NOLINT(google-build-using-namespace)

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
