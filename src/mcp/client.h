// One connection to an external MCP server, whichever transport carries it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/wire.h"
#include "platform/context.h"
#include "platform/error.h"

namespace tolvex::mcp {

class Client {
 public:
  virtual ~Client() = default;
  // The handshake ("initialize", then "notifications/initialized"); nothing
  // when already done.
  virtual Error Initialize() = 0;
  // Every page of "tools/list".
  virtual Result<std::vector<ToolDefinition>> ListTools() = 0;
  virtual Result<ToolCallResult> CallTool(const Context& ctx, const std::string& name, const Json& args) = 0;
  // With progress: notifications reach the callback while the call runs
  // (without a callback, the same as CallTool).
  virtual Result<ToolCallResult> CallToolStreaming(const Context& ctx, const std::string& name, const Json& args,
                                                   const ProgressCallback& cb) = 0;
  virtual std::optional<ServerInfo> GetServerInfo() const = 0;
  // Disconnects (a stdio client ends its child and joins its readers).
  virtual void Close() = 0;

  // Told when the server's tool list may have changed: a new session began
  // (the server had forgotten ours, as a restarted server does), or the
  // server announced it ("notifications/tools/list_changed"). Runs on the
  // thread that noticed (a caller's, or a reader's): it must not call into
  // the client.
  void SetOnToolsChanged(std::function<void()> f) {
    std::lock_guard lk(tools_changed_mu_);
    on_tools_changed_ = std::move(f);
  }
  // How often the tool list was reported changed so far.
  uint64_t ToolsChangedCount() const { return tools_changed_.load(); }

 protected:
  void ToolsChanged() {
    ++tools_changed_;
    std::function<void()> f;
    {
      std::lock_guard lk(tools_changed_mu_);
      f = on_tools_changed_;
    }
    if (f) f();
  }

 private:
  std::mutex tools_changed_mu_;
  std::function<void()> on_tools_changed_;
  std::atomic<uint64_t> tools_changed_{0};
};

}  // namespace tolvex::mcp
