// The external MCP servers of the configuration: their connections (HTTP
// and stdio), the tools they offer under "server__tool", background retry of
// servers that failed to connect or died, and dispatch of tool calls. A
// server's tool list is read again when it may have changed: after a new
// session, and when the server announces a change.
//
// The manager's lock is never held while connecting or stopping a server:
// a server that does not answer delays only itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "mcp/client.h"
#include "mcp/section/section.h"
#include "platform/context.h"
#include "platform/log.h"

namespace tolvex::mcp {

class StdioClient;

struct ExternalTool {
  std::string server_name;
  std::string server_display_name;
  std::string name;
  std::string title;
  std::string full_name;
  std::string description;
  Json input_schema;

  // Keys server_name, server_display_name, name, title, full_name,
  // description, inputSchema.
  OrderedJson ToJSON() const;
};

class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Brings the connections in line with a configured server list (only
  // enabled entries connect). Failures are logged and retried.
  //
  // `ctx` done (the server stops) cuts it short: the connection under way is
  // given up at once (its child stopped, its request ended), no other is
  // tried, none is put up for retry, and nothing more is logged of it; the
  // result is then ctx's error. Servers connected before stay connected.
  Error InitializeExternalServers(const std::vector<mcp::ExternalMCPServer>& servers,
                                  const Context& ctx = Context::Background());
  // Connects one entry by its type ("http", "stdio", or by its command); an
  // attempt that `ctx` cut short ends with ctx's error, connecting nothing.
  Error ConnectServer(const mcp::ExternalMCPServer& entry, const Context& ctx = Context::Background());
  Error AddServer(const std::string& name, const std::string& url, const std::map<std::string, std::string>& headers,
                  std::chrono::milliseconds timeout, bool enabled);
  Error AddStdioServer(const std::string& name, const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env, bool enabled);
  Error RemoveServer(const std::string& name);

  std::vector<ExternalTool> GetTools() const;
  std::optional<ExternalTool> GetTool(const std::string& name) const;
  std::vector<std::string> GetServerNames() const;
  std::string GetToolDisplayName(const std::string& name) const;

  Result<ToolCallResult> CallTool(const Context& ctx, const std::string& name, const Json& args);
  Result<ToolCallResult> CallToolStreaming(const Context& ctx, const std::string& name, const Json& args,
                                           const ProgressCallback& cb);

  // Ends the retry loop and disconnects every server (children killed and
  // reaped). The manager may be used again afterwards.
  void Shutdown();

  // Settings (tests use short ones).
  void SetRetryInterval(std::chrono::milliseconds d);
  void SetHandshakeDelay(std::chrono::milliseconds d);
  void SetRequestTimeout(std::chrono::milliseconds d);
  // How long a stdio server's child may take to start and answer the
  // handshake's first request (the request timeout unless set).
  void SetStartTimeout(std::chrono::milliseconds d);
  // How long repeated notices of one kind from one server are only counted
  // after a line about them was written (10 s unless changed).
  void SetNoticeInterval(std::chrono::milliseconds d);
  size_t FailedCount() const;
  bool RetryLoopRunning() const;
  // The pid of a connected stdio server's child (-1 when none).
  int StdioPid(const std::string& name) const;

 private:
  struct Conn {
    std::shared_ptr<Client> client;
    // The same client when the server is a child process (stdio), else null.
    std::shared_ptr<StdioClient> child;
    bool stdio = false;
    mcp::ExternalMCPServer entry;
  };
  Error Register(const std::string& name, Conn conn, bool stdio);
  // `make` gives the new client (and, for stdio, its child) in a Conn.
  Error Connect(const std::string& name, bool stdio, const mcp::ExternalMCPServer& entry,
                const std::function<Conn()>& make, const Context& ctx);
  Error ConnectHTTP(const mcp::ExternalMCPServer& entry, std::chrono::milliseconds timeout, const Context& ctx);
  Error ConnectStdio(const mcp::ExternalMCPServer& entry, const Context& ctx);
  // `more` is what the log line about them gets (log::Repeats): nothing
  // (no line), "" (the line and the first tools), or a count.
  void AddToolsLocked(const std::string& server, const std::string& display, const std::vector<ToolDefinition>& defs,
                      const std::optional<std::string>& more = std::string());
  // Whether the tools registered for a server are these, as they would be
  // registered.
  bool SameToolsLocked(const std::string& server, const std::string& display,
                       const std::vector<ToolDefinition>& defs) const;
  void RemoveToolsLocked(const std::string& server);
  const ExternalTool* FindLocked(const std::string& name, bool* sanitized) const;
  void OnServerDied(const std::string& name, const Client* client);
  void EnsureRetryLoopLocked();
  void RetryLoop();
  // The server's tool list may have changed: it is read again in the
  // background (see RefreshTools). Notices that come while a reading waits
  // are merged into it, and one server's list is read at most once a
  // second, however often it announces a change.
  void OnToolsChanged(const std::string& name, const Client* client);
  // Notes the change of a connected server's list and sees that it is read.
  void MarkStaleLocked(const std::string& name);
  void RefreshLoop();
  // Reads a connected server's tool list again and puts it in place of the
  // one registered. False when the server is gone or did not answer (the
  // old list stays).
  bool RefreshTools(const std::string& name, const std::shared_ptr<Client>& client);

  mutable std::shared_mutex mu_;
  std::map<std::string, Conn> http_;
  std::map<std::string, Conn> stdio_;
  std::map<std::string, ExternalTool> tools_;
  std::vector<mcp::ExternalMCPServer> failed_;
  std::set<std::string> connecting_;
  std::map<std::string, std::shared_ptr<Client>> connecting_clients_;  // stopped by removal
  std::set<std::string> abandoned_;                                    // removed while connecting
  std::vector<std::shared_ptr<Client>> graveyard_;                     // died; stopped by the loop
  std::condition_variable_any cv_;
  bool loop_running_ = false;
  bool stop_ = false;
  uint64_t shutdowns_ = 0;  // reconciliations under way end at a change
  std::thread loop_;
  // What a server made us note again and again: each kind is logged through
  // its own log::Repeats; and when its tool list was last read.
  struct Notices {
    log::Repeats changed, changes, failures;
    std::optional<Clock::time_point> read;
  };
  Notices& NoticesLocked(const std::string& name);
  // Servers whose tool list is to be read again, each with the time it may
  // be read (a second after its last reading), and the loop that reads
  // them (it ends when none is left).
  std::map<std::string, Clock::time_point> stale_;
  std::map<std::string, Notices> notices_;
  std::chrono::milliseconds notice_interval_{10000};
  bool refresh_running_ = false;
  std::thread refresh_;
  std::chrono::milliseconds retry_interval_{30000};
  std::chrono::milliseconds handshake_delay_{500};
  std::chrono::milliseconds request_timeout_{30000};
  std::optional<std::chrono::milliseconds> start_timeout_;
};

// The process-wide manager.
Manager& GetExternalServerManager();

// Name helpers.
std::string SanitizeToolName(std::string_view name);
std::string CleanToolName(std::string_view name);
std::string ToTitleCase(std::string_view text);

}  // namespace tolvex::mcp
