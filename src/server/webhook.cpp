/*
 * Turns an event posted by another server into a chat run through this server's own /chat.
 * HandleWebhookReceive checks the method and body, stops if the database refuses writes, then
 * builds the message and thread id, publishes a webhook_received event and hands the serialized
 * chat request to the background work. The sender is answered without waiting for that chat, so
 * the reply carries the thread id, while the outcome of the chat is only logged.
 */
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/bus.h"
#include "platform/http_client.h"
#include "platform/db.h"
#include "platform/log.h"
#include "platform/refused_write.h"
#include "platform/timefmt.h"
#include "chat/handler.h"
#include "server/routes.h"
#include "services/self_call.h"

namespace tolvex::server {

// Runs under the background context rather than the webhook request's, since the chat goes on
// after that request has been answered; the timeout is what bounds it.
Result<http::SimpleResponse> PostToOwnChat(const std::string& body, std::chrono::milliseconds timeout) {
  return services::PostToOwnChat(Context::Background(), body, timeout);
}

std::string FormatEventData(const json::Json* data) {
  // A missing field (null pointer) and an explicit JSON null read the same in the message.
  if (!data || data->is_null()) return "(no data)";
  return json::MarshalIndent(*data, "  ");
}

std::string FormatWebhookMessage(const std::string& server, const std::string& event_type, const json::Json* data,
                                 const std::string& prompt) {
  std::string msg;
  if (!prompt.empty()) msg = prompt + "\n\n";
  msg += "Webhook event received from " + server + ":\nEvent type: " + event_type + "\n\nEvent data:\n" +
         FormatEventData(data);
  return msg;
}

// Builds "webhook_<server>_<nanos>". Only the server part is ever shortened, so the time that
// tells two events of one server apart stays whole. For example, server "a\nb" at 5 gives
// "webhook_a%0Ab_5". With a 19-digit time the prefix takes 8 bytes and the suffix 20, which leaves
// the server part the limit less 28.
std::string WebhookThreadID(const std::string& server, int64_t unix_nanos) {
  static constexpr std::string_view kPrefix = "webhook_";
  const std::string suffix = "_" + std::to_string(unix_nanos);
  // The server part: control characters written as %XX, cut (at a character
  // boundary) so that the whole id stays within what /chat accepts.
  const size_t budget = chat::kMaxChatThreadIDBytes - kPrefix.size() - suffix.size();
  std::string part;
  for (size_t i = 0; i < server.size();) {
    const auto c = static_cast<unsigned char>(server[i]);
    std::string unit;
    size_t len = 1;
    if (c < 0x20 || c == 0x7f) {
      unit = fmt::format("%{:02X}", c);
    } else {
      // The lead byte gives the length of the UTF-8 character, so it is copied or dropped as a
      // whole: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. A stray continuation byte (0x80 to
      // 0xBF) passes as a unit of one.
      if (c >= 0xF0) {
        len = 4;
      } else if (c >= 0xE0) {
        len = 3;
      } else if (c >= 0xC0) {
        len = 2;
      }
      // A character cut short at the end of the name claims more bytes than are left; without the
      // clamp, i would run past the end.
      len = std::min(len, server.size() - i);
      unit = server.substr(i, len);
    }
    // Measured on the written form, so an escaped control character costs three bytes. Stopping at
    // the first unit that does not fit keeps the part a prefix of the name.
    if (part.size() + unit.size() > budget) break;
    part += unit;
    i += len;
  }
  std::string id;
  id.reserve(kPrefix.size() + part.size() + suffix.size());
  id.append(kPrefix).append(part).append(suffix);
  return id;
}

void HandleWebhookReceive(services::Services& state, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  json::Json payload;
  std::string perr;
  if (!json::ParseStrict(r.body, &payload, &perr) || !(payload.is_object() || payload.is_null())) {
    // An empty perr here means the text parsed but is neither an object nor null, so the log line
    // needs a reason of its own.
    if (perr.empty()) perr = "cannot unmarshal " + std::string(payload.type_name()) + " into an object";
    log::Printf("⚠️ Webhook receive: failed to parse JSON: {}", perr);
    json::SendJSON(w, 400, json::Json{{"error", "invalid JSON payload"}});
    return;
  }
  // A body of null counts as an empty object, so the field lookups below work on an object.
  if (payload.is_null()) payload = json::Json::object();
  // The sender is answered before the event is processed: while the
  // database refuses writes no conversation of it could be kept, so the
  // event is refused now (the sender may deliver it again) rather than
  // accepted and lost.
  if (state.db && state.refused_requests.AnswerJSON(w, state.db->WriteRefusal())) return;

  std::string server = json::GetString(payload, "server");
  std::string event_type = json::GetString(payload, "event_type");
  std::string prompt = json::GetString(payload, "prompt");
  const json::Json* data = json::Find(payload, "data");
  log::Printf("📥 Webhook received: server={}, event={}", server, event_type);

  std::string message = FormatWebhookMessage(server, event_type, data, prompt);
  // Taken once and reused: the event, the chat request and the reply must name the same thread,
  // and a second call would read a later time.
  std::string thread_id = WebhookThreadID(server, Time::Now().UnixNanos());

  auto ev = events::NewEvent("SYSTEM", "webhook_received", "info");
  ev.data["server"] = server;
  ev.data["event_type"] = event_type;
  ev.data["thread_id"] = thread_id;
  (void)events::GetEventBus().Publish(std::move(ev));

  json::OrderedJson chat = json::OrderedJson::object();
  chat["message"] = message;
  chat["stream"] = false;
  chat["thread_id"] = thread_id;
  std::string chat_body = json::Marshal(chat);

  // Captures copies, because the handler returns and its locals are gone while this work may still
  // run.
  state.background.Run("webhook processing", [thread_id, chat_body] {
    log::Printf("🔄 Processing webhook in thread {}", thread_id);
    auto resp = PostToOwnChat(chat_body, std::chrono::seconds(300));
    if (!resp.ok()) {
      log::Printf("⚠️ Webhook processing failed: {}", resp.error().message());
      return;
    }
    if (resp->status == 200) {
      log::Printf("✅ Webhook processed successfully in thread {}", thread_id);
    } else {
      log::Printf("⚠️ Webhook processing returned {}: {}", resp->status, resp->body);
    }
  });

  json::Json reply = json::Json::object();
  reply["message"] = "webhook received and processing";
  reply["success"] = true;
  reply["thread_id"] = thread_id;
  json::SendJSON(w, 200, reply);
}

}  // namespace tolvex::server
