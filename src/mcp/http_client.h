// MCP over HTTP (Streamable HTTP): every message is one POST to the server's
// URL; a reply is one JSON body or an event stream.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "mcp/client.h"
#include "platform/http.h"

namespace tolvex::http {
struct ClientRequest;
struct ClientResponse;
}  // namespace tolvex::http

namespace tolvex::mcp {

class HTTPClient : public Client {
 public:
  HTTPClient(std::string name, std::string url, std::map<std::string, std::string> headers,
             std::chrono::milliseconds timeout);

  Error Initialize() override;
  Result<std::vector<ToolDefinition>> ListTools() override;
  Result<ToolCallResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  Result<ToolCallResult> CallToolStreaming(const Context& ctx, const std::string& name, const Json& args,
                                           const ProgressCallback& cb) override;
  std::optional<ServerInfo> GetServerInfo() const override;
  // Forgets the session; nothing is sent.
  void Close() override;

  std::string SessionID() const;

  // One request and its reply (exposed for tests).
  Result<Response> DoRequest(const Context& ctx, std::string_view method, const std::optional<OrderedJson>& params);
  Result<Response> DoRequestStreaming(const Context& ctx, std::string_view method,
                                      const std::optional<OrderedJson>& params, const ProgressCallback& cb);
  void SendNotification(std::string_view method, const std::optional<OrderedJson>& params);

  // The payloads of a buffered event-stream body, in order.
  static std::vector<std::string> ParseSSEMessages(std::string_view body);

 private:
  int64_t NextID() { return ++request_id_; }
  // A POST of one message to the server, with the session and our headers.
  http::ClientRequest NewPost(std::string body, const char* accept);
  // Sends a request and keeps the session id the server gives; the reply's
  // body is left to the caller.
  Result<http::ClientResponse> Exchange(const Context& ctx, std::string body, const char* accept);
  // Posts a message that expects no reply (an answer, a notification).
  Error PostOneWay(std::string body);
  // Posts our answer to a server request.
  void Answer(const Message& request);
  // One message of an event stream: a server request is answered, a
  // notification goes to the callback (when given; else dropped); true for
  // the reply to our request.
  bool Route(const Message& m, const ProgressCallback* cb);
  // Before a tool call: the handshake when it has not been made yet.
  Error InitializeFor(const char* call, const std::string& tool);
  Result<ToolCallResult> DecodeToolResult(const Response& r);

  const std::string name_;
  const std::string url_;
  const std::map<std::string, std::string> headers_;
  const std::chrono::milliseconds timeout_;

  std::atomic<int64_t> request_id_{0};
  mutable std::shared_mutex mu_;
  std::string session_id_;
  bool initialized_ = false;
  std::optional<ServerInfo> server_info_;
  std::mutex init_mu_;  // one handshake at a time
};

}  // namespace tolvex::mcp
