// message/stream: the chat's own event stream, read as it comes, handed on
// to the caller as A2A status and artifact updates, and the run's end
// recorded in the task's row.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "a2a/server.h"
#include "a2a/server_internal.h"
#include "a2a/types.h"
#include "platform/json_select.h"
#include "platform/refused_write.h"

namespace tolvex::a2a {

using json::Json;

namespace {

constexpr size_t kMaxStreamLine = 1024 * 1024;

// A status-update event as one stream frame.
bool SendStatus(http::ResponseWriter& w, const std::string& id, const std::string& task_id, const std::string& state,
                std::optional<Message> message, bool final) {
  TaskStatusUpdateEvent ev;
  ev.task_id = task_id;
  ev.status.state = state;
  ev.status.message = std::move(message);
  ev.status.timestamp = Now();
  ev.final = final;
  if (!w.Write(StreamFrame(id, ToJson(ev)))) return false;
  return w.Flush();
}

bool SendArtifact(http::ResponseWriter& w, const std::string& id, const std::string& task_id, const Artifact& a) {
  TaskArtifactUpdateEvent ev;
  ev.task_id = task_id;
  ev.artifact = a;
  if (!w.Write(StreamFrame(id, ToJson(ev)))) return false;
  return w.Flush();
}

// What the chat's stream brought: the answer's text, in how many pieces, and
// how it ended.
struct Relayed {
  std::string answer;
  int64_t pieces = 0;
  bool saw_done = false;
  bool saw_cancelled = false;
  std::string chat_error;
};

// Reads the chat's event stream to its end and hands each piece of text on
// as an artifact update, each tool call and result as a working status.
Relayed RelayChatStream(http::ResponseWriter& w, const std::string& id, const std::string& task_id,
                        const std::string& artifact_id, http::ResponseBody& body) {
  Relayed out;
  std::string line;
  while (body.ReadLine(&line, kMaxStreamLine)) {
    if (line.rfind("data: ", 0) != 0) continue;
    Json ev;
    if (!json::Parse(std::string_view(line).substr(6), &ev) || !ev.is_object()) continue;
    const std::string type = json::GetString(ev, "type");
    if (type == "content") {
      std::string piece = json::GetString(ev, "content");
      if (piece.empty()) continue;
      out.answer += piece;
      Artifact a;
      a.artifact_id = artifact_id;
      a.parts.push_back(TextPart(piece));
      a.index = out.pieces;
      a.append = out.pieces > 0;
      ++out.pieces;
      SendArtifact(w, id, task_id, a);
    } else if (type == "tool_use") {
      SendStatus(w, id, task_id, kStateWorking, AgentMessage("", "Using tool: " + json::GetString(ev, "tool_name")),
                 false);
    } else if (type == "tool_result") {
      SendStatus(w, id, task_id, kStateWorking, std::nullopt, false);
    } else if (type == "done") {
      out.saw_done = true;
    } else if (type == "cancelled") {
      out.saw_cancelled = true;
    } else if (type == "error") {
      std::string e = json::GetString(ev, "content");
      if (e.empty()) e = json::GetString(ev, "error");
      if (!e.empty()) out.chat_error = e;
    }
  }
  return out;
}

// How the run ended, and the text of its final status.
struct Ending {
  std::string state = kStateCompleted;
  std::string text;
};

// The caller went away, the chat was cancelled, the chat failed (no "done":
// an error reply, a broken or over-long stream), or it is done. `refusal`
// is why the database refuses writes (empty while it accepts them).
Ending EndingOf(const Relayed& relayed, bool caller_gone, int status, const Error& read_err, const Error& refusal) {
  Ending e{kStateCompleted, relayed.answer};
  if (caller_gone || relayed.saw_cancelled) {
    e.state = kStateCanceled;
  } else if (status != 200 || !relayed.saw_done) {
    e.state = kStateFailed;
    if (!relayed.chat_error.empty()) {
      e.text = relayed.chat_error;
    } else if (status == db::kRefusedWriteStatus && refusal) {
      e.text = db::WritesRefusedReason(refusal);
    } else if (status != 200) {
      e.text = "Chat request failed: HTTP " + std::to_string(status);
    } else if (read_err) {
      e.text = "Chat stream broken: " + read_err.message();
    } else {
      e.text = "Chat processing failed";
    }
  }
  return e;
}

}  // namespace

bool Handler::OpenStream(http::ResponseWriter& w, const std::string& id, const Call& call) {
  if (!w.CanFlush()) {
    SendError(w, id, kInternalError, "Streaming not supported");
    return false;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  w.Flush();
  SendStatus(w, id, call.task_id, kStateSubmitted, std::nullopt, false);
  // Past the headers a refused write ends the stream with the reason.
  if (Error err = SetRowStatus(call.task_id, kStateWorking); refused_->Say(err)) {
    SendStatus(w, id, call.task_id, kStateFailed, AgentMessage("", db::WritesRefusedReason(err)), true);
    return false;
  }
  SendStatus(w, id, call.task_id, kStateWorking, std::nullopt, false);
  return true;
}

void Handler::HandleMessageStream(http::ResponseWriter& w, http::Request& r, const std::string& id,
                                  std::string params) {
  Call call;
  if (!BeginTask(w, id, std::move(params), &call, kStateSubmitted)) return;
  Publish("a2a_message_stream", Json{{"task_id", call.task_id}, {"context_id", call.context_id}});
  if (!OpenStream(w, id, call)) return;

  const std::string& task_id = call.task_id;
  auto resp = SelfCall(chat_url_, r, std::move(call.text), call.context_id, true, stream_timeout_);
  if (!resp.ok()) {
    if (r.ctx.Done()) {
      // The caller went away before the chat answered.
      SetRowStatus(task_id, kStateCanceled);
      return;
    }
    SetRowStatus(task_id, kStateFailed);
    SendStatus(w, id, task_id, kStateFailed, AgentMessage("", "Chat request failed: " + resp.error().message()), true);
    return;
  }

  const std::string artifact_id = "artifact_" + task_id;
  const Relayed relayed = RelayChatStream(w, id, task_id, artifact_id, *resp->body);
  const Error read_err = resp->body->error();
  resp->body->Close();
  Ending ending = EndingOf(relayed, r.ctx.Done(), resp->status, read_err,
                           resp->status == db::kRefusedWriteStatus ? WriteRefusal() : Error());

  if (relayed.pieces > 0) {
    Artifact closing;
    closing.artifact_id = artifact_id;
    closing.parts.push_back(TextPart(""));
    closing.index = relayed.pieces;
    closing.append = true;
    closing.last_chunk = true;
    SendArtifact(w, id, task_id, closing);
  }
  Artifact whole;
  whole.artifact_id = artifact_id;
  whole.name = "response";
  whole.parts.push_back(TextPart(relayed.answer));
  whole.last_chunk = true;
  Error finished =
      FinishRow(task_id, ArtifactsJSON(whole),
                HistoryJSON(call.params.message, AgentMessage(NewMessageID(), relayed.answer)), ending.state);
  // A run that could not be recorded does not end as completed. A chat
  // refused as well (its 503, or its stream's end with the reason) said the
  // refused request; this is the same request, said once.
  if (db::IsRefusedWrite(finished)) {
    const std::string reason = db::WritesRefusedReason(finished);
    if (resp->status != db::kRefusedWriteStatus && relayed.chat_error != reason) refused_->Say(finished);
    ending = Ending{kStateFailed, reason};
  }
  std::optional<Message> final_msg;
  if (ending.state != kStateCanceled || !ending.text.empty()) final_msg = AgentMessage(NewMessageID(), ending.text);
  SendStatus(w, id, task_id, ending.state, std::move(final_msg), true);
}

}  // namespace tolvex::a2a
