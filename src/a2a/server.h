// The A2A server: the agent card at /.well-known/agent.json and the JSON-RPC
// endpoint /a2a (message/send, message/stream, tasks/get, tasks/cancel). The
// dispatch, the card, message/send and the task methods are in server.cpp;
// message/stream's handling of the chat's event stream in stream.cpp.
// Every A2A task becomes a conversation of the server's own /chat (posted on
// the loopback address), recorded as a row of the tasks table with source
// "a2a".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "config/config.h"
#include "platform/db.h"
#include "platform/http.h"
#include "platform/refused_write.h"
#include "platform/json.h"

namespace tolvex::events {
class EventBus;
}

namespace tolvex::a2a {

class Handler {
 public:
  // cfg: the configuration store (each card reads a fresh copy); db and bus
  // may be null (no rows, no events); port: the listen port, ":" optional;
  // refused: where the requests refused for want of a writable database are
  // said (the server's; null: the handler's own).
  Handler(config::Config& cfg, std::shared_ptr<db::Database> db, events::EventBus* bus, std::string port,
          db::RefusedRequests* refused = nullptr);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // GET /.well-known/agent.json
  void HandleAgentCard(http::ResponseWriter& w, http::Request& r);
  // POST /a2a
  void HandleJSONRPC(http::ResponseWriter& w, http::Request& r);

  // Where the self-calls go ("http://127.0.0.1:<port>/chat" by default).
  void SetChatURLForTesting(std::string url) { chat_url_ = std::move(url); }
  void SetTimeoutsForTesting(std::chrono::milliseconds send, std::chrono::milliseconds stream) {
    send_timeout_ = send;
    stream_timeout_ = stream;
  }

 private:
  struct Call;
  // The params text is taken (and given up once decoded): it may be large.
  void HandleMessageSend(http::ResponseWriter& w, http::Request& r, const std::string& id, std::string params);
  // message/stream (stream.cpp).
  void HandleMessageStream(http::ResponseWriter& w, http::Request& r, const std::string& id, std::string params);
  // The stream's head: its headers and the "submitted" and "working" states
  // (the row set working). False when it ended there (a refused write, or a
  // reply that cannot be streamed, answered as an error).
  bool OpenStream(http::ResponseWriter& w, const std::string& id, const Call& call);
  void HandleTasksGet(http::ResponseWriter& w, const std::string& id, const std::string& params);
  void HandleTasksCancel(http::ResponseWriter& w, const std::string& id, const std::string& params);

  // Steps shared by send and stream: params, text, ids, task row. False when
  // an error reply was written.
  bool BeginTask(http::ResponseWriter& w, const std::string& id, std::string params, Call* call,
                 const char* initial_state, bool defer_create = false);
  Error StartRow(const Call& call, const char* initial_state);

  // Row writes: a failure is logged and returned (none without a database).
  // Most only cost the stored state and the request goes on; a write the
  // database refused is answered as such.
  Error CreateRow(const std::string& task_id, const std::string& title, const std::string& context_id,
                  const std::string& state);
  Error SetRowStatus(const std::string& task_id, const std::string& state);
  // The run's artifact list, history and final state in one write.
  Error FinishRow(const std::string& task_id, std::string artifacts, std::string history, const std::string& state);
  // Why the database refuses writes now (empty while it accepts them).
  Error WriteRefusal() const;
  // Says the refused request (RefusedRequests) and answers it (SendRefused).
  void Refuse(http::ResponseWriter& w, const std::string& id, const Error& refusal, const std::string& before = "");
  void Publish(const char* type, const json::Json& data);

  config::Config& cfg_;
  db::RefusedRequests own_refused_;  // when none is handed in
  db::RefusedRequests* refused_;
  std::shared_ptr<db::Database> db_;
  events::EventBus* bus_;
  std::string port_;
  std::string chat_url_;
  std::chrono::milliseconds send_timeout_{std::chrono::seconds(300)};
  std::chrono::milliseconds stream_timeout_{std::chrono::seconds(600)};
};

// Port text with a leading ":" ("4015" -> ":4015").
std::string PortText(std::string port);

}  // namespace tolvex::a2a
