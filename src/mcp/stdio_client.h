// MCP over a child process's standard streams: one JSON message per line.
// Writes to the child's standard input take their own lock; the reader
// routes replies to waiting requests under the table lock, so a child that
// blocks on a full output pipe never deadlocks against a writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>

#include "mcp/client.h"
#include "platform/log.h"

namespace tolvex::proc {
class Child;
}

namespace tolvex::mcp {

// Lines longer than this fail the pending calls and are skipped.
inline constexpr size_t kMaxStdioLine = 16 * 1024 * 1024;

// Variables of this server that a child never inherits (an entry of the
// server's own `env` may still set them).
const std::vector<std::string>& SecretEnvNames();

class StdioClient : public Client {
 public:
  StdioClient(std::string name, std::vector<std::string> argv, std::map<std::string, std::string> env);
  ~StdioClient() override;

  // Launches the child and its two readers.
  Error Start();
  Error Initialize() override;
  Result<std::vector<ToolDefinition>> ListTools() override;
  Result<ToolCallResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  Result<ToolCallResult> CallToolStreaming(const Context& ctx, const std::string& name, const Json& args,
                                           const ProgressCallback& cb) override;
  std::optional<ServerInfo> GetServerInfo() const override;
  // Kills the child's process group, waits for it, joins the readers.
  void Close() override { Stop(); }
  void Stop();

  // Called once, on the reader's thread, when the child's output ends
  // without Stop (the child died, or was ended because a request timed out).
  void SetOnExit(std::function<void()> f);
  // The pause before the handshake (500 ms unless changed).
  void SetHandshakeDelay(std::chrono::milliseconds d) { handshake_delay_ = d; }
  void SetRequestTimeout(std::chrono::milliseconds d) { request_timeout_ = d; }
  // How long the child may take to start and answer the handshake's first
  // request (the request timeout unless set).
  void SetStartTimeout(std::chrono::milliseconds d) { start_timeout_ = d; }
  int Pid() const;
  bool Exited() const { return done_.load(); }

  Result<Response> SendRequest(const Context& ctx, std::string_view method, const std::optional<OrderedJson>& params,
                               const ProgressCallback* cb);

 private:
  struct Pending;
  bool WriteLine(const std::string& line);
  Error SendNotification(std::string_view method, const std::optional<OrderedJson>& params);
  void ReadResponses();
  void LogStderr();
  void AnswerLoop();
  void FailAll(const Error& err);
  // After a request timed out: ends the child's process group (the reader
  // then reports the exit as for a child that died).
  void AbandonChild(std::chrono::milliseconds waited);
  // SendRequest with its own time limit.
  Result<Response> SendRequestWithin(const Context& ctx, std::string_view method,
                                     const std::optional<OrderedJson>& params, const ProgressCallback* cb,
                                     std::chrono::milliseconds timeout);
  // Before a tool call: the handshake when it has not been made yet.
  Error InitializeFor(const char* call, const std::string& tool);
  Result<ToolCallResult> DoCall(const Context& ctx, const std::string& name, const Json& args,
                                const ProgressCallback* cb);

  const std::string name_;
  const std::vector<std::string> argv_;
  const std::map<std::string, std::string> env_;
  std::chrono::milliseconds handshake_delay_{500};
  std::chrono::milliseconds request_timeout_{30000};
  std::optional<std::chrono::milliseconds> start_timeout_;

  std::atomic<int64_t> request_id_{0};

  // Lifecycle: Start and Stop.
  std::mutex life_mu_;
  std::unique_ptr<proc::Child> child_;
  std::atomic<bool> stopping_{false};
  std::atomic<proc::Child*> child_ptr_{nullptr};  // set once by Start
  std::thread reader_, stderr_reader_, answerer_;

  // The table: pending requests, the notification queue, the handshake.
  mutable std::mutex mu_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  std::deque<Message> notifications_;
  bool initialized_ = false;
  std::optional<ServerInfo> server_info_;
  log::Repeats listed_;   // "Loaded N tools"
  log::Repeats dropped_;  // notifications dropped while none is taken
  log::Repeats stray_;    // messages skipped: too long, unroutable, unmatched
  std::function<void()> on_exit_;
  std::mutex init_mu_;

  // Answers to server requests, written by their own thread.
  std::mutex answer_mu_;
  std::condition_variable answer_cv_;
  std::deque<std::string> answers_;
  bool answer_stop_ = false;

  std::atomic<bool> done_{false};
};

}  // namespace tolvex::mcp
