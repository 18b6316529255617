// MCP over HTTP (Streamable HTTP): every message is one POST to the server's
// URL; a reply is one JSON body or an event stream.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "mcp/client.h"
#include "platform/http.h"
#include "platform/log.h"

namespace tolvex::http {
struct ClientRequest;
struct ClientResponse;
}  // namespace tolvex::http

namespace tolvex::mcp {

// The cause of a failure whose request carried a session the server no
// longer knows (a restarted server): 404, or 400 with a body that speaks of
// the session.
const Error& ErrSessionLost();

class HTTPClient : public Client {
 public:
  HTTPClient(std::string name, std::string url, std::map<std::string, std::string> headers,
             std::chrono::milliseconds timeout);
  ~HTTPClient() override;

  Error Initialize() override;
  Result<std::vector<ToolDefinition>> ListTools() override;
  Result<ToolCallResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  Result<ToolCallResult> CallToolStreaming(const Context& ctx, const std::string& name, const Json& args,
                                           const ProgressCallback& cb) override;
  std::optional<ServerInfo> GetServerInfo() const override;
  // Forgets the session and closes the server's own stream; nothing is sent.
  // Exchanges of the client's own under way (a handshake, a tool listing, a
  // notification) end at once; tool calls end with their callers' contexts.
  void Close() override;

  std::string SessionID() const;

  // One request and its reply (exposed for tests). `session_sent`, when
  // given, receives the session id the request carried.
  Result<Response> DoRequest(const Context& ctx, std::string_view method, const std::optional<OrderedJson>& params,
                             std::string* session_sent = nullptr);
  Result<Response> DoRequestStreaming(const Context& ctx, std::string_view method,
                                      const std::optional<OrderedJson>& params, const ProgressCallback& cb,
                                      std::string* session_sent = nullptr);
  void SendNotification(std::string_view method, const std::optional<OrderedJson>& params);

  // The payloads of a buffered event-stream body, in order.
  static std::vector<std::string> ParseSSEMessages(std::string_view body);

 private:
  int64_t NextID() { return ++request_id_; }
  // The context of the client's own exchanges, ended by Close.
  Context Life() const;
  // A POST of one message to the server, with the session and our headers.
  http::ClientRequest NewPost(std::string body, const char* accept);
  // Sends a request and keeps the session id the server gives; the reply's
  // body is left to the caller.
  Result<http::ClientResponse> Exchange(const Context& ctx, std::string body, const char* accept,
                                        std::string* session_sent);
  // Posts a message that expects no reply (an answer, a notification).
  Error PostOneWay(const Context& ctx, std::string body);
  // Posts our answer to a server request.
  void Answer(const Context& ctx, const Message& request);
  void Notify(const Context& ctx, std::string_view method, const std::optional<OrderedJson>& params);
  // One message of an event stream: a server request is answered, a
  // notification goes to the callback (when given; else dropped); true for
  // the reply to our request. What the server's own stream brings is
  // answered under that stream's context, so stopping the stream ends it.
  bool Route(const Context& ctx, const Message& m, const ProgressCallback* cb);
  // Before a tool call: the handshake when it has not been made yet.
  Error InitializeFor(const char* call, const std::string& tool);
  // The handshake; init_mu_ is held. `ctx` ends it early (the server's own
  // stream, stopped, ends a handshake it began).
  Error InitializeLocked(const Context& ctx);
  // After the server forgot session `lost`: a new session with a new
  // handshake, unless another call has already made one.
  Error Rejoin(const std::string& lost, const Context& ctx);
  // A tool call sent by `send`; when the server has lost the session, once
  // more on a new one.
  Result<ToolCallResult> CallOnSession(const Context& ctx, const std::string& tool,
                                       const std::function<Result<Response>(std::string*)>& send);
  Result<ToolCallResult> DecodeToolResult(const Response& r);
  // The server's own stream of messages (a GET on the URL), open while we
  // have a session with a server that announces changes of its tool list:
  // it carries those announcements and the server's requests. Opened again
  // after it ends (on the session of the moment), after a wait that grows
  // each time unless the stream had stayed open a while; a line longer than
  // 1 MiB ends it. A server that offers none (405) is not asked again.
  void StartListening();
  void StopListening();
  void Listen(const Context& ctx);

  const std::string name_;
  const std::string url_;
  const std::map<std::string, std::string> headers_;
  const std::chrono::milliseconds timeout_;

  std::atomic<int64_t> request_id_{0};
  mutable std::shared_mutex mu_;
  std::string session_id_;
  bool initialized_ = false;
  std::optional<ServerInfo> server_info_;
  log::Repeats listed_;      // "Loaded N tools", under mu_
  log::Repeats unanswered_;  // server requests we failed to answer, under mu_
  Context life_;             // under mu_, with end_life_
  CancelFunc end_life_;
  std::mutex init_mu_;  // one handshake at a time

  std::mutex listen_mu_;
  std::thread listener_;
  CancelFunc stop_listening_;
  std::atomic<std::thread::id> listening_thread_{};
};

}  // namespace tolvex::mcp
