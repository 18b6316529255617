/*
 * Sends a message to another agent as a JSON-RPC request over HTTP and turns the answer into a
 * PeerResult, either from one whole reply or from a stream of events. Both calls check the URL,
 * build the request the same way, report the outcome through the optional record_success and
 * record_failure hooks, and publish a bus event only on success. The whole-reply call retries; the
 * streaming call makes one attempt and passes text on while it arrives. Transport errors are
 * checked against call.ctx first, so one that follows a cancellation is not counted against the
 * peer.
 */
#include "a2a/peer.h"

#include <nlohmann/json.hpp>

#include "a2a/types.h"
#include "events/bus.h"
#include "platform/http_client.h"
#include "platform/ids.h"

namespace tolvex::a2a {

using json::Json;
using json::OrderedJson;

namespace {

// Each data line is parsed by itself, so this is also the limit for one event: 1 MiB including the
// "data: " prefix.
constexpr size_t kMaxStreamLine = 1024 * 1024;
// A streamed reply is gathered up to the size of a whole reply read at once;
// a peer that goes on past it is dropped.
constexpr size_t kMaxStreamedReply = 32 * 1024 * 1024;

int64_t SinceMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// `timed` stays false when a call is refused before a request is made, which marks the duration of
// 0 as not measured.
PeerResult Fail(std::string error, bool timed = false, int64_t ms = 0) {
  PeerResult r;
  r.error = std::move(error);
  r.timed = timed;
  r.duration_ms = ms;
  return r;
}

// The request body and the HTTP request.
http::ClientRequest BuildRequest(const PeerCall& call, const char* method, bool stream) {
  Message m;
  m.role = "user";
  m.message_id = NewMessageID();
  m.parts.push_back(TextPart(call.message));
  MessageSendParams p;
  p.message = std::move(m);
  // A given thread id is sent as the context, so calls with the same id share one; without it the
  // message starts a new context.
  p.context_id = call.thread_id.empty() ? NewContextID() : call.thread_id;
  OrderedJson body = OrderedJson::object();
  body["jsonrpc"] = "2.0";
  body["id"] = ids::NewUUID();
  body["method"] = method;
  body["params"] = ToJson(p);

  http::ClientRequest req;
  req.method = "POST";
  req.url = call.url + "/a2a";
  req.body = json::Marshal(body);
  req.headers = call.headers;
  // Set after the caller's headers are copied in, so that these values win over headers of the
  // same name.
  req.headers.Set("Content-Type", "application/json");
  if (stream) req.headers.Set("Accept", "text/event-stream");
  req.headers.Set("A2A-Version", kProtocolVersion);
  // A timeout of zero or less means the default: 300 seconds for a stream, 120 seconds for a whole
  // reply.
  req.timeout = call.timeout.count() > 0
                    ? call.timeout
                    : std::chrono::milliseconds(stream ? std::chrono::seconds(300) : std::chrono::seconds(120));
  return req;
}

// Does nothing without a bus. A streamed call has no task id to report, so its event carries a
// `streaming` flag in place of `task_id`.
void PublishCompleted(const PeerCall& call, int64_t ms, size_t length, const std::string& task_id, bool streaming) {
  if (!call.bus) return;
  auto ev = events::NewEvent("AGENT", "agent_call_completed", "info");
  ev.data["target_agent"] = call.peer_name;
  ev.data["duration_ms"] = ms;
  ev.data["response_length"] = length;
  ev.data["protocol"] = "a2a";
  if (streaming) {
    ev.data["streaming"] = true;
  } else {
    ev.data["task_id"] = task_id;
  }
  (void)call.bus->Publish(std::move(ev));
}

bool ValidURL(const std::string& url) { return http::IsHTTPURL(url); }

}  // namespace

std::string ExtractA2AMessageText(const Message& message) { return MessageText(message); }

// Joins the non-empty text parts of all artifacts with newlines: "a", "" and "b" give "a\nb". Only
// when they hold no text at all is the message of the task's status used, and without that the
// result is empty.
std::string ExtractA2AResponseText(const Task& task) {
  std::string out;
  bool first = true;
  for (const auto& a : task.artifacts) {
    for (const auto& p : a.parts) {
      if (p.kind != "text" || p.text.empty()) continue;
      if (!first) out += "\n";
      out += p.text;
      first = false;
    }
  }
  if (!out.empty()) return out;
  if (task.status.message) return MessageText(*task.status.message);
  return "";
}

PeerResult CallAgentA2A(const PeerCall& call) {
  const auto start = Clock::now();
  // A malformed URL says nothing about the peer's health, so no failure is recorded here.
  if (!ValidURL(call.url)) return Fail("failed to create A2A request: invalid peer URL \"" + call.url + "\"");
  // Built once, before the loop, so each retry repeats the same message id and request id instead
  // of posting a new message.
  const http::ClientRequest req = BuildRequest(call, "message/send", false);
  auto cancelled = [&] { return Fail("request cancelled", true, SinceMs(start)); };

  std::optional<http::ClientResponse> ok_resp;
  // The last attempt's transport error, or its status with the peer's reason.
  std::string last_error;
  // The first try does not count as a retry: a retry_count of 2 allows 3 attempts.
  const int64_t attempts = call.retry_count + 1;
  for (int64_t i = 0; i < attempts; ++i) {
    if (call.ctx.Done()) return cancelled();
    auto resp = http::Do(call.ctx, req);
    // Only status 200 ends the loop. Any other status, 4xx included, is a failed attempt like a
    // transport error.
    if (resp.ok() && resp->status == 200) {
      ok_resp = std::move(*resp);
      break;
    }
    if (call.ctx.Done()) return cancelled();
    last_error = resp.ok() ? http::StatusError(req, *resp) : resp.error().message();
    // There is no pause after the last attempt. A false result from SleepFor is taken as a
    // cancellation during the pause.
    if (i + 1 < attempts && !call.ctx.SleepFor(call.retry_delay)) return cancelled();
  }
  if (!ok_resp) {
    // Recorded once for the whole call, however many attempts were made.
    if (call.record_failure) call.record_failure();
    return Fail(last_error.empty() ? "unknown error" : last_error, true, SinceMs(start));
  }
  // The body is read after the retry loop, so a reply that breaks off midway is reported and not
  // requested again.
  auto body = ok_resp->ReadAll();
  if (!body.ok()) {
    if (call.ctx.Done()) return cancelled();
    return Fail("failed to read A2A response: " + body.error().message(), true, SinceMs(start));
  }
  auto rpc = ParseResponse(*body);
  if (!rpc.ok()) return Fail("failed to parse A2A response: " + rpc.error().message(), true, SinceMs(start));
  // A JSON-RPC error arrives in a reply with HTTP status 200, so the status check above cannot
  // catch it. It counts as a failure of the peer, but is not retried.
  if (rpc->error) {
    if (call.record_failure) call.record_failure();
    return Fail(rpc->error->message, true, SinceMs(start));
  }
  Json result;
  // Without a result the value stays JSON null, and TaskFromJson decides whether that is an error.
  if (!rpc->result_json.empty()) json::Parse(rpc->result_json, &result);
  auto task = TaskFromJson(result);
  if (!task.ok()) return Fail("failed to parse A2A task: " + task.error().message(), true, SinceMs(start));

  PeerResult out;
  out.success = true;
  out.response = ExtractA2AResponseText(*task);
  out.timed = true;
  out.duration_ms = SinceMs(start);
  if (call.record_success) call.record_success();
  PublishCompleted(call, out.duration_ms, out.response.size(), task->id, false);
  return out;
}

// The callback sees progress 0.1 before the request and 0.2 once status 200 is in, then log, error
// and chunk events in the order of the stream. Progress 1.0 comes only on success; for the other
// endings the returned error is what counts.
PeerResult CallAgentA2AStreaming(const PeerCall& call, const tools::StreamCallback& callback) {
  const auto start = Clock::now();
  // Calling an empty std::function throws, so events are dropped when there is no callback.
  auto emit = [&](const tools::ToolStreamEvent& ev) {
    if (callback) callback(ev);
  };
  if (!ValidURL(call.url)) return Fail("failed to create A2A request: invalid peer URL \"" + call.url + "\"");
  const http::ClientRequest req = BuildRequest(call, "message/stream", true);

  emit(tools::NewProgressEvent("Connecting via A2A...", 0.1));
  auto resp = http::Do(call.ctx, req);
  if (!resp.ok()) {
    if (call.ctx.Done()) return Fail("request cancelled", true, SinceMs(start));
    if (call.record_failure) call.record_failure();
    return Fail("A2A request failed: " + resp.error().message(), true, SinceMs(start));
  }
  if (resp->status != 200) {
    std::string err = http::StatusError(req, *resp);
    if (call.record_failure) call.record_failure();
    return Fail(std::move(err), true, SinceMs(start));
  }
  emit(tools::NewProgressEvent("Agent responding...", 0.2));

  std::string gathered;
  std::string final_state;
  std::string final_text;
  std::string line;
  bool too_large = false;
  // Text received before the cancellation is returned along with the error, since the callback has
  // already been given it.
  auto cancelled = [&] {
    PeerResult r = Fail("request cancelled", true, SinceMs(start));
    r.response = gathered;
    return r;
  };
  while (true) {
    // Checked before each read. A cancellation that comes while ReadLine is waiting is caught by
    // the same check after the loop.
    if (call.ctx.Done()) {
      resp->body->Close();
      return cancelled();
    }
    if (!resp->body->ReadLine(&line, kMaxStreamLine)) break;
    // "data: " is 6 characters long, so a line of just that size has no payload. Blank lines and
    // other event-stream fields are skipped here as well.
    if (line.rfind("data: ", 0) != 0 || line.size() == 6) continue;
    auto rpc = ParseResponse(std::string_view(line).substr(6));
    if (!rpc.ok() || rpc->result_json.empty()) continue;
    Json result;
    if (!json::Parse(rpc->result_json, &result) || !result.is_object()) continue;
    const std::string kind = json::GetString(result, "kind");
    if (kind == "status-update") {
      auto ev = StatusUpdateFromJson(result);
      if (!ev.ok()) continue;
      const std::string& state = ev->status.state;
      if (state == kStateWorking && ev->status.message) {
        std::string text = MessageText(*ev->status.message);
        if (!text.empty()) emit(tools::NewLogEvent(text));
      } else if (state == kStateFailed && ev->status.message) {
        emit(tools::NewErrorEvent(MessageText(*ev->status.message)));
      }
      // Failed and canceled are noted even if the update is not marked final, while other states
      // need that mark. Reading goes on until the stream ends, so a later final status replaces an
      // earlier one.
      if (state == kStateFailed || state == kStateCanceled) {
        final_state = state;
        final_text = ev->status.message ? MessageText(*ev->status.message) : "";
      } else if (ev->final) {
        final_state = state;
      }
    } else if (kind == "artifact-update") {
      auto ev = ArtifactUpdateFromJson(result);
      if (!ev.ok()) continue;
      for (const auto& p : ev->artifact.parts) {
        if (p.kind != "text" || p.text.empty()) continue;
        // Tested before appending, so `gathered` never passes 33554432 bytes. With 33554430 bytes
        // held, a part of 3 bytes is neither stored nor sent to the callback.
        if (gathered.size() + p.text.size() > kMaxStreamedReply) {
          too_large = true;
          break;
        }
        // Parts are appended without a separator, unlike in ExtractA2AResponseText, so the reply
        // equals the chunks the callback got, put end to end.
        gathered += p.text;
        emit(tools::NewChunkEvent(p.text));
      }
      // The break above leaves only the loop over the parts; this one ends the reading.
      if (too_large) break;
    }
  }
  // ReadLine returns false at the normal end as well as on an error, and only error() tells the
  // two apart.
  const Error read_err = resp->body->error();
  resp->body->Close();
  // This has to come before the error check, or a read broken by a cancellation would be recorded
  // as a failure of the peer.
  if (call.ctx.Done()) return cancelled();

  // A stream that broke (or held an over-long line, or a reply grown too
  // large) or whose task failed or was cancelled is not an answer.
  if (read_err || too_large) {
    if (call.record_failure) call.record_failure();
    const std::string why =
        read_err ? read_err.message() : "reply larger than " + std::to_string(kMaxStreamedReply) + " bytes";
    PeerResult r = Fail("A2A stream failed: " + why, true, SinceMs(start));
    r.response = gathered;
    return r;
  }
  if (final_state == kStateFailed || final_state == kStateCanceled) {
    // A canceled task is an error for the caller but not a fault of the peer, so neither hook is
    // called for it. The status text, if there is one, is added as in "agent task failed: out of
    // memory".
    if (final_state == kStateFailed && call.record_failure) call.record_failure();
    std::string err = final_state == kStateFailed ? "agent task failed" : "agent task canceled";
    if (!final_text.empty()) err += ": " + final_text;
    PeerResult r = Fail(err, true, SinceMs(start));
    r.response = gathered;
    return r;
  }

  if (call.record_success) call.record_success();
  emit(tools::NewProgressEvent("Complete", 1.0));
  PeerResult out;
  out.success = true;
  out.response = gathered;
  out.timed = true;
  out.duration_ms = SinceMs(start);
  // The task id is passed as empty because PublishCompleted does not use it for streamed calls.
  PublishCompleted(call, out.duration_ms, gathered.size(), "", true);
  return out;
}

}  // namespace tolvex::a2a
